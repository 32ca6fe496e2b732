/*
 * Builds frames with the capture writer, changes bytes or lengths in some of them, and checks what
 * the decoder makes of the result. Most tests go through Decode, which runs the decoder on a
 * temporary copy of the frame and frees that copy on return, so payload bytes must be collected
 * through its keep argument. The V4 and V6 helpers supply the base segments that the tests adjust.
 * Saving, which depends on how long the capture buffer lives, is tested by calling the decoder
 * directly on a buffer the test owns.
 */
#include "proto/pcap/pkt/packet.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proto/pcap/testing/capture_writer.h"

namespace zr::proto::pcap::pkt {
namespace {

namespace pt = zr::proto::pcap::testing;
using Bytes = std::vector<uint8_t>;

// Decodes `bytes` from an exactly sized heap copy (so a read past the end is caught by ASan).
PktDecodeStatus Decode(const Bytes& bytes, int32_t dlt, TcpPacket* out, uint32_t wire_len = 0,
                       Bytes* keep = nullptr) {
  // An empty input still gives a valid zero-length array, which the truncation test relies on for
  // its prefix of 0 bytes.
  auto buf = std::make_unique<uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), buf.get());
  pcap_pkthdr h{};
  h.ts.tv_sec = 1700000000;
  h.ts.tv_usec = 250001;
  h.caplen = static_cast<bpf_u_int32>(bytes.size());
  // Zero stands for "same as captured", so a wire length of 0 with a non-empty capture cannot be
  // expressed here.
  h.len = wire_len ? wire_len : h.caplen;
  PktDecodeStatus st = NewPacketAllocless(h, buf.get(), dlt, out);
  if (st == PktDecodeStatus::kOk) {
    // Keep the payload bytes while the buffer is alive.
    if (keep) keep->assign(out->Payload.begin(), out->Payload.end());
    // The end check below allows equality because an empty payload may start exactly at the end of
    // the buffer.
    EXPECT_GE(out->Payload.data(), buf.get());
    EXPECT_LE(out->Payload.data() + out->Payload.size(), buf.get() + bytes.size());
  }
  // buf is freed here, so out->Payload dangles afterwards. Callers may still ask for its size, but
  // must not read its bytes or call Save on it.
  return st;
}

// Sequence and acknowledgement numbers are far apart, as are the two ports, so fields written in
// swapped order would show up in the comparisons. The default payload is 14 bytes, which makes the
// IPv4 total length 20 + 20 + 14 = 54.
pt::Segment V4(std::string payload = "*1\r\n$4\r\nPING\r\n") {
  pt::Segment s;
  s.src = "10.1.2.3";
  s.sport = 40000;
  s.dst = "10.0.0.9";
  s.dport = 6379;
  s.seq = 0xfffffff0;
  s.ack = 77;
  s.flags = pt::kPSH | pt::kACK;
  s.payload = std::move(payload);
  return s;
}

// Keeps the sequence numbers and flags of V4 but sends from port 6379, the opposite direction.
// Both addresses contain a run of zero groups, so their text form needs "::".
pt::Segment V6(std::string payload = "+OK\r\n") {
  pt::Segment s = V4(std::move(payload));
  s.src = "::1";
  s.sport = 6379;
  s.dst = "2001:db8::5";
  s.dport = 51000;
  return s;
}

struct StatusCase {
  std::string name;
  pt::Link link;
  pt::Segment seg;
  // Runs on the finished frame before decoding. If wire is left at 0, the wire length follows the
  // size of the frame after the change, so resizing alone does not trigger the length check.
  std::function<void(Bytes&, uint32_t& wire)> mutate;  // may be empty
  PktDecodeStatus want;
  // The marker is negative because 0 is itself a link type, the loopback one.
  int32_t dlt = -1;  // -1: the link's own
};

TEST(NewPacketAlloclessTest, StatusTable) {
  // The inner lambda outlives this call, so it must hold at and v by value.
  auto set = [](size_t at, uint8_t v) { return [at, v](Bytes& b, uint32_t&) { b[at] = v; }; };
  auto tagged = [](std::vector<uint16_t> tags) {
    pt::Segment s = V4();
    s.tags = std::move(tags);
    return s;
  };
  // Without IP options the TCP header starts at e + 20 for IPv4 and e + 40 for IPv6, so e + 20 +
  // 12 is its data-offset byte; 0x40 there declares 4 words, or 16 bytes, below the minimum of 20.
  // A const integer set from a constant can be read in the lambdas below without a capture.
  const size_t e = 14;  // Ethernet IP offset
  // Offsets given to set count from the start of the frame, link header included. Two cooked rows
  // look alike but end differently. With 0x1234 as a tag, the decoder reads it at 14, finds 0x0800
  // at 18, goes round again and takes the IP header at 20. With 0x0806 written over the protocol,
  // the word at 18 is the IPv4 total length, 54, so the result is kSll. A capture 16 bytes above
  // the wire length passes for cooked frames only, and 15 does not.
  std::vector<StatusCase> cases = {
      {"eth ipv4", pt::Link::kEthernet, V4(), {}, PktDecodeStatus::kOk},
      {"eth ipv6", pt::Link::kEthernet, V6(), {}, PktDecodeStatus::kOk},
      {"sll ipv4", pt::Link::kLinuxSll, V4(), {}, PktDecodeStatus::kOk},
      {"sll ipv6", pt::Link::kLinuxSll, V6(), {}, PktDecodeStatus::kOk},
      {"null ipv4", pt::Link::kLoopback, V4(), {}, PktDecodeStatus::kOk},
      {"null ipv6 family 30", pt::Link::kLoopback, V6(), {}, PktDecodeStatus::kOk},
      {"null ipv6 family 24", pt::Link::kLoopback, V6(), set(0, 24), PktDecodeStatus::kOk},
      {"null ipv6 family 28", pt::Link::kLoopback, V6(), set(0, 28), PktDecodeStatus::kOk},
      {"null family 23", pt::Link::kLoopback, V6(), set(0, 23), PktDecodeStatus::kBsd},
      {"eth two 8100 tags",
       pt::Link::kEthernet,
       tagged({0x8100, 0x8100}),
       {},
       PktDecodeStatus::kOk},
      {"eth 88a8 then 8100",
       pt::Link::kEthernet,
       tagged({0x88A8, 0x8100}),
       {},
       PktDecodeStatus::kOk},
      {"eth 9100 tag", pt::Link::kEthernet, tagged({0x9100}), {}, PktDecodeStatus::kOk},
      {"eth unknown tag type", pt::Link::kEthernet, tagged({0x1234}), {}, PktDecodeStatus::kEth},
      {"eth ethertype 0806", pt::Link::kEthernet, V4(), set(13, 0x06), PktDecodeStatus::kEth},
      {"sll tagged", pt::Link::kLinuxSll, tagged({0x8100, 0x88A8}), {}, PktDecodeStatus::kOk},
      {"sll unknown word then ipv4",
       pt::Link::kLinuxSll,
       tagged({0x1234}),
       {},
       PktDecodeStatus::kOk},
      {"sll unsupported protocol", pt::Link::kLinuxSll, V4(), set(15, 0x06), PktDecodeStatus::kSll},
      {"raw link type", pt::Link::kRaw, V4(), {}, PktDecodeStatus::kUnkDlt},
      {"eth frame as dlt 105", pt::Link::kEthernet, V4(), {}, PktDecodeStatus::kUnkDlt, 105},
      {"ipv4 udp", pt::Link::kEthernet, V4(), set(e + 9, 17), PktDecodeStatus::kInvIp4},
      {"ipv4 version 5", pt::Link::kEthernet, V4(), set(e, 0x55), PktDecodeStatus::kInvIp4},
      {"ipv4 ihl 4", pt::Link::kEthernet, V4(), set(e, 0x44), PktDecodeStatus::kInvIp4},
      {"ipv4 ihl beyond capture", pt::Link::kEthernet, V4(""), set(e, 0x4f),
       PktDecodeStatus::kInvIp4},
      {"tcp4 data offset 4", pt::Link::kEthernet, V4(), set(e + 20 + 12, 0x40),
       PktDecodeStatus::kInvTcp4},
      {"ipv4 total below headers", pt::Link::kEthernet, V4(),
       [](Bytes& b, uint32_t&) { b[e + 2] = 0, b[e + 3] = 39; }, PktDecodeStatus::kInv4},
      {"ipv4 total beyond capture", pt::Link::kEthernet, V4(),
       [](Bytes& b, uint32_t&) { b[e + 2] = 0x05, b[e + 3] = 0xdc; }, PktDecodeStatus::kInv4},
      {"ipv6 hop-by-hop", pt::Link::kEthernet, V6(), set(e + 6, 0), PktDecodeStatus::kInvIp6},
      {"ipv6 version 4", pt::Link::kEthernet, V6(), set(e, 0x40), PktDecodeStatus::kInvIp6},
      {"ipv6 ethertype with v4 packet", pt::Link::kEthernet, V4(),
       [](Bytes& b, uint32_t&) { b[12] = 0x86, b[13] = 0xdd; }, PktDecodeStatus::kInvIp6},
      {"tcp6 data offset 3", pt::Link::kEthernet, V6(), set(e + 40 + 12, 0x30),
       PktDecodeStatus::kInvTcp6},
      {"ipv6 payload below tcp header", pt::Link::kEthernet, V6(),
       [](Bytes& b, uint32_t&) { b[e + 4] = 0, b[e + 5] = 19; }, PktDecodeStatus::kInv6},
      {"ipv6 payload beyond capture", pt::Link::kEthernet, V6(),
       [](Bytes& b, uint32_t&) { b[e + 4] = 0x10, b[e + 5] = 0; }, PktDecodeStatus::kInv6},
      {"cut by snaplen", pt::Link::kEthernet, V4(),
       [](Bytes& b, uint32_t& w) {
         // The wire length must be taken before the resize. Taken after it, both lengths would
         // agree and the frame would get past the length check.
         w = static_cast<uint32_t>(b.size());
         b.resize(b.size() - 3);
       },
       PktDecodeStatus::kShort},
      {"eth caplen = wire + 16", pt::Link::kEthernet, V4(),
       [](Bytes& b, uint32_t& w) { w = static_cast<uint32_t>(b.size() - 16); },
       PktDecodeStatus::kLong},
      {"sll caplen = wire + 16", pt::Link::kLinuxSll, V4(),
       [](Bytes& b, uint32_t& w) { w = static_cast<uint32_t>(b.size() - 16); },
       PktDecodeStatus::kOk},
      {"sll caplen = wire + 15", pt::Link::kLinuxSll, V4(),
       [](Bytes& b, uint32_t& w) { w = static_cast<uint32_t>(b.size() - 15); },
       PktDecodeStatus::kLong},
      {"eth too short for ethertype", pt::Link::kEthernet, V4(),
       [](Bytes& b, uint32_t&) { b.resize(13); }, PktDecodeStatus::kEth},
      {"eth tags running off the end", pt::Link::kEthernet, tagged({0x8100, 0x8100}),
       [](Bytes& b, uint32_t&) { b.resize(20); }, PktDecodeStatus::kEth},
      {"sll too short", pt::Link::kLinuxSll, V4(), [](Bytes& b, uint32_t&) { b.resize(15); },
       PktDecodeStatus::kSll},
      {"null too short", pt::Link::kLoopback, V4(), [](Bytes& b, uint32_t&) { b.resize(3); },
       PktDecodeStatus::kBsd},
      {"ipv4 header cut", pt::Link::kEthernet, V4(), [](Bytes& b, uint32_t&) { b.resize(e + 19); },
       PktDecodeStatus::kInvIp4},
      {"ipv6 header cut", pt::Link::kEthernet, V6(), [](Bytes& b, uint32_t&) { b.resize(e + 39); },
       PktDecodeStatus::kInvIp6},
  };
  // The ethertype-0x0000 case: IPv4 two bytes further on.
  {
    pt::Segment s = V4();
    StatusCase c{"eth ethertype 0000", pt::Link::kEthernet, s,
                 [](Bytes& b, uint32_t&) {
                   // For type 0x0000 the decoder places the IP header at 16 instead of 14. The two
                   // inserted bytes move it there, and their values do not matter because the
                   // decoder skips them.
                   b[12] = 0, b[13] = 0;
                   b.insert(b.begin() + 14, {0xaa, 0xbb});
                 },
                 PktDecodeStatus::kOk};
    cases.push_back(c);
  }
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = pt::BuildFrame(c.seg, c.link);
    uint32_t wire = 0;
    // Calling an empty std::function throws, so rows without a change must be skipped.
    if (c.mutate) c.mutate(b, wire);
    TcpPacket p;
    Bytes payload;
    PktDecodeStatus got = Decode(b, c.dlt >= 0 ? c.dlt : pt::Dlt(c.link), &p, wire, &payload);
    // Comparing names makes a failure readable. The std::string on one side forces a comparison of
    // text, not of pointers.
    EXPECT_EQ(StatusName(got), std::string(StatusName(c.want)));
    // Fields are compared only on success, since any other status leaves the record's contents
    // unspecified.
    if (got == PktDecodeStatus::kOk && c.want == PktDecodeStatus::kOk) {
      EXPECT_EQ(std::string(payload.begin(), payload.end()), c.seg.payload);
      EXPECT_EQ(p.Source, c.seg.sport);
      EXPECT_EQ(p.Dest, c.seg.dport);
      EXPECT_EQ(p.Seq, c.seg.seq);
      EXPECT_EQ(p.AckSeq, c.seg.ack);
      EXPECT_EQ(p.Flags, c.seg.flags);
    }
  }
}

// The IPv4 total length is 20 + 32 + 3 = 55, while 64 bytes follow the Ethernet header. The
// decoder accepts a total below the available bytes and sizes the payload from it, 55 - 20 - 32 =
// 3, which leaves the 9 trailer bytes out.
TEST(NewPacketAlloclessTest, FieldsOfIPv4WithOptionsAndPadding) {
  pt::Segment s = V4("GET");
  s.tcp_options = 12;  // 32-byte TCP header
  s.padding = 9;       // Ethernet trailer that must not reach the payload
  s.flags = pt::kPSH | pt::kACK | pt::kNS;
  Bytes b = pt::BuildFrame(s, pt::Link::kEthernet);
  TcpPacket p;
  // Set before decoding, so that a decoder that cleared it would be noticed.
  p.IsRequest = true;
  Bytes payload;
  ASSERT_EQ(Decode(b, DLT_EN10MB, &p, 0, &payload), PktDecodeStatus::kOk);
  EXPECT_EQ(p.HeaderLen, 52);
  EXPECT_EQ(std::string(payload.begin(), payload.end()), "GET");
  // PSH 0x08 and ACK 0x10 come from the flags byte; NS is the low bit of the data-offset byte and
  // lands at 0x100.
  EXPECT_EQ(p.Flags, 0x118);
  EXPECT_TRUE(p.IsIPv4);
  EXPECT_TRUE(p.IsRequest) << "the decoder leaves the direction alone";
  // 10.1.2.3 as a little-endian load of its wire bytes.
  EXPECT_EQ(p.SrcAddr0, 0x0302010au);
  EXPECT_EQ(p.DstAddr0, 0x0900000au);
  EXPECT_EQ(p.SrcAddr1 | p.SrcAddr2 | p.SrcAddr3 | p.DstAddr1 | p.DstAddr2 | p.DstAddr3, 0u);
  // Holds exactly only where the system clock ticks in microseconds or finer, because the decoder
  // casts to the clock's own duration.
  EXPECT_EQ(p.Timestamp.time_since_epoch(),
            std::chrono::seconds(1700000000) + std::chrono::microseconds(250001));
  EXPECT_EQ(p.GetSrc(), "10.1.2.3:40000");
  EXPECT_EQ(p.GetDst(), "10.0.0.9:6379");
}

TEST(NewPacketAlloclessTest, SynWithoutPayload) {
  pt::Segment s = V4("");
  s.flags = pt::kSYN;
  TcpPacket p;
  ASSERT_EQ(Decode(pt::BuildFrame(s, pt::Link::kLinuxSll), DLT_LINUX_SLL, &p),
            PktDecodeStatus::kOk);
  EXPECT_TRUE(p.Payload.empty());
  EXPECT_EQ(p.Flags, 0x002);
  // Only the IP and TCP headers count, 20 + 20; the 16-byte cooked header is left out.
  EXPECT_EQ(p.HeaderLen, 40);
}

TEST(NewPacketAlloclessTest, IPv6Fields) {
  TcpPacket p;
  // A record that held IPv4 before is fully overwritten.
  ASSERT_EQ(Decode(pt::BuildFrame(V4(), pt::Link::kEthernet), DLT_EN10MB, &p),
            PktDecodeStatus::kOk);
  ASSERT_EQ(Decode(pt::BuildFrame(V6(), pt::Link::kEthernet), DLT_EN10MB, &p),
            PktDecodeStatus::kOk);
  EXPECT_FALSE(p.IsIPv4);
  EXPECT_EQ(p.HeaderLen, 60);
  EXPECT_EQ(p.SrcAddr0, 0u);
  // The single 1 of ::1 is the last address byte, so it becomes the highest byte of word 3.
  EXPECT_EQ(p.SrcAddr3, 0x01000000u);
  EXPECT_EQ(p.DstAddr0, 0xb80d0120u);
  EXPECT_EQ(p.GetSrc(), "[::1]:6379");
  EXPECT_EQ(p.GetDst(), "[2001:db8::5]:51000");
}

// Sends each address through a real frame, so parsing and formatting are both covered. For
// 2001:0:0:1:0:0:0:1 the zero runs are groups 1-2 and 4-6; the longer one wins, and group 7 gets
// no extra colon because "::" already ends in one. With equal runs the first stays, since a later
// run must be strictly longer to replace it.
TEST(TcpPacketTest, EndpointTextForms) {
  struct Case {
    std::string addr, want;
  };
  const Case cases[] = {
      {"10.1.2.3", "10.1.2.3:1234"},
      {"255.255.255.255", "255.255.255.255:1234"},
      {"::", "[::]:1234"},
      {"::1", "[::1]:1234"},
      {"fe80::1", "[fe80::1]:1234"},
      {"2001:db8:0:1:1:1:1:1", "[2001:db8:0:1:1:1:1:1]:1234"},  // a single zero group stays
      {"2001:0:0:1:0:0:0:1", "[2001:0:0:1::1]:1234"},           // the longer run is compressed
      {"2001:db8:0:0:1:0:0:1", "[2001:db8::1:0:0:1]:1234"},     // the first of equal runs
      {"::ffff:10.0.0.1", "[::ffff:10.0.0.1]:1234"},
      {"::1:2", "[::1:2]:1234"},
      {"ABCD:EF01::", "[abcd:ef01::]:1234"},
  };
  for (const Case& c : cases) {
    pt::Segment s;
    s.src = c.addr;
    s.dst = c.addr;
    s.sport = 1234;
    TcpPacket p;
    ASSERT_EQ(Decode(pt::BuildFrame(s, pt::Link::kEthernet), DLT_EN10MB, &p), PktDecodeStatus::kOk)
        << c.addr;
    EXPECT_EQ(p.GetSrc(), c.want);
  }
}

TEST(TcpPacketTest, SaveCopiesOnceAndCopiesShare) {
  Bytes frame = pt::BuildFrame(V4("hello"), pt::Link::kEthernet);
  pcap_pkthdr h{};
  h.caplen = h.len = static_cast<bpf_u_int32>(frame.size());
  TcpPacket p;
  // Called directly because Decode would free the buffer, and Save below still has to read the
  // payload from it.
  ASSERT_EQ(NewPacketAllocless(h, frame.data(), DLT_EN10MB, &p), PktDecodeStatus::kOk);
  EXPECT_FALSE(p.Saved);
  // Copied while the payload is still a view, so saving kept leaves p pointing into frame.
  TcpPacket kept = p;
  kept.Save();
  EXPECT_TRUE(kept.Saved);
  const uint8_t* saved_at = kept.Payload.data();
  EXPECT_NE(saved_at, p.Payload.data());
  // The capture buffer is reused for the next frame; the saved copy keeps its bytes.
  std::fill(frame.begin(), frame.end(), 0);
  EXPECT_EQ(std::string(kept.Payload.begin(), kept.Payload.end()), "hello");
  kept.Save();
  EXPECT_EQ(kept.Payload.data(), saved_at);
  // The copy takes over both the Saved mark and a reference to the buffer, so its Save returns at
  // once and the address stays the same.
  TcpPacket copy = kept;
  copy.Save();
  EXPECT_EQ(copy.Payload.data(), saved_at);
  // Drops the reference held by kept; the one in copy must keep the bytes alive.
  kept = TcpPacket{};
  EXPECT_EQ(std::string(copy.Payload.begin(), copy.Payload.end()), "hello");
}

// Repeats the names literally, in enum order, so that a reordered table or a renumbered status
// fails here.
TEST(PktDecodeStatusTest, Names) {
  const char* want[] = {"ok",     "long",    "short", "sll",    "eth",     "bsd",  "unkdlt",
                        "invip4", "invtcp4", "inv4",  "invip6", "invtcp6", "inv6", "unknown"};
  for (int i = 0; i < kNumDecodeStatuses; ++i)
    EXPECT_STREQ(StatusName(static_cast<uint8_t>(i)), want[i]);
  EXPECT_STREQ(StatusName(uint8_t{14}), "unknown");
  // The enum has a fixed uint8_t base, so casting 200 is well defined even though no enumerator
  // has that value.
  EXPECT_EQ(String(static_cast<PktDecodeStatus>(200)), "unknown");
}

// Every prefix of a valid frame, captured whole (caplen == wire length), must decode to a failure
// without reading past the captured bytes, except the prefixes that still hold the whole datagram.
TEST(NewPacketAlloclessTest, EveryTruncationIsRejectedInBounds) {
  for (pt::Link link : {pt::Link::kEthernet, pt::Link::kLinuxSll, pt::Link::kLoopback}) {
    for (const pt::Segment& s : {V4(), V6()}) {
      pt::Segment tagged = s;
      // Loopback frames have no ethertype to tag: the decoder reads a 4-byte family and expects
      // the IP header right after it.
      if (link != pt::Link::kLoopback) tagged.tags = {0x8100};
      Bytes full = pt::BuildFrame(tagged, link);
      const size_t ip_end = full.size();
      // Stops one byte short of the full frame. Short prefixes fail in the link or header checks;
      // once the TCP header is present, the declared length exceeds what is left. For IPv4 without
      // its last byte, 54 declared against 53 available gives kInv4.
      for (size_t n = 0; n < full.size(); ++n) {
        Bytes b(full.begin(), full.begin() + static_cast<long>(n));
        TcpPacket p;
        EXPECT_NE(Decode(b, pt::Dlt(link), &p), PktDecodeStatus::kOk)
            << "link " << pt::Dlt(link) << " prefix " << n << " of " << ip_end;
      }
    }
  }
}

}  // namespace
}  // namespace zr::proto::pcap::pkt
