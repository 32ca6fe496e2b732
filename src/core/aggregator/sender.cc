/*
 * Drains a channel of samples into an aggregator client until the channel is closed, as text lines
 * or binary packets. SendBinaryToAggregator picks the datagram or the stream loop by asking the
 * client whether it is packet oriented. The loops share one shape: print the counters when due,
 * wait for a sample or the next deadline, add a count point, then encode and write. The datagram
 * loop puts a Pacer between receiving and encoding, which holds samples back and spreads them over
 * part of the second. A failed write is counted and the loop carries on.
 */
#include "core/aggregator/sender.h"

#include <algorithm>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "core/aggregator/encode.h"
#include "log/log.h"
#include "rt/panic.h"
#include "rt/process.h"
#include "rt/text.h"

namespace zr::core::aggregator {

namespace {

using std::chrono::system_clock;

class BaseLoggerImpl final : public Logger {
 public:
  void Printf(std::string_view line) override {
    log::baseLogger().Output(line, std::source_location::current());
  }
  [[noreturn]] void Fatalln(std::string_view line) override {
    log::baseLogger().Output(line, std::source_location::current());
    // Ends the process, so MakeClient goes past its Fatalln call only when there is no logger.
    rt::Exit(1);
  }
};

// What a sender counts between two counter lines.
struct Counters {
  uint64_t metrics = 0;
  uint64_t bytes = 0;
  uint64_t writes = 0;
  uint64_t write_errors = 0;
  std::optional<std::string> last_error;

  void Line(Logger* logger, std::string_view name, const Client& client, bool exiting) {
    // Without a logger nothing is printed, but the counters still start again from zero.
    if (logger != nullptr) {
      logger->Printf(rt::Sprintf(
          "%s(%s)%s: cntMetrics=%d  cntBytes=%d  cntWrites=%d  cntWriteErrors=%d (last error: %s)",
          name, client.Addr(), exiting ? " (exiting)" : "", metrics, bytes, writes, write_errors,
          last_error ? *last_error : std::string("<nil>")));
    }
    *this = Counters{};
  }

  // Accounts for one write of `len` bytes and performs it; false when it failed or fell short.
  bool Write(Client& client, std::string_view b,
             const std::function<std::string(size_t)>& short_text) {
    // Counted before the outcome is known, so bytes and writes describe attempts, including failed
    // ones.
    bytes += b.size();
    writes++;
    auto r = client.Write(b);
    if (!r) {
      write_errors++;
      last_error = r.error().Text();
      return false;
    }
    if (*r < b.size()) {
      write_errors++;
      last_error = short_text(*r);
      return false;
    }
    return true;
  }
};

// Fires every `period` of the clock, catching up without a burst when the loop was slow.
class Periodic {
 public:
  Periodic(const rt::Clock& clock, std::chrono::nanoseconds period)
      : period_(period), next_(clock.Now() + period) {}
  system_clock::time_point Next() const { return next_; }
  bool Due(system_clock::time_point now) {
    if (now < next_) return false;
    // Advancing from the planned time keeps the rhythm free of drift. If that is still in the
    // past, the missed turns are skipped: with a period of 10 s and next_ at 100, a call at 103
    // sets 110, while a call at 125 sets 135.
    next_ += period_;
    if (next_ <= now) next_ = now + period_;
    return true;
  }

 private:
  std::chrono::nanoseconds period_;
  system_clock::time_point next_;
};

std::unique_ptr<Client> MakeClient(std::string_view address, const SenderEnv& env) {
  auto c = NewClient("auto", address);
  if (!c) {
    if (env.logger != nullptr) {
      env.logger->Fatalln(
          rt::Sprintln("unable to create client for", address, ":", c.error().Text()));
    }
    rt::ThrowPanic("unable to create client");
  }
  return std::move(*c);
}

// Encodes a sample into binary packets of at most buf.size() bytes and writes them.
void SendBinarySample(const telemetry::Sample& s, std::span<char> buf, Client& client,
                      Counters& cnt, bool count_before_write) {
  auto obs = s.GetObservations();
  std::span<const telemetry::Observation> rest(obs);
  while (!rest.empty()) {
    BinEncoded e = encodeObservationsBinbuf(rest, buf);
    // Not even the first remaining observation fits. Another try with the same buffer would end
    // the same way, so the rest of the sample is given up and only the error text is kept.
    if (e.taken == 0) {
      cnt.last_error = "encodeObservationsBinbuf returned 0";
      return;
    }
    rest = rest.subspan(e.taken);
    // Observations were consumed but none could be carried, so there is nothing to write; rest has
    // already moved on.
    if (e.packet.empty()) continue;
    if (count_before_write) cnt.metrics += e.records;
    bool ok = cnt.Write(client, e.packet, [&](size_t sent) {
      return rt::Sprintf("error sending packet (%d metrics, %d bytes) to aggregator: sent %d bytes",
                         e.records, e.packet.size(), sent);
    });
    // As on the other branch, the records count whatever the outcome of the write.
    if (!count_before_write) cnt.metrics += e.records;
    // After a failed or short write a stream may end in the middle of a packet. Reconnecting lets
    // the next packet begin on a clean boundary; a UDP client does nothing here.
    if (!ok) client.Reset();
  }
}

int64_t NanosIntoSecond(system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // The remainder takes the sign of the dividend, so a time before the epoch needs shifting into
  // range: -1 becomes 999999999.
  int64_t r = ns % 1'000'000'000;
  return r < 0 ? r + 1'000'000'000 : r;
}

}  // namespace

Logger* BaseLogger() {
  static BaseLoggerImpl logger;
  return &logger;
}

std::string MetricsSentName(std::string_view agent_name) {
  return "agents." + telemetry::ScrubMetricNameComponent(agent_name) + ".metrics_sent.count";
}

void AddCountPoint(telemetry::Sample& s, std::string_view agent_name,
                   const std::string& metric_name) {
  if (s.Points.empty() || agent_name.empty()) return;
  // The size is read before Set runs, so the count does not include the point it adds.
  s.Set(metric_name, static_cast<double>(s.Points.size()), telemetry::kInterval);
}

void SendToAggregator(SampleChannel& stats, DoneChannel* done, std::string_view address,
                      std::string_view agent_name, const SenderEnv& env) {
  auto client = MakeClient(address, env);
  // The text loop has no way to restore a broken stream, as it never calls Reset, and it accepts
  // datagram clients only.
  if (!client->IsPacketOriented()) rt::ThrowPanic("plain over unix socket not yet supported");
  const std::string metric_name = MetricsSentName(agent_name);
  const rt::Clock& clock = *env.clock;
  std::string buf;
  buf.reserve(kTextBufferSize);
  Counters cnt;
  Periodic counter(clock, env.counter_period);
  const auto short_text = [](size_t len) {
    return [len](size_t sent) {
      return rt::Sprintf("error sending packet (%d bytes) to aggregator: sent %d bytes", len, sent);
    };
  };

  telemetry::Sample s;
  for (;;) {
    if (counter.Due(clock.Now())) cnt.Line(env.logger, "SendToAggregator", *client, false);
    auto res = rt::Select({rt::RecvCase(stats, s)}, counter.Next(), clock);
    // The deadline was reached without a sample; going round again lets Due print the counters. A
    // closed channel is the case after it and ends the loop.
    if (res.timeout()) continue;
    if (!res.ok) break;
    if (s.Points.empty()) continue;
    AddCountPoint(s, agent_name, metric_name);
    buf.clear();
    for (const auto& o : s.GetObservations()) {
      encodeObservation(o, buf);
      cnt.metrics++;
      // Tested after the observation is appended, so a datagram can exceed the threshold by part
      // of its last line. A buffer flushed here goes out without a final line end, while the
      // remainder written after the loop ends with one.
      if (buf.size() >= kTextFlushSize) {
        cnt.Write(*client, buf, short_text(buf.size()));
        buf.clear();
      } else {
        buf += '\n';
      }
    }
    if (!buf.empty()) cnt.Write(*client, buf, short_text(buf.size()));
  }
  cnt.Line(env.logger, "SendToAggregator", *client, true);
  (void)client->Close();
  if (done != nullptr) done->Send(1);
}

void SendBinaryToAggregator(SampleChannel& stats, DoneChannel* done, std::string_view address,
                            std::string_view agent_name, const SenderEnv& env) {
  auto client = MakeClient(address, env);
  if (client->IsPacketOriented()) {
    sendBinaryToAggregatorPacket(stats, env, *client, agent_name);
  } else {
    sendBinaryToAggregatorStream(stats, env, *client, agent_name);
  }
  (void)client->Close();
  if (done != nullptr) done->Send(1);
}

void sendBinaryToAggregatorStream(SampleChannel& stats, const SenderEnv& env, Client& client,
                                  std::string_view agent_name) {
  const std::string metric_name = MetricsSentName(agent_name);
  const rt::Clock& clock = *env.clock;
  std::vector<char> buf(kStreamPacketSize);
  Counters cnt;
  Periodic counter(clock, env.counter_period);
  telemetry::Sample s;
  for (;;) {
    if (counter.Due(clock.Now())) {
      cnt.Line(env.logger, "sendBinaryToAggregatorStream", client, false);
    }
    auto res = rt::Select({rt::RecvCase(stats, s)}, counter.Next(), clock);
    if (res.timeout()) continue;
    if (!res.ok) break;
    AddCountPoint(s, agent_name, metric_name);
    SendBinarySample(s, buf, client, cnt, false);
  }
  cnt.Line(env.logger, "sendBinaryToAggregatorStream", client, true);
}

// A sample stamped with an earlier second is late and goes out at once. One for the current second
// or later is queued while the window at the start of the second is open. After the window the
// queue is emptied first, so that queued samples go out before the new one.
void Pacer::OnSample(telemetry::Sample s, system_clock::time_point now) {
  const auto now_sec = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  if (s.Timestamp < now_sec) {
    send_(s);
    return;
  }
  if (NanosIntoSecond(now) < kWindowNs) {
    queued_count_ += static_cast<int64_t>(s.Points.size());
    queue_.push_back(std::move(s));
    return;
  }
  ReleaseAll();
  if (queued_count_ != 0) {
    // A moving average in which the latest count weighs one fifteenth: an average of 140 and 290
    // queued points give (290 + 14 * 140) / 15 = 150. Clearing queued_count_ afterwards keeps
    // further samples from averaging the same points again.
    average_ = (static_cast<double>(queued_count_) + 14 * average_) / 15;
    queued_count_ = 0;
  }
  send_(s);
}

void Pacer::OnTick(system_clock::time_point now) {
  int64_t ns = NanosIntoSecond(now);
  // Nothing is released during the first tick of a second. Later ticks subtract that length, so
  // the paced share grows from zero.
  if (ns <= kTickNs) return;
  if (ns > kWindowNs) {
    ReleaseAll();
  } else {
    ReleasePaced(ns - kTickNs);
  }
}

void Pacer::ReleaseAll() {
  if (queue_.empty()) return;
  while (!queue_.empty()) {
    telemetry::Sample s = std::move(queue_.front());
    // Removed before sending, so an exception from send_ does not leave a moved-from sample at the
    // front.
    queue_.pop_front();
    send_(s);
  }
  released_count_ = 0;
}

void Pacer::ReleasePaced(int64_t elapsed_ns) {
  if (queue_.empty()) return;
  // How far the release lags behind an even spread of the average over the window. With an average
  // of 1000, half the window elapsed and 300 points released, target is 200.
  const auto target = static_cast<int64_t>(static_cast<double>(elapsed_ns) /
                                               static_cast<double>(kWindowNs) * average_ -
                                           static_cast<double>(released_count_));
  // Limits one tick to about 6% of the average, rounded to the nearest integer: for 1000 it is
  // 3025 / 50 = 60. In the example the budget is then 300 + 60 = 360 released points.
  const int64_t cap = (static_cast<int64_t>(3 * average_) + 25) / 50;
  const int64_t budget = released_count_ + std::min(target, cap);
  // Samples are sent whole, so the last may overshoot the budget. At least one goes out on each
  // call, even when target is zero or negative; otherwise an average of 0 would hold the queue
  // until the window closes.
  do {
    telemetry::Sample s = std::move(queue_.front());
    queue_.pop_front();
    released_count_ += static_cast<int64_t>(s.Points.size());
    send_(s);
  } while (!queue_.empty() && released_count_ < budget);
}

void sendBinaryToAggregatorPacket(SampleChannel& stats, const SenderEnv& env, Client& client,
                                  std::string_view agent_name) {
  const std::string metric_name = MetricsSentName(agent_name);
  const rt::Clock& clock = *env.clock;
  std::vector<char> buf(kDatagramPacketSize);
  Counters cnt;
  // The callback refers to buf, client and cnt, so these have to outlive the pacer.
  Pacer pacer([&](telemetry::Sample& s) { SendBinarySample(s, buf, client, cnt, true); });

  // Waits a random time shorter than one tick. This comes before the two Periodic objects are
  // built, because they take their first deadlines from the clock and so inherit the shift.
  if (env.jitter_start) {
    std::mt19937_64 rng(static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch())
            .count()));
    std::uniform_int_distribution<int64_t> dist(0, Pacer::kTickNs - 1);
    clock.SleepFor(std::chrono::nanoseconds(dist(rng)));
  }
  Periodic counter(clock, env.counter_period);
  Periodic pacing(clock, Pacer::kTick);

  telemetry::Sample s;
  for (;;) {
    auto now = clock.Now();
    if (counter.Due(now)) cnt.Line(env.logger, "sendBinaryToAggregatorPacket", client, false);
    if (pacing.Due(now)) pacer.OnTick(now);
    // Wakes at the earlier of the two deadlines, so that waiting for a sample does not delay a
    // pacing tick.
    auto res = rt::Select({rt::RecvCase(stats, s)}, std::min(counter.Next(), pacing.Next()), clock);
    if (res.timeout()) continue;
    if (!res.ok) break;
    AddCountPoint(s, agent_name, metric_name);
    // The clock is read again because Select may have waited since now was taken, and the pacer's
    // choice depends on the position within the second.
    pacer.OnSample(std::move(s), clock.Now());
    // The sample was moved away, so the next receive gets a fresh one.
    s = telemetry::Sample{};
  }
  // Samples still held back are sent before the last counter line, which therefore includes them.
  pacer.ReleaseAll();
  cnt.Line(env.logger, "sendBinaryToAggregatorPacket", client, true);
}

}  // namespace zr::core::aggregator
