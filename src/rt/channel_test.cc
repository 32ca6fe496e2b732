#include "rt/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "rt/task.h"

namespace zr::rt {
namespace {

using namespace std::chrono_literals;

TEST(Channel, FifoCapacityAndClose) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.TrySend(1), SendStatus::kOk);
  EXPECT_EQ(ch.TrySend(2), SendStatus::kOk);
  EXPECT_EQ(ch.TrySend(3), SendStatus::kFull);
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close());
  EXPECT_FALSE(ch.Send(4));
  EXPECT_EQ(ch.TrySend(4), SendStatus::kClosed);
  // Queued items drain in order after close, then "closed and drained".
  EXPECT_EQ(ch.Recv(), 1);
  int v = 0;
  EXPECT_EQ(ch.TryRecv(v), RecvStatus::kOk);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(ch.TryRecv(v), RecvStatus::kClosed);
  EXPECT_EQ(ch.RecvFor(v, 1ms), RecvStatus::kClosed);
}

TEST(Channel, CloseWakesBlockedSendersAndReceivers) {
  Channel<int> full(1);
  ASSERT_TRUE(full.Send(0));
  Channel<int> empty(1);
  std::atomic<int> woke{0};
  std::vector<std::jthread> ts;
  for (int i = 0; i < 3; i++) {
    ts.emplace_back([&] {
      EXPECT_FALSE(full.Send(1));
      woke++;
    });
    ts.emplace_back([&] {
      EXPECT_EQ(empty.Recv(), std::nullopt);
      woke++;
    });
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woke.load(), 0);
  full.Close();
  empty.Close();
  ts.clear();
  EXPECT_EQ(woke.load(), 6);
}

TEST(Channel, TimedReceiveOnFakeClock) {
  FakeClock clock;
  Channel<int> ch(1);
  std::atomic<int> status{-1};
  std::jthread t([&] {
    int v;
    status = int(ch.RecvUntil(v, clock.Now() + 5s, clock));
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(4s);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(status.load(), -1);
  clock.Advance(1s);
  t.join();
  EXPECT_EQ(status.load(), int(RecvStatus::kTimeout));
}

TEST(Channel, SendUntilGivesUpWhenFull) {
  FakeClock clock;
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  std::jthread t([&] { clock.AwaitWaiters(1), clock.Advance(1s); });
  EXPECT_EQ(ch.SendUntil(2, clock.Now() + 1s, clock), SendStatus::kFull);
}

TEST(Select, PicksReadyCaseAndReportsClose) {
  Channel<int> a(4), b(4);
  int x = 0, y = 0;
  ASSERT_TRUE(b.Send(7));
  auto r = Select({RecvCase(a, x), RecvCase(b, y)}, std::chrono::system_clock::now() + 1s);
  EXPECT_EQ(r.index, 1);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(y, 7);
  a.Close();
  r = Select({RecvCase(a, x), RecvCase(b, y)});
  EXPECT_EQ(r.index, 0);
  EXPECT_FALSE(r.ok);
}

TEST(Select, DeadlineOnFakeClock) {
  FakeClock clock;
  Channel<int> a(1);
  int x;
  std::jthread t([&] { clock.AwaitWaiters(1), clock.Advance(2s); });
  auto r = Select({RecvCase(a, x)}, clock.Now() + 2s, clock);
  EXPECT_TRUE(r.timeout());
}

// Several producers over several channels, one consumer in Select with short deadlines: every
// item arrives exactly once and no wake-up is lost (a lost one would hang until the test timeout).
TEST(Select, StressLosesNoWakeup) {
  constexpr int kChans = 3, kPer = 20000;
  std::vector<std::unique_ptr<Channel<int>>> chs;
  for (int i = 0; i < kChans; i++) chs.push_back(std::make_unique<Channel<int>>(i + 1));
  std::vector<std::jthread> producers;
  for (int i = 0; i < kChans; i++) {
    producers.emplace_back([&, i] {
      for (int k = 0; k < kPer; k++) ASSERT_TRUE(chs[i]->Send(k));
      chs[i]->Close();
    });
  }
  std::vector<int> next(kChans, 0);
  int open = kChans, timeouts = 0;
  std::vector<int> vals(kChans);
  std::vector<bool> closed(kChans, false);
  while (open > 0) {
    std::vector<RecvCase> cases;
    std::vector<int> idx;
    for (int i = 0; i < kChans; i++) {
      if (!closed[i]) {
        cases.emplace_back(*chs[i], vals[i]);
        idx.push_back(i);
      }
    }
    auto r = Select(cases, std::chrono::system_clock::now() + 50us);
    if (r.timeout()) {
      timeouts++;
      continue;
    }
    int i = idx[r.index];
    if (!r.ok) {
      closed[i] = true;
      open--;
      continue;
    }
    ASSERT_EQ(vals[i], next[i]) << "channel " << i;
    next[i]++;
  }
  for (int i = 0; i < kChans; i++) EXPECT_EQ(next[i], kPer);
}

TEST(Channel, ManyProducersManyConsumers) {
  Channel<int> ch(8);
  constexpr int kProducers = 4, kPer = 10000;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  {
    std::vector<std::jthread> ts;
    for (int c = 0; c < 3; c++) {
      ts.emplace_back([&] {
        while (auto v = ch.Recv()) {
          sum += *v;
          count++;
        }
      });
    }
    std::vector<std::jthread> ps;
    for (int p = 0; p < kProducers; p++) {
      ps.emplace_back([&] {
        for (int k = 1; k <= kPer; k++) ASSERT_TRUE(ch.Send(k));
      });
    }
    ps.clear();
    ch.Close();
  }
  EXPECT_EQ(count.load(), kProducers * kPer);
  EXPECT_EQ(sum.load(), long(kProducers) * kPer * (kPer + 1) / 2);
}

}  // namespace
}  // namespace zr::rt
