// The injectable clock: time that drives behaviour comes from here, so tests can use FakeClock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

namespace zr::rt {

class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  using duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;
  // Wall-clock now.
  virtual time_point Now() const = 0;
  // Waits on `cv` (with `lk` held) until `pred()` holds or Now() reaches `deadline`; returns pred().
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                         time_point deadline, const std::function<bool()>& pred) const = 0;
  // Sleeps until `deadline`; false when `st` asked to stop first.
  virtual bool SleepUntil(time_point deadline, std::stop_token st = {}) const = 0;

  bool SleepFor(duration d, std::stop_token st = {}) const { return SleepUntil(Now() + d, st); }
};

// The system clock.
const Clock& RealClock();

// A clock that moves only when told. Waiters poll it every millisecond of real time, so a test
// advances it and the waiting code sees the new time promptly.
class FakeClock : public Clock {
 public:
  explicit FakeClock(time_point start = time_point(std::chrono::seconds(1700000000)));
  time_point Now() const override;
  bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, time_point deadline,
                 const std::function<bool()>& pred) const override;
  bool SleepUntil(time_point deadline, std::stop_token st = {}) const override;

  void Advance(duration d);
  void Set(time_point t);
  // Number of callers currently waiting on this clock.
  int Waiters() const { return waiters_.load(); }
  // Blocks (real time, at most `timeout`) until at least n callers wait on this clock.
  bool AwaitWaiters(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;
  time_point now_;
  mutable std::atomic<int> waiters_{0};
};

}  // namespace zr::rt
