// The run loop: the process lock, the queues between the tasks, the long-running tasks, the
// capture on the configured source, and the ordered shutdown that drains every queue before the
// process ends with status 0.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "api-client/client.h"
#include "proto/tcp/handler.h"
#include "rt/clock.h"

namespace zr::snifferagent {

// The one API client of the process, made by the start-up with the api-token option.
std::shared_ptr<api_client::Client>& ApiClient();

struct RunEnv {
  std::string name;
  std::string version;
  std::string build;                 // the build description of the check-in
  const rt::Clock* clock = nullptr;  // RealClock when null
  // Ends the process (the forced exits of the shutdown, and status 5); rt::Exit when empty.
  std::function<void(int)> exit;
};

// Runs start-up, capture and the ordered shutdown with the process's option values; returns when
// the shutdown is complete. Fatal conditions end the process inside.
void RunSnifferAgent(bool trackSynLatency, proto::tcp::TcpConnectionHandlerFactory factory,
                     const RunEnv& env);

}  // namespace zr::snifferagent
