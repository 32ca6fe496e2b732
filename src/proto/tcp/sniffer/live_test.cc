// Live capture of a real redis-server on loopback, inside a network namespace made by the test
// (needs root and /usr/bin/redis-server; skipped otherwise).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "proto/tcp/sniffer/setup.h"
#include "proto/tcp/sniffer/test_util.h"
#include "rt/process.h"
#include "sys/ps/testing/netns.h"

namespace zr::proto::tcp::sniffer {
namespace {

using namespace testutil;
using sys::ps::testing::TestNetns;

// Clients and server both use this port inside the private namespace, so a redis already running
// on the host does not clash with it.
constexpr int kPort = 16379;
constexpr const char* kRedis = "/usr/bin/redis-server";

// Returns a connected descriptor that the caller must close, or -1 with nothing left open.
// Loopback belongs to the calling thread's network namespace, so this reaches the test server only
// from a thread started through TestNetns.
int ConnectLocal(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// "PING" on fd; true when "+PONG\r\n" comes back.
bool Ping(int fd) {
  static constexpr char kReq[] = "PING\r\n";
  // The array size includes the terminating NUL, so 6 bytes are sent. MSG_NOSIGNAL turns a
  // connection closed by the server into a false result instead of a SIGPIPE that would end the
  // test.
  if (::send(fd, kReq, sizeof kReq - 1, MSG_NOSIGNAL) != ssize_t(sizeof kReq - 1)) return false;
  char buf[16];
  size_t got = 0;
  // TCP may deliver the 7 reply bytes in pieces, so reading goes on until they are all there. The
  // buffer is larger than the reply, so surplus bytes are kept and make the comparison below fail.
  while (got < 7) {
    const ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
    if (n <= 0) return false;
    got += size_t(n);
  }
  return std::string(buf, got) == "+PONG\r\n";
}

// Linux lists one directory per thread of the process here. The dot test skips "." and "..", and
// an unreadable directory gives 0.
int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// redis-server inside the namespace, with its own directory and no persistence.
class Redis {
 public:
  static std::unique_ptr<Redis> Start(const TestNetns& ns) {
    auto r = std::unique_ptr<Redis>(new Redis());
    char tmpl[] = "/tmp/zr-redis-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return nullptr;
    r->dir_ = tmpl;
    std::vector<std::string> args = {"ip",
                                     "netns",
                                     "exec",
                                     ns.name(),
                                     kRedis,
                                     "--port",
                                     std::to_string(kPort),
                                     "--bind",
                                     "127.0.0.1",
                                     "--save",
                                     "",
                                     "--appendonly",
                                     "no",
                                     "--dir",
                                     r->dir_,
                                     "--maxclients",
                                     "10100",
                                     "--loglevel",
                                     "warning"};
    // These pointers refer to the strings in args, so args must not change between here and the
    // exec.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The argument list is complete before the fork: allocating memory in the child of a threaded
    // process can deadlock on a lock that another thread held.
    const pid_t pid = ::fork();
    if (pid < 0) return nullptr;
    // The child only returns from execv on failure, and _exit then skips the parent's exit
    // handlers. The parent does not check for this; it shows up in Init as a server that never
    // accepts a connection.
    if (pid == 0) {
      rt::ResetSignalsForChild();
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      ::execv("/usr/sbin/ip", argv.data());
      ::_exit(127);
    }
    r->pid_ = pid;
    return r;
  }
  ~Redis() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Waiting reaps the child and also means that the server has stopped writing before its
      // directory is removed.
      int st;
      ::waitpid(pid_, &st, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

 private:
  Redis() = default;
  pid_t pid_ = -1;
  std::string dir_;
};

// The set-up shared by the live tests: namespace, server, and a sniffer on "lo" capturing on a
// thread inside the namespace.
class LiveCapture {
 public:
  // Brings the parts up in dependency order: namespace, server, then sniffer. False makes the
  // tests skip, and whatever was already started is released by the members' destructors.
  bool Init(CapSyncMode mode, int workers, int maxConn) {
    if (::geteuid() != 0 || ::access(kRedis, X_OK) != 0) return false;
    auto ns = TestNetns::Create();
    if (!ns) return false;
    ns_ = std::make_unique<TestNetns>(std::move(*ns));
    redis_ = Redis::Start(*ns_);
    if (!redis_) return false;
    // The server is up when a client inside the namespace can connect.
    bool up = false;
    // The probe runs on its own thread because the test's thread is outside the namespace. Joining
    // it before `up` is read makes the plain bool sufficient.
    ns_->Start([&](std::stop_token) {
         up = Eventually([] {
           const int fd = ConnectLocal(kPort);
           if (fd >= 0) ::close(fd);
           return fd >= 0;
         });
       })
        .join();
    if (!up) return false;

    events_ = std::make_shared<EventQueue>(200000);
    std::promise<bool> ready;
    auto readyF = ready.get_future();
    // The three settings are copied because Run uses maxConn on this thread, possibly after Init
    // has returned.
    capture_ = ns_->Start([&, mode, workers, maxConn](std::stop_token) {
      Netdevice dev{"lo", {Endpoint{{127, 0, 0, 1}, kPort}}, true, std::nullopt};
      SnifferSettings s;
      s.bufLen = 64 << 20;
      s.snaplen = 65535;
      s.timeout = 10;
      // The capture side appends here while the test's threads count, hence the lock. Keeping a
      // shared pointer to each log lets its entries be counted after the handler is gone.
      s.factory = [this] {
        auto log = std::make_shared<RecordingHandler::Log>();
        std::lock_guard g(mu_);
        logs_.push_back(log);
        return std::make_unique<RecordingHandler>(log);
      };
      auto res = NewTcpConnectionSniffer(dev, s);
      if (!res.sniffer) {
        ADD_FAILURE() << res.err->Text();
        ready.set_value(false);
        return;
      }
      // sniffer_ is stored and configured before the promise is fulfilled, so once Init returns
      // true other threads may use it. The loop itself may not be running by then.
      sniffer_ = std::move(res.sniffer);
      sniffer_->SetConnectionEventQueue(events_);
      sniffer_->SetSyncMode(mode);
      sniffer_->SetAsyncWorkers(workers);
      ready.set_value(true);
      sniffer_->Run(maxConn);
    });
    return readyF.get();
  }
  // The thread ignores its stop token, so the jthread destructor alone would wait forever for Run;
  // the loop has to be broken first.
  ~LiveCapture() { Stop(); }
  void Stop() {
    // After a first Stop the thread is no longer joinable, so calling again does nothing. Without
    // a sniffer the thread ends by itself.
    if (sniffer_ && capture_.joinable()) {
      // The loop may not have started yet when first asked; keep asking until it ends.
      auto fut = std::async(std::launch::async, [&] { capture_.join(); });
      while (fut.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        sniffer_->BreakLoop();
      }
    }
  }
  size_t Count(const std::string& prefix) {
    std::lock_guard g(mu_);
    size_t n = 0;
    for (auto& l : logs_) n += l->Count(prefix);
    return n;
  }
  // Returns only what is queued at the time of the call, so a caller waiting for a full sequence
  // has to accumulate the results.
  std::string Events() { return Names(Drain(*events_)); }
  TestNetns& ns() { return *ns_; }
  TcpConnectionSniffer& sniffer() { return *sniffer_; }

 private:
  std::unique_ptr<TestNetns> ns_;
  std::unique_ptr<Redis> redis_;
  std::shared_ptr<EventQueue> events_;
  std::unique_ptr<TcpConnectionSniffer> sniffer_;
  std::jthread capture_;
  std::mutex mu_;
  std::vector<std::shared_ptr<RecordingHandler::Log>> logs_;
};

TEST(LiveCaptureTest, RedisOnLoopbackInANamespace) {
  for (CapSyncMode mode : {CapSyncMode::kSync, CapSyncMode::kAuto}) {
    SCOPED_TRACE(CapSyncModeName(mode));
    LiveCapture live;
    if (!live.Init(mode, 2, 100)) GTEST_SKIP() << "needs root, ip netns and " << kRedis;
    live.ns()
        .Start([](std::stop_token) {
          for (int i = 0; i < 3; i++) {
            const int fd = ConnectLocal(kPort);
            ASSERT_GE(fd, 0);
            EXPECT_TRUE(Ping(fd));
            EXPECT_TRUE(Ping(fd));
            ::close(fd);
          }
        })
        .join();
    // Three connections with two pings each give 6 replies. The "\r" stays in the recorded text
    // because the recording decoder ends a message at "\n".
    EXPECT_TRUE(Eventually([&] { return live.Count("resp:+PONG\r") == 6; }))
        << live.Count("resp:+PONG\r");
    EXPECT_EQ(live.Count("req:PING\r"), 6u);
    std::string events;
    EXPECT_TRUE(Eventually([&] {
      // Each poll takes the new events out of the queue, so they are added to what earlier polls
      // found before the whole is compared.
      AppendEvents(&events, live.Events());
      return events == "open.syn close.fin open.syn close.fin open.syn close.fin";
    })) << events;
    auto st = live.sniffer().GetPacketStats();
    ASSERT_TRUE(st.has_value());
    EXPECT_GT(st->Captured, 0u);
  }
}

// 10,000 client connections open at once in asynchronous mode: every request reaches its
// connection's decoder, and the threads stay at the shard workers plus the fixed tasks.
TEST(LiveCaptureTest, TenThousandConcurrentConnectionsAsync) {
  constexpr int kConns = 10000;
  constexpr int kWorkers = 4;
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  // The test holds 10,000 client sockets and the server, a child that inherits the limit, holds as
  // many in its own process. The limit of 20,100 must therefore be set before Init forks it.
  if (rl.rlim_cur < 2 * kConns + 100) {
    rl.rlim_cur = std::max<rlim_t>(rl.rlim_cur, 2 * kConns + 100);
    // The hard limit may not lie below the soft one, so it is raised along with it.
    rl.rlim_max = std::max(rl.rlim_max, rl.rlim_cur);
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  // Taken before the fixture exists, so that all threads it adds count towards the difference.
  const int before = ThreadCount();
  LiveCapture live;
  if (!live.Init(CapSyncMode::kAsync, kWorkers, 2 * kConns)) {
    GTEST_SKIP() << "needs root, ip netns and " << kRedis;
  }
  std::vector<int> fds;
  int peak = 0;
  live.ns()
      .Start([&](std::stop_token) {
        // In batches, each followed by its requests, so the capture keeps up.
        for (int base = 0; base < kConns; base += 500) {
          for (int i = 0; i < 500; i++) {
            const int fd = ConnectLocal(kPort);
            // A failed ASSERT leaves only this lambda; the test goes on after the join with the
            // descriptors opened so far.
            ASSERT_GE(fd, 0) << "connection " << base + i;
            fds.push_back(fd);
          }
          for (int i = base; i < base + 500; i++) ASSERT_TRUE(Ping(fds[size_t(i)]));
          ASSERT_TRUE(Eventually([&] { return live.Count("req:PING\r") == size_t(base + 500); }))
              << live.Count("req:PING\r") << " of " << base + 500;
        }
        // Sampled once, while all 10,000 connections are still open, since that is when a thread
        // per connection would show.
        peak = ThreadCount();
      })
      .join();
  EXPECT_EQ(live.sniffer().ConnectionCount(), size_t(kConns));
  EXPECT_EQ(live.sniffer().ActiveAsyncConns(), kConns);
  EXPECT_TRUE(Eventually([&] { return live.Count("resp:+PONG\r") == size_t(kConns); }));
  // Above the test's own threads: the capture thread, the shard workers, the client thread, and
  // at most one short-lived loop breaker.
  EXPECT_LE(peak - before, 1 + kWorkers + 1 + 1) << "before " << before << " peak " << peak;
  RecordProperty("threads_before", before);
  RecordProperty("threads_peak", peak);
  // A socket stays in the namespace it was made in, so the test's own thread can close them.
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(Eventually([&] { return live.sniffer().ConnectionCount() == 0; }))
      << live.sniffer().ConnectionCount();
}

}  // namespace
}  // namespace zr::proto::tcp::sniffer
