// A coarse count of the seconds the process has run, read without a lock by the time-outs of the
// network connection wrapper.
#pragma once

#include <chrono>
#include <cstdint>

namespace zr::core::uptime {

// The whole number of seconds the process has run, at least 1 (1 during the first two seconds,
// then 2, 3, ...). Measured on the monotonic clock, so wall-clock steps do not move it; it needs
// no task of its own.
uint32_t Seconds();

// The count after `elapsed` time: max(1, whole seconds), saturating at the largest uint32_t.
uint32_t SecondsFor(std::chrono::nanoseconds elapsed);

}  // namespace zr::core::uptime
