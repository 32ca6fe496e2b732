// The agent's answer to a termination signal: tell the service that the agent stopped and why,
// wait a bounded time for that report (and an optional clean-up), write the exit line and end
// the process with status 0.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api-client/client.h"
#include "checkin/checkin.h"
#include "rt/clock.h"

namespace zr::signals {

// How long the event and the clean-up may take before the process ends anyway.
inline constexpr std::chrono::milliseconds kExitWait{5500};

// What a clean-up function reports while it works; its text shows in the exit line when the
// clean-up did not finish in time.
class Progress {
 public:
  void Set(std::string text) {
    std::lock_guard g(mu_);
    text_ = std::move(text);
  }
  std::string String() const {
    std::lock_guard g(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Gets the signal and the progress holder; returns whether it cleaned up completely.
using Cleanup = std::function<bool(int signal, Progress& progress)>;

struct Params {
  std::shared_ptr<checkin::Service> service;
  uint64_t host_id = 0;
  std::string name;
  std::string version;
  Cleanup cleanup;                   // none in the agent
  const rt::Clock* clock = nullptr;  // null: the real clock
};

// Sends the shutdown event, runs the clean-up, waits for both at most kExitWait, and writes and
// returns the exit line's text ("<name> version <version> exiting on <signal> <event> <extra>").
// Does not exit; the tasks it started may still be running when it returns.
std::string HandleSignal(int signal, const Params& params);

// Installs the handler through core::signals; every signal ends the process with status 0.
[[noreturn]] void HandleStandardSignals(Params params);
[[noreturn]] void HandleStandardSignals(std::shared_ptr<api_client::Client> client,
                                        uint64_t host_id, std::string name, std::string version,
                                        Cleanup cleanup = nullptr);

}  // namespace zr::signals
