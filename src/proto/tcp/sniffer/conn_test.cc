// Reassembly scripts: packets filed straight into one connection, decoder calls recorded. Every
// script also runs with initial sequence numbers just below 2^32, so its data crosses the wrap.
#include "proto/tcp/sniffer/conn.h"

#include <gtest/gtest.h>

#include <deque>

#include "proto/tcp/sniffer/test_util.h"

namespace zr::proto::tcp::sniffer {
namespace {

using testutil::kACK;
using testutil::kPSH;
using testutil::kSYN;
using testutil::RecordingHandler;

struct Step {
  char dir;      // 'C' client to server, 'S' server to client
  uint32_t seq;  // relative to the sender's initial sequence number
  uint32_t ack;  // relative to the other side's
  std::string data;
  uint16_t flags = kPSH | kACK;
};

struct Isn {
  uint32_t client;
  uint32_t server;
};
const Isn kIsns[] = {{1000, 500000}, {0xFFFFFFF8u, 0xFFFFFFFCu}};

class Harness {
 public:
  explicit Harness(Isn isn) : isn_(isn), log_(std::make_shared<RecordingHandler::Log>()) {
    conn_.handler = std::make_unique<RecordingHandler>(log_);
  }
  void File(const Step& s, int ms = 0) {
    testutil::PacketSpec spec;
    spec.fromClient = s.dir == 'C';
    spec.seq = (spec.fromClient ? isn_.client : isn_.server) + s.seq;
    spec.ack = s.ack == 0 && (s.flags & kACK) == 0
                   ? 0
                   : (spec.fromClient ? isn_.server : isn_.client) + s.ack;
    spec.data = s.data;
    spec.flags = s.flags;
    spec.ts = testutil::At(ms);
    std::string& buf = bufs_.emplace_back(s.data);
    TcpPacket p = testutil::MakePacket(spec, buf);
    p.IsRequest = spec.fromClient;
    last_ = conn_.pushPacket(p);
    // The capture buffer is reused after the callback: whatever was kept must be a copy.
    std::fill(buf.begin(), buf.end(), '#');
  }
  void Handshake() {
    File({'C', 0, 0, "", kSYN});
    File({'S', 0, 1, "", kSYN | kACK});
  }
  std::string Log() { return log_->Joined(); }
  Conn& conn() { return conn_; }
  Conn::PushResult last() const { return last_; }
  std::shared_ptr<RecordingHandler::Log> log() { return log_; }

 private:
  Isn isn_;
  std::shared_ptr<RecordingHandler::Log> log_;
  std::deque<std::string> bufs_;
  Conn conn_;
  Conn::PushResult last_;
};

constexpr const char* kAfterHandshake = "resp-end | clear | resp-end | clear";

TEST(ReassemblyTest, Scripts) {
  struct Case {
    const char* name;
    bool handshake;
    std::vector<Step> steps;
    std::string want;
  };
  const Case cases[] = {
      {"whole requests and responses",
       true,
       {{'C', 1, 1, "GET a\n"}, {'S', 1, 7, "OK\n"}, {'C', 7, 4, "GET b\n"}},
       "resp-end | reset | req:GET a | resp:OK | reset | req:GET b"},
      // The first packet reaches the decoder alone; the second is appended without a call; the
      // response that acknowledges exactly the request flushes it without an end-of-turn call.
      {"request split in two packets",
       true,
       {{'C', 1, 1, "ab"}, {'C', 3, 1, "cd\n"}, {'S', 1, 6, "OK\n"}},
       "resp-end | reset | req~ab | req:abcd | resp:OK"},
      {"reordering and retransmissions",
       true,
       {{'C', 1, 1, "ab"},
        {'C', 5, 1, "ef\n"},
        {'C', 3, 1, "cd"},
        {'C', 3, 1, "cd"},
        {'C', 1, 1, "ab"},
        {'S', 1, 8, "OK\n"}},
       "resp-end | reset | req~ab | req:abcdef | resp:OK"},
      // The later segment waits for the hole in front of it; the earlier one fills it and both
      // reach the decoder together.
      {"packet in front of the kept ones fills the hole before them",
       true,
       {{'C', 3, 1, "cd"}, {'C', 1, 1, "ab"}, {'S', 1, 5, "OK\n"}},
       "resp-end | reset | req~abcd | req~abcd | req-end | resp:OK"},
      {"late duplicate of consumed data",
       true,
       {{'C', 1, 1, "GET a\n"}, {'C', 1, 1, "GET a\n"}},
       "resp-end | reset | req:GET a"},
      {"response not acknowledging the request end is discarded",
       false,
       {{'C', 1, 1, "GET a\n"}, {'S', 1, 99, "OK\n"}, {'S', 4, 99, "more\n"}},
       "resp-end | reset | req:GET a | resp-end | reset | resp-end | reset"},
      {"response split in two packets",
       true,
       {{'C', 1, 1, "GET a\n"}, {'S', 1, 7, "O"}, {'S', 2, 7, "K\n"}, {'C', 7, 4, "GET b\n"}},
       "resp-end | reset | req:GET a | resp~O | resp:OK | resp-end | reset | req:GET b"},
      {"client SYN in the middle resets everything",
       true,
       {{'C', 1, 1, "ab"}, {'C', 5000, 0, "", kSYN}},
       "resp-end | reset | req~ab | req~ab | req-end | resp-end | reset | resp-end | clear"},
  };
  for (const Isn isn : kIsns) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << " isn=" << isn.client);
      Harness h(isn);
      if (c.handshake) h.Handshake();
      for (const auto& s : c.steps) h.File(s);
      std::string want = c.handshake ? std::string(kAfterHandshake) + " | " + c.want : c.want;
      EXPECT_EQ(h.Log(), want);
    }
  }
}

// Segments out of order, overlapping and missing, with the decoder told when bytes in front of
// its data are missing ("!gap").
TEST(ReassemblyTest, HolesAndOverlaps) {
  struct Case {
    const char* name;
    bool handshake;
    std::vector<Step> steps;
    std::string want;
  };
  const Case cases[] = {
      {"second segment first",
       true,
       {{'C', 3, 1, "cd\n"}, {'C', 1, 1, "ab"}, {'S', 1, 6, "OK\n"}},
       "resp-end | reset | req:abcd | resp:OK"},
      {"three segments in reverse order",
       true,
       {{'C', 5, 1, "ef\n"}, {'C', 3, 1, "cd"}, {'C', 1, 1, "ab"}, {'S', 1, 8, "OK\n"}},
       "resp-end | reset | req:abcdef | resp:OK"},
      {"second segment first in a later turn",
       true,
       {{'C', 1, 1, "GET a\n"},
        {'S', 1, 7, "OK\n"},
        {'C', 9, 4, "b\n"},
        {'C', 7, 4, "GE"},
        {'S', 4, 11, "OK\n"}},
       "resp-end | reset | req:GET a | resp:OK | reset | req:GEb | resp:OK"},
      {"first segment lost: the reply gives the hole up",
       true,
       {{'C', 3, 1, "cd\n"}, {'S', 1, 6, "OK\n"}},
       "resp-end | reset | req!gap:cd | resp-end | resp:OK"},
      {"retransmission reaching past consumed bytes",
       true,
       {{'C', 1, 1, "GET a\n"}, {'C', 1, 1, "GET a\nGET b\n"}},
       "resp-end | reset | req:GET a | req:GET b"},
      {"retransmission of consumed bytes after the reply",
       true,
       {{'C', 1, 1, "GET a\n"}, {'S', 1, 7, "OK\n"}, {'C', 1, 1, "GET a\n"}},
       "resp-end | reset | req:GET a | resp:OK"},
      {"segment overlapping the waiting one",
       true,
       {{'C', 4, 1, "def\n"}, {'C', 1, 1, "abcde"}},
       "resp-end | reset | req:abcdef"},
      {"connection met mid-stream",
       false,
       {{'C', 1, 1, "GET a\n"}, {'S', 1, 7, "OK\n"}, {'C', 7, 4, "GET b\n"}},
       "resp-end | reset | req!gap:GET a | resp:OK | reset | req:GET b"},
      {"client SYN missed, server SYN-ACK seen",
       false,
       {{'S', 0, 1, "", kSYN | kACK}, {'C', 1, 1, "GET a\n"}},
       "resp-end | clear | resp-end | reset | req:GET a"},
      {"sequence numbers that start over",
       true,
       {{'C', 1, 1, "ab"}, {'C', 0u - (1u << 25), 1, "zz\n"}},
       "resp-end | reset | req~ab | req~ab | req-end | resp-end | clear | req!gap:zz"},
  };
  for (const Isn isn : kIsns) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << " isn=" << isn.client);
      Harness h(isn);
      h.log()->withGaps = true;
      if (c.handshake) h.Handshake();
      for (const auto& s : c.steps) h.File(s);
      std::string want = c.handshake ? std::string(kAfterHandshake) + " | " + c.want : c.want;
      EXPECT_EQ(h.Log(), want);
    }
  }
}

// Segments waiting for a hole in front of them wait like segments behind a gap: an unforced
// flush leaves 16 alone, and with 17 gives the hole up.
TEST(ReassemblyTest, HoleInFrontWith16And17Packets) {
  struct Case {
    int waiting;
    PartialSendStatus want;
    std::string log;
  };
  const Case cases[] = {
      {16, PartialFail, ""},
      {17, PartialFail, "req!gap~xxxxxxxxxxxxxxxxx"},
  };
  for (const Isn isn : kIsns) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.waiting << " isn=" << isn.client);
      Harness h(isn);
      h.Handshake();
      h.log()->withGaps = true;
      for (int i = 0; i < c.waiting; i++) h.File({'C', uint32_t(3 + i), 1, "x"});
      EXPECT_TRUE(h.last().pending);
      h.log()->calls.clear();
      EXPECT_EQ(h.conn().sendPartialPayload(true, false, true), c.want);
      EXPECT_EQ(h.Log(), c.log);
      // The missing bytes arrive after all: too late, they are dropped.
      if (c.waiting == 17) {
        h.log()->calls.clear();
        h.File({'C', 1, 1, "ab"});
        EXPECT_EQ(h.Log(), "");
      }
    }
  }
}

// Past the budget of held bytes, the connection holding the most drops what it holds: at once
// when it is the one filing, else before it files its next packet.
TEST(ReassemblyTest, HeldBytesBudget) {
  SetHeldBudget(100);
  for (const Isn isn : kIsns) {
    SCOPED_TRACE(isn.client);
    const uint64_t base = HeldBytes();
    {
      Harness a(isn), b(isn);
      a.Handshake();
      b.Handshake();
      a.log()->calls.clear();
      b.log()->calls.clear();
      a.log()->withGaps = true;
      a.File({'C', 1, 1, std::string(60, 'a')});
      b.File({'C', 1, 1, std::string(50, 'b')});
      EXPECT_TRUE(b.last().pending);
      EXPECT_EQ(HeldBytes() - base, 110u);
      a.File({'C', 61, 1, "x\n"});
      EXPECT_EQ(a.Log(), "resp-end | reset | req~" + std::string(60, 'a') + " | reset | req!gap:x");
      EXPECT_EQ(HeldBytes() - base, 50u);
      b.File({'C', 51, 1, std::string(60, 'c')});
      EXPECT_FALSE(b.last().pending);
      EXPECT_EQ(b.Log(), "resp-end | reset | req~" + std::string(50, 'b') + " | reset");
      EXPECT_TRUE(b.conn().request.packets.empty());
      EXPECT_EQ(HeldBytes(), base);
      b.File({'C', 111, 1, "y"});
      EXPECT_EQ(HeldBytes() - base, 1u);
    }
    EXPECT_EQ(HeldBytes(), base);  // a connection that ends takes its bytes off the total
    {
      // Synchronous connections of one capture: the one holding the most drops at once.
      Harness a(isn), b(isn);
      a.conn().owner = b.conn().owner = &base;
      a.Handshake();
      b.Handshake();
      b.log()->calls.clear();
      a.File({'C', 1, 1, std::string(60, 'a')});
      b.File({'C', 1, 1, std::string(50, 'b')});
      EXPECT_TRUE(a.conn().request.packets.empty());
      EXPECT_EQ(HeldBytes() - base, 50u);
      EXPECT_EQ(b.Log(), "resp-end | reset | req~" + std::string(50, 'b'));
    }
  }
  SetHeldBudget(0);
}

TEST(ReassemblyTest, SynSetsNextSequenceNumber) {
  for (const Isn isn : kIsns) {
    Harness h(isn);
    h.File({'C', 1, 1, "ab"});
    h.File({'C', 0, 0, "", kSYN});
    EXPECT_EQ(h.conn().nextSequenceNumber, isn.client + 1);
    EXPECT_TRUE(h.conn().request.packets.empty());
    EXPECT_TRUE(h.conn().response.packets.empty());
  }
}

TEST(ReassemblyTest, StreamLengthLimitForcesFlush) {
  const uint32_t saved = StreamLengthLimit();
  SetStreamLengthLimit(4);
  for (const Isn isn : kIsns) {
    Harness h(isn);
    h.Handshake();
    for (uint32_t i = 0; i < 5; i++) h.File({'C', 1 + i, 1, std::string(1, char('a' + i))});
    EXPECT_EQ(h.Log(), std::string(kAfterHandshake) +
                           " | resp-end | reset | req~a | req~abcd | req-end | req~e");
    EXPECT_EQ(h.conn().request.packets.size(), 1u);
  }
  SetStreamLengthLimit(saved);
}

// Packets waiting behind a gap: an unforced flush keeps waiting with 16 behind it and drops the
// readable prefix (after offering it) with 17.
TEST(ReassemblyTest, GapWith16And17PacketsBehind) {
  struct Case {
    int behind;
    PartialSendStatus want;
    std::string log;
  };
  const Case cases[] = {
      {16, PartialFail, "req~a@0"},
      {17, PartialSent, "req~a@0 | req-end@0 | req~xxxxxxxxxxxxxxxxx@-"},
  };
  for (const Isn isn : kIsns) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.behind << " isn=" << isn.client);
      Harness h(isn);
      h.Handshake();
      h.log()->withTime = true;
      h.File({'C', 1, 1, "a"}, 0);
      for (int i = 0; i < c.behind; i++) h.File({'C', uint32_t(3 + i), 1, "x"}, 10 + i);
      EXPECT_TRUE(h.last().pending);
      h.log()->calls.clear();
      EXPECT_EQ(h.conn().sendPartialPayload(true, false, true), c.want);
      EXPECT_EQ(h.Log(), c.log);
      // Forced, the flush never waits.
      h.log()->calls.clear();
      EXPECT_NE(h.conn().sendPartialPayload(true, true, true), PartialFail);
    }
  }
}

TEST(ReassemblyTest, DecoderGiveUpEmptiesTheStream) {
  for (const Isn isn : kIsns) {
    Harness h(isn);
    h.Handshake();
    h.File({'C', 1, 1, "\x16\x03\x01"});
    EXPECT_TRUE(h.last().gaveUp);
    EXPECT_FALSE(h.last().pending);
    EXPECT_TRUE(h.conn().request.packets.empty());
  }
}

// The request turn that ends with the connection's close: forced flush of the request, then the
// end-of-turn call, then the decoder starts afresh.
TEST(ReassemblyTest, CloseFlushesPendingRequest) {
  for (const Isn isn : kIsns) {
    Harness h(isn);
    h.Handshake();
    h.File({'C', 1, 1, "ab"});
    h.File({'C', 3, 1, "cd"});
    h.conn().closeSync();
    EXPECT_EQ(h.Log(), std::string(kAfterHandshake) +
                           " | resp-end | reset | req~ab | req~abcd | req-end | resp-end | clear");
    EXPECT_EQ(h.conn().syncStatus.load(), StatusClosed);
    EXPECT_EQ(h.conn().handler, nullptr);
  }
}

}  // namespace
}  // namespace zr::proto::tcp::sniffer
