#include "core/signals/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "rt/channel.h"
#include "rt/panic.h"
#include "rt/task.h"

namespace zr::core::signals {
namespace {

TEST(CoreSignalsTest, Texts) {
  EXPECT_EQ(SignalText(SIGHUP), "hangup");
  EXPECT_EQ(SignalText(SIGINT), "interrupt");
  EXPECT_EQ(SignalText(SIGTERM), "terminated");
  EXPECT_EQ(SignalText(SIGUSR1), "signal 10");
}

// The package state is process-wide, so one test walks through installation.
TEST(CoreSignalsTest, QueueDeliversSignalsAndSelfInterrupts) {
  EXPECT_FALSE(SelfInterrupt());

  // As rt::InitProcess does for the agent: no thread but the waiter may take the signals.
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&set, s);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, nullptr), 0);

  auto got = std::make_shared<rt::Channel<int>>(16);
  rt::Go("signals.handler", [got] {
    HandleStandardSignals([got](int sig) { got->Send(sig); });
  }).detach();

  for (int want : {SIGHUP, SIGTERM}) {
    ASSERT_EQ(kill(getpid(), want), 0);
    int sig = 0;
    ASSERT_EQ(got->RecvFor(sig, std::chrono::seconds(10)), rt::RecvStatus::kOk);
    EXPECT_EQ(sig, want);
  }
  // Installed now: the self-interrupt takes the same road.
  bool put = false;
  for (int i = 0; i < 1000 && !put; i++) {
    put = SelfInterrupt();
    if (!put) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(put);
  int sig = 0;
  ASSERT_EQ(got->RecvFor(sig, std::chrono::seconds(10)), rt::RecvStatus::kOk);
  EXPECT_EQ(sig, SIGINT);

  try {
    HandleStandardSignals([](int) {});
    FAIL() << "installed twice";
  } catch (const rt::Panic& p) {
    EXPECT_EQ(std::string(p.Value()), "HandleStandardSignals called twice");
  }
}

}  // namespace
}  // namespace zr::core::signals
