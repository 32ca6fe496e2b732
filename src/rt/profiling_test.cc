#include "rt/profiling.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "rt/channel.h"
#include "rt/task.h"

namespace zr::rt::profiling {
namespace {

using namespace std::chrono_literals;

// What the sinks heard.
std::mutex g_heard_mu;
std::vector<int64_t> g_blocks, g_contentions;
void HearBlock(int64_t ns, int) {
  std::lock_guard g(g_heard_mu);
  g_blocks.push_back(ns);
}
void HearContention(int64_t ns, int) {
  std::lock_guard g(g_heard_mu);
  g_contentions.push_back(ns);
}
std::vector<int64_t> Take(std::vector<int64_t>& v) {
  std::lock_guard g(g_heard_mu);
  return std::exchange(v, {});
}

// Runs `wait` while another thread ends the wait 20 ms later.
void WaitWhileReleasedLater(const std::function<void()>& wait, const std::function<void()>& release) {
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    release();
  });
  wait();
  t.join();
}

TEST(Profiling, ChannelWaitsReachTheBlockSinkOnlyWhenAnEndWaited) {
  struct Case {
    const char* name;
    bool sink_on;
    bool waits;
    std::function<void(Channel<int>&, Channel<int>&)> run;
  };
  const Case cases[] = {
      {"recv that waits", true, true,
       [](Channel<int>& a, Channel<int>&) {
         WaitWhileReleasedLater([&] { (void)a.Recv(); }, [&] { a.Send(1); });
       }},
      {"send to a full channel", true, true,
       [](Channel<int>& a, Channel<int>&) {
         a.Send(0);
         WaitWhileReleasedLater([&] { a.Send(1); }, [&] { (void)a.Recv(); });
       }},
      {"select that waits", true, true,
       [](Channel<int>& a, Channel<int>& b) {
         int x = 0, y = 0;
         WaitWhileReleasedLater([&] { (void)Select({RecvCase(a, x), RecvCase(b, y)}); },
                                [&] { b.Send(2); });
       }},
      {"recv of a ready item", true, false,
       [](Channel<int>& a, Channel<int>&) {
         a.Send(1);
         (void)a.Recv();
       }},
      {"recv that waits, profile off", false, false,
       [](Channel<int>& a, Channel<int>&) {
         WaitWhileReleasedLater([&] { (void)a.Recv(); }, [&] { a.Send(1); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Channel<int> a(1), b(1);
    SetBlockSink(c.sink_on ? HearBlock : nullptr);
    c.run(a, b);
    SetBlockSink(nullptr);
    auto heard = Take(g_blocks);
    if (!c.waits) {
      EXPECT_TRUE(heard.empty());
      continue;
    }
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_GE(heard[0], 15'000'000);
  }
}

TEST(Profiling, OnlyContendedLocksReachTheMutexSink) {
  Mutex mu;
  SetMutexSink(HearContention);
  { std::lock_guard g(mu); }
  EXPECT_TRUE(Take(g_contentions).empty());
  mu.lock();
  // The 20 ms are counted from when the other thread is about to take the lock, not from when
  // it was made: on a loaded machine it may start late.
  std::atomic<bool> started{false};
  std::thread t([&] {
    started = true;
    std::lock_guard g(mu);
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);
  mu.unlock();
  t.join();
  SetMutexSink(nullptr);
  auto heard = Take(g_contentions);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_GE(heard[0], 15'000'000);
}

__attribute__((noinline)) void StartThreeTasks() {
  for (int i = 0; i < 3; i++) Go("short", [] {}).join();
}

TEST(Profiling, EveryTaskStartIsCountedAtItsStack) {
  auto counts = [] {
    std::map<Stack, int64_t> m;
    for (auto& c : ThreadCreateStacks()) m[c.stack] = c.count;
    return m;
  };
  auto before = counts();
  StartThreeTasks();
  auto after = counts();
  int grown = 0;
  for (const auto& [stack, n] : after) {
    const int64_t was = before.count(stack) ? before[stack] : 0;
    if (n == was) continue;
    grown++;
    EXPECT_EQ(n - was, 3);
    EXPECT_FALSE(stack.empty());
  }
  EXPECT_EQ(grown, 1);
}

TEST(Profiling, TaskStacksCoverEveryRegisteredTask) {
  Channel<int> started(1), release(1);
  auto t = Go("parked-task", [&] {
    started.Send(1);
    (void)release.Recv();
  });
  (void)started.Recv();
  auto stacks = TaskStacks();
  ASSERT_FALSE(stacks.empty());
  EXPECT_FALSE(stacks[0].stack.empty());  // the caller's own
  int found = 0;
  for (const auto& s : stacks) {
    if (s.name != "parked-task") continue;
    found++;
    EXPECT_GT(s.stack.size(), 2u);
  }
  EXPECT_EQ(found, 1);
  release.Close();
}

// A task that answers the stack request late (its signals were held back, as in a long
// uninterruptible wait) must not answer for the task asked after it. "late-a" answers only once
// "late-b" is being asked (its request is pending), and "late-b" only after the walk: neither is
// in the result, and the first one's frames are not taken for the second one's.
TEST(Profiling, LateStackAnswerIsNotTakenForTheNextTask) {
  Channel<int> held(2), answer_a(1), answer_b(1);
  sigset_t all;
  sigfillset(&all);
  auto a = Go("late-a", [&] {
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    held.Send(1);
    (void)answer_a.Recv();
    pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
  });
  (void)held.Recv();
  auto b = Go("late-b", [&] {
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    held.Send(1);
    // Asked: the walk is done with "late-a".
    for (int i = 0; i < 10000; i++) {
      sigset_t pending;
      sigpending(&pending);
      bool asked = false;
      for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++) asked = asked || sigismember(&pending, sig);
      if (asked) break;
      std::this_thread::sleep_for(1ms);
    }
    answer_a.Send(1);
    (void)answer_b.Recv();
    pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
  });
  (void)held.Recv();
  const auto stacks = TaskStacks();
  answer_b.Send(1);
  a.join();
  b.join();
  for (const auto& s : stacks) {
    EXPECT_NE(s.name, "late-a");
    EXPECT_NE(s.name, "late-b");
  }
}

}  // namespace
}  // namespace zr::rt::profiling
