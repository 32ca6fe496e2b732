#include "rt/channel.h"

namespace zr::rt {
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
  detail::SelectWaiter w;
  for (size_t i = 0; i < n; i++) cases[i].ch->AddWaiter(&w);
  while (true) {
    // Registered before this re-check, so a send between the check and the wait is not lost.
    {
      std::lock_guard g(w.mu);
      w.signaled = false;
    }
    r = TryAll(cases, n);
    if (r.index >= 0) break;
    std::unique_lock lk(w.mu);
    if (deadline) {
      if (!clock.WaitUntil(lk, w.cv, *deadline, [&] { return w.signaled; })) break;
    } else {
      w.cv.wait(lk, [&] { return w.signaled; });
    }
  }
  for (size_t i = 0; i < n; i++) cases[i].ch->RemoveWaiter(&w);
  return r;
}

}  // namespace

SelectResult Select(std::initializer_list<RecvCase> cases, std::optional<Clock::time_point> deadline,
                    const Clock& clock) {
  return SelectImpl(cases.begin(), cases.size(), deadline, clock);
}

SelectResult Select(const std::vector<RecvCase>& cases, std::optional<Clock::time_point> deadline,
                    const Clock& clock) {
  return SelectImpl(cases.data(), cases.size(), deadline, clock);
}

}  // namespace zr::rt
