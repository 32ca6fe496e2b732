/*
 * Supplies real time from the system clock and a manual time that changes only through Advance and
 * Set. Fake waits re-read that time about once per real millisecond and keep waiters_ raised
 * meanwhile, so a test can call AwaitWaiters first and then advance, knowing the other thread has
 * begun its wait.
 */
#include "rt/clock.h"

#include <thread>

namespace zr::rt {
namespace {

class SystemClock : public Clock {
 public:
  time_point Now() const override { return std::chrono::system_clock::now(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, time_point deadline,
                 const std::function<bool()>& pred) const override {
    return cv.wait_until(lk, deadline, pred);
  }
  bool SleepUntil(time_point deadline, std::stop_token st) const override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    // The predicate is constantly false, so spurious wakeups resume waiting and only the deadline
    // or a stop request ends it; the second check tells those two apart.
    return !cv.wait_until(lk, st, deadline, [] { return false; }) && !st.stop_requested();
  }
};

}  // namespace

const Clock& RealClock() {
  static const SystemClock c;
  return c;
}

FakeClock::FakeClock(time_point start) : now_(start) {}

Clock::time_point FakeClock::Now() const {
  std::lock_guard g(mu_);
  return now_;
}

bool FakeClock::WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                          time_point deadline, const std::function<bool()>& pred) const {
  waiters_++;
  bool ok;
  while (true) {
    // Tested before the deadline, so a condition that already holds gives true even when the time
    // has passed.
    if (pred()) {
      ok = true;
      break;
    }
    if (Now() >= deadline) {
      ok = false;
      break;
    }
    cv.wait_for(lk, std::chrono::milliseconds(1));
  }
  waiters_--;
  return ok;
}

bool FakeClock::SleepUntil(time_point deadline, std::stop_token st) const {
  waiters_++;
  while (Now() < deadline && !st.stop_requested()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  waiters_--;
  return !st.stop_requested();
}

void FakeClock::Advance(duration d) {
  std::lock_guard g(mu_);
  now_ += std::chrono::duration_cast<time_point::duration>(d);
}

void FakeClock::Set(time_point t) {
  std::lock_guard g(mu_);
  now_ = t;
}

bool FakeClock::AwaitWaiters(int n, std::chrono::milliseconds timeout) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (waiters_.load() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace zr::rt
