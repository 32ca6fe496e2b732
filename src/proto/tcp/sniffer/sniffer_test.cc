// The connection table: classification, connection events, the LRU, give-up and panics, through
// a scripted packet source.
#include "proto/tcp/sniffer/sniffer.h"

#include <gtest/gtest.h>

#include "proto/tcp/sniffer/test_util.h"

namespace zr::proto::tcp::sniffer {
namespace {

using namespace testutil;

constexpr uint32_t kC = 1000;    // client ISN
constexpr uint32_t kS = 500000;  // server ISN

PacketSpec Cl(uint32_t seq, uint32_t ack, std::string data, uint16_t flags = kPSH | kACK,
              uint32_t client = Ip4(10, 0, 0, 1)) {
  PacketSpec s;
  s.fromClient = true;
  s.seq = kC + seq;
  s.ack = ack == 0 ? 0 : kS + ack;
  s.data = std::move(data);
  s.flags = flags;
  s.client = client;
  return s;
}
PacketSpec Sv(uint32_t seq, uint32_t ack, std::string data, uint16_t flags = kPSH | kACK,
              uint32_t client = Ip4(10, 0, 0, 1)) {
  PacketSpec s = Cl(0, 0, std::move(data), flags, client);
  s.fromClient = false;
  s.seq = kS + seq;
  s.ack = kC + ack;
  return s;
}

TEST(SnifferTest, OpeningAndClosingEvents) {
  PacketSpec unbound = Sv(0, 1, "", kSYN | kACK);
  unbound.server = Ip4(10, 0, 0, 9);  // matches no binding: a response to its destination
  unbound.serverPort = 5555;
  struct Case {
    const char* name;
    std::vector<PacketSpec> packets;
    std::string events;
    size_t tracked;
  };
  const Case cases[] = {
      {"client SYN", {Cl(0, 0, "", kSYN)}, "open.syn", 1},
      {"server SYN-ACK", {Sv(0, 1, "", kSYN | kACK)}, "open.nosyn", 1},
      {"pure ACK of an unknown connection", {Cl(1, 1, "", kACK)}, "", 0},
      {"response without SYN of an unknown connection", {Sv(1, 1, "OK\n")}, "", 0},
      {"request with payload", {Cl(1, 1, "GET a\n")}, "open.nosyn", 1},
      {"FIN with data",
       {Cl(1, 1, "GET a\n"), Cl(7, 1, "GET b\n", kFIN | kACK)},
       "open.nosyn close.fin",
       0},
      {"FIN and RST", {Cl(1, 1, "GET a\n"), Cl(7, 1, "", kFIN | kRST)}, "open.nosyn close.fin", 0},
      {"RST from the server", {Cl(1, 1, "GET a\n"), Sv(1, 7, "", kRST)}, "open.nosyn close.rst", 0},
      {"FIN of an unknown connection", {Cl(1, 1, "", kFIN | kACK)}, "", 0},
      {"unbound packet", {unbound, Cl(1, 1, "GET a\n")}, "open.nosyn", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.Start();
    for (const auto& p : c.packets) h.Feed(p);
    EXPECT_EQ(h.Events(), c.events);
    EXPECT_EQ(h.sniffer().ConnectionCount(), c.tracked);
    // Data that came with the FIN is not delivered.
    if (h.Connections() > 0) {
      EXPECT_EQ(h.LogOf(0)->Count("req:GET b"), 0u);
    }
    h.Stop();
    // Closing at the end of the run sends no event.
    EXPECT_EQ(h.Events(), "");
  }
}

// With the table full, data from a new client first evicts the least recently used connection.
// A pure ACK refreshes a connection only when its last data went to the server.
TEST(SnifferTest, LruEviction) {
  const uint32_t a = Ip4(10, 0, 0, 11), b = Ip4(10, 0, 0, 12), n = Ip4(10, 0, 0, 13);
  struct Case {
    const char* name;
    bool aAnswered;  // A's last data packet was a response
    size_t evicted;  // index of the connection closed by the eviction
  };
  for (const auto& c : {Case{"ack after a request refreshes", false, 1},
                        Case{"ack after a response does not", true, 0}}) {
    SCOPED_TRACE(c.name);
    Harness h(CapSyncMode::kSync, 2);
    h.Start();
    h.Feed(Cl(1, 1, "GET a\n", kPSH | kACK, a));
    if (c.aAnswered) h.Feed(Sv(1, 7, "OK\n", kPSH | kACK, a));
    h.Feed(Cl(1, 1, "GET b\n", kPSH | kACK, b));
    h.Feed(Cl(7, 4, "", kACK, a));  // A acknowledges
    h.Feed(Cl(1, 1, "GET n\n", kPSH | kACK, n));
    EXPECT_EQ(h.Events(), "open.nosyn open.nosyn close.lru open.nosyn");
    EXPECT_EQ(h.sniffer().ConnectionCount(), 2u);
    // The evicted connection was closed (final OnClear) at once.
    const std::string evictedLog = h.Log(c.evicted);
    EXPECT_EQ(evictedLog.substr(evictedLog.rfind('|') + 2), "clear");
    // A new packet of the evicted client makes a new connection with a new decoder.
    h.Feed(Cl(7, 1, "GET x\n", kPSH | kACK, c.evicted == 0 ? a : b));
    EXPECT_EQ(h.Events(), "close.lru open.nosyn");
    EXPECT_EQ(h.Connections(), 4u);
  }
}

// Two IPv6 clients whose addresses agree in everything a 48-bit fold keeps are still two
// connections, and neither sees the other's bytes.
TEST(SnifferTest, WholeIpv6AddressKeysTheConnection) {
  Harness h;
  h.Start();
  PacketSpec p1 = Cl(1, 1, "GET one\n");
  p1.v6 = true;
  p1.client6 = {0x00000120, 0, 0x00000100, 0x01000000};
  p1.server6 = {0xb80d0120, 0, 0, 0x02000000};
  PacketSpec p2 = p1;
  // Bytes 0 and 10 both flipped: the fold (b0 ^ b6 ^ b10) cannot tell them apart.
  p2.client6 = {0x00000121, 0, 0x00000000, 0x01000000};
  p2.data = "GET two\n";
  h.Feed(p1);
  h.Feed(p2);
  EXPECT_EQ(h.Events(), "open.nosyn open.nosyn");
  EXPECT_EQ(h.sniffer().ConnectionCount(), 2u);
  EXPECT_EQ(h.Log(0), "resp-end | reset | req:GET one");
  EXPECT_EQ(h.Log(1), "resp-end | reset | req:GET two");
}

TEST(SnifferTest, DecoderGiveUp) {
  Harness h;
  h.Start();
  h.Feed(Cl(1, 1, "\x16\x03\x01hello"));
  h.Feed(Cl(10, 1, "GET a\n"));
  h.Feed(Sv(1, 16, "OK\n"));
  h.Feed(Cl(16, 4, "", kFIN | kACK));
  EXPECT_EQ(h.Events(), "open.nosyn encrypted close.fin");
  EXPECT_EQ(h.Log(0), "resp-end | reset | req!giveup | clear");
}

TEST(SnifferTest, ByteTotalsCountEveryClassifiedPacket) {
  Harness h;
  h.Start();
  const auto before = GetGlobalStats();
  h.Feed(Cl(1, 1, "", kACK));      // ignored, still counted
  h.Feed(Cl(1, 1, "GET a\n"));     // 40 + 6
  h.Feed(Sv(1, 7, "OK\n"));        // 40 + 3
  h.Feed(Sv(4, 7, "late", kACK));  // discarded by reassembly, counted
  const auto after = GetGlobalStats();
  EXPECT_EQ(after.first - before.first, 40u + 46u);
  EXPECT_EQ(after.second - before.second, 43u + 44u);
}

TEST(SnifferTest, PacketStatsOnlyWhileRunning) {
  Harness h;
  auto st = h.sniffer().GetPacketStats();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsEOF(st.error()));
  h.Start();
  h.Feed(Cl(1, 1, "GET a\n"));
  h.Feed(Cl(1, 1, "GET a\n", kPSH | kACK, Ip4(10, 0, 0, 7)));
  st = h.sniffer().GetPacketStats();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->ConnTracked, 2u);
  EXPECT_EQ(st->Captured, 2u);
  h.Stop();
  EXPECT_FALSE(h.sniffer().GetPacketStats().has_value());
  EXPECT_TRUE(h.source().closed);
}

// A decoder panic in sync mode ends this sniffer, and the end of any sniffer breaks the others.
TEST(SnifferTest, SyncPanicEndsEverySniffer) {
  auto sink = Capture();
  Harness other(CapSyncMode::kSync, 100, rt::RealClock(), "other0");
  other.Start();
  Harness h(CapSyncMode::kSync, 100, rt::RealClock(), "panic0");
  h.Start();
  h.Feed(Cl(1, 1, "PANIC\n"));
  h.Stop();
  EXPECT_TRUE(sink->Has("TCP sniffer exiting with panic: panic0 decoder panic on PANIC"));
  EXPECT_TRUE(h.source().closed);
  other.Stop();
  EXPECT_GE(other.source().breaks, 1);
  EXPECT_TRUE(other.source().closed);
}

TEST(SnifferTest, ZeroMaxConnEndsRunWithPanic) {
  auto sink = Capture();
  Harness h(CapSyncMode::kSync, 0);
  h.sniffer().Run(0);
  EXPECT_TRUE(sink->Has("TCP sniffer exiting with panic: test0 invalid list capacity"));
  EXPECT_TRUE(h.source().closed);
}

}  // namespace
}  // namespace zr::proto::tcp::sniffer
