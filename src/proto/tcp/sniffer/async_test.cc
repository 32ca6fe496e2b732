// The asynchronous mode on a fake clock: hand-over to the shard workers, the flush-timer
// schedule, give-up, panics and closing.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proto/tcp/sniffer/async.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "proto/tcp/sniffer/test_util.h"

namespace zr::proto::tcp::sniffer {
namespace {

using namespace testutil;
using std::chrono::milliseconds;

constexpr uint32_t kC = 0xFFFFFFF0u;  // client ISN: the requests cross 2^32
constexpr uint32_t kS = 500000;

PacketSpec Cl(uint32_t seq, uint32_t ack, std::string data, uint16_t flags = kPSH | kACK,
              uint32_t client = Ip4(10, 0, 0, 1)) {
  PacketSpec s;
  s.seq = kC + seq;
  s.ack = kS + ack;
  s.data = std::move(data);
  s.flags = flags;
  s.client = client;
  return s;
}
PacketSpec Sv(uint32_t seq, uint32_t ack, std::string data, uint32_t client = Ip4(10, 0, 0, 1)) {
  PacketSpec s = Cl(0, 0, std::move(data), kPSH | kACK, client);
  s.fromClient = false;
  s.seq = kS + seq;
  s.ack = kC + ack;
  return s;
}

// Advances the fake clock in 10 ms steps up to `ms` after the start, waiting at each expected
// expiry until the worker has handled it and armed the next timer.
class Steps {
 public:
  Steps(rt::FakeClock& clock, Harness& h) : clock_(clock), h_(h), start_(clock.Now()) {}
  void To(int ms, const std::vector<int>& expiries = {}) {
    while (now_ < ms) {
      clock_.Advance(milliseconds(10));
      now_ += 10;
      for (int e : expiries) {
        if (e == now_) {
          seen_++;
          ASSERT_TRUE(Eventually([&] { return h_.sniffer().TimerExpiries() >= seen_; }))
              << "no expiry at " << now_ << " ms";
        }
      }
      ASSERT_EQ(h_.sniffer().TimerExpiries(), seen_) << "unexpected expiry by " << now_ << " ms";
    }
  }
  int now() const { return now_; }

 private:
  rt::FakeClock& clock_;
  Harness& h_;
  rt::Clock::time_point start_;
  int now_ = 0;
  uint64_t seen_ = 0;
};

// Timers of 200, 400, 800, 1600 and 3200 ms pass without a flush; the expiry of the 6400 ms
// timer, 12.6 s after the packet, forces it.
TEST(AsyncTest, IncompleteRequestIsForcedOutAfter12600ms) {
  rt::FakeClock clock;
  Harness h(CapSyncMode::kAsync, 100, clock);
  h.Start();
  h.Feed(Cl(1, 1, "ab"));
  ASSERT_TRUE(Eventually([&] { return h.sniffer().WorkersCaughtUp(); }));
  ASSERT_EQ(h.sniffer().PendingTimers(), 1u);
  Steps s(clock, h);
  s.To(12590, {200, 600, 1400, 3000, 6200});
  EXPECT_EQ(h.Log(0), "resp-end | reset | req~ab");
  s.To(12600, {12600});
  EXPECT_EQ(h.Log(0), "resp-end | reset | req~ab | req~ab | req-end");
  EXPECT_EQ(h.sniffer().PendingTimers(), 0u);
  EXPECT_EQ(h.sniffer().ActiveAsyncConns(), 1);
}

// A second packet in the same direction restarts the silence measurement; the next expiry tries
// an unforced flush, which hands the decoder the whole request.
TEST(AsyncTest, SplitRequestIsFlushedAtTheNextExpiry) {
  rt::FakeClock clock;
  Harness h(CapSyncMode::kAsync, 100, clock);
  h.Start();
  h.Feed(Cl(1, 1, "ab"));
  ASSERT_TRUE(Eventually([&] { return h.sniffer().WorkersCaughtUp(); }));
  Steps s(clock, h);
  s.To(50);
  h.Feed(Cl(3, 1, "cd\n"));
  ASSERT_TRUE(Eventually([&] { return h.sniffer().WorkersCaughtUp(); }));
  ASSERT_EQ(h.sniffer().PendingTimers(), 1u);
  s.To(240);
  EXPECT_EQ(h.Log(0), "resp-end | reset | req~ab");
  s.To(250, {250});
  EXPECT_EQ(h.Log(0), "resp-end | reset | req~ab | req:abcd");
  EXPECT_EQ(h.sniffer().PendingTimers(), 0u);
}

// A request with a lost packet: with 16 packets behind the gap the flush keeps waiting; with 17
// the readable prefix is offered, then dropped, at the first expiry that flushes.
TEST(AsyncTest, GapFlushedOnlyWith17PacketsBehind) {
  struct Case {
    int behind;
    std::string log;
  };
  for (const auto& c :
       {Case{16, "resp-end | reset | req~a | req~a"},
        Case{17, "resp-end | reset | req~a | req~a | req-end | req~xxxxxxxxxxxxxxxxx"}}) {
    SCOPED_TRACE(c.behind);
    rt::FakeClock clock;
    Harness h(CapSyncMode::kAsync, 100, clock);
    h.Start();
    h.Feed(Cl(1, 1, "a"));
    for (int i = 0; i < c.behind; i++) h.Feed(Cl(uint32_t(3 + i), 1, "x"));
    ASSERT_TRUE(Eventually([&] { return h.sniffer().WorkersCaughtUp(); }));
    ASSERT_EQ(h.sniffer().PendingTimers(), 1u);
    Steps s(clock, h);
    s.To(200, {200});
    EXPECT_EQ(h.Log(0), c.log);
  }
}

TEST(AsyncTest, GiveUpDrainsUntilClose) {
  rt::FakeClock clock;
  Harness h(CapSyncMode::kAsync, 100, clock);
  h.Start();
  h.Feed(Cl(1, 1, "\x16\x03\x01hello"));
  h.Feed(Cl(9, 1, "GET a\n"));
  h.Feed(Sv(1, 15, "OK\n"));
  h.Feed(Cl(15, 4, "", kFIN | kACK));
  ASSERT_TRUE(Eventually([&] { return h.sniffer().ActiveAsyncConns() == 0; }));
  EXPECT_EQ(h.Log(0), "resp-end | reset | req!giveup | clear");
  ASSERT_TRUE(Eventually([&] { return h.LogOf(0)->Count("clear") == 1; }));
  std::string events;
  ASSERT_TRUE(Eventually([&] {
    AppendEvents(&events, h.Events());
    return events == "open.nosyn close.fin encrypted" || events == "open.nosyn encrypted close.fin";
  })) << events;
}

// Closing hands the close to the worker: the capture thread goes on at once, the worker flushes
// what is pending and clears the decoder.
TEST(AsyncTest, CloseIsFinishedByTheWorker) {
  rt::FakeClock clock;
  Harness h(CapSyncMode::kAsync, 100, clock);
  h.Start();
  h.Feed(Cl(1, 1, "ab"));
  h.Feed(Cl(3, 1, "", kFIN | kACK));
  EXPECT_EQ(h.Events(), "open.nosyn close.fin");
  ASSERT_TRUE(Eventually([&] { return h.sniffer().ActiveAsyncConns() == 0; }));
  EXPECT_EQ(h.Log(0), "resp-end | reset | req~ab | req~ab | req-end | resp-end | clear");
  // Nothing of the ended task is left armed.
  EXPECT_EQ(h.sniffer().PendingTimers(), 0u);
}

// Auto mode: whole requests stay on the capture thread; the first request that spans two packets
// moves the connection to a worker, which finishes its pending packets.
TEST(AsyncTest, AutoModeSwitchesOnPendingData) {
  rt::FakeClock clock;
  Harness h(CapSyncMode::kAuto, 100, clock);
  h.Start();
  const uint32_t a = Ip4(10, 0, 0, 21), b = Ip4(10, 0, 0, 22);
  h.Feed(Cl(1, 1, "GET a\n", kPSH | kACK, a));
  h.Feed(Sv(1, 7, "OK\n", a));
  EXPECT_EQ(h.sniffer().ActiveAsyncConns(), 0);
  h.Feed(Cl(1, 1, "ab", kPSH | kACK, b));
  EXPECT_EQ(h.sniffer().ActiveAsyncConns(), 1);
  h.Feed(Cl(3, 1, "cd\n", kPSH | kACK, b));
  h.Feed(Sv(1, 6, "OK\n", b));
  ASSERT_TRUE(Eventually([&] { return h.LogOf(1)->Count("resp:OK") == 1; }));
  EXPECT_EQ(h.Log(0), "resp-end | reset | req:GET a | resp:OK");
  EXPECT_EQ(h.Log(1), "resp-end | reset | req~ab | req:abcd | resp:OK");
  EXPECT_EQ(h.sniffer().ActiveAsyncConns(), 1);
  h.Stop();
  EXPECT_EQ(h.sniffer().ActiveAsyncConns(), 0);
}

// Workers that have just run connections nap instead of being woken for each packet: packets
// handed over in a burst, beyond a connection's queue capacity, right after a burst and after a
// pause long enough for the workers to sleep all reach the decoders, in order.
TEST(AsyncTest, HandOversReachTheDecoderInOrderAcrossNapsAndSleeps) {
  Harness h(CapSyncMode::kAsync, 100);
  h.Start();
  constexpr int kClients = 3;
  constexpr int kBurst = 400;
  uint32_t reqSeq[kClients], respSeq[kClients];
  std::vector<std::string> want(kClients);
  auto exchange = [&](int c, int i) {
    const std::string req = "GET " + std::to_string(i) + "\n";
    const uint32_t client = Ip4(10, 0, 1, uint8_t(c + 1));
    h.Feed(Cl(reqSeq[c], respSeq[c], req, kPSH | kACK, client));
    reqSeq[c] += uint32_t(req.size());
    h.Feed(Sv(respSeq[c], reqSeq[c], "OK\n", client));
    respSeq[c] += 3;
    want[c] += " | req:" + req.substr(0, req.size() - 1);
  };
  for (int c = 0; c < kClients; c++) reqSeq[c] = respSeq[c] = 1;
  for (int i = 0; i < kBurst; i++) {
    for (int c = 0; c < kClients; c++) exchange(c, i);
  }
  // One more right behind the burst, while the workers nap, then one after they went to sleep.
  exchange(0, kBurst);
  ASSERT_TRUE(Eventually([&] { return h.sniffer().WorkersCaughtUp(); }));
  std::this_thread::sleep_for(kNap * 20);
  exchange(1, kBurst);
  ASSERT_TRUE(Eventually([&] { return h.LogOf(1) && h.LogOf(1)->Count("req:") == kBurst + 1; }));
  for (int c = 0; c < kClients; c++) {
    const auto log = h.LogOf(size_t(c));
    ASSERT_TRUE(log) << c;
    ASSERT_TRUE(Eventually([&] { return log->Count("resp:OK") == log->Count("req:"); })) << c;
    std::string reqs;
    {
      std::lock_guard g(log->mu);
      for (const auto& call : log->calls) {
        if (call.rfind("req:", 0) == 0) reqs += " | " + call;
      }
    }
    EXPECT_EQ(reqs, want[c]) << c;
  }
}

// Requests of two large packets, far more bytes than a shard's hand-over ring holds, sent while
// the worker's decoder is held: the capture thread waits for room, the ring wraps many times,
// and every request reaches the decoder whole and in order, its first packet read from the copy
// the worker kept before the ring's bytes were reused.
TEST(AsyncTest, LargeRequestsWrapAndFillTheHandOverRing) {
  Released() = false;
  Harness h(CapSyncMode::kAsync, 100);
  h.Start();
  constexpr size_t kPart = 30000;
  const int requests = int(3 * kShardRingBytes / (2 * kPart));
  h.Feed(Cl(1, 1, "SLOW\n"));
  uint32_t seq = 6, resp = 1;
  std::string want = "req:SLOW";
  const auto tagOf = [](int i) {
    const std::string n = std::to_string(i);
    return std::string(6 - n.size(), '0') + n;
  };
  std::thread feeder([&] {
    for (int i = 0; i < requests; i++) {
      const std::string head(kPart, char('a' + i % 26));
      const std::string tail = std::string(kPart - 7, char('A' + i % 26)) + tagOf(i) + "\n";
      h.Feed(Cl(seq, resp, head, kACK));
      h.Feed(Cl(seq + uint32_t(kPart), resp, tail));
      seq += uint32_t(2 * kPart);
      h.Feed(Sv(resp, seq, "OK\n"));
      resp += 3;
    }
  });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(h.sniffer().WorkersCaughtUp());
  Released() = true;
  feeder.join();
  for (int i = 0; i < requests; i++) {
    want += " | req:" + std::string(kPart, char('a' + i % 26)) +
            std::string(kPart - 7, char('A' + i % 26)) + tagOf(i);
  }
  const auto log = h.LogOf(0);
  ASSERT_TRUE(log);
  ASSERT_TRUE(Eventually([&] { return log->Count("resp:OK") == size_t(requests); }));
  std::string reqs;
  {
    std::lock_guard g(log->mu);
    for (const auto& call : log->calls) {
      if (call.rfind("req:", 0) == 0) reqs += (reqs.empty() ? "" : " | ") + call;
    }
  }
  EXPECT_TRUE(reqs == want) << "requests differ from the packets sent";
  h.Stop();
}

// In the automatic mode the capture thread has the table to itself only until a connection
// moves to a worker. Once one has, the worker may drop it from the table (here after a decoder
// panic) while the capture thread keeps opening and serving other clients; under
// ThreadSanitizer this shows that the two never touch the table unguarded.
TEST(AsyncTest, AutoModeSharesTheTableOnceAConnectionMoves) {
  auto sink = Capture();
  sink->Clear();
  rt::FakeClock clock;
  Harness h(CapSyncMode::kAuto, 100, clock);
  h.Start();
  const uint32_t a = Ip4(10, 0, 0, 41);
  h.Feed(Cl(1, 1, "ab", kPSH | kACK, a));  // left pending: A moves to its worker
  ASSERT_EQ(h.sniffer().ActiveAsyncConns(), 1);
  h.Feed(Cl(3, 1, "PANIC\n", kPSH | kACK, a));
  h.Feed(Sv(1, 9, "OK\n", a));  // the worker's decoder panics on the request and drops A
  constexpr int kOthers = 60;
  for (int i = 0; i < kOthers; i++) {
    const uint32_t b = Ip4(10, 0, 1, uint8_t(i));
    h.Feed(Cl(1, 1, "GET b\n", kPSH | kACK, b));
    h.Feed(Sv(1, 7, "OK\n", b));
  }
  ASSERT_TRUE(Eventually([&] { return h.sniffer().ActiveAsyncConns() == 0; }));
  EXPECT_TRUE(sink->Has("Recovered from panic: test0 decoder panic on abPANIC"));
  EXPECT_EQ(h.sniffer().ConnectionCount(), size_t(kOthers));
  h.Stop();
}

// A panic in one connection's task drops that connection only; the table and LRU stay
// consistent, so with max-conn 1 the next client is tracked without an eviction.
TEST(AsyncTest, PanicDropsOnlyThatConnection) {
  auto sink = Capture();
  sink->Clear();
  rt::FakeClock clock;
  Harness h(CapSyncMode::kAsync, 1, clock);
  h.Start();
  h.Feed(Cl(1, 1, "PANIC\n"));
  ASSERT_TRUE(Eventually([&] { return h.sniffer().ActiveAsyncConns() == 0; }));
  EXPECT_TRUE(sink->Has("Recovered from panic: test0 decoder panic on PANIC"));
  EXPECT_EQ(h.sniffer().ConnectionCount(), 0u);
  h.Feed(Cl(1, 1, "GET b\n", kPSH | kACK, Ip4(10, 0, 0, 2)));
  ASSERT_TRUE(Eventually([&] { return h.LogOf(1) && h.LogOf(1)->Count("req:GET b") == 1; }));
  EXPECT_EQ(h.Events(), "open.nosyn open.nosyn");
  EXPECT_FALSE(sink->Has("disposeConnection failed"));
}

// A task that panics after its connection was already closed and its LRU slot reused must not
// take the slot from the connection that now holds it.
TEST(AsyncTest, LatePanicLeavesTheReusedLruSlotAlone) {
  auto sink = Capture();
  sink->Clear();
  Released() = false;
  rt::FakeClock clock;
  Harness h(CapSyncMode::kAsync, 1, clock);
  h.Start();
  const uint32_t a = Ip4(10, 0, 0, 31), b = Ip4(10, 0, 0, 32), c = Ip4(10, 0, 0, 33);
  h.Feed(Cl(1, 1, "SLOW PANIC\n", kPSH | kACK, a));
  h.Feed(Cl(12, 1, "", kFIN | kACK, a));        // A leaves the table; its slot is free
  h.Feed(Cl(1, 1, "GET b\n", kPSH | kACK, b));  // B takes the slot
  Released() = true;
  ASSERT_TRUE(Eventually([&] { return sink->Has("Recovered from panic:"); }));
  ASSERT_TRUE(Eventually([&] { return h.sniffer().ActiveAsyncConns() == 1; }));
  EXPECT_EQ(h.sniffer().ConnectionCount(), 1u);
  h.Feed(Cl(1, 1, "GET c\n", kPSH | kACK, c));  // the full table evicts B
  std::string events;
  ASSERT_TRUE(Eventually([&] {
    AppendEvents(&events, h.Events());
    return events.find("close.lru open.nosyn") != std::string::npos;
  })) << events;
  EXPECT_EQ(h.sniffer().ConnectionCount(), 1u);
  EXPECT_FALSE(sink->Has("disposeConnection failed"));
}

}  // namespace
}  // namespace zr::proto::tcp::sniffer
