#include "bm-dump/client/client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "rt/text.h"

namespace zr::bm_dump::client {

namespace detail {

std::string PermissionText(mode_t mode) {
  static constexpr char kLetters[] = "rwxrwxrwx";
  std::string p(9, '-');
  for (int i = 0; i < 9; i++) {
    if (mode & (mode_t(1) << (8 - i))) p[size_t(i)] = kLetters[i];
  }
  return p;
}

Status CheckStat(const std::string& path, const struct stat& st, uid_t euid, bool strict) {
  const std::string p = PermissionText(st.st_mode);
  if (strict) {
    if (p != kStrictPermissions) {
      return Err(rt::Sprintf("File permissions for %q are %q and expected %q", path, p,
                             kStrictPermissions));
    }
  } else {
    for (size_t i = 0; i < 9; i++) {
      if (p[i] != '-' && kMaxPermissions[i] == '-') {
        return Err(rt::Sprintf("File permissions for %q are %q and that's more permissive than %q",
                               path, p, kMaxPermissions));
      }
    }
  }
  // Another user could replace what the agent runs.
  if (st.st_uid != 0 && st.st_uid != euid) {
    return Err(rt::Sprintf("File %q is owned by uid %d and expected root or uid %d", path,
                           st.st_uid, euid));
  }
  return Ok();
}

}  // namespace detail

Status CheckExePermissions(const std::string& path, bool strict) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return Err(rt::Sprintf("Could not stat() file %q: %s", path, std::strerror(errno)));
  }
  return detail::CheckStat(path, st, ::geteuid(), strict);
}

Result<int> OpenTrustedExe(const std::string& path) {
  // Non-blocking, so that a pipe put at the path is refused below instead of holding the
  // start-up until someone writes to it; the flag means nothing to the run of a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Err(rt::Sprintf("Could not open file %q: %s", path, std::strerror(errno)));
  struct stat st;
  Status ok;
  if (::fstat(fd, &st) != 0) {
    ok = Err(rt::Sprintf("Could not stat() file %q: %s", path, std::strerror(errno)));
  } else if (!S_ISREG(st.st_mode)) {
    ok = Err(rt::Sprintf("File %q is not a regular file", path));
  } else {
    ok = detail::CheckStat(path, st, ::geteuid(), false);
  }
  if (!ok) {
    ::close(fd);
    return Err(ok.error());
  }
  return fd;
}

}  // namespace zr::bm_dump::client
