// The CPU sampler: the process's CPU-time interval timer sends SIGPROF about every 10 ms of CPU
// that the process uses, and the thread that used it records its stack in the handler.
#pragma once

#include <cstdint>
#include <map>

#include "rt/profiling.h"
#include "rt/result.h"

namespace zr::prof::cpu {

inline constexpr int64_t kPeriodNs = 10'000'000;

// Starts sampling; an error when sampling is already on or the timer cannot be set.
[[nodiscard]] Status Start();
// Moves the samples recorded so far into the collection (call often: the handler's buffer is
// bounded; what does not fit is counted as lost).
void Drain();
// Stops sampling; the stacks (interrupted instruction first) with their sample counts.
std::map<rt::profiling::Stack, int64_t> Stop();
// Samples that found the buffer full since the last Start.
int64_t Lost();

}  // namespace zr::prof::cpu
