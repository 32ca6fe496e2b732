#include "rt/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "rt/channel.h"
#include "rt/panic.h"
#include "rt/process.h"

namespace zr::rt {
namespace {

using namespace std::chrono_literals;

TEST(Task, RegistryNamesRunningTasks) {
  Channel<int> started(4), release(1);
  auto t1 = Go("alpha", [&] {
    started.Send(1);
    release.Recv();
  });
  auto t2 = Go("beta", [&](std::stop_token st) {
    started.Send(2);
    while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
  });
  started.Recv();
  started.Recv();
  auto names = [] {
    std::vector<std::string> n;
    for (auto& t : RegisteredTasks()) n.push_back(t.name);
    return n;
  };
  auto n = names();
  EXPECT_NE(std::find(n.begin(), n.end(), "alpha"), n.end());
  EXPECT_NE(std::find(n.begin(), n.end(), "beta"), n.end());
  release.Close();
  t1.join();
  t2.request_stop();
  t2.join();
  n = names();
  EXPECT_EQ(std::find(n.begin(), n.end(), "alpha"), n.end());
  EXPECT_EQ(std::find(n.begin(), n.end(), "beta"), n.end());
}

// A panic that escapes a task ends the process with status 2 and writes the panic, its stack and
// the stacks of the other tasks.
TEST(TaskDeathTest, EscapedPanicExitsWithTwoAndStacks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        InitProcess();
        Channel<int> never(1);
        auto idle = Go("idle-task", [&] { never.Recv(); });
        auto t = Go("doomed", [] { Panicf("broken invariant %d", 7); });
        t.join();
      },
      testing::ExitedWithCode(2), "panic: broken invariant 7(.|\n)*doomed(.|\n)*idle-task");
}

TEST(ProcessDeathTest, SegvExitsWithTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        InitProcess();
        volatile int* p = nullptr;
        *p = 1;
      },
      testing::ExitedWithCode(2), "SIGSEGV");
}

TEST(ProcessDeathTest, ExitRunsHooks) {
  EXPECT_EXIT(
      {
        AtExit([] { WriteAll(2, "flushed\n"); });
        Exit(3);
      },
      testing::ExitedWithCode(3), "flushed");
}

TEST(Process, TerminationSignalsBlockedInLaterThreads) {
  EXPECT_EXIT(
      {
        InitProcess();
        std::atomic<bool> blocked{false};
        Go("probe", [&] {
          sigset_t cur;
          pthread_sigmask(SIG_SETMASK, nullptr, &cur);
          blocked = sigismember(&cur, SIGTERM) && sigismember(&cur, SIGINT) &&
                    signal(SIGPIPE, SIG_IGN) == SIG_IGN;
        }).join();
        _exit(blocked ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zr::rt
