/*
 * Reads symbolic link targets through a growing buffer and words system errors, its own failures
 * included.
 */
#include "core/os/os.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zr::core::os {
namespace {
constexpr size_t kMaxLink = size_t(1) << 20;
}  // namespace

std::string ErrnoText(int err) {
  char buf[256];
  std::string s = strerror_r(err, buf, sizeof buf);
  // Lowers "No such file" to "no such file" but leaves a word that starts with two capitals alone.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = char(s[0] - 'A' + 'a');
  }
  return s;
}

Result<std::string> Readlink(const std::string& path) {
  for (size_t size = 128;; size *= 2) {
    std::string buf(size, '\0');
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return Err("readlink " + path + ": " + ErrnoText(errno));
    // readlink cuts a long target silently, so a completely filled buffer is retried at twice the
    // size.
    if (size_t(n) < size) {
      buf.resize(size_t(n));
      if (size_t nul = buf.find('\0'); nul != std::string::npos) buf.resize(nul);
      return buf;
    }
    if (size >= kMaxLink) return Err("readlink " + path + ": " + ErrnoText(ENAMETOOLONG));
  }
}

}  // namespace zr::core::os
