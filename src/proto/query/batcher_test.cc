#include "proto/query/batcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "queryagent/testing/event.h"
#include "rt/task.h"

namespace zr::proto::query {
namespace {

using namespace std::chrono_literals;
using queryagent::testing::RedisEvent;

QueryEventPtr Ev(uint64_t id) { return RedisEvent(id, "get", "", 1us); }

// Ids as they stand on the queue now, without waiting.
std::vector<uint64_t> Ready(QueryEventChannel& ch) {
  std::vector<QueryEventPtr> got;
  ch.TryRecvMany(got, 1 << 20);
  std::vector<uint64_t> ids;
  for (auto& e : got) ids.push_back(e->QueryID());
  return ids;
}

// A full batch goes at once; what is short of a batch waits for the flusher (here: never, its
// linger is an hour) or for Flush.
TEST(EventBatcher, FullBatchGoesAtOnceTheRestOnFlush) {
  QueryEventChannel ch(100);
  EventBatcher b(&ch, 4, std::chrono::hours(1));
  for (uint64_t i = 1; i <= 6; i++) b.Add(Ev(i));
  EXPECT_EQ(Ready(ch), (std::vector<uint64_t>{1, 2, 3, 4}));
  b.Flush();
  EXPECT_EQ(Ready(ch), (std::vector<uint64_t>{5, 6}));
  b.Flush();
  EXPECT_TRUE(Ready(ch).empty());
  // The destructor hands over what is left.
  {
    EventBatcher last(&ch, 4, std::chrono::hours(1));
    last.Add(Ev(7));
  }
  EXPECT_EQ(Ready(ch), (std::vector<uint64_t>{7}));
}

// A lone event, and one left by a thread that has ended, reach the queue without a Flush.
TEST(EventBatcher, FlusherHandsOverAQuietThreadsEvents) {
  QueryEventChannel ch(100);
  EventBatcher b(&ch, 64, 1ms);
  for (uint64_t round = 1; round <= 3; round++) {
    b.Add(Ev(round));
    QueryEventPtr ev;
    ASSERT_EQ(ch.RecvFor(ev, 10s), rt::RecvStatus::kOk) << "round " << round;
    EXPECT_EQ(ev->QueryID(), round);
  }
  std::thread([&] { b.Add(Ev(9)); }).join();
  QueryEventPtr ev;
  ASSERT_EQ(ch.RecvFor(ev, 10s), rt::RecvStatus::kOk);
  EXPECT_EQ(ev->QueryID(), 9u);
}

// A batch that is still young when the flusher comes by (its thread started it after the
// round was called, so it did not call one itself) goes in a later round, with no further event
// to set one off.
TEST(EventBatcher, ABatchTooYoungForOneRoundGoesInTheNext) {
  QueryEventChannel ch(100);
  EventBatcher b(&ch, 64, 40ms);
  auto first = std::chrono::steady_clock::now();
  b.Add(Ev(1));  // calls the round, due in 40 ms
  std::thread([&] {
    std::this_thread::sleep_until(first + 30ms);
    b.Add(Ev(2));  // 10 ms old when the round comes
  }).join();
  std::vector<uint64_t> got;
  for (int i = 0; i < 2; i++) {
    QueryEventPtr ev;
    ASSERT_EQ(ch.RecvFor(ev, 10s), rt::RecvStatus::kOk) << "event " << i + 1 << " never came";
    got.push_back(ev->QueryID());
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<uint64_t>{1, 2}));
}

// Several threads adding while the flusher runs and a reader drains: every event arrives once,
// and each thread's events in the order it added them.
TEST(EventBatcher, ManyThreadsLoseNothingAndKeepEachThreadsOrder) {
  constexpr uint64_t kThreads = 4, kEach = 20000;
  QueryEventChannel ch(256);
  std::map<uint64_t, std::vector<uint64_t>> by_thread;
  auto reader = rt::Go("reader", [&] {
    while (auto e = ch.Recv()) {
      const uint64_t id = (*e)->QueryID();
      by_thread[id / kEach].push_back(id % kEach);
    }
  });
  {
    EventBatcher b(&ch, 16, 50us);
    std::vector<std::jthread> ts;
    for (uint64_t t = 0; t < kThreads; t++) {
      ts.emplace_back([&, t] {
        for (uint64_t i = 0; i < kEach; i++) {
          b.Add(Ev(t * kEach + i));
          if (i % 997 == 0) std::this_thread::sleep_for(100us);  // let the flusher find some
        }
      });
    }
    ts.clear();
  }
  ch.Close();
  reader.join();
  ASSERT_EQ(by_thread.size(), kThreads);
  std::vector<uint64_t> want(kEach);
  for (uint64_t i = 0; i < kEach; i++) want[i] = i;
  for (auto& [t, got] : by_thread) EXPECT_EQ(got, want) << "thread " << t;
}

// Threads that each add one event and wait until the reader has it before they add the next:
// every event must come through by the flusher alone, however a thread's add falls against a
// round that is looking at the slots or has just shipped them. A batch started in that window
// that no round follows stays put, and its thread waits in vain.
TEST(EventBatcher, EveryEventComesThroughWithoutAFlush) {
  constexpr uint64_t kThreads = 2, kRounds = 5000, kStride = 1'000'000;
  QueryEventChannel ch(64);
  std::vector<std::atomic<uint64_t>> seen(kThreads);  // per thread: the events received
  // The reader polls: a thread then adds its next event while the round that shipped the last
  // one is still going.
  auto reader = rt::Go("reader", [&] {
    std::vector<QueryEventPtr> got;
    while (!ch.Closed() || ch.Size() > 0) {
      got.clear();
      if (ch.TryRecvMany(got, 64) == 0) std::this_thread::yield();
      for (auto& e : got) seen[e->QueryID() / kStride]++;
    }
  });
  EventBatcher b(&ch, 64, 20us);
  std::vector<std::string> stuck(kThreads);
  {
    std::vector<std::jthread> ts;
    for (uint64_t t = 0; t < kThreads; t++) {
      ts.emplace_back([&, t] {
        for (uint64_t i = 0; i < kRounds; i++) {
          b.Add(Ev(t * kStride + i));
          const auto deadline = std::chrono::steady_clock::now() + 5s;
          while (seen[t].load() <= i) {
            if (std::chrono::steady_clock::now() > deadline) {
              stuck[t] = "event " + std::to_string(i) + " not handed over";
              return;
            }
            std::this_thread::yield();
          }
        }
      });
    }
  }
  for (uint64_t t = 0; t < kThreads; t++) EXPECT_EQ(stuck[t], "") << "thread " << t;
  b.Flush();
  ch.Close();
  reader.join();
}

// A plain queue as the sender: each event goes at once.
TEST(EventSender, PlainQueueSendsAtOnce) {
  QueryEventChannel ch(4);
  EventSender s(&ch);
  ASSERT_TRUE(s);
  s.Send(Ev(1));
  EXPECT_EQ(Ready(ch), (std::vector<uint64_t>{1}));
  EXPECT_FALSE(EventSender());
}

}  // namespace
}  // namespace zr::proto::query
