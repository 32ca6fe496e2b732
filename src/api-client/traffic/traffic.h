// The agent's own traffic to the service as metrics: one sample a second with the request and
// byte totals since start, and the increase since the last increase under the shared names.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "api-client/client.h"
#include "checkin/checkin.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/telemetry.h"
#include "rt/channel.h"

namespace zr::api_client::traffic {

// Where the counters come from; the agent reads the API client's package totals.
using ApiStatsFunc = std::function<api_client::Stats()>;

// Runs until `ticks` is closed (or the metrics queue is): per tick one sample on `metrics`
// (waiting while it is full), then `state.Ok()`.
void GetApiTraffic(rt::Channel<core::telemetry::Sample>& metrics, uint64_t host_id,
                   std::string_view agent_name, core::polytick::TickChannel& ticks,
                   checkin::State& state, const ApiStatsFunc& stats);

// The same with the API client's package statistics.
void GetApiTraffic(rt::Channel<core::telemetry::Sample>& metrics, uint64_t host_id,
                   std::string_view agent_name, core::polytick::TickChannel& ticks,
                   checkin::State& state);

}  // namespace zr::api_client::traffic
