#include "rt/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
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

// A blocked sender or receiver is woken once per sleep, and a Select that was woken for one
// channel but took its item from another hands the wake-up on. Many senders and receivers of
// both kinds over two small channels: every item arrives exactly once and no one sleeps through
// an item (a lost wake-up hangs, caught by the receive deadline or the test timeout).
TEST(Channel, StressWakeRuleWithSelectAndPlainReceivers) {
  constexpr int kSenders = 3, kPer = 5000;
  Channel<int> a(1), b(2);
  std::atomic<long> sum_a{0}, sum_b{0};
  std::atomic<int> count_a{0}, count_b{0};
  auto take = [&](Channel<int>& ch, int v) {
    (&ch == &a ? sum_a : sum_b) += v;
    (&ch == &a ? count_a : count_b)++;
  };
  {
    std::vector<std::jthread> receivers;
    for (Channel<int>* ch : {&a, &b}) {
      for (int r = 0; r < 2; r++) {
        receivers.emplace_back([&, ch] {
          while (auto v = ch->Recv()) take(*ch, *v);
        });
      }
    }
    for (int r = 0; r < 2; r++) {
      receivers.emplace_back([&] {
        int x = 0, y = 0;
        bool open_a = true, open_b = true;
        while (open_a || open_b) {
          SelectResult res;
          if (open_a && open_b) {
            res = Select({RecvCase(a, x), RecvCase(b, y)});
          } else {
            res = Select({open_a ? RecvCase(a, x) : RecvCase(b, y)});
            if (!open_a) res.index = 1;
          }
          if (!res.ok) {
            (res.index == 0 ? open_a : open_b) = false;
          } else if (res.index == 0) {
            take(a, x);
          } else {
            take(b, y);
          }
        }
      });
    }
    {
      std::vector<std::jthread> senders;
      for (int s = 0; s < kSenders; s++) {
        for (Channel<int>* ch : {&a, &b}) {
          senders.emplace_back([ch] {
            for (int k = 1; k <= kPer; k++) ASSERT_TRUE(ch->Send(k));
          });
        }
      }
    }
    a.Close();
    b.Close();
  }
  const long want_sum = long(kSenders) * kPer * (kPer + 1) / 2;
  EXPECT_EQ(count_a.load(), kSenders * kPer);
  EXPECT_EQ(count_b.load(), kSenders * kPer);
  EXPECT_EQ(sum_a.load(), want_sum);
  EXPECT_EQ(sum_b.load(), want_sum);
}

// A Select asleep on (a, b) ahead of a receiver asleep on b: the item sent on b wakes the
// Select, which then takes the item on a (its earlier case) and leaves. The receiver on b must
// still get its item, with no further send to wake it.
TEST(Select, HandsOnAWakeUpItDidNotUse) {
  for (int round = 0; round < 100; round++) {
    Channel<int> a(1), b(1);
    int x = 0, y = 0;
    std::jthread sel([&] {
      auto r = Select({RecvCase(a, x), RecvCase(b, y)});
      EXPECT_TRUE(r.ok);
    });
    // Lets the Select go to sleep first, so that it is first in line on b.
    std::this_thread::sleep_for(200us);
    std::atomic<int> got{0};
    std::jthread recv([&] {
      // Without the hand-on this sleeps for ever: the test times out.
      got = b.Recv().value_or(-1);
    });
    std::this_thread::sleep_for(200us);
    ASSERT_TRUE(b.Send(2));
    ASSERT_TRUE(a.Send(1));
    sel.join();
    // Woken before the item on a came, the Select took the one on b: give the receiver another.
    if (x == 0) {
      ASSERT_TRUE(b.Send(3));
    }
    recv.join();
    EXPECT_EQ(got.load(), x == 0 ? 3 : 2);
  }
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

// A batch receive takes what is ready in order, at most `max`, across the ring's end, and frees
// slots for every sender that waits on them.
TEST(Channel, TryRecvManyTakesReadyItemsInOrder) {
  Channel<int> ch(4);
  std::vector<int> got;
  EXPECT_EQ(ch.TryRecvMany(got, 8), 0u);
  for (int round = 0; round < 3; round++) {  // the positions wrap around the ring of 4
    for (int i = 0; i < 3; i++) ASSERT_EQ(ch.TrySend(round * 10 + i), SendStatus::kOk);
    EXPECT_EQ(ch.TryRecvMany(got, 2), 2u);
    EXPECT_EQ(ch.TryRecvMany(got, 8), 1u);
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 10, 11, 12, 20, 21, 22}));

  // Two senders asleep on a full channel both get in after one batch receive.
  for (int i = 0; i < 4; i++) ASSERT_EQ(ch.TrySend(i), SendStatus::kOk);
  std::vector<std::jthread> senders;
  for (int i = 0; i < 2; i++) senders.emplace_back([&ch, i] { EXPECT_TRUE(ch.Send(100 + i)); });
  std::this_thread::sleep_for(20ms);
  got.clear();
  EXPECT_EQ(ch.TryRecvMany(got, 2), 2u);
  senders.clear();
  EXPECT_EQ(ch.Size(), 4u);

  // After a close the rest drains, then 0 with the channel closed.
  ch.Close();
  got.clear();
  EXPECT_EQ(ch.TryRecvMany(got, 16), 4u);
  EXPECT_EQ(ch.TryRecvMany(got, 16), 0u);
  EXPECT_TRUE(ch.Closed());
  int v;
  EXPECT_EQ(ch.TryRecv(v), RecvStatus::kClosed);
}

// A run sent in one call arrives whole and in order: past a full channel (the sender waits for
// room), and TrySendAll stops at the first item that does not fit.
TEST(Channel, SendAllKeepsOrderAndWaitsForRoom) {
  Channel<int> ch(3);
  std::vector<int> got;
  auto reader = Go("reader", [&] {
    while (auto v = ch.Recv()) got.push_back(*v);
  });
  std::vector<int> run(100);
  for (int i = 0; i < 100; i++) run[size_t(i)] = i;
  EXPECT_TRUE(ch.SendAll(run.begin(), run.begin() + 50));
  EXPECT_TRUE(ch.SendAll(run.begin() + 50, run.end()));
  ch.Close();
  reader.join();
  EXPECT_EQ(got, run);
  EXPECT_FALSE(ch.SendAll(run.begin(), run.end()));

  Channel<std::unique_ptr<int>> owned(4);
  owned.TrySend(std::make_unique<int>(-1));
  std::vector<std::unique_ptr<int>> items;
  for (int i = 0; i < 5; i++) items.push_back(std::make_unique<int>(i));
  // Three fit; the two that did not are left with the caller.
  EXPECT_EQ(owned.TrySendAll(std::make_move_iterator(items.begin()),
                             std::make_move_iterator(items.end())),
            3u);
  EXPECT_EQ(items[3] != nullptr && items[4] != nullptr, true);
  std::vector<std::unique_ptr<int>> out;
  ASSERT_EQ(owned.TryRecvMany(out, 8), 4u);
  EXPECT_EQ(*out[0], -1);
  EXPECT_EQ(*out[3], 2);
}

// A receiver asleep on an empty channel is woken by a run; two receivers asleep both get items
// when the run does not fit at once.
TEST(Channel, SendAllWakesSleepingReceivers) {
  Channel<int> ch(2);
  std::atomic<int> total{0};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 2; r++) {
    readers.emplace_back([&] {
      while (auto v = ch.Recv()) total += *v;
    });
  }
  std::this_thread::sleep_for(20ms);  // both asleep
  std::vector<int> ones(1000, 1);
  for (int k = 0; k < 20; k++) ASSERT_TRUE(ch.SendAll(ones.begin(), ones.end()));
  ch.Close();
  readers.clear();
  EXPECT_EQ(total.load(), 20000);
}

// Receivers asleep on an empty channel, each taking one item and leaving: a run of as many items
// sent in one call reaches every one of them, with no further send or close to wake them. (A run
// that woke only one of them would leave the others asleep beside items ready for them.) Also
// when the run has to wait for room half-way, and for a single receiver.
TEST(Channel, RunWakesAsManySleepingReceiversAsItHasItems) {
  struct Case {
    int receivers;
    size_t capacity;
    bool try_send;
  };
  const Case cases[] = {
      {1, 8, false}, {3, 8, false}, {4, 2, false}, {1, 8, true}, {3, 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.receivers << " receivers, capacity " << c.capacity
                                    << (c.try_send ? ", TrySendAll" : ", SendAll"));
    Channel<int> ch(c.capacity);
    std::atomic<int> got{0};
    std::vector<std::jthread> readers;
    for (int r = 0; r < c.receivers; r++) {
      readers.emplace_back([&] {
        if (ch.Recv()) got++;
      });
    }
    std::this_thread::sleep_for(20ms);  // all asleep
    std::vector<int> run(size_t(c.receivers), 1);
    if (c.try_send) {
      ASSERT_EQ(ch.TrySendAll(run.begin(), run.end()), run.size());
    } else {
      ASSERT_TRUE(ch.SendAll(run.begin(), run.end()));
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (got.load() < c.receivers && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(got.load(), c.receivers);
    ch.Close();  // lets go of a receiver that slept through its item
  }
}

// Batch receivers racing each other and a plain receiver: every item arrives exactly once.
TEST(Channel, TryRecvManyRacingReceiversTakeEachItemOnce) {
  constexpr int kProducers = 3, kPerProducer = 20000;
  Channel<int> ch(64);
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::atomic<int> producers_left{kProducers};
  std::vector<std::jthread> ts;
  for (int p = 0; p < kProducers; p++) {
    ts.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; i++) ASSERT_TRUE(ch.Send(p * kPerProducer + i));
      if (--producers_left == 0) ch.Close();
    });
  }
  for (int c = 0; c < 3; c++) {
    ts.emplace_back([&, c] {
      std::vector<int> got;
      while (true) {
        int v;
        if (c == 0) {
          auto st = ch.TryRecv(v);
          if (st == RecvStatus::kClosed) return;
          if (st == RecvStatus::kOk) seen[size_t(v)]++;
          continue;
        }
        got.clear();
        if (ch.TryRecvMany(got, size_t(c) * 7) == 0) {
          if (ch.Closed()) {
            auto st = ch.TryRecv(v);
            if (st == RecvStatus::kClosed) return;
            if (st == RecvStatus::kOk) seen[size_t(v)]++;
          }
          std::this_thread::yield();
          continue;
        }
        for (int x : got) seen[size_t(x)]++;
      }
    });
  }
  ts.clear();
  for (size_t i = 0; i < seen.size(); i++) ASSERT_EQ(seen[i].load(), 1) << "item " << i;
}

// Senders of runs racing each other, a plain sender and two receivers, on a small channel that
// fills and wraps around many times: every item arrives exactly once, and each sender's items in
// the order it sent them, whether its runs fit whole, in part or not at all.
TEST(Channel, RunsOfRacingSendersArriveOnceAndInOrder) {
  constexpr int kSenders = 4, kPerSender = 30000;
  Channel<int> ch(16);
  std::atomic<int> senders_left{kSenders};
  std::vector<std::jthread> ts;
  for (int p = 0; p < kSenders; p++) {
    ts.emplace_back([&, p] {
      std::vector<int> run;
      for (int i = 0; i < kPerSender;) {
        run.clear();
        // Runs of 1 to 40 items; sender 0 sends one at a time, sender 1 only tries.
        const int n = std::min(kPerSender - i, 1 + (i * 7 + p) % 40);
        for (int k = 0; k < n; k++) run.push_back(p * kPerSender + i + k);
        if (p == 0) {
          for (int v : run) ASSERT_TRUE(ch.Send(v));
          i += n;
        } else if (p == 1) {
          i += int(ch.TrySendAll(run.begin(), run.end()));
        } else {
          ASSERT_TRUE(ch.SendAll(run.begin(), run.end()));
          i += n;
        }
      }
      if (--senders_left == 0) ch.Close();
    });
  }
  std::vector<std::vector<int>> got(2);
  for (int c = 0; c < 2; c++) {
    ts.emplace_back([&, c] {
      std::vector<int> batch;
      while (auto v = ch.Recv()) {
        got[size_t(c)].push_back(*v);
        if (c == 1) {
          batch.clear();
          ch.TryRecvMany(batch, 8);
          got[1].insert(got[1].end(), batch.begin(), batch.end());
        }
      }
    });
  }
  ts.clear();
  std::vector<int> seen(kSenders * kPerSender, 0);
  for (const auto& g : got) {
    std::vector<int> last(kSenders, -1);
    for (int v : g) {
      seen[size_t(v)]++;
      const int p = v / kPerSender;
      ASSERT_GT(v, last[size_t(p)]) << "sender " << p << " out of order";
      last[size_t(p)] = v;
    }
  }
  for (size_t i = 0; i < seen.size(); i++) ASSERT_EQ(seen[i], 1) << "item " << i;
}

}  // namespace
}  // namespace zr::rt
