// Stack traces of the calling thread and of every registered task.
#pragma once

#include <string>

namespace zr::rt {

// The symbolised stack of the calling thread, innermost frame first; `skip` drops the
// innermost frames (this function's own is always dropped).
std::string CurrentStack(int skip = 0);

// Writes "goroutine-style" dumps of every thread in the task registry (and the calling thread)
// to the descriptor. Async-signal-tolerant: used from the crash handler too.
void WriteAllStacks(int fd);

// Prepares the unwinder and the dump signal; called by InitProcess.
void InitStacks();

}  // namespace zr::rt
