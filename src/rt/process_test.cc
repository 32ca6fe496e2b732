#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <csignal>

#include "rt/channel.h"
#include "rt/panic.h"
#include "rt/process.h"
#include "rt/task.h"

// The process-ending paths: run in their own processes (death tests), outside the
// ThreadSanitizer build, whose runtime objects to the work done in the crash handlers.
namespace zr::rt {
namespace {

// A panic that escapes a task ends the process with status 2 and writes the panic, its stack and
// the stacks of the other tasks.
TEST(TaskDeathTest, EscapedPanicExitsWithTwoAndStacks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        InitProcess();
        Channel<int> never(1);
        Channel<int> up(1);
        auto idle = Go("idle-task", [&] {
          up.Send(1);
          never.Recv();
        });
        up.Recv();
        auto t = Go("doomed", [] { Panicf("broken invariant %d", 7); });
        t.join();
      },
      testing::ExitedWithCode(2), "panic: broken invariant 7(.|\n)*doomed(.|\n)*idle-task");
}

TEST(ProcessDeathTest, SegvExitsWithTwo) {
#ifdef ZR_SANITIZER
  GTEST_SKIP() << "the sanitizer runtime owns SIGSEGV";
#endif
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
