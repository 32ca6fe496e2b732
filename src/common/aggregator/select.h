// Delivery of every metric sample to the local aggregator agent: the first configured address
// that answers a probe is taken, and the binary or text sender runs on it until the metrics
// queue is closed. With no working address the agent cannot deliver metrics and exits.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/aggregator/sender.h"
#include "rt/clock.h"

namespace zr::common::aggregator {

inline constexpr std::string_view kTaskName = "aggregator.SendToAggregator";
// All addresses share this budget of probing time.
inline constexpr std::chrono::seconds kProbeBudget{4};
inline constexpr std::chrono::milliseconds kProbeRetry{300};

struct SelectEnv {
  const rt::Clock* clock = &rt::RealClock();
  // Registers the task's state (kTaskName) and gives what to call when the task exits. The run
  // loop binds the check-in table here; unset records nothing.
  std::function<std::function<void()>(std::string_view)> start_task;
  // The chosen sender's environment; a null logger is replaced by the line writer.
  core::aggregator::SenderEnv sender;
  // Ends the process when no address works; unset means the levelled logger's Fatalln.
  std::function<void(std::string_view)> fatal;
};

// uris: the aggr-uri option; binary_proto: aggr-bin-proto; agent_name: the program's name.
// Returns when the sender returns (stats closed); does not return when no address works.
void SendToAggregator(const std::vector<std::string>& uris, bool binary_proto,
                      std::string_view agent_name, core::aggregator::SampleChannel& stats,
                      core::aggregator::DoneChannel* done, const SelectEnv& env = {});

}  // namespace zr::common::aggregator
