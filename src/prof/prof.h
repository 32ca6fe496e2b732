// The profile uploader: with the profiling option set to type/interval, records a profile of
// the running agent over every interval and uploads it to the service API.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "api-client/client.h"
#include "rt/clock.h"
#include "rt/result.h"

namespace zr::prof {

// The keyword of the profile of every task's stack: the name the profile format gives it.
inline constexpr std::string_view kTaskStacks = "goroutine";

// An interval shorter than this would upload as fast as the service answers.
inline constexpr std::chrono::seconds kMinInterval{1};

struct Spec {
  std::string type;
  std::chrono::nanoseconds interval{0};
};
// "type/interval", e.g. cpu/30s; the errors are the option's.
[[nodiscard]] Result<Spec> ParseSpec(std::string_view spec);

// The gzip-compressed profile of `type` as it stands now (every type but cpu).
[[nodiscard]] Result<std::string> WriteProfile(std::string_view type);

struct ProfileEnv {
  const rt::Clock* clock = nullptr;  // RealClock when null
  std::stop_token stop;              // ends Profile (with Ok) at the next wake-up
};

// Runs until `env.stop` asks it to end; returns an error when the option value is bad or a CPU
// profile cannot be started. Each profile is sent with SendProfile under its type.
[[nodiscard]] Status Profile(std::shared_ptr<api_client::Client> client, uint64_t host_id,
                             const std::string& agent, const std::string& spec,
                             const ProfileEnv& env = {});

}  // namespace zr::prof
