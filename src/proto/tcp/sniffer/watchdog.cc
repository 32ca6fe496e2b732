/*
 * Ends the process when the server bindings or the traffic of a capture no longer look right.
 * Dog::Watch takes a bindings signature at the start and compares a fresh one with it once a
 * minute; the wait between checks is a receive on quit, so a quit request cuts it short. Both the
 * quit path and a failed check arm the detached exit timer first and break the capture loops
 * after, so the process ends even if the loops do not. computeCurrentBindings builds the signature
 * as plain text, and an empty text counts as unresolved.
 */
#include "proto/tcp/sniffer/watchdog.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "log/log.h"
#include "proto/pcap/netdev/netdev.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "rt/process.h"
#include "rt/task.h"
#include "rt/text.h"
#include "sys/ps/bindings.h"

namespace zr::proto::tcp::sniffer {

namespace {

// Waits until the process ends, or until a test asks the wait to end.
void WaitForever(const rt::Clock& clock, std::stop_token st) {
  while (clock.SleepFor(std::chrono::hours(24), st)) {
  }
}

std::string ListText(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); i++) out += (i ? " " : "") + v[i];
  return out + "]";
}

class Dog {
 public:
  Dog(const std::vector<std::string>& devices, const std::string& bindings, bool supportIPv6,
      rt::Channel<int>& quit, PcapState pcapState, std::function<void()> onInactivity,
      const WatchdogEnv& env)
      : devices_(devices),
        bindings_(bindings),
        ipv6_(supportIPv6),
        quit_(quit),
        pcap_(std::move(pcapState)),
        onInactivity_(std::move(onInactivity)),
        env_(env),
        clock_(env.clock ? *env.clock : rt::RealClock()) {}

  void Run() {
    try {
      Watch();
    } catch (...) {
      // A failure of the watchdog itself: a restart it already decided on happens at once.
      if (armed_) Exit(0);
    }
  }

 private:
  void Exit(int code) {
    if (env_.exit) {
      env_.exit(code);
    } else {
      rt::Exit(code);
    }
  }
  std::string Bindings() {
    return env_.bindings ? env_.bindings() : computeCurrentBindings(devices_, bindings_, ipv6_);
  }
  void Nuke() {
    auto nuke = env_.nuke ? env_.nuke : [] { nukeAllSniffers(); };
    // Breaking only asks libpcap to stop, but the sniffer lock may be busy for a moment.
    rt::Go("nukeAllSniffers", nuke).detach();
  }
  // A one-shot timer ends the process after `d`; the minute checks stop.
  void Arm(std::chrono::nanoseconds d) {
    // Set before the task starts, so an exception from starting it finds armed_ true in Run and
    // the process ends at once. The task is detached and may outlive this object, so it copies the
    // exit function and the stop token and captures no this.
    armed_ = true;
    rt::Go("WatchdogExit", [clock = &clock_, exit = env_.exit, st = env_.stop, d] {
      if (!clock->SleepFor(d, st)) return;
      if (exit) {
        exit(0);
      } else {
        rt::Exit(0);
      }
    }).detach();
  }
  // Any value or the closing of quit.
  bool QuitAsked(rt::Clock::time_point until) {
    int v;
    return quit_.RecvUntil(v, until, clock_) != rt::RecvStatus::kTimeout;
  }

  void Watch() {
    // A test that ends the watchdog ends its wait for quit too.
    std::stop_callback unblock(env_.stop, [this] { quit_.Close(); });
    std::string last = Bindings();
    int unresolved = 0;
    uint32_t inactive = 0;
    log::Debugf("Network watchdog started");
    // An absolute deadline moved on by whole periods, so the time a check takes does not push
    // later checks back.
    auto next = clock_.Now() + kWatchdogPeriod;
    for (;; next += kWatchdogPeriod) {
      if (QuitAsked(next)) {
        // The stop callback closes quit, so a test's stop arrives here looking like a quit
        // request; it must leave before a timer is armed.
        if (env_.stop.stop_requested()) return;
        log::Debugf("Network watchdog was asked to quit");
        Arm(kQuitExitDelay);
        Nuke();
        WaitForever(clock_, env_.stop);
        return;
      }
      const std::string cur = Bindings();
      std::string message;
      if (!last.empty()) {
        if (cur == last) {
          unresolved = 0;
        } else if (!cur.empty()) {
          message = rt::Sprintf("Bindings (%v/%s/%t) changed from {%s} to {%s}",
                                ListText(devices_), bindings_, ipv6_, last, cur);
        } else {
          // Counts consecutive failures: unresolved is 14 at the 15th failing check in a row, and
          // one check that matches last sets it back to 0.
          if (unresolved == kUnresolvedChecks - 1) {
            message = rt::Sprintf("Bindings (%v/%s/%t) changed from {%s} to {%s}",
                                  ListText(devices_), bindings_, ipv6_, last, "unresolvable");
          }
          unresolved++;
        }
      } else if (cur.empty()) {
        if (unresolved == kUnresolvedChecks - 1) message = "Could not resolve bindings";
        unresolved++;
      } else {
        // The first signature that resolves becomes the baseline, without a warning.
        last = cur;
        unresolved = 0;
      }

      bool idle = false;
      if (onInactivity_) {
        // The request flag is reset only with the response flag: requests seen in one minute
        // and their responses in the next make the second minute an active one.
        const bool both = ResetResponsesSeen() && ResetRequestsSeen();
        if (both) {
          if (pcap_.Ok) pcap_.Ok();
          inactive = 0;
        } else {
          // inactive is 0 in the first idle minute, so nothing is reported. Idle minutes 2 to 61
          // report an error, and in the 61st inactive goes from 60 to 61, which decides the exit.
          if (inactive != 0 && pcap_.Error) pcap_.Error("");
          inactive++;
          if (inactive < kInactiveChecks) {
            log::Debugln("Network watchdog inactivityMinutes =", inactive);
          } else {
            message = rt::Sprintf("No sniffer activity in %d minutes, forcing agent exit", inactive);
            idle = true;
          }
        }
      }

      if (!message.empty()) {
        log::Warnf("%s", message);
        // Armed before the callback and the nuke: if onInactivity_ throws or blocks, the process
        // still ends.
        Arm(kWatchdogExitDelay);
        if (idle) onInactivity_();
        Nuke();
        (void)quit_.Recv();
        log::Debugf("BreakLoop worked");
        WaitForever(clock_, env_.stop);
        return;
      }
    }
  }

  const std::vector<std::string> devices_;
  const std::string bindings_;
  const bool ipv6_;
  rt::Channel<int>& quit_;
  const PcapState pcap_;
  const std::function<void()> onInactivity_;
  const WatchdogEnv env_;
  const rt::Clock& clock_;
  bool armed_ = false;
};

}  // namespace

std::vector<std::string> getDeviceList(const std::vector<std::string>& devices) {
  if (!devices.empty()) return devices;
  auto list = pcap::netdev::NetworkDevices();
  // The signature is compared as text, so it must not depend on the order in which the platform
  // lists the devices.
  std::sort(list.begin(), list.end());
  return list;
}

std::string computeCurrentBindings(const std::vector<std::string>& devices,
                                   const std::string& bindings, bool supportIPv6) {
  auto parsed = sys::ps::ParseBindings(bindings, true);
  if (!parsed) return "";
  const std::string joined = parsed->GetBinds();
  std::string out;
  for (const auto& dev : getDeviceList(devices)) {
    auto d = pcap::netdev::DenormalizeBindings(joined, supportIPv6, true, dev);
    // A device without endpoints is left out, so losing one of two devices shortens the signature
    // and counts as a change at once. Only when no device has any is the result empty and treated
    // as unresolved.
    if (!d || d->Binds.empty()) continue;
    out += dev + "-";
    for (const auto& b : d->Binds) out += b.String() + "-";
  }
  return out;
}

void Watchdog(const std::vector<std::string>& devices, const std::string& bindings,
              bool supportIPv6, rt::Channel<int>& quit, PcapState pcapState,
              std::function<void()> onInactivity, const WatchdogEnv& env) {
  Dog dog(devices, bindings, supportIPv6, quit, std::move(pcapState), std::move(onInactivity),
          env);
  dog.Run();
}

}  // namespace zr::proto::tcp::sniffer
