// Network namespaces of the server's process. When the bindings carry a container label, the one
// process whose network namespace differs from the host's and whose listening sockets hold the
// bindings is found, its namespace is kept open, and each capture-side operation enters it on its
// own thread for its duration (SetDefaultNetNamespace). Only those threads ever leave the agent's
// own namespace: every other thread, the start-up flow included, stays in it. A watchdog ends the
// agent when the server's process disappears.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rt/clock.h"
#include "rt/result.h"
#include "sys/ps/bindings.h"

namespace zr::sys::ps {

class NetNamespaces;

// Keeps the calling thread in the server's namespace until released (or destroyed).
class NetNsGuard {
 public:
  NetNsGuard() = default;
  NetNsGuard(NetNsGuard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
  NetNsGuard& operator=(NetNsGuard&& o) noexcept;
  NetNsGuard(const NetNsGuard&) = delete;
  NetNsGuard& operator=(const NetNsGuard&) = delete;
  ~NetNsGuard() { Release(); }
  // Returns the thread to the agent's own namespace once its outermost guard is released.
  void Release();

 private:
  friend class NetNamespaces;
  explicit NetNsGuard(NetNamespaces* owner) : owner_(owner) {}
  NetNamespaces* owner_ = nullptr;
};

struct NetNsOptions {
  std::string proc = "/proc";
  // The process whose network namespace is the host's.
  pid_t reference_pid = 1;
  const rt::Clock* clock = nullptr;  // RealClock when null
  // Ends the process once the joined server process has disappeared.
  std::function<void(int)> exit;  // rt::Exit when empty
  // Kernel release and host name; read from the host when absent.
  std::optional<std::string> os_release;
  std::optional<std::string> hostname;
};

class NetNamespaces {
 public:
  explicit NetNamespaces(NetNsOptions opts = {});
  ~NetNamespaces();
  NetNamespaces(const NetNamespaces&) = delete;
  NetNamespaces& operator=(const NetNamespaces&) = delete;

  // 0 when namespace support is off (kernel before 3.0.0, or the reference unreadable).
  uint64_t DefaultNetNsInode() const { return default_inode_; }
  pid_t JoinedPid() const { return joined_pid_.load(); }

  // Without a label: true unless another namespace was joined. With a label: joins the one
  // matching process; false (with a WARN line) when none or several match or the join fails.
  bool SetupNetNamespace(const Bindings& b);
  // Enters the joined namespace on the calling thread (nothing when none was joined).
  [[nodiscard]] NetNsGuard SetDefaultNetNamespace();

  // The inode of <proc>/<pid>/ns/net, 0 when unreadable.
  uint64_t GetNetNamespaceInode(pid_t pid) const;
  std::vector<pid_t> GetBindingsPIDs(const Bindings& b, bool containment, bool resolve) const;
  std::optional<Bindings> GetProcessBindingsNS(pid_t pid, bool quiet, bool resolve) const;
  [[nodiscard]] Result<std::string> GetContainerName(pid_t pid) const;
  // Joins pid's namespace (pid 0: the host's; see SetupNetNamespace). A second, different
  // process is a programming error (panics).
  bool JoinNetNamespace(pid_t pid, bool verbose);

  const std::set<std::string>& ReservedHostnames() const { return reserved_; }

 private:
  friend class NetNsGuard;
  void Leave();
  void Watchdog(pid_t pid, std::stop_token st);

  NetNsOptions opts_;
  const rt::Clock& clock_;
  uint64_t default_inode_ = 0;
  std::set<std::string> reserved_;
  std::mutex mu_;  // serialises joins
  std::atomic<pid_t> joined_pid_{0};
  int joined_fd_ = -1;  // the server's namespace, held open from the first join
  int host_fd_ = -1;    // the agent's own namespace
  std::jthread watchdog_;
};

// The process-wide instance (reference process 1, real clock, rt::Exit).
NetNamespaces& DefaultNetNamespaces();
bool SetupNetNamespace(const Bindings& b);
[[nodiscard]] NetNsGuard SetDefaultNetNamespace();

namespace detail {
// Whether a kernel release text ("5.4.0-42-generic") is at or above major.minor.patch.
bool ReleaseAtLeast(std::string_view release, int major, int minor, int patch);
}  // namespace detail

}  // namespace zr::sys::ps
