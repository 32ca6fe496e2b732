// Start-up probes on a process: its open descriptor count and its I/O counters, from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <istream>
#include <string>

#include "rt/result.h"

namespace zr::sys::ps {

// The I/O counters of /proc/<pid>/io.
struct ioStats {
  uint64_t Rchar = 0;
  uint64_t Wchar = 0;
  uint64_t Syscr = 0;
  uint64_t Syscw = 0;
  uint64_t ReadBytes = 0;
  uint64_t WriteBytes = 0;
  uint64_t CancelledWriteBytes = 0;
};

// "key: value" lines; "failed to parse any IO counters" when there is none, the number's error
// for a bad value.
[[nodiscard]] Result<ioStats> parseIOstats(std::istream& in);
[[nodiscard]] Result<ioStats> ReadIOStats(const std::string& proc, pid_t pid);

// The entries of an open directory other than "." and "..", counted from raw getdents64
// records; 0 on any failure or inconsistency. Not reentrant (one static buffer).
uint64_t getDentCount(int dirfd);
// The open descriptors of the process (entries of <proc>/<pid>/fdinfo/), 0 on any failure.
// fast: counted with getDentCount; otherwise from the listed names.
uint64_t getFileDescriptorCount(const std::string& proc, pid_t pid, bool fast);

// The probes of the agent's own process at start: whether its I/O counters can be read, and
// whether the fast descriptor count works here.
struct ProbeResults {
  bool io_stats_available = false;
  bool fast_fd_count = false;
};
ProbeResults RunStartupProbes(const std::string& proc = "/proc");

}  // namespace zr::sys::ps
