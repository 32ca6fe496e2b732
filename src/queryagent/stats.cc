/*
 * Gathers connection, capture, login and latency figures and hands them to the stats queue as
 * samples stamped with the tick's time. Connection totals grow for the life of their counter
 * object, whereas the login and latency loops start again from zero after each tick. Tallies are
 * locals of their loop and need no lock; the login queue pointer is shared state and is reached
 * through SetLoginEvents and LoginEvents.
 */
#include "queryagent/stats.h"

#include <mutex>

#include "log/log.h"

namespace zr::queryagent {

namespace tel = core::telemetry;

namespace {

// Guards the pointer only; it is not held while a task waits on the queue.
std::mutex login_mu;
std::shared_ptr<LoginEventChannel> login_events;

}  // namespace

// The code is used directly as the array index, so the range check also keeps the write in bounds;
// slot 0 stays unused.
void ConnectionCounters::Add(int code) {
  if (code >= 1 && code <= 9) n_[static_cast<size_t>(code)]++;
}

void ConnectionCounters::Write(tel::Sample& s, const std::string& agent_metric_name) const {
  // Positions must match the event codes; entry 0 is null because the loop starts at 1.
  static constexpr const char* kNames[10] = {
      nullptr,     "open.syn",  "open.nosyn", "open.hint",     "close.fin",
      "close.rst", "close.lru", "close.hint", "close.decoder", "encrypted"};
  const std::string p = "agents." + agent_metric_name + ".connections.";
  for (size_t i = 1; i <= 9; i++) {
    s.Set(p + kNames[i] + ".tput", static_cast<double>(n_[i]), tel::kCounter);
  }
  // Signed and floored: a connection that was open before the capture started closes without
  // having been counted as opened, which must not wrap the gauge.
  const auto opened = static_cast<int64_t>(n_[1] + n_[2] + n_[3]);
  // Code 9 is in neither sum, as it neither opens nor closes a connection here. With 2 opened and
  // 5 closed the difference is -3 and the gauge shows 0.
  const auto closed = static_cast<int64_t>(n_[4] + n_[5] + n_[6] + n_[7] + n_[8]);
  s.Set(p + "tracked.count", static_cast<double>(std::max<int64_t>(opened - closed, 0)),
        tel::kGauge);
}

void SamplePacketStats(const std::string& device, const PacketStatsSource& source,
                       TickChannel& ticks, SampleChannel& stats,
                       const PacketStatsSettings& settings) {
  const std::string p = "agents.all.libpcap." + tel::ScrubMetricNameComponent(device);
  while (auto tick = ticks.Recv()) {
    auto st = source.packet_stats();
    if (!st) {
      // End of input ends the task, while any other error costs just this tick's sample.
      if (st.error().Is(ErrorKind::kEndOfInput)) return;
      log::Warnf("PacketStats: %v", st.error().Text());
      continue;
    }
    tel::Sample s;
    s.Host = settings.host_id;
    s.Timestamp = core::ts::FromTime(*tick);
    s.Set(p + ".packets_received.tput", st->Received, tel::kCounter);
    s.Set(p + ".packets_captured.tput", st->Captured, tel::kCounter);
    s.Set(p + ".packets_dropped.tput", st->Dropped, tel::kCounter);
    s.Set(p + ".packets_ifdropped.tput", st->IfDropped, tel::kCounter);
    for (const auto& [kind, n] : st->DecodeErr) {
      s.Set(p + ".packets_decerr_" + kind + ".tput", n, tel::kCounter);
    }
    s.Set(p + ".connections_tracked.count", st->ConnTracked, tel::kGauge);
    // The checkpoint is dereferenced only when send_global_stats is set, so it must not be null
    // then.
    if (settings.send_global_stats && settings.checkpoint->IsAlive()) {
      auto [to_server, from_server] = source.global_stats();
      // Scales the byte totals back up for subsampling: 500 bytes at a scale of 10 are reported as
      // 5000.
      s.Set("host.status.bytes_received", static_cast<double>(to_server * settings.subsample_scale),
            tel::kCounter);
      s.Set("host.status.bytes_sent", static_cast<double>(from_server * settings.subsample_scale),
            tel::kCounter);
    }
    if (!settings.dry_run) stats.Send(std::move(s));
  }
}

void SetLoginEvents(std::shared_ptr<LoginEventChannel> q) {
  std::lock_guard g(login_mu);
  login_events = std::move(q);
}

// Returns a shared_ptr copy, so a caller's queue stays alive even if the global pointer is
// replaced or cleared meanwhile.
std::shared_ptr<LoginEventChannel> LoginEvents() {
  std::lock_guard g(login_mu);
  return login_events;
}

void SampleLoginFailureEvents(TickChannel& ticks, SampleChannel& stats, uint64_t host_id,
                              bool dry_run, core::polytick::Signal* done) {
  uint64_t blocked = 0, failure = 0, other = 0;
  core::polytick::TimePoint tick;
  LoginEvent ev = 0;
  for (;;) {
    // Fetched anew each round, so a queue set or replaced later is picked up after the next tick
    // or event.
    auto q = LoginEvents();
    rt::SelectResult r;
    if (q) {
      r = rt::Select({rt::RecvCase(ticks, tick), rt::RecvCase(*q, ev)});
    } else {
      // With no queue set the loop still answers ticks, and index 1 cannot occur, so the branch
      // below never touches a missing queue.
      r = rt::Select({rt::RecvCase(ticks, tick)});
    }
    if (r.index == 1) {
      if (!r.ok) {
        // Cleared before done is closed, so a task woken by that signal does not find the closed
        // queue still set.
        SetLoginEvents(nullptr);
        if (done != nullptr) done->Close();
        return;
      }
      (ev == 0 ? blocked : ev == 1 ? failure : other)++;
      continue;
    }
    if (!r.ok) return;
    tel::Sample s;
    s.Host = host_id;
    s.Timestamp = core::ts::FromTime(tick);
    s.Set("host.auth.blocked.tput", static_cast<double>(blocked), tel::kGauge);
    s.Set("host.auth.failure.tput", static_cast<double>(failure), tel::kGauge);
    s.Set("host.auth.other.tput", static_cast<double>(other), tel::kGauge);
    if (!dry_run) stats.Send(std::move(s));
    // Reset in a dry run too, so each sample covers one tick interval.
    blocked = failure = other = 0;
  }
}

void SampleSynResponseEvents(rt::Channel<std::chrono::nanoseconds>& latencies, TickChannel& ticks,
                             SampleChannel& stats, uint64_t host_id, bool dry_run) {
  uint64_t count = 0;
  int64_t total_ns = 0;
  core::polytick::TimePoint tick;
  std::chrono::nanoseconds lat{};
  for (;;) {
    // The index follows the order of the cases: 0 is a tick, 1 a latency.
    auto r = rt::Select({rt::RecvCase(ticks, tick), rt::RecvCase(latencies, lat)});
    if (!r.ok) return;
    if (r.index == 1) {
      count++;
      total_ns += lat.count() <= 0 ? 1000 : lat.count();
      continue;
    }
    tel::Sample s;
    s.Host = host_id;
    s.Timestamp = core::ts::FromTime(tick);
    s.Set("host.connections.tput", static_cast<double>(count), tel::kGauge);
    // Converted once on the sum, not per latency, so fractions add up first: 1500 ns and 1500 ns
    // give 3 µs, not 2.
    s.Set("host.connections.time_us", static_cast<double>(total_ns / 1000), tel::kGauge);
    if (!dry_run) stats.Send(std::move(s));
    count = 0;
    total_ns = 0;
  }
}

}  // namespace zr::queryagent
