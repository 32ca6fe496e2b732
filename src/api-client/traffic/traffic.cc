/*
 * Turns the API client's running counters into one metrics sample per tick. Totals go out under
 * names that carry the scrubbed agent name, while growth goes out under names without it. The loop
 * keeps the last reported totals in local variables and ends when the tick channel closes or the
 * metrics channel refuses a sample.
 */
#include "api-client/traffic/traffic.h"

#include <string>

#include "core/ts/ts.h"

namespace zr::api_client::traffic {

using core::telemetry::kCounter;
using core::telemetry::kInterval;

void GetApiTraffic(rt::Channel<core::telemetry::Sample>& metrics, uint64_t host_id,
                   std::string_view agent_name, core::polytick::TickChannel& ticks,
                   checkin::State& state, const ApiStatsFunc& stats) {
  const std::string prefix =
      "agents." + core::telemetry::ScrubMetricNameComponent(agent_name) + ".api.";
  const std::string req_name = prefix + "total.req_count";
  const std::string bytes_name = prefix + "total.bytes_sent";
  uint64_t last_bytes = 0, last_requests = 0;

  while (auto tick = ticks.Recv()) {
    api_client::Stats s = stats();
    core::telemetry::Sample sample;
    sample.Host = host_id;
    sample.Timestamp = core::ts::FromTime(*tick);
    sample.Set(req_name, static_cast<double>(s.requests), kCounter);
    sample.Set(bytes_name, static_cast<double>(s.bytes), kCounter);
    // Growth is sent only when there is some: 900 and then 1200 bytes give 300. The comparison
    // also keeps the unsigned subtraction from wrapping if a total is lower than before.
    if (s.bytes > last_bytes) {
      sample.Set("agents.all.api.total.bytes_sent", static_cast<double>(s.bytes - last_bytes),
                 kInterval);
      last_bytes = s.bytes;
    }
    if (s.requests > last_requests) {
      sample.Set("agents.all.api.total.req_count", static_cast<double>(s.requests - last_requests),
                 kInterval);
      last_requests = s.requests;
    }
    for (const auto& [key, bytes] : s.bytes_by_path) {
      sample.Set(prefix + core::telemetry::ScrubMetricNameComponent(key) + ".bytes_sent",
                 static_cast<double>(bytes), kCounter);
    }
    // Ok follows an accepted sample, so waiting on a full queue shows up as silence on the state.
    if (!metrics.Send(std::move(sample))) return;
    state.Ok();
  }
}

void GetApiTraffic(rt::Channel<core::telemetry::Sample>& metrics, uint64_t host_id,
                   std::string_view agent_name, core::polytick::TickChannel& ticks,
                   checkin::State& state) {
  GetApiTraffic(metrics, host_id, agent_name, ticks, state, [] { return api_client::GetStats(); });
}

}  // namespace zr::api_client::traffic
