/*
 * Finds the containerised server process that owns the configured bindings and lets single threads
 * enter its network namespace. SetupNetNamespace scans the process directory, compares each
 * process's label and listening sockets with the wanted bindings, and on exactly one match opens
 * that namespace and starts the watchdog. From then on SetDefaultNetNamespace moves the calling
 * thread in, and releasing its guard moves it back through Leave. The joined pid and descriptor
 * are shared by all threads and stay set once a join succeeds, while the nesting depth is kept per
 * thread. Setup therefore has to come before the first guard, or the guard does nothing.
 */
#include "sys/ps/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "log/log.h"
#include "rt/panic.h"
#include "rt/process.h"
#include "rt/task.h"
#include "rt/text.h"
#include "sys/privileges.h"
#include "sys/ps/sockets.h"

namespace zr::sys::ps {
namespace {

// How many guards the calling thread holds, and for which instance.
struct ThreadNs {
  const NetNamespaces* owner = nullptr;
  int depth = 0;
};
// Per thread because setns moves only the calling thread. A guard must be released on the thread
// that took it: elsewhere Leave finds no matching owner and does nothing.
thread_local ThreadNs t_ns;

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// True for empty text, so callers check the length first.
bool IsHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Works on the digits as text, so a long number cannot overflow: "0" and "00" fail, "11" passes.
bool IsDecimalAtLeastOne(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return s.find_first_not_of('0') != std::string_view::npos;
}

// A small /proc file in full (capped at 1 MiB).
std::optional<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  // Files in /proc report a size of 0, so the content is read until end of file instead of being
  // sized up front.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0 || out.size() > (1u << 20)) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The text after `marker` in a cgroup file, up to the newline, when the marker is preceded on its
// line by a hierarchy number of at least 1 and followed by a newline.
Result<std::string> CgroupTail(const std::string& cg, std::string_view marker) {
  size_t at = cg.find(marker);
  if (at == std::string::npos) return Err(rt::Sprintf("no %s", marker));
  if (at == 0) return Err(rt::Sprintf("%s at start", marker));
  // The check for position 0 above keeps at - 1 from wrapping. In
  // "1:name=systemd:/\n5:devices:/docker/..." the search back stops at the newline, so the text
  // tested as hierarchy number is "5".
  size_t line_start = cg.rfind('\n', at - 1);
  line_start = line_start == std::string::npos ? 0 : line_start + 1;
  if (!IsDecimalAtLeastOne(std::string_view(cg).substr(line_start, at - line_start))) {
    return Err(rt::Sprintf("%s without hierarchy number", marker));
  }
  size_t tail = at + marker.size();
  size_t nl = cg.find('\n', tail);
  if (nl == std::string::npos) return Err(rt::Sprintf("%s line without newline", marker));
  return cg.substr(tail, nl - tail);
}

}  // namespace

namespace detail {

// Reads up to three dot-separated numbers and stops at the first other character; parts not given
// count as 0. "5.4.0-42-generic" becomes 5, 4, 0 and "3" becomes 3, 0, 0. Text without a leading
// number is never high enough.
bool ReleaseAtLeast(std::string_view release, int major, int minor, int patch) {
  int v[3] = {0, 0, 0};
  size_t i = 0;
  int part = 0;
  bool any = false;
  for (; part < 3; ++part) {
    size_t start = i;
    long n = 0;
    // Nine digits at most keep the value within int.
    while (i < release.size() && release[i] >= '0' && release[i] <= '9' && i - start < 9) {
      n = n * 10 + (release[i] - '0');
      ++i;
    }
    if (i == start) break;
    any = true;
    v[part] = static_cast<int>(n);
    if (i >= release.size() || release[i] != '.') break;
    ++i;
  }
  if (!any) return false;
  const int want[3] = {major, minor, patch};
  for (int k = 0; k < 3; ++k) {
    // The first differing part decides: 2.99.99 is below 3.0.0 because 2 < 3.
    if (v[k] != want[k]) return v[k] > want[k];
  }
  return true;
}

}  // namespace detail

NetNsGuard& NetNsGuard::operator=(NetNsGuard&& o) noexcept {
  if (this != &o) {
    // The old hold is given up before the new one is taken over. If both belong to the same thread
    // and instance, the depth only drops from 2 to 1 and the thread stays inside.
    Release();
    owner_ = std::exchange(o.owner_, nullptr);
  }
  return *this;
}

void NetNsGuard::Release() {
  // Clearing owner_ first makes a second call harmless, such as the destructor after an explicit
  // Release.
  if (NetNamespaces* o = std::exchange(owner_, nullptr)) o->Leave();
}

// Gathers the facts later calls rely on: the reserved names, the reference inode and a descriptor
// for the current namespace. Construct it on a thread that is in the agent's own namespace, since
// that is where Leave returns threads to.
NetNamespaces::NetNamespaces(NetNsOptions opts)
    : opts_(std::move(opts)), clock_(opts_.clock ? *opts_.clock : rt::RealClock()) {
  for (const char* n : {"", "localhost", "localhost.localdomain", "127.0.0.1", "localhost6",
                        "localhost6.localdomain6", "ip6-localhost", "ip6-loopback", "ip6-localnet",
                        "ip6-mcastprefix", "ip6-allnodes", "ip6-allrouters"}) {
    reserved_.insert(n);
  }
  std::optional<std::string> host = opts_.hostname;
  if (!host) {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) == 0) host = buf;
  }
  // Stored trimmed and in lower case, because container names are lowered before the lookup.
  if (host) reserved_.insert(Lower(Trim(*host)));

  std::optional<std::string> release = opts_.os_release;
  if (!release) {
    Result<std::string> r = GetOsRelease();
    if (r) release = *r;
  }
  // When the release is unknown or too old, default_inode_ stays 0, which makes GetContainerName
  // and GetProcessBindingsNS give up at once.
  if (release && detail::ReleaseAtLeast(*release, 3, 0, 0)) {
    default_inode_ = GetNetNamespaceInode(opts_.reference_pid);
  }
  host_fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
}

NetNamespaces::~NetNamespaces() {
  // The watchdog thread uses this object, so it must have ended before anything is torn down.
  // Guards hold a plain pointer to the object and must not outlive it either.
  if (watchdog_.joinable()) {
    watchdog_.request_stop();
    watchdog_.join();
  }
  if (joined_fd_ >= 0) ::close(joined_fd_);
  if (host_fd_ >= 0) ::close(host_fd_);
}

uint64_t NetNamespaces::GetNetNamespaceInode(pid_t pid) const {
  struct stat st {};
  // stat follows the link to the namespace itself, so processes sharing a namespace yield the same
  // inode.
  if (::stat(rt::Sprintf("%s/%d/ns/net", opts_.proc, pid).c_str(), &st) != 0) return 0;
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return 0;
  return st.st_ino;
}

// Tries HOSTNAME from the environment, then a Docker path in the cgroup file, then an LXC path,
// and takes the first that fits. The reason for each failed attempt is collected, so the final
// error explains them all.
Result<std::string> NetNamespaces::GetContainerName(pid_t pid) const {
  if (default_inode_ == 0) return Err("network namespaces not supported");
  std::vector<std::string> why;
  auto fail = [&] {
    std::string text;
    for (size_t i = 0; i < why.size(); ++i) text += (i ? "; " : "") + why[i];
    return Err(rt::Sprintf("no container name for pid %d: %s", pid, text));
  };
  // A Docker container's host name is the first 12 digits of its identifier.
  if (std::optional<std::string> env = ReadFile(rt::Sprintf("%s/%d/environ", opts_.proc, pid))) {
    std::string_view rest = *env;
    bool found = false;
    while (!rest.empty()) {
      size_t nul = rest.find('\0');
      std::string_view entry = rest.substr(0, nul);
      rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
      if (entry.substr(0, 9) != "HOSTNAME=") continue;
      found = true;
      std::string_view v = Trim(entry.substr(9));
      if (v.size() == 12 && IsHex(v)) return "HN=" + Lower(v);
      why.push_back("HOSTNAME is not a container identifier");
      // Only the first HOSTNAME entry is considered, even if a later one would fit.
      break;
    }
    if (!found) why.push_back("no HOSTNAME");
  } else {
    why.push_back("environment unreadable");
  }
  std::optional<std::string> cg = ReadFile(rt::Sprintf("%s/%d/cgroup", opts_.proc, pid));
  if (!cg) {
    why.push_back("cgroup unreadable");
    return fail();
  }
  Result<std::string> docker = CgroupTail(*cg, ":devices:/docker/");
  // Cutting the full identifier to 12 digits gives the same label as the HOSTNAME route.
  if (docker && docker->size() == 64 && IsHex(*docker)) return "HN=" + Lower(docker->substr(0, 12));
  why.push_back(docker ? "docker identifier is not 64 hexadecimal digits" : docker.error().Text());

  Result<std::string> lxc = CgroupTail(*cg, ":devices:/lxc/");
  if (lxc) {
    size_t slash = lxc->find('/');
    if (slash == std::string::npos || slash == 0) {
      why.push_back("lxc path without container name");
    } else if (lxc->compare(slash, 14, "/system.slice/") != 0) {
      why.push_back("lxc path without /system.slice/");
    } else {
      std::string name(Trim(std::string_view(*lxc).substr(0, slash)));
      // These characters separate the parts of the binding text "LX=name@(host:port,...)", so a
      // name containing one could not be read back.
      if (name.find_first_of("@=:,") != std::string::npos) {
        why.push_back("lxc container name with a reserved character");
      } else if (reserved_.count(Lower(name))) {
        why.push_back("lxc container name is a reserved host name");
      } else {
        return "LX=" + name;
      }
    }
  } else {
    why.push_back(lxc.error().Text());
  }
  return fail();
}

// Builds the bindings a process really has, from its label and listening sockets, in the form the
// option is parsed into. Processes in the host's namespace yield none, so a label can only match a
// process outside it.
std::optional<Bindings> NetNamespaces::GetProcessBindingsNS(pid_t pid, bool quiet,
                                                            bool resolve) const {
  if (default_inode_ == 0) return std::nullopt;
  const uint64_t inode = GetNetNamespaceInode(pid);
  if (inode == 0 || inode == default_inode_) return std::nullopt;
  Result<std::string> label = GetContainerName(pid);
  if (!label) {
    if (!quiet) log::Warnf("Cannot retrieve container name: %v", label.error());
    return std::nullopt;
  }
  std::vector<std::string> binds;
  for (const SocketRow& row : GetListenSockets(opts_.proc, pid)) {
    auto ep = ParseAddrFromProc(row[kLocalAddressField]);
    if (!ep) {
      if (!quiet) log::Warnf("pid %d error parsing TCP address: %v", pid, row[kLocalAddressField]);
      // A row that cannot be parsed is skipped, and the remaining sockets still count.
      continue;
    }
    std::string text = ep->String();
    if (!quiet) log::Debugf("pid %d inode %d(!=%d) binding %s", pid, inode, default_inode_, text);
    binds.push_back(std::move(text));
  }
  std::vector<std::string> clean = SanitizedBinds(binds, resolve);
  if (clean.empty()) return std::nullopt;
  return Bindings(std::move(clean), *label);
}

std::vector<pid_t> NetNamespaces::GetBindingsPIDs(const Bindings& b, bool containment,
                                                  bool resolve) const {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(opts_.proc, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec)) names.push_back(it->path().filename().string());
  }
  // Text order, so "10" comes before "9"; the returned pids keep this order.
  std::sort(names.begin(), names.end());
  std::vector<pid_t> out;
  const std::optional<Bindings> want = b;
  for (const std::string& n : names) {
    // Nine digits fit both long and a 32-bit pid_t, so the conversion below cannot overflow.
    if (n.empty() || n.size() > 9 ||
        !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    pid_t pid = static_cast<pid_t>(std::stol(n));
    if (pid <= 1) continue;
    std::optional<Bindings> have = GetProcessBindingsNS(pid, true, resolve);
    // With containment the process may listen on more sockets than were asked for; otherwise the
    // text forms must be equal.
    if (containment ? Contains(have, want) : Equal(have, want)) out.push_back(pid);
  }
  return out;
}

bool NetNamespaces::SetupNetNamespace(const Bindings& b) {
  if (b.GetNamespace().empty()) return JoinNetNamespace(0, true);
  // Resolution is off because the sockets' addresses are already numeric.
  std::vector<pid_t> pids = GetBindingsPIDs(b, true, false);
  if (pids.size() == 1) return JoinNetNamespace(pids[0], true);
  if (pids.size() > 1) {
    log::Warnf("Bindings %s match %d>1 PIDs: %v", b.String(), pids.size(), pids);
    return false;
  }
  log::Warnf("SetupNetNamespace cannot match bindings %s", b.String());
  return false;
}

// Has two modes. The first successful call for a pid opens and tests the namespace without moving
// the caller; later calls for that pid move the calling thread. joined_pid_ is never reset, so the
// choice of process is final.
bool NetNamespaces::JoinNetNamespace(pid_t pid, bool verbose) {
  std::lock_guard lk(mu_);
  const pid_t joined = joined_pid_.load();
  if (pid == 0) {
    if (joined != 0) log::Warnf("Cannot change non-default namespace %d to 0", joined);
    return joined == 0;
  }
  if (joined != 0 && joined != pid) rt::Panicf("setupNetNamespace: tried to join a 2nd namespace");
  if (joined == 0) {
    // The first join only proves that the namespace can be entered, on a thread of its own, and
    // keeps it open: the calling thread and every thread it starts later stay in the agent's own
    // namespace. The descriptor also pins the namespace against reuse of the process id.
    int fd = ::open(rt::Sprintf("%s/%d/ns/net", opts_.proc, pid).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      log::Warnf("Cannot find net namespace of PID %d", pid);
      return false;
    }
    int rc = -1;
    // join() returns only after setns has finished, so rc is settled when it is read.
    std::thread([&] { rc = ::setns(fd, CLONE_NEWNET); }).join();
    if (rc != 0) {
      ::close(fd);
      log::Warnf("Cannot join net namespace of PID %d", pid);
      return false;
    }
    if (verbose) log::Printf("Joined net namespace of PID %d", pid);
    joined_fd_ = fd;
    joined_pid_.store(pid);
    // Reached at most once per instance, as joined_pid_ is now set.
    watchdog_ = rt::Go("pidWatchdog", [this, pid](std::stop_token st) { Watchdog(pid, st); });
    return true;
  }
  // Uses the held descriptor, not the pid's path. SetDefaultNetNamespace comes through here and
  // then records the entry in t_ns, so that Leave can undo it.
  if (::setns(joined_fd_, CLONE_NEWNET) != 0) {
    log::Warnf("Cannot join net namespace of PID %d", pid);
    return false;
  }
  if (verbose) log::Printf("Joined net namespace of PID %d", pid);
  return true;
}

// Returns an empty guard when nothing was joined or entering fails, and the caller then carries on
// in the namespace it was in. A nested call on the same thread only raises the depth, from 1 to 2
// for instance, without another setns.
NetNsGuard NetNamespaces::SetDefaultNetNamespace() {
  const pid_t joined = joined_pid_.load();
  if (joined == 0) return NetNsGuard();
  if (t_ns.owner == this && t_ns.depth > 0) {
    ++t_ns.depth;
    return NetNsGuard(this);
  }
  if (!JoinNetNamespace(joined, false)) return NetNsGuard();
  t_ns.owner = this;
  t_ns.depth = 1;
  return NetNsGuard(this);
}

void NetNamespaces::Leave() {
  if (t_ns.owner != this || t_ns.depth <= 0) return;
  // Inner guards only count down; the step from 1 to 0 moves the thread back.
  if (--t_ns.depth > 0) return;
  t_ns.owner = nullptr;
  if (host_fd_ < 0 || ::setns(host_fd_, CLONE_NEWNET) != 0) {
    log::Warnf("Cannot return to the agent's own net namespace: %s", std::strerror(errno));
  }
}

void NetNamespaces::Watchdog(pid_t pid, std::stop_token st) {
  log::Debugf("pidWatchdog( %d )", pid);
  // SleepFor returning false ends the loop, which is how a stop request gets through.
  while (clock_.SleepFor(std::chrono::seconds(5), st)) {
    if (GetNetNamespaceInode(pid) != 0) continue;
    log::Warnf("PID %d disappeared, exiting in 10 seconds", pid);
    if (!clock_.SleepFor(std::chrono::seconds(10), st)) return;
    if (opts_.exit) {
      opts_.exit(0);
    } else {
      rt::Exit(0);
    }
    // A supplied exit function may return, so the thread ends here instead of reporting again.
    return;
  }
}

// The first call constructs the instance and so fixes which namespace threads return to; it has to
// be made from the agent's own.
NetNamespaces& DefaultNetNamespaces() {
  // Never destroyed: capture threads may use it until the process exits.
  static NetNamespaces* d = new NetNamespaces();
  return *d;
}

bool SetupNetNamespace(const Bindings& b) { return DefaultNetNamespaces().SetupNetNamespace(b); }

NetNsGuard SetDefaultNetNamespace() { return DefaultNetNamespaces().SetDefaultNetNamespace(); }

}  // namespace zr::sys::ps
