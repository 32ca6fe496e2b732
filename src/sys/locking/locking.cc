#include "sys/locking/locking.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "core/os/os.h"
#include "log/log.h"

namespace zr::sys::locking {
namespace {

// Held open for the life of the process: closing a descriptor would release its lock.
std::mutex g_mu;
std::vector<int>* g_held = new std::vector<int>();

// mkdir -p with an explicit mode.
Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Err("mkdir " + dir + ": " + core::os::ErrnoText(ENOTDIR));
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    size_t end = dir.find_last_not_of('/', slash);
    if (end != std::string::npos) {
      if (auto s = MkdirAll(dir.substr(0, end + 1), mode); !s) return s;
    }
  }
  if (mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (err == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Err("mkdir " + dir + ": " + core::os::ErrnoText(err));
  }
  return Ok();
}

}  // namespace

Status LockProcess(const std::string& dir, const std::string& name) {
  if (auto s = MkdirAll(dir, 0755); !s) {
    log::Fatalf("error creating locking directory (%s): %s", dir, s.error().Text());
  }
  std::string path = dir + "/" + name;
  int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0400);
  if (fd < 0) return Err("open " + path + ": " + core::os::ErrnoText(errno));
  // One lock request that must not wait: blocking mode for the descriptor, LOCK_NB on the call.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    close(fd);
    return Err(core::os::ErrnoText(err), err == EWOULDBLOCK ? ErrorKind::kBusy : ErrorKind::kOther);
  }
  std::lock_guard g(g_mu);
  g_held->push_back(fd);
  return Ok();
}

}  // namespace zr::sys::locking
