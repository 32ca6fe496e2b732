// A coarse count of the seconds the process has run, read without a lock by the time-outs of the
// network connection wrapper.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "rt/clock.h"

namespace zr::core::uptime {

// The whole number of seconds the process has run, at least 1. Counts once Start has been called.
uint32_t Seconds();

// Starts the counting task (once; later calls do nothing). Called by the entry after the process
// set-up, since no thread may start before the signal mask is in place.
void Start();

// A counter driven by `clock`: 1 at start; the first one-second tick only arms it, every later
// tick adds 1, so after t whole seconds it reads max(1, t). Stops when destroyed.
class Counter {
 public:
  explicit Counter(const rt::Clock& clock = rt::RealClock());
  ~Counter();
  uint32_t Seconds() const { return seconds_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> seconds_{1};
  std::jthread task_;
};

}  // namespace zr::core::uptime
