// The small statistics tasks: connection events, capture packet counters and login outcomes,
// each turned into one telemetry Sample per tick of its own ticker subscription.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/polytick/polytick.h"
#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"
#include "proto/pcap/stat/stat.h"
#include "queryagent/metrics.h"
#include "rt/channel.h"
#include "rt/result.h"

namespace zr::queryagent {

// Counts connection events (codes 1 to 9) since the task started.
class ConnectionCounters {
 public:
  // Any other code is ignored.
  void Add(int code);
  // The nine counters ('d') and the tracked-connection gauge ('g') under
  // "agents.<agent>.connections".
  void Write(core::telemetry::Sample& s, const std::string& agent_metric_name) const;

 private:
  std::array<uint64_t, 10> n_{};
};

// Counts events from `events` and writes one sample per tick. Returns when either queue is
// closed. Code is the connection event type of the capture (an 8-bit code).
template <class Code>
void SampleSnifferEvents(rt::Channel<Code>& events, TickChannel& ticks, SampleChannel& stats,
                         uint64_t host_id, bool dry_run,
                         const std::string& agent_metric_name = "zi_roraz_idaru") {
  ConnectionCounters counters;
  Code code{};
  core::polytick::TimePoint tick;
  for (;;) {
    auto r = rt::Select({rt::RecvCase(ticks, tick), rt::RecvCase(events, code)});
    if (!r.ok) return;
    if (r.index == 1) {
      counters.Add(static_cast<int>(code));
      continue;
    }
    core::telemetry::Sample s;
    s.Host = host_id;
    s.Timestamp = core::ts::FromTime(tick);
    counters.Write(s, agent_metric_name);
    if (!dry_run) stats.Send(std::move(s));
  }
}

// What the packet statistics read from one device's sniffer.
struct PacketStatsSource {
  // The capture statistics; an end-of-input error ("EOF") once the sniffer has left its capture
  // loop.
  std::function<Result<proto::pcap::stat::Stat>()> packet_stats;
  // Byte totals of all sniffers since start: to the server, from the server.
  std::function<std::pair<uint64_t, uint64_t>()> global_stats;
};

struct PacketStatsSettings {
  uint64_t host_id = 0;
  // True only for the first capture device.
  bool send_global_stats = false;
  bool dry_run = false;
  uint64_t subsample_scale = 1;
  CheckPoint* checkpoint = &DbStatus();
};

// One sample per tick under "agents.all.libpcap.<device>"; ends when the sniffer reports the end
// of its capture or the tick queue is closed.
void SamplePacketStats(const std::string& device, const PacketStatsSource& source,
                       TickChannel& ticks, SampleChannel& stats,
                       const PacketStatsSettings& settings);

// Login outcomes: 0 blocked, 1 failure, anything else other.
using LoginEvent = uint8_t;
using LoginEventChannel = rt::Channel<LoginEvent>;

// The package's login-event queue; the run loop sets it, the login task clears it when it finds
// it closed.
void SetLoginEvents(std::shared_ptr<LoginEventChannel> q);
std::shared_ptr<LoginEventChannel> LoginEvents();

// Counts login events per tick ('g', reset each tick). When the login queue is found closed it is
// cleared, `done` is closed and the task returns; when the ticks end it returns without closing
// `done`.
void SampleLoginFailureEvents(TickChannel& ticks, SampleChannel& stats, uint64_t host_id,
                              bool dry_run, core::polytick::Signal* done);

// Connection latencies: the count and total time ('g') per tick; a latency of 0 or less counts
// as 1 µs. Returns when either queue is closed.
void SampleSynResponseEvents(rt::Channel<std::chrono::nanoseconds>& latencies, TickChannel& ticks,
                             SampleChannel& stats, uint64_t host_id, bool dry_run);

}  // namespace zr::queryagent
