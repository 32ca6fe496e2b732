#include "proto/tcp/sniffer/helper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "bm-dump/client/client.h"
#include "log/log.h"
#include "proto/pcap/netdev/netdev.h"
#include "rt/process.h"
#include "rt/task.h"
#include "rt/text.h"
#include "sys/ps/netns.h"

extern char** environ;

namespace zr::proto::tcp::sniffer {
namespace {

constexpr int32_t kMiB = 1 << 20;

// A descriptor with one owner, closed exactly once.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~OwnedFd() { Close(); }
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

// The running helpers, known to the exit hook so that a helper ends with the agent whichever way
// the agent leaves. A helper leaves the set before it is reaped, so its number is never reused
// while it is in the set.
std::mutex g_helper_mu;
std::set<pid_t>& RunningHelpers() {
  static auto* s = new std::set<pid_t>();  // under g_helper_mu; lives until _exit
  return *s;
}

void KillRunningHelpers() {
  std::lock_guard g(g_helper_mu);
  for (pid_t pid : RunningHelpers()) ::kill(pid, SIGKILL);
}

void RegisterExitHook() {
  static std::once_flag once;
  std::call_once(once, [] { rt::AtExit(KillRunningHelpers); });
}

// The helper process: started from the checked descriptor, reaped by its wait task, killed once
// when its sniffer ends.
class HelperProcess {
 public:
  HelperProcess(std::string path, HelperEnv env) : path_(std::move(path)), env_(std::move(env)) {}

  // Forks and runs `exe` with `args`, its standard output on `out`. The child learns nothing of
  // the agent's option variables (the API token among them).
  Status Start(int exe, const std::vector<std::string>& args, int out) {
    std::vector<std::string> envs;
    for (char** e = environ; e && *e; e++) {
      if (::strncasecmp(*e, "BM_", 3) != 0) envs.emplace_back(*e);
    }
    std::vector<char*> argv, envp;
    argv.push_back(path_.data());
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int err = env_.stderr_fd >= 0 ? env_.stderr_fd : 2;

    // The child reports a failed exec through this pipe; a successful exec closes it.
    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) return Err(std::strerror(errno));
    OwnedFd status_r(status_pipe[0]), status_w(status_pipe[1]);

    std::lock_guard g(g_helper_mu);
    const pid_t pid = ::fork();
    if (pid < 0) return Err(std::strerror(errno));
    if (pid == 0) {
      // Only async-signal-safe calls from here to the exec.
      rt::ResetSignalsForChild();
      if ((out == 1 || ::dup2(out, 1) == 1) && (err == 2 || ::dup2(err, 2) == 2)) {
        ::fexecve(exe, argv.data(), envp.data());
      }
      const int rc = errno;
      (void)!::write(status_pipe[1], &rc, sizeof rc);
      ::_exit(127);
    }
    status_w.Close();
    int child_errno = 0;
    ssize_t n;
    do {
      n = ::read(status_r.get(), &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      ::waitpid(pid, nullptr, 0);
      return Err(std::strerror(child_errno));
    }
    pid_ = pid;
    RunningHelpers().insert(pid);
    return Ok();
  }

  // The wait task: logs the helper's end, forgets it and interrupts the agent.
  static void StartWaiting(std::shared_ptr<HelperProcess> self) {
    rt::Go("helper.wait", [self = std::move(self)] { self->Wait(); }).detach();
  }

  // Kills the helper once, when it still runs.
  void Kill(std::string_view why) {
    if (killed_.exchange(true)) return;
    std::lock_guard g(g_helper_mu);
    if (RunningHelpers().count(pid_)) {
      log::Println(why);
      ::kill(pid_, SIGKILL);
    }
  }

 private:
  void Wait() {
    // The zombie keeps its pid until it is reaped, so a kill under the lock never reaches another
    // process that took the number.
    siginfo_t info{};
    while (::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
      std::lock_guard g(g_helper_mu);
      RunningHelpers().erase(pid_);
    }
    ::waitpid(pid_, nullptr, 0);
    std::optional<Error> result;
    if (info.si_code == CLD_EXITED && info.si_status != 0) {
      result = Error(rt::Sprintf("exit status %d", info.si_status));
    } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
      result = Error(rt::Sprintf("signal: %s", ::strsignal(info.si_status)));
    }
    log::Printf("bm-dump finished with exit code: %v", result);
    if (env_.interrupt) env_.interrupt();
  }

  std::string path_;
  HelperEnv env_;
  pid_t pid_ = 0;
  std::atomic<bool> killed_{false};
};

// The helper's stream as a packet source: closing it, or breaking its loop (which a read blocked
// on a quiet pipe would not notice), ends the helper.
class HelperTcpPacketGenerator final : public TcpPacketGenerator {
 public:
  HelperTcpPacketGenerator(std::unique_ptr<pcap::Pcap> h, std::shared_ptr<HelperProcess> p)
      : inner_(std::move(h)), proc_(std::move(p)) {}
  ~HelperTcpPacketGenerator() override { proc_->Kill("sniffer exited, killing helper"); }
  void BreakLoop() override {
    inner_.BreakLoop();
    proc_->Kill("sniffer exited, killing helper");
  }
  void Close() override {
    inner_.Close();
    proc_->Kill("sniffer exited, killing helper");
  }
  int32_t Datalink() override { return inner_.Datalink(); }
  Result<Stat> GetStats() override { return inner_.GetStats(); }
  void LoopWithCallbackAllocless(int count,
                                 const std::function<bool(TcpPacket&)>& callback) override {
    inner_.LoopWithCallbackAllocless(count, callback);
  }
  void LoopWithSinkAllocless(int count, pcap::FrameSink& sink) override {
    inner_.LoopWithSinkAllocless(count, sink);
  }
  // The helper applies the filter.
  Result<uint32_t> Setfilter(const std::string&) override { return 0u; }

 private:
  LibpcapTcpPacketGenerator inner_;
  std::shared_ptr<HelperProcess> proc_;
};

Result<std::vector<Endpoint>> AnyEndpoints(const std::string& bindings, bool ipv6) {
  auto d = pcap::netdev::DenormalizeBindings(bindings, ipv6, true, "any");
  if (!d) return Err(d.error());
  std::vector<Endpoint> out;
  for (const auto& b : d->Binds) out.push_back(Endpoint{b.ip, b.port});
  return out;
}

}  // namespace

std::vector<std::string> HelperArguments(int32_t bufLen, int32_t snaplen,
                                         const std::string& filter) {
  // clang-format off
  return {"-i", "any", "-B", std::to_string(bufLen / kMiB), "-s", std::to_string(snaplen),
          "-q", "-p", "-n", "-w", "-", "-f", filter};
  // clang-format on
}

NewSnifferResult NewTcpDumpHelper(const std::string& helper, const std::string& bindings,
                                  const SnifferSettings& s, const HelperEnv& env) {
  NewSnifferResult res;
  Netdevice dev;
  dev.Name = "any";
  auto eps = env.endpoints ? env.endpoints(bindings, s.supportIPv6)
                           : AnyEndpoints(bindings, s.supportIPv6);
  if (eps) {
    dev.Binds = std::move(*eps);
  } else {
    dev.Err = eps.error();
  }
  auto composed = composeBPF(s.vlanLevel, s.vlanID, s.subsampling, dev, kDltLinuxSll);
  if (!composed) {
    res.err = composed.error();
    return res;
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    res.err = Error(rt::Sprintf("error creating pipe: %s", std::strerror(errno)));
    return res;
  }
  OwnedFd read_end(fds[0]), write_end(fds[1]);

  // The very file that was checked is the one that runs: a file swapped in under the name later
  // is never executed.
  auto exe = bm_dump::client::OpenTrustedExe(helper);
  if (!exe) {
    res.err = Error(rt::Sprintf("Pcap Helper exec %q failed: %s", helper, exe.error()));
    return res;
  }
  OwnedFd exe_fd(*exe);

  RegisterExitHook();
  auto proc = std::make_shared<HelperProcess>(helper, env);
  {
    // The helper captures in the server's network namespace, which this thread enters.
    auto ns = sys::ps::SetDefaultNetNamespace();
    if (auto st = proc->Start(exe_fd.get(), HelperArguments(s.bufLen, s.snaplen, composed->filter),
                              write_end.get());
        !st) {
      res.err = Error(rt::Sprintf("Pcap Helper exec %q failed: %s", helper, st.error()));
      return res;
    }
  }
  exe_fd.Close();
  // Only the helper writes: its end makes the stream end.
  write_end.Close();
  HelperProcess::StartWaiting(proc);

  const rt::Clock& clock = s.clock ? *s.clock : rt::RealClock();
  clock.SleepFor(kHelperHeaderWait);
  auto h = pcap::Pcap::OpenOffline("", read_end.get());
  if (!h) {
    proc->Kill("helper stream unreadable, killing helper");
    res.err = Error(rt::Sprintf("OpenOffline<%q> failed: %s", helper, h.error()));
    return res;
  }
  // The handle reads from its own duplicate.
  read_end.Close();
  res.sniffer = std::make_unique<TcpConnectionSniffer>(
      std::make_unique<HelperTcpPacketGenerator>(std::move(*h), std::move(proc)), kHelperDevice,
      dev.Binds, s.factory, clock);
  return res;
}

}  // namespace zr::proto::tcp::sniffer
