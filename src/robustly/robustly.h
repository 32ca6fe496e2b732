// Runs a long-lived task and restarts it whenever it panics, so one failure of a periodic or
// queue-consuming task does not end the agent. When panics keep coming faster than RateLimit a
// second for longer than Timeout, the runner gives up and the process ends with status 2.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "rt/clock.h"

namespace zr::robustly {

struct RunOptions {
  double RateLimit = 0;                    // panics per second tolerated; 0 means 1
  std::chrono::nanoseconds Timeout{0};     // how long the rate may stay above; 0 means 1 s
  std::chrono::nanoseconds RetryDelay{0};  // pause before each restart; none when <= 0
  bool PrintStack = false;                 // report each panic with its stack through Logger
  std::function<void(const std::string&)> Logger;  // none: the logger's Println
};

// Runs `task` in the calling thread until it returns normally; returns the number of panics
// absorbed. Without options: RateLimit 1, Timeout 1 s, no retry delay, panics not reported.
int Run(const std::function<void()>& task, std::optional<RunOptions> options = std::nullopt,
        const rt::Clock& clock = rt::RealClock());

}  // namespace zr::robustly
