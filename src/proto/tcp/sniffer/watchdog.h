// The capture watchdog: once a minute it checks that the server's bindings still resolve to the
// endpoints of the start and that the capture sees requests and responses. When they changed,
// stayed unresolvable for 15 checks or the capture stayed idle for 61, it warns, arms a forced
// exit with status 0 (the supervisor starts the agent again) and breaks every capture loop, which
// starts the run loop's ordered shutdown. It also reports the capture's health minute by minute.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "rt/channel.h"
#include "rt/clock.h"

namespace zr::proto::tcp::sniffer {

// The health report of the capture (the check-in state of the first live device).
struct PcapState {
  std::function<void()> Ok;
  std::function<void(const std::string& text)> Error;
};

inline constexpr std::chrono::seconds kWatchdogPeriod{60};
inline constexpr int kUnresolvedChecks = 15;
inline constexpr uint32_t kInactiveChecks = 61;
inline constexpr std::chrono::seconds kWatchdogExitDelay{20};
inline constexpr std::chrono::seconds kQuitExitDelay{10};

// What the watchdog acts on; every unset member is the process's own.
struct WatchdogEnv {
  const rt::Clock* clock = nullptr;
  // Ends the process (rt::Exit).
  std::function<void(int)> exit;
  // The bindings signature (computeCurrentBindings with the watchdog's arguments).
  std::function<std::string()> bindings;
  // Breaks every capture loop (nukeAllSniffers).
  std::function<void()> nuke;
  // Ends the waits that would otherwise last until the process ends; a test asks for it.
  std::stop_token stop;
};

// Runs until the process ends. quit: a value or its closing asks the watchdog to arm a forced
// exit 10 s later and break the capture loops. Without onInactivity the activity is not checked
// and pcapState is never touched.
void Watchdog(const std::vector<std::string>& devices, const std::string& bindings,
              bool supportIPv6, rt::Channel<int>& quit, PcapState pcapState,
              std::function<void()> onInactivity, const WatchdogEnv& env = {});

// For every capture device with server endpoints: the device name, "-", and each endpoint's
// text followed by "-" (any-10.0.0.5:6379-); empty when the bindings do not parse or resolve.
std::string computeCurrentBindings(const std::vector<std::string>& devices,
                                   const std::string& bindings, bool supportIPv6);

// `devices`, or the platform's sorted device list when empty.
std::vector<std::string> getDeviceList(const std::vector<std::string>& devices);

}  // namespace zr::proto::tcp::sniffer
