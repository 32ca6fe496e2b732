/*
 * Tests label detection and namespace joining. The label tests build a small imitation of /proc in
 * a temporary directory and pass the kernel release and host name as options, so results do not
 * depend on the machine. The joining test needs root: it runs a real redis-server in a separate
 * namespace, joins it, enters and leaves on a worker thread, and then drives the watchdog with a
 * fake clock. Its steps build on each other, since a joined namespace cannot be exchanged for
 * another.
 */
#include "sys/ps/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "log/log.h"
#include "rt/panic.h"
#include "rt/process.h"
#include "rt/text.h"
#include "sys/ps/sockets.h"
#include "sys/ps/testing/netns.h"

namespace zr::sys::ps {
namespace {

namespace fs = std::filesystem;

// Collects log lines for searching. The lock is needed because the watchdog logs from its own
// thread while the test thread searches.
class Lines : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
  }
  bool Has(std::string_view part) {
    std::lock_guard lk(mu);
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class FakeProc {
 public:
  FakeProc() {
    // mkdtemp replaces the X characters in place, so it needs this writable string.
    std::string tmpl = (fs::temp_directory_path() / "zr-proc-XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
    // The reference process's namespace file.
    Write("1/ns/net", "");
  }
  ~FakeProc() { fs::remove_all(root_); }
  void Write(const std::string& rel, const std::string& content) {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    // Binary mode and a std::string keep the NUL bytes that separate environment entries.
    std::ofstream(p, std::ios::binary) << content;
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// The blanks, newline and capitals in the host name are deliberate: it must end up reserved as
// "cache-host".
NetNsOptions FakeOptions(const FakeProc& proc, std::string release = "5.4.0-42-generic") {
  NetNsOptions o;
  o.proc = proc.root();
  o.os_release = std::move(release);
  o.hostname = " Cache-Host\n";
  return o;
}

uint64_t ThreadNsInode() {
  struct stat st {};
  // thread-self is needed because /proc/self would show the main thread's namespace, not that of a
  // worker that has moved.
  if (::stat("/proc/thread-self/ns/net", &st) != 0) return 0;
  return st.st_ino;
}

TEST(ReleaseTest, AtLeast300) {
  // "10.0.1" would fail a comparison as text, and "2.99.99" would pass if the later parts could
  // outweigh the first.
  const std::pair<std::string, bool> cases[] = {
      {"5.4.0-42-generic", true},
      {"3.0.0", true},
      {"3.0", true},
      {"3", true},
      {"2.6.32-754.el6", false},
      {"2.99.99", false},
      {"10.0.1", true},
      {"", false},
      {"abc", false},
      {"3.0.0-rc1", true},
  };
  for (const auto& [rel, want] : cases)
    EXPECT_EQ(detail::ReleaseAtLeast(rel, 3, 0, 0), want) << rel;
}

TEST(NetNamespacesTest, SupportFollowsKernelRelease) {
  FakeProc proc;
  // The explicit length keeps the trailing NUL: 9 for "HOSTNAME=", 12 digits and 1 make 22.
  proc.Write("7/environ", std::string("HOSTNAME=0123456789AB\0", 22));
  NetNamespaces old(FakeOptions(proc, "2.6.32"));
  EXPECT_EQ(old.DefaultNetNsInode(), 0u);
  // The environment of pid 7 holds a valid identifier, so the old kernel release is what makes
  // this fail.
  EXPECT_FALSE(old.GetContainerName(7));
  EXPECT_FALSE(old.GetProcessBindingsNS(7, true, false));
  NetNamespaces cur(FakeOptions(proc));
  EXPECT_NE(cur.DefaultNetNsInode(), 0u);
  EXPECT_TRUE(cur.ReservedHostnames().count("cache-host"));
  EXPECT_TRUE(cur.ReservedHostnames().count("localhost"));
}

TEST(NetNamespacesTest, ContainerNames) {
  const std::string docker_id(64, 'a');
  struct Case {
    std::string name, environ, cgroup;
    std::string want;  // empty: an error
  };
  // 10 bytes for "PATH=/bin" with its NUL and 22 for the HOSTNAME entry make 32. HOSTNAME comes
  // second to show that earlier entries are skipped.
  const std::string env_ok = std::string("PATH=/bin\0HOSTNAME=0123456789AB\0", 32);
  const std::string env_short = std::string("HOSTNAME=0123456789a\0", 21);
  const Case cases[] = {
      {"hostname", env_ok, "", "HN=0123456789ab"},
      {"hostname with blanks", std::string("HOSTNAME= 0123456789ab \0", 24), "", "HN=0123456789ab"},
      {"short hostname falls through to docker", env_short, "5:devices:/docker/" + docker_id + "\n",
       "HN=aaaaaaaaaaaa"},
      {"only the first HOSTNAME counts", std::string("HOSTNAME=x\0HOSTNAME=0123456789ab\0", 33), "",
       ""},
      {"docker id upper case", "", "11:devices:/docker/" + std::string(64, 'B') + "\n",
       "HN=bbbbbbbbbbbb"},
      {"docker id of 63 digits", "", "5:devices:/docker/" + std::string(63, 'a') + "\n", ""},
      {"docker without newline", "", "5:devices:/docker/" + docker_id, ""},
      {"docker hierarchy 0", "", "0:devices:/docker/" + docker_id + "\n", ""},
      {"docker at start", "", ":devices:/docker/" + docker_id + "\n", ""},
      {"docker on a later line", "", "1:name=systemd:/\n5:devices:/docker/" + docker_id + "\n",
       "HN=aaaaaaaaaaaa"},
      {"lxc", "", "4:devices:/lxc/cache1/system.slice/redis.service\n", "LX=cache1"},
      {"lxc keeps case", "", "4:devices:/lxc/Cache1/system.slice/redis.service\n", "LX=Cache1"},
      {"lxc localhost", "", "4:devices:/lxc/localhost/system.slice/redis.service\n", ""},
      {"lxc own host name", "", "4:devices:/lxc/CACHE-HOST/system.slice/redis.service\n", ""},
      {"lxc name with =", "", "4:devices:/lxc/a=b/system.slice/x\n", ""},
      {"lxc without system.slice", "", "4:devices:/lxc/cache1/user.slice/x\n", ""},
      {"lxc without name", "", "4:devices:/lxc//system.slice/x\n", ""},
      {"nothing", "", "4:devices:/\n", ""},
  };
  for (const Case& c : cases) {
    FakeProc proc;
    // An empty environ leaves the file out, so the case exercises the unreadable environment and
    // goes on to the cgroup file, which is always written here.
    if (!c.environ.empty()) proc.Write("9/environ", c.environ);
    proc.Write("9/cgroup", c.cgroup);
    NetNamespaces ns(FakeOptions(proc));
    auto got = ns.GetContainerName(9);
    // An error is mapped to empty text to match want; its reasons are printed if the comparison
    // fails.
    EXPECT_EQ(got ? *got : "", c.want) << c.name << (got ? "" : ": " + got.error().Text());
  }
  FakeProc empty;
  NetNamespaces ns(FakeOptions(empty));
  EXPECT_FALSE(ns.GetContainerName(9)) << "no cgroup file";
}

TEST(NetNamespacesTest, WithoutLabelNothingIsJoined) {
  NetNamespaces ns;
  EXPECT_TRUE(ns.SetupNetNamespace(*ParseBindings("127.0.0.1:6379", false)));
  EXPECT_EQ(ns.JoinedPid(), 0);
  const uint64_t before = ThreadNsInode();
  {
    // With nothing joined the guard is empty, so taking and releasing it leaves the thread where
    // it is.
    NetNsGuard g = ns.SetDefaultNetNamespace();
    EXPECT_EQ(ThreadNsInode(), before);
  }
}

// A real redis-server started inside a namespace the test makes, with a container host name in
// its environment: the bindings with that label find it, the join leaves the calling thread where
// it was, capture threads enter and leave, and the watchdog ends the agent once the server is gone.
class RedisInNamespace {
 public:
  // The strings are built before the fork to keep allocation out of the child. The child enters
  // the namespace before execve, so the server opens its sockets there. Exit status 126 means the
  // namespace could not be entered, 127 that the server could not be started.
  RedisInNamespace(const testing::TestNetns& ns, const std::string& hostname, int port) {
    std::string ns_path = ns.path();
    std::string port_text = std::to_string(port);
    std::string env_host = "HOSTNAME=" + hostname;
    pid_ = fork();
    if (pid_ == 0) {
      rt::ResetSignalsForChild();
      int fd = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) _exit(126);
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      const char* argv[] = {"redis-server",
                            "--port",
                            port_text.c_str(),
                            "--bind",
                            "127.0.0.1",
                            "--save",
                            "",
                            "--appendonly",
                            "no",
                            "--daemonize",
                            "no",
                            "--set-proc-title",
                            "no",
                            nullptr};
      // HOSTNAME is the server's whole environment; GetContainerName reads it back from /proc to
      // form the label.
      const char* envp[] = {env_host.c_str(), nullptr};
      ::execve("/usr/bin/redis-server", const_cast<char**>(argv), const_cast<char**>(envp));
      _exit(127);
    }
  }
  ~RedisInNamespace() { Stop(); }
  pid_t pid() const { return pid_; }
  // Waiting after the kill reaps the child, so its /proc entry disappears, which is what the
  // watchdog looks for. Resetting pid_ keeps the destructor from signalling a pid that may have
  // been reused.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST(NetNamespacesTest, JoinsTheServersNamespaceOnCaptureThreadsOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  auto sink = std::make_shared<Lines>();
  log::UseSink(sink);
  log::SetLevel(log::DEBUG);
  auto tns = testing::TestNetns::Create();
  ASSERT_TRUE(tns) << tns.error().Text();
  // The unsigned value has at most 8 hexadecimal digits and is padded to 12, the length a
  // container identifier needs.
  const std::string hostname = rt::Sprintf("%012x", static_cast<unsigned>(getpid()) * 2654435761u);
  RedisInNamespace redis(*tns, hostname, 6379);
  ASSERT_GT(redis.pid(), 0);
  // Until the server listens (its title is left alone so that its environment stays readable).
  for (int i = 0; i < 500 && GetListenSockets("/proc", redis.pid()).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(GetListenSockets("/proc", redis.pid()).empty());

  // The clock and exit_code are declared before ns, so ns is destroyed first and its watchdog has
  // ended before they go.
  rt::FakeClock clock;
  std::atomic<int> exit_code{-1};
  NetNsOptions o;
  o.reference_pid = getpid();  // this test process stands for the host
  o.clock = &clock;
  // Records the code instead of ending the test process.
  o.exit = [&](int code) { exit_code = code; };
  NetNamespaces ns(o);
  ASSERT_NE(ns.DefaultNetNsInode(), 0u);

  const std::string label = "HN=" + hostname;
  auto have = ns.GetProcessBindingsNS(redis.pid(), true, false);
  ASSERT_TRUE(have);
  EXPECT_EQ(have->String(), label + "@(127.0.0.1:6379)");

  // The label is right but the port is not, which shows that a label alone does not select a
  // process.
  EXPECT_FALSE(ns.SetupNetNamespace(*ParseBindings(label + "@(127.0.0.1:6380)", true)));
  EXPECT_TRUE(sink->Has("SetupNetNamespace cannot match bindings " + label + "@(127.0.0.1:6380)"));
  EXPECT_EQ(ns.JoinedPid(), 0);

  const uint64_t host = ThreadNsInode();
  ASSERT_TRUE(ns.SetupNetNamespace(*ParseBindings(label + "@(127.0.0.1:6379)", true)));
  EXPECT_EQ(ns.JoinedPid(), redis.pid());
  EXPECT_TRUE(sink->Has(rt::Sprintf("Joined net namespace of PID %d", redis.pid())));
  EXPECT_EQ(ThreadNsInode(), host) << "the start-up thread stays in the agent's namespace";
  // Joining the same process again is fine; pid 0 is refused once another namespace is joined.
  EXPECT_FALSE(ns.JoinNetNamespace(0, true));

  const uint64_t server = ns.GetNetNamespaceInode(redis.pid());
  // Runs on a thread of its own, because taking a guard moves the thread that takes it.
  std::thread([&] {
    NetNsGuard outer = ns.SetDefaultNetNamespace();
    EXPECT_EQ(ThreadNsInode(), server);
    {
      NetNsGuard inner = ns.SetDefaultNetNamespace();
      EXPECT_EQ(ThreadNsInode(), server);
    }
    EXPECT_EQ(ThreadNsInode(), server) << "an inner release keeps the outer operation inside";
    // The server answers on its own loopback.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(6379);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::write(s, "PING\r\n", 6), 6);
    char buf[16] = {};
    // "+PONG\r\n" is 7 bytes; the zeroed 16-byte buffer ends the string for the comparison below.
    EXPECT_EQ(::read(s, buf, sizeof buf), 7);
    EXPECT_STREQ(buf, "+PONG\r\n");
    ::close(s);
    outer.Release();
    EXPECT_EQ(ThreadNsInode(), host);
  }).join();

  // Any pid other than the joined one will do: the panic comes before the pid is looked up.
  EXPECT_THROW(ns.JoinNetNamespace(redis.pid() + 100000, false), rt::Panic);

  // The watchdog checks every 5 s and exits 10 s after the process is gone.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // The clock is moved only once the watchdog is known to be waiting on it. This first check finds
  // the server alive, so no exit may follow.
  clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_EQ(exit_code.load(), -1);
  redis.Stop();
  clock.Advance(std::chrono::seconds(5));
  // The watchdog may still be inside its previous wait when the clock moves: wait for its line.
  const std::string gone = rt::Sprintf("PID %d disappeared, exiting in 10 seconds", ns.JoinedPid());
  for (int i = 0; i < 2500 && !sink->Has(gone); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(sink->Has(gone));
  // The watchdog is now in its 10-second wait, and the exit function must not have run yet.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_EQ(exit_code.load(), -1);
  clock.Advance(std::chrono::seconds(10));
  // The exit function runs on the watchdog's thread, so its effect is awaited for up to 500 times
  // 2 ms, or 1 second.
  for (int i = 0; i < 500 && exit_code.load() == -1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(exit_code.load(), 0);
  // Log settings are global, so the level is lowered again for whatever runs next in this process.
  log::SetLevel(log::INFO);
}

}  // namespace
}  // namespace zr::sys::ps
