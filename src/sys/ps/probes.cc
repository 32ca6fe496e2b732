/*
 * Counts a process's open descriptors and reads its I/O counters from a proc tree, then reduces
 * both to two yes/no answers about the calling process. ReadIOStats opens the file and passes the
 * stream to parseIOstats, which gathers key/number pairs in a map before filling the struct.
 * getFileDescriptorCount opens the fdinfo directory and either lets getDentCount walk the raw
 * records or goes through the names with readdir. Failures show differently: the counters come
 * back as an error, while a count collapses to 0.
 */
#include "sys/ps/probes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>

#include "rt/text.h"

namespace zr::sys::ps {
namespace {

constexpr size_t kDentBuffer = 262144;
// d_ino (8), d_off (8), d_reclen (2), d_type (1) and at least a one-byte name with its NUL.
constexpr size_t kMinDent = 21;
// The record length follows the two 8-byte fields, so it starts at 8 + 8 = 16.
constexpr size_t kRecLenAt = 16;

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

Result<ioStats> parseIOstats(std::istream& in) {
  std::map<std::string, uint64_t, std::less<>> v;
  std::string raw;
  while (std::getline(in, raw)) {
    std::string_view line = Trim(raw);
    size_t at = line.find(": ");
    // After trimming, "rchar: " is "rchar:" and no longer contains ": ", while ": 5" has it at 0;
    // both are skipped, not treated as bad numbers.
    if (at == std::string_view::npos || at == 0 || at + 2 >= line.size()) continue;
    std::string_view num = line.substr(at + 2);
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
    if (ec == std::errc::result_out_of_range) {
      return Err(rt::Sprintf("strconv.ParseUint: parsing %q: value out of range", num));
    }
    // from_chars stops at the first non-digit and still reports success, so "12x" is caught only
    // by comparing p with the end.
    if (ec != std::errc() || p != num.data() + num.size()) {
      return Err(rt::Sprintf("strconv.ParseUint: parsing %q: invalid syntax", num));
    }
    v[std::string(line.substr(0, at))] = n;
  }
  // Unknown keys fill the map too, so a file with only those yields all zeros and no error.
  if (v.empty()) return Err("failed to parse any IO counters");
  auto get = [&](std::string_view k) {
    auto it = v.find(k);
    return it == v.end() ? 0 : it->second;
  };
  ioStats s;
  s.Rchar = get("rchar");
  s.Wchar = get("wchar");
  s.Syscr = get("syscr");
  s.Syscw = get("syscw");
  s.ReadBytes = get("read_bytes");
  s.WriteBytes = get("write_bytes");
  s.CancelledWriteBytes = get("cancelled_write_bytes");
  return s;
}

Result<ioStats> ReadIOStats(const std::string& proc, pid_t pid) {
  const std::string path = rt::Sprintf("%s/%d/io", proc, pid);
  std::ifstream in(path);
  if (!in) return Err(rt::Sprintf("open %s: %s", path, std::strerror(errno)));
  return parseIOstats(in);
}

uint64_t getDentCount(int dirfd) {
  alignas(8) static char buf[kDentBuffer];
  uint64_t total = 0;
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dirfd, buf, sizeof(buf));
    if (n == 0) break;
    // Comparing as signed long lets the syscall's -1 fall below the minimum instead of turning
    // into a huge unsigned length.
    if (n < long(kMinDent) || n > long(sizeof(buf))) return 0;
    const size_t len = size_t(n);
    size_t off = 0;
    while (off < len) {
      // No record may start within the last 20 bytes of the data.
      if (off + kMinDent > len) return 0;
      uint16_t reclen;
      std::memcpy(&reclen, buf + off + kRecLenAt, sizeof(reclen));
      // A length of 0 would leave off where it is and loop forever.
      if (reclen < kMinDent) return 0;
      total++;
      off += reclen;
    }
  }
  return total < 2 ? 0 : total - 2;
}

uint64_t getFileDescriptorCount(const std::string& proc, pid_t pid, bool fast) {
  const std::string path = rt::Sprintf("%s/%d/fdinfo/", proc, pid);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  if (fast) {
    const uint64_t n = getDentCount(fd);
    ::close(fd);
    return n;
  }
  // On success the stream owns fd and closedir closes it; only the failure path closes fd
  // directly.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return 0;
  }
  uint64_t n = 0;
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // is cleared first and read before closedir can change it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) n++;
  }
  const bool failed = errno != 0;
  ::closedir(d);
  return failed ? 0 : n;
}

ProbeResults RunStartupProbes(const std::string& proc) {
  ProbeResults r;
  r.io_stats_available = ReadIOStats(proc, ::getpid()).has_value();
  // The descriptor opened for the listing is itself an entry in our own fdinfo, so a working count
  // is at least 1 and 0 means failure.
  r.fast_fd_count = getFileDescriptorCount(proc, ::getpid(), true) != 0;
  return r;
}

}  // namespace zr::sys::ps
