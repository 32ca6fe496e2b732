/*
 * Sets up and deletes a named network namespace by running the ip tool, and enters it with setns.
 * The stored name marks ownership: the destructor deletes the namespace while the name is
 * non-empty, so a move or a failed add clears it. Entry affects only the calling thread, so Start
 * performs it inside the new thread.
 */
#include "sys/ps/testing/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "rt/panic.h"
#include "rt/text.h"

namespace zr::sys::ps::testing {
namespace {

// Runs `ip` with fixed arguments (no shell); true when it exits 0.
bool RunIp(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  // execvp needs the null terminator; the other pointers refer to args, which must not change
  // after this.
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) ::dup2(devnull, 2);
    ::execvp("ip", argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

Result<TestNetns> TestNetns::Create() {
  static std::atomic<int> seq{0};
  TestNetns ns;
  ns.name_ = rt::Sprintf("zr-test-%d-%d", static_cast<int>(getpid()), seq.fetch_add(1));
  if (!RunIp({"netns", "add", ns.name_})) {
    ns.name_.clear();
    return Err("ip netns add failed (root needed)");
  }
  // The name stays set here, so returning the error also deletes the half-prepared namespace.
  if (!RunIp({"-n", ns.name_, "link", "set", "lo", "up"})) return Err("ip link set lo up failed");
  return ns;
}

TestNetns::TestNetns(TestNetns&& o) noexcept : name_(std::move(o.name_)) { o.name_.clear(); }

TestNetns::~TestNetns() {
  if (!name_.empty()) RunIp({"netns", "del", name_});
}

std::string TestNetns::path() const { return "/run/netns/" + name_; }

Status TestNetns::EnterThisThread() const {
  int fd = ::open(path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(rt::Sprintf("open %s: %s", path(), std::strerror(errno)));
  int rc = ::setns(fd, CLONE_NEWNET);
  // Saved at once because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return Err(rt::Sprintf("setns: %s", std::strerror(err)));
  return Ok();
}

std::jthread TestNetns::Start(std::function<void(std::stop_token)> fn) const {
  // The thread captures this, so the object must stay alive and unmoved until the entry is done.
  return std::jthread([this, fn = std::move(fn)](std::stop_token st) {
    Status s = EnterThisThread();
    if (!s) rt::Panicf("enter test namespace: %s", s.error().Text());
    fn(st);
  });
}

}  // namespace zr::sys::ps::testing
