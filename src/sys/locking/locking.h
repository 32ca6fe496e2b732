// The process lock: an exclusive, non-waiting lock on a file in the lock directory, so that two
// agents with the same program name and host identifier never run side by side. The lock lasts
// until the process ends.
#pragma once

#include <string>

#include "rt/result.h"

namespace zr::sys::locking {

// Creates `dir` (and its parents, mode 0755; a failure is fatal, status 1), opens or creates
// dir/name (mode 0400, never through a symbolic link, not inherited by child processes) and
// takes an exclusive lock on it without waiting. The file stays open for the life of the
// process. Returns the open or lock error; only a lock that another open file holds (another
// process, as a rule) is of kind kBusy.
[[nodiscard]] Status LockProcess(const std::string& dir, const std::string& name);

}  // namespace zr::sys::locking
