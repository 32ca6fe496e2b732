#include "signals/signals.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <filesystem>
#include <iterator>
#include <thread>

#include "checkin/testing/fakes.h"
#include "rt/panic.h"
#include "rt/task.h"
#include "xnet/testing/fake_http.h"

namespace zr::signals {
namespace {

using checkin::testing::Answer;
using checkin::testing::FakeService;
using checkin::testing::LogCapture;
using ::testing::EndsWith;
using ::testing::HasSubstr;

Params TestParams(std::shared_ptr<FakeService> svc, const rt::Clock* clock) {
  Params p;
  p.service = std::move(svc);
  p.host_id = 42;
  p.name = "zi-roraz-idaru";
  p.version = "1.8.283";
  p.clock = clock;
  return p;
}

// The threads of this process, as the kernel counts them.
long ThreadCount() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                       std::filesystem::directory_iterator{});
}

// The event and clean-up tasks outlive HandleSignal when they hang; a test lets them finish
// before it ends, so that nothing runs on while the process tears down. The registry alone does
// not tell: a task joins it only once its thread runs, and leaves it before the thread ends, which
// then still frees its thread-local state (OpenSSL's among it, from the event's random id); doing
// that while exit() runs OpenSSL's own clean-up frees that state twice. So the wait lasts until
// the threads themselves are gone.
class SignalsTest : public ::testing::Test {
 protected:
  void AwaitHandlerTasksGone() {
    for (int i = 0; i < 10000; i++) {
      bool any = false;
      for (const auto& t : rt::RegisteredTasks()) any = any || t.name.rfind("signals.", 0) == 0;
      if (!any && ThreadCount() <= threads_before_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "signal handler tasks still running";
  }

 private:
  long threads_before_ = ThreadCount();
};

TEST_F(SignalsTest, ResponsiveServiceGivesEventSent) {
  auto logs = LogCapture::Install();
  auto svc = std::make_shared<FakeService>();
  std::string line = HandleSignal(SIGTERM, TestParams(svc, nullptr));
  EXPECT_EQ(line, "zi-roraz-idaru version 1.8.283 exiting on terminated [event:sent] ");
  ASSERT_EQ(svc->Events().size(), 1u);
  EXPECT_EQ(svc->Events()[0].type, "Agent Shutdown");
  EXPECT_EQ(svc->Events()[0].message,
            "zi-roraz-idaru 1.8.283 stopped: signal received (terminated)");
  auto exit_lines = logs->Matching("exiting on");
  ASSERT_EQ(exit_lines.size(), 1u);
  EXPECT_THAT(exit_lines[0], HasSubstr("[INFO]"));
  EXPECT_THAT(exit_lines[0], EndsWith(line));
  AwaitHandlerTasksGone();
}

// Waits until the handler is blocked on the clock, then moves the clock past the limit.
template <class F>
std::string WithExpiredWait(rt::FakeClock& clock, F&& run) {
  std::string line;
  std::thread t([&] { line = run(); });
  EXPECT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(kExitWait);
  t.join();
  return line;
}

TEST_F(SignalsTest, SilentServiceTimesOut) {
  auto svc = std::make_shared<FakeService>();
  auto release = std::make_shared<rt::Channel<int>>(1);
  svc->SetEventHook([release] {
    release->Recv();
    return Answer(200, "200 OK");
  });
  rt::FakeClock clock;
  std::string line =
      WithExpiredWait(clock, [&] { return HandleSignal(SIGHUP, TestParams(svc, &clock)); });
  EXPECT_EQ(line, "zi-roraz-idaru version 1.8.283 exiting on hangup [event:timeout] ");
  release->Close();
  AwaitHandlerTasksGone();
}

TEST_F(SignalsTest, CleanupOutcomes) {
  auto logs = LogCapture::Install();
  struct Case {
    const char* name;
    Cleanup cleanup;
    const char* tag;
  } cases[] = {
      {"clean", [](int, Progress&) { return true; }, "[extra:clean]"},
      {"dirty", [](int, Progress&) { return false; }, "[extra:dirty]"},
      {"panic", [](int, Progress&) -> bool { rt::Panicf("cleanup %s", "boom"); }, "[extra:panic]"},
  };
  for (const auto& c : cases) {
    auto svc = std::make_shared<FakeService>();
    Params p = TestParams(svc, nullptr);
    int seen = 0;
    p.cleanup = [&, f = c.cleanup](int sig, Progress& pr) {
      seen = sig;
      return f(sig, pr);
    };
    std::string line = HandleSignal(SIGINT, p);
    EXPECT_EQ(
        line,
        std::string("zi-roraz-idaru version 1.8.283 exiting on interrupt [event:sent] ") + c.tag)
        << c.name;
    EXPECT_EQ(seen, SIGINT);
  }
  auto panic_lines = logs->Matching("EXIT CLEANUP PANIC: cleanup boom");
  ASSERT_EQ(panic_lines.size(), 1u);
  AwaitHandlerTasksGone();
}

TEST_F(SignalsTest, SlowCleanupShowsItsProgress) {
  // Both the service and the clean-up hang; the clean-up has reported its progress first.
  auto svc = std::make_shared<FakeService>();
  auto release = std::make_shared<rt::Channel<int>>(1);
  svc->SetEventHook([release] {
    release->Recv();
    return Answer(200, "200 OK");
  });
  auto progress_set = std::make_shared<rt::Channel<int>>(1);
  rt::FakeClock clock;
  Params p = TestParams(svc, &clock);
  p.cleanup = [release, progress_set](int, Progress& pr) {
    pr.Set("flushed 3 of 5");
    progress_set->Send(1);
    release->Recv();
    return true;
  };
  std::string line;
  std::thread t([&] { line = HandleSignal(SIGTERM, p); });
  ASSERT_TRUE(progress_set->Recv());
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(kExitWait);
  t.join();
  EXPECT_EQ(line,
            "zi-roraz-idaru version 1.8.283 exiting on terminated [event:timeout] "
            "[extra:timeout:flushed 3 of 5]");
  release->Close();
  AwaitHandlerTasksGone();
}

// ---- The whole road in a process of its own, with the real API client. ----

struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

Child Spawn(const std::vector<std::string>& args) {
  int out[2], err[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // A clean signal mask: the test runner may block signals of its own.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child c;
  EXPECT_EQ(posix_spawn(&c.pid, argv[0], &fa, &attr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(out[1]);
  close(err[1]);
  c.out = out[0];
  c.err = err[0];
  return c;
}

// Reads `fd` until `want` shows or the stream ends (bounded by real time: a guard, not a timing
// assertion).
std::string ReadUntil(int fd, const std::string& want, std::chrono::seconds limit) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + limit;
  while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

int WaitExit(pid_t pid, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

struct RoadCase {
  const char* name;
  int signal;  // 0: the helper interrupts itself
  std::chrono::milliseconds service_delay;
  const char* line_end;
};

class SignalRoadTest : public ::testing::TestWithParam<RoadCase> {};

TEST_P(SignalRoadTest, ExitsWithStatusZeroAfterTheShutdownEvent) {
  const RoadCase& c = GetParam();
  xnet::testing::FakeServer srv([&](const xnet::testing::RecordedRequest&) {
    return xnet::testing::FakeResponse{.delay = c.service_delay};
  });
  std::vector<std::string> args{ZR_SIGNALS_EXIT_HELPER, srv.URL() + "/api"};
  if (c.signal == 0) args.push_back("self");
  Child child = Spawn(args);
  ASSERT_GT(child.pid, 0);
  ASSERT_THAT(ReadUntil(child.out, "ready\n", std::chrono::seconds(30)), HasSubstr("ready"));
  if (c.signal != 0) {
    ASSERT_EQ(kill(child.pid, c.signal), 0);
  }

  int status = WaitExit(child.pid, std::chrono::seconds(30));
  std::string err = ReadUntil(child.err, "\x01", std::chrono::seconds(5));  // to the end
  close(child.out);
  close(child.err);
  ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << err;
  EXPECT_EQ(WEXITSTATUS(status), 0) << err;
  EXPECT_THAT(err, HasSubstr(std::string("zi-roraz-idaru version 1.8.283 exiting on ") +
                             c.line_end + "\n"));
  EXPECT_THAT(err, HasSubstr("sending shutdown event"));

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/v2/events");
  EXPECT_EQ(reqs[0].Get("authorization"), "Bearer test-token");
  EXPECT_EQ(reqs[0].Get("content-encoding"), "gzip");
  auto event = nlohmann::json::parse(reqs[0].Gunzipped(), nullptr, false);
  ASSERT_TRUE(event.is_object()) << reqs[0].body.size();
  EXPECT_EQ(event["type"], "Agent Shutdown");
  EXPECT_EQ(event["group"], "system");
  EXPECT_EQ(event["host"], 42);
  EXPECT_EQ(event["level"], "info");
  std::string sig_text = c.signal == SIGTERM  ? "terminated"
                         : c.signal == SIGHUP ? "hangup"
                                              : "interrupt";
  EXPECT_EQ(event["message"], "zi-roraz-idaru 1.8.283 stopped: signal received (" + sig_text + ")");
}

INSTANTIATE_TEST_SUITE_P(
    Road, SignalRoadTest,
    ::testing::Values(
        RoadCase{"sigterm", SIGTERM, std::chrono::milliseconds(0), "terminated [event:sent] "},
        RoadCase{"self_interrupt", 0, std::chrono::milliseconds(0), "interrupt [event:sent] "},
        // The service holds its answer past the 5.5 s limit.
        RoadCase{"sighup_silent_service", SIGHUP, std::chrono::milliseconds(15000),
                 "hangup [event:timeout] "}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zr::signals
