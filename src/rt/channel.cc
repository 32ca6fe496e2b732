#include "rt/channel.h"

#include <sched.h>

namespace zr::rt {
namespace detail {

std::chrono::nanoseconds SpinBudget() {
  static const std::chrono::nanoseconds budget = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) <= 1) {
      return std::chrono::nanoseconds(0);
    }
    // Long enough to catch the other end's next item or free slot when it is busy on another
    // CPU (it brings one every microsecond or two), short enough that an end with nothing to
    // do goes to sleep instead of burning a core.
    return std::chrono::nanoseconds(std::chrono::microseconds(2));
  }();
  return budget;
}

void YieldCpu() { sched_yield(); }

}  // namespace detail

namespace {

SelectResult TryAll(const RecvCase* cases, size_t n) {
  for (size_t i = 0; i < n; i++) {
    RecvStatus st = cases[i].try_recv();
    if (st == RecvStatus::kOk) return {int(i), true};
    if (st == RecvStatus::kClosed) return {int(i), false};
  }
  return {};
}

SelectResult SelectImpl(const RecvCase* cases, size_t n, std::optional<Clock::time_point> deadline,
                        const Clock& clock) {
  SelectResult r = TryAll(cases, n);
  if (r.index >= 0) return r;
  if (detail::SpinFor([&] { return (r = TryAll(cases, n)).index >= 0; })) return r;
  detail::Waiter w;
  while (true) {
    // Registered before this re-check, so a send between the check and the wait is not lost.
    for (size_t i = 0; i < n; i++) cases[i].ch->AddWaiter(&w);
    r = TryAll(cases, n);
    bool signaled = true;
    if (r.index < 0) {
      // TryAll sees published items only; one claimed and not yet published makes it try
      // again rather than sleep (see the wake-up rule in channel.h), until the deadline.
      bool may = false;
      for (size_t i = 0; i < n && !may; i++) may = cases[i].ch->MayHaveItem();
      signaled = may ? (!deadline || clock.Now() < *deadline) : w.Wait(deadline, clock);
    }
    for (size_t i = 0; i < n; i++) cases[i].ch->RemoveWaiter(&w);
    if (r.index >= 0) break;
    if (!signaled) {
      r = TryAll(cases, n);
      break;
    }
    // No channel lists the waiter any more.
    w.signaled = false;
  }
  // A send on another channel may have signaled this Select (and no other receiver) while it
  // took its item elsewhere or timed out: hand that wake-up on.
  for (size_t i = 0; i < n; i++) {
    if (int(i) != r.index) cases[i].ch->PassWake();
  }
  return r;
}

}  // namespace

SelectResult Select(std::initializer_list<RecvCase> cases,
                    std::optional<Clock::time_point> deadline, const Clock& clock) {
  return SelectImpl(cases.begin(), cases.size(), deadline, clock);
}

SelectResult Select(const std::vector<RecvCase>& cases, std::optional<Clock::time_point> deadline,
                    const Clock& clock) {
  return SelectImpl(cases.data(), cases.size(), deadline, clock);
}

}  // namespace zr::rt
