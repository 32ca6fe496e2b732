#include "common/link/link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "checkin/testing/fakes.h"
#include "rt/testing/subprocess.h"
#include "rt/testing/tempdir.h"

namespace zr::common::link {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using rt::testing::ScopedEnv;
using rt::testing::ScopedTempDir;

// A fresh directory for one test or case, removed with its sockets when it goes.
ScopedTempDir TempDir(const std::string& name) { return ScopedTempDir("link_" + name + "_"); }

int ListenAt(const std::string& path, int backlog = 16) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  ::unlink(path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  EXPECT_EQ(::listen(fd, backlog), 0);
  return fd;
}

int DialTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The other end for the active link: accepts, counts, and keeps or closes each connection.
class Peer {
 public:
  Peer(std::string path, bool close_at_once = false)
      : path_(std::move(path)), fd_(ListenAt(path_)), close_at_once_(close_at_once) {
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        accepts_++;
        if (close_at_once_) {
          ::close(c);
        } else {
          std::lock_guard g(mu_);
          conns_.push_back(c);
        }
      }
    });
  }
  ~Peer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    std::lock_guard g(mu_);
    for (int c : conns_) ::close(c);
  }
  int Accepts() const { return accepts_; }

 private:
  std::string path_;
  int fd_;
  bool close_at_once_;
  std::thread thread_;
  std::atomic<int> accepts_{0};
  std::mutex mu_;
  std::vector<int> conns_;
};

// What the link recorded, and the threads it ran in.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> statuses;
  std::vector<std::thread> threads;

  Options Opts(std::chrono::nanoseconds delay = 250ms) {
    Options o;
    o.retry_delay = delay;
    o.update = [this](std::string_view, std::string_view s) {
      std::lock_guard g(mu);
      statuses.emplace_back(s);
    };
    return o;
  }
  Runner Run() {
    return [this](std::function<void()> f) {
      std::lock_guard g(mu);
      threads.emplace_back(std::move(f));
    };
  }
  int Count(const std::string& s) {
    std::lock_guard g(mu);
    return int(std::count(statuses.begin(), statuses.end(), s));
  }
  std::string Last() {
    std::lock_guard g(mu);
    return statuses.empty() ? "" : statuses.back();
  }
  ~Recorder() {
    for (auto& t : threads) t.join();
  }
};

bool Completes(const Link& l, std::chrono::milliseconds limit = 5s) {
  bool b;
  return l.exitCompleted->RecvFor(b, limit) == rt::RecvStatus::kClosed;
}

template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return f();
}

// Waits until the restart signal closes; the reconnect answer.
CommFuncExitcode AwaitRestart(MulticloseChan& r) {
  (void)r.Ch().Recv();
  return 0;
}

TEST(ConnectAgents, EmptyListStartsNothing) {
  Recorder rec;
  auto l = ConnectAgents("/nonexistent/sock", "x", true, rec.Run(), {}, rec.Opts());
  bool b;
  EXPECT_EQ(l.exitCompleted->TryRecv(b), rt::RecvStatus::kClosed);
  EXPECT_TRUE(rec.threads.empty());
  EXPECT_EQ(rec.Count("Started"), 0);
}

// The answers of the link functions, each scripted per connection: a code, or "wait" for the
// restart signal.
TEST(ConnectAgents, FunctionAnswers) {
  struct Case {
    std::string what;
    std::vector<std::vector<int>> scripts;  // per function, per run; -1 waits for restart
    int connections;                        // connections the peer sees
    std::vector<int> runs;                  // runs of each function
  } cases[] = {
      // 0: everything starts again on a new connection; the other function sees the restart.
      {"reconnect", {{0, 0, 2}, {-1, -1, -1}}, 3, {3, 3}},
      // 1: not started again; the others go on, and the link ends with the last one.
      {"done", {{1}, {0, 1}}, 2, {1, 2}},
      // 2: the link ends at once, the other function told by its restart signal.
      {"end", {{-1}, {2}}, 1, {1, 1}},
      // 1 for all: the connection is closed and the link ends.
      {"all done", {{1}, {1}}, 1, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto dir = TempDir("answers");
    const std::string sock = (dir / "ipc").string();
    Peer peer(sock);
    Recorder rec;
    std::vector<std::atomic<int>> runs(c.scripts.size());
    std::vector<CommFunc> funcs;
    for (size_t i = 0; i < c.scripts.size(); i++) {
      funcs.push_back([&, i](const std::shared_ptr<Conn>&, MulticloseChan& r) -> CommFuncExitcode {
        int n = runs[i]++;
        int code = n < int(c.scripts[i].size()) ? c.scripts[i][size_t(n)] : 1;
        if (code < 0) return AwaitRestart(r);
        return CommFuncExitcode(code);
      });
    }
    auto l = ConnectAgents(sock, "link", true, rec.Run(), funcs, rec.Opts(10ms));
    if (!Completes(l)) {
      l.exitRequest->Close();
      ASSERT_TRUE(Completes(l));
      ADD_FAILURE() << "the link did not end by itself";
    }
    // A dial completes in the peer's backlog, before the accept that counts it: the link can
    // be over before the peer has taken its last connection.
    Eventually([&] { return peer.Accepts() >= c.connections; });
    EXPECT_EQ(peer.Accepts(), c.connections);
    for (size_t i = 0; i < runs.size(); i++)
      EXPECT_EQ(runs[i].load(), c.runs[i]) << "function " << i;
    EXPECT_EQ(rec.Count("Started"), 1);
    EXPECT_EQ(rec.Count("OK"), c.connections);
    EXPECT_EQ(rec.Last(), "Exited");
  }
}

// A function sees the restart signal close when another asks for a reconnect, and the
// connection it held is shut down (its reads end).
TEST(ConnectAgents, ReconnectShutsTheOldConnectionDown) {
  auto dir = TempDir("shutdown");
  const std::string sock = (dir / "ipc").string();
  Peer peer(sock);
  Recorder rec;
  std::atomic<int> reads{0};
  std::atomic<int> first_runs{0};
  auto reader = [&](const std::shared_ptr<Conn>& c, MulticloseChan&) -> CommFuncExitcode {
    char b[16];
    auto r = c->Read(b, sizeof b);  // blocks until the link shuts the connection down
    reads++;
    EXPECT_TRUE(r);
    EXPECT_EQ(*r, 0u);
    return reads.load() >= 2 ? 2 : 0;
  };
  auto asker = [&](const std::shared_ptr<Conn>&, MulticloseChan& r) -> CommFuncExitcode {
    if (first_runs++ == 0) return 0;
    return AwaitRestart(r);
  };
  auto l = ConnectAgents(sock, "link", true, rec.Run(), {reader, asker}, rec.Opts(10ms));
  // The second connection's reader ends only when the link is asked to end.
  ASSERT_TRUE(Eventually([&] { return peer.Accepts() == 2; }));
  l.exitRequest->Close();
  ASSERT_TRUE(Completes(l));
  EXPECT_EQ(reads.load(), 2);
}

// A peer that accepts and closes at once: the link waits 250 ms before each new dial.
TEST(ConnectAgents, PeerClosingAtOnceIsNoBusyLoop) {
  auto dir = TempDir("busy");
  const std::string sock = (dir / "ipc").string();
  Peer peer(sock, /*close_at_once=*/true);
  Recorder rec;
  auto reader = [](const std::shared_ptr<Conn>& c, MulticloseChan&) -> CommFuncExitcode {
    char b[16];
    (void)c->Read(b, sizeof b);
    return 0;
  };
  auto l = ConnectAgents(sock, "link", true, rec.Run(), {reader}, Options{});
  std::this_thread::sleep_for(1s);
  const int dials = peer.Accepts();
  l.exitRequest->Close();
  ASSERT_TRUE(Completes(l));
  EXPECT_GE(dials, 2);
  EXPECT_LE(dials, 5) << "dials in one second";
}

// No listener: "Error" after every failed dial, one WARN line per 240 failures; once the sibling
// listens, "OK" and the functions start.
TEST(ConnectAgents, FailedDialsAreCountedAndWarnedEvery240) {
  auto logs = checkin::testing::LogCapture::Install();
  auto dir = TempDir("nolistener");
  const std::string sock = (dir / "ipc").string();
  Recorder rec;
  std::atomic<int> started{0};
  auto f = [&](const std::shared_ptr<Conn>&, MulticloseChan& r) -> CommFuncExitcode {
    started++;
    return AwaitRestart(r);
  };
  auto l = ConnectAgents(sock, "link", true, rec.Run(), {f}, rec.Opts(100us));
  ASSERT_TRUE(Eventually([&] { return rec.Count("Error") >= 500; }, 30s));
  EXPECT_EQ(started.load(), 0);
  Peer peer(sock);
  ASSERT_TRUE(Eventually([&] { return started.load() == 1; }));
  const int failed = rec.Count("Error");
  EXPECT_EQ(logs->Matching("error dialing connection:").size(), size_t(failed / 240));
  EXPECT_NE(logs->Matching("error dialing connection: dial unix " + sock).size(), 0u);
  EXPECT_EQ(rec.Last(), "OK");
  l.exitRequest->Close();
  ASSERT_TRUE(Completes(l));
  EXPECT_EQ(rec.Last(), "Exited");
}

// An end request while the link dials ends it without waiting out the pause, also when the
// sibling's backlog is full and a blocking dial would hang.
TEST(ConnectAgents, ExitRequestDuringDial) {
  for (bool full_backlog : {false, true}) {
    SCOPED_TRACE(full_backlog ? "full backlog" : "no listener");
    auto dir = TempDir("exitdial");
    const std::string sock = (dir / "ipc").string();
    int lfd = -1;
    std::vector<int> fillers;
    if (full_backlog) {
      lfd = ListenAt(sock, 0);
      for (int i = 0; i < 4; i++) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, sock.c_str(), sizeof(a.sun_path) - 1);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
      }
    }
    Recorder rec;
    std::atomic<int> started{0};
    auto f = [&](const std::shared_ptr<Conn>&, MulticloseChan& r) -> CommFuncExitcode {
      started++;
      return AwaitRestart(r);
    };
    auto l = ConnectAgents(sock, "link", true, rec.Run(), {f}, rec.Opts(10s));
    ASSERT_TRUE(Eventually([&] { return rec.Count("Error") >= 1; }));
    const auto t0 = std::chrono::steady_clock::now();
    l.exitRequest->Close();
    ASSERT_TRUE(Completes(l, 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(started.load(), 0);
    EXPECT_EQ(rec.Last(), "Exited");
    for (int fd : fillers) ::close(fd);
    if (lfd >= 0) ::close(lfd);
  }
}

// The peer of the dialled socket runs as another user: closed with a WARN, a failed dial.
TEST(ConnectAgents, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  auto logs = checkin::testing::LogCapture::Install();
  auto dir = TempDir("peer");
  const std::string sock = (dir / "ipc").string();
  // The listening socket is bound as root, then listens as nobody: its credentials are the ones
  // taken at listen().
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, sock.c_str(), sizeof(a.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::chmod(sock.c_str(), 0777);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(fd, 16) != 0) _exit(1);
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c >= 0) ::close(c);
    }
  }
  ::close(fd);
  ASSERT_TRUE(Eventually([&] {
    int c = DialTo(sock);
    if (c >= 0) ::close(c);
    return c >= 0;
  }));
  Recorder rec;
  std::atomic<int> started{0};
  auto f = [&](const std::shared_ptr<Conn>&, MulticloseChan& r) -> CommFuncExitcode {
    started++;
    return AwaitRestart(r);
  };
  auto l = ConnectAgents(sock, "link", true, rec.Run(), {f}, rec.Opts(20ms));
  ASSERT_TRUE(Eventually([&] { return rec.Count("Error") >= 3; }));
  l.exitRequest->Close();
  ASSERT_TRUE(Completes(l));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(started.load(), 0);
  EXPECT_EQ(rec.Count("OK"), 0);
  auto warned = logs->Matching("runs as uid 65534, neither root nor uid 0");
  EXPECT_EQ(warned.size(), 1u) << "one WARN for the refusals, not one per dial";
}

// Passive: an old socket is replaced, the new one has mode 0700 in a directory made 0755, and a
// second client takes the place of the first.
TEST(ConnectAgents, PassiveReplacesAnOldConnectionWithANewOne) {
  auto dir = TempDir("passive");
  const std::string sock = (dir / "run" / "agent" / "ipc").string();
  fs::create_directories(dir / "run" / "agent");
  ::close(ListenAt(sock));  // a stale socket file from an earlier run
  ASSERT_TRUE(fs::is_socket(sock));
  Recorder rec;
  std::mutex mu;
  std::vector<int> seen;  // the descriptor each run saw
  auto reader = [&](const std::shared_ptr<Conn>& c, MulticloseChan&) -> CommFuncExitcode {
    {
      std::lock_guard g(mu);
      seen.push_back(c->fd());
    }
    char b[16];
    (void)c->Read(b, sizeof b);
    return 0;
  };
  auto waiter = [&](const std::shared_ptr<Conn>&, MulticloseChan& r) { return AwaitRestart(r); };
  auto l = ConnectAgents(sock, "link", false, rec.Run(), {reader, waiter}, rec.Opts(10ms));
  int c1 = -1;
  ASSERT_TRUE(Eventually([&] { return (c1 = DialTo(sock)) >= 0; }));
  struct stat st;
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(Eventually([&] { return rec.Count("OK") == 1; }));
  int c2 = DialTo(sock);
  ASSERT_GE(c2, 0);
  // The first client's connection is closed by the link.
  char b;
  EXPECT_EQ(::recv(c1, &b, 1, 0), 0);
  ASSERT_TRUE(Eventually([&] { return rec.Count("OK") == 2; }));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard g(mu);
    return seen.size() == 2;
  }));
  l.exitRequest->Close();
  ASSERT_TRUE(Completes(l));
  EXPECT_EQ(::recv(c2, &b, 1, 0), 0);
  ::close(c1);
  ::close(c2);
  EXPECT_EQ(rec.Last(), "Exited");

  // A fresh directory is made with mode 0755.
  const std::string fresh = (dir / "new" / "sub" / "ipc").string();
  Recorder rec2;
  auto l2 = ConnectAgents(fresh, "", false, rec2.Run(), {waiter}, rec2.Opts(10ms));
  ASSERT_TRUE(Eventually([&] { return fs::is_socket(fresh); }));
  ASSERT_EQ(::stat((dir / "new" / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  l2.exitRequest->Close();
  ASSERT_TRUE(Completes(l2));
}

TEST(ConnectAgentsDeathTest, PassiveRefusesBadPaths) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each child runs this body again from the start and ends inside its statement, where a
  // directory of its own would never be removed: the children use the parent's, named in the
  // environment they inherit.
  constexpr char kDirVar[] = "ZR_LINK_DEATH_TEST_DIR";
  std::optional<ScopedTempDir> own;
  if (std::getenv(kDirVar) == nullptr) own.emplace(TempDir("badpath"));
  const fs::path dir = own ? own->path() : fs::path(std::getenv(kDirVar));
  ScopedEnv for_children(kDirVar, dir.c_str());
  const std::string file = (dir / "plain").string();
  std::ofstream(file) << "not a socket";
  auto passive = [](const std::string& path) {
    (void)ConnectAgents(
        path, "", false, [](std::function<void()> f) { f(); },
        {[](const std::shared_ptr<Conn>&, MulticloseChan& r) { return AwaitRestart(r); }});
  };
  EXPECT_EXIT(passive("sock"), ::testing::ExitedWithCode(1), "invalid socket path sock");
  EXPECT_EXIT(passive("/sock"), ::testing::ExitedWithCode(1), "invalid socket path /sock");
  // A regular file at the path is left alone, and listening there fails.
  EXPECT_EXIT(passive(file), ::testing::ExitedWithCode(1), "Address already in use");
  std::ifstream in(file);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "not a socket");
}

}  // namespace
}  // namespace zr::common::link
