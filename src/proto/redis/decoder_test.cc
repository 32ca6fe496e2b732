#include "proto/redis/decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/digest/redis/digester.h"
#include "core/ident/ident.h"
#include "log/log.h"
#include "proto/redis/testing/reference_decoder.h"
#include "proto/redis/testing/resp.h"
#include "proto/redis/testing/stream_driver.h"

namespace zr::proto::redis {
namespace {

using namespace std::chrono_literals;
using tcp::DecoderDone;
using tcp::DecoderNeedMore;
using testing::Arr;
using testing::Bulk;
using testing::Drain;
using testing::StreamDriver;

const tcp::Time kT1{std::chrono::seconds(1700000000)};
const tcp::Time kT2 = kT1 + 100us;
const tcp::Time kT3 = kT1 + 1ms;

struct Decoded {
  std::string verb, digest, text;
  tcp::Time ts;
  std::chrono::nanoseconds dur;
  bool operator==(const Decoded&) const = default;
};
void PrintTo(const Decoded& d, std::ostream* os) {
  *os << "{" << d.verb << "|" << d.digest << "|" << d.text << "|" << (d.ts - kT1).count() << "|"
      << d.dur.count() << "}";
}

std::vector<Decoded> Summaries(const std::vector<query::QueryEventPtr>& evs) {
  std::vector<Decoded> out;
  for (const auto& e : evs)
    out.push_back({e->Verb(), e->Digest(), e->Text(), e->Timestamp(), e->Duration()});
  return out;
}

class Decoder : public ::testing::Test {
 protected:
  void SetUp() override {
    core::digest::redis::SetDigestFlags(core::digest::redis::kDigestDefault);
  }
  query::QueryEventChannel ch{4096};
  RedisConnectionState st{&ch, true};
  StreamDriver drv{&st};
};

// One top-level value of a request stream and what it must decode to.
struct Frag {
  std::string bytes;
  enum Kind { kEvent, kNothing, kCorrupt, kIncomplete } kind = kEvent;
  std::string text;  // kEvent
};
Frag Ev(std::string b, std::string text) { return {std::move(b), Frag::kEvent, std::move(text)}; }
Frag None(std::string b) { return {std::move(b), Frag::kNothing, {}}; }
Frag Bad(std::string b) { return {std::move(b), Frag::kCorrupt, {}}; }
Frag Open(std::string b) { return {std::move(b), Frag::kIncomplete, {}}; }

struct StreamCase {
  std::string name;
  std::vector<Frag> frags;
};

std::vector<StreamCase> StreamCases() {
  const std::string big(131072, 'v');
  return {
      {"single", {Ev(Arr({"GET", "foo"}), "GET foo")}},
      {"pipelined",
       {Ev(Arr({"SET", "k1", "v1"}), "SET k1 v1"), Ev(Arr({"GET", "k1"}), "GET k1"),
        Ev(Arr({"INCR", "n"}), "INCR n")}},
      {"inline", {Ev("PING\r\n", "PING"), Ev("get  user:1 \r\n", "get  user:1")}},
      {"nested",
       {Ev("*2\r\n*2\r\n$3\r\nGET\r\n$1\r\na\r\n$1\r\nb\r\n", "GET a"), Ev("PING\r\n", "PING")}},
      {"integer and error arguments",
       {Ev("*3\r\n$6\r\nEXPIRE\r\n$1\r\nk\r\n:-60\r\n", "EXPIRE k -60"),
        Ev("*3\r\n$3\r\nSET\r\n$1\r\nk\r\n-ERR x\r\n", "SET k ?")}},
      {"empty and null arrays",
       {None("*0\r\n"), None("*-1\r\n"), None("\r\n"), Ev(Arr({"DBSIZE"}), "DBSIZE")}},
      {"line ends inside an array", {Ev("*3\r\n$4\r\nECHO\r\n\r\n$2\r\nhi\r\n", "ECHO hi")}},
      {"unknown verb then known", {None(Arr({"HELLO", "3"})), Ev(Arr({"TIME"}), "TIME")}},
      {"bulk at the limit", {Ev(Arr({"SET", "k", big}), "SET k " + big), Ev("PING\r\n", "PING")}},
      {"bulk over the limit",
       {Ev("PING\r\n", "PING"), Bad("$131073\r\n"), Open(std::string(100, 'v'))}},
      {"null bulk in the middle",
       {Ev(Arr({"GET", "a"}), "GET a"), Bad("*2\r\n$3\r\nGET\r\n$-1\r\n"),
        Open(Arr({"GET", "b"}))}},
      {"integer in the middle", {Ev(Arr({"GET", "a"}), "GET a"), Bad(":5\r\n"), Open("PING\r\n")}},
      {"error in the middle", {Ev("PING\r\n", "PING"), Bad("-ERR\r\n"), Open("PING\r\n")}},
      {"bad type byte", {Ev("PING\r\n", "PING"), Bad("?x\r\n"), Open("PING\r\n")}},
      {"integer command", {Bad("*2\r\n:1\r\n$1\r\na\r\n"), Open("PING\r\n")}},
      {"too deep",
       {Ev("QUIT\r\n", "QUIT"), Bad("*1\r\n*1\r\n*1\r\n$4\r\nPING\r\n"), Open("PING\r\n")}},
      {"bare CR", {Bad("\rX"), Open("PING\r\n")}},
      {"bulk without its CR LF", {Bad("$4\r\nPINGxx"), Open("\r\nPING\r\n")}},
      {"empty bulk with junk", {Bad("*1\r\n$0\r\nxx"), Open("PING\r\n")}},
      {"plus sign int", {Bad("*+1\r\n"), Open("PING\r\n")}},
      {"empty int", {Bad("*\r\n"), Open("PING\r\n")}},
      {"digit then junk", {Bad("*1x\r\n"), Open("PING\r\n")}},
      {"CR then junk in int", {Bad("*1\rx"), Open("PING\r\n")}},
      {"hostile array count",
       {Ev("PING\r\n", "PING"), Open("*2147483647\r\n$4\r\nPING\r\n$1\r\nx\r\n")}},
      {"overflowing count",
       {Ev("PING\r\n", "PING"), Bad("*99999999999999999999\r\n"), Open("$4\r\nPING\r\n")}},
      {"count that would wrap to one",
       {Ev("PING\r\n", "PING"), Bad("*18446744073709551617\r\n"), Open("$3\r\nGET\r\n")}},
      {"length that would wrap to three",
       {Bad("*2\r\n$3\r\nGET\r\n$18446744073709551619\r\n"), Open("foo\r\n")}},
      {"largest count", {Ev("PING\r\n", "PING"), Open("*9223372036854775807\r\n$4\r\nPING\r\n")}},
      {"count one past the largest", {Bad("*9223372036854775808\r\n"), Open("$4\r\nPING\r\n")}},
      {"smallest integer argument",
       {Ev("*3\r\n$6\r\nEXPIRE\r\n$1\r\nk\r\n:-9223372036854775808\r\n",
           "EXPIRE k -9223372036854775808"),
        Bad("*3\r\n$6\r\nEXPIRE\r\n$1\r\nk\r\n:-9223372036854775809\r\n"), Open("PING\r\n")}},
      {"overflowing negative length", {Bad("$-99999999999999999999\r\n"), Open("PING\r\n")}},
      {"hostile bulk length", {Ev("PING\r\n", "PING"), Bad("$9223372036854775807\r\n"), Open("x")}},
      {"unterminated inline", {Ev("PING\r\n", "PING"), Open("GET a")}},
  };
}

// The ways a stream of n bytes is cut into packets, each given by where its packets end: whole; in
// two at every offset; byte by byte; in pieces of a few bytes of pseudo-random length. In a long
// stream, every offset near the framing (`bounds`) and a stride elsewhere stand for every offset,
// and the pieces grow with the length.
std::vector<std::vector<size_t>> Cuttings(size_t n, const std::vector<size_t>& bounds) {
  auto near = [&](size_t k) {
    if (n <= 4096 || k < 64 || k % 997 == 0) return true;
    for (size_t b : bounds) {
      if (k + 64 > b && k < b + 64) return true;
    }
    return false;
  };
  std::vector<std::vector<size_t>> out;
  out.push_back({n});
  std::vector<size_t> bytes;
  for (size_t k = 1; k < n; k++) {
    if (!near(k)) continue;
    out.push_back({k, n});
    bytes.push_back(k);
  }
  bytes.push_back(n);
  out.push_back(std::move(bytes));
  const size_t longest = std::max<size_t>(16, n / 256);
  uint32_t seed = 12345;
  for (int round = 0; round < 8; round++) {
    std::vector<size_t> ends;
    for (size_t end = 0; end < n;) {
      seed = seed * 1103515245 + 12345;
      end = std::min(n, end + 1 + (seed >> 8) % longest);
      ends.push_back(end);
    }
    out.push_back(std::move(ends));
  }
  return out;
}

// What a decoder makes of a stream cut into packets: packet j carries the time kT1 + j µs, and the
// reply comes at kT1 + 500 ms.
struct Outcome {
  std::vector<Decoded> events;
  tcp::DecoderResponse last = DecoderDone;
  RedisTransactionState state = ST_INIT;
  bool operator==(const Outcome&) const = default;
};
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << ::testing::PrintToString(o.events) << " last " << int(o.last) << " " << StateName(o.state);
}
tcp::Time PacketTime(size_t j) { return kT1 + std::chrono::microseconds(j); }
const tcp::Time kReply = kT1 + 500ms;

template <class D>
Outcome Decode(std::string_view all, const std::vector<size_t>& ends) {
  query::QueryEventChannel q(4096);
  D dec(&q, true);
  dec.OnClear();
  StreamDriver d(&dec);
  Outcome o;
  size_t from = 0;
  for (size_t j = 0; j < ends.size(); j++) {
    o.last = d.Request(all.substr(from, ends[j] - from), PacketTime(j));
    from = ends[j];
  }
  o.state = dec.State();
  d.Response(kReply);
  o.events = Summaries(Drain(q));
  for (auto& g : o.events) {
    EXPECT_EQ(g.verb, core::digest::redis::Digest(g.text).first) << g.text;
    g.verb.clear();
    g.digest.clear();
  }
  return o;
}

// However the stream is cut, the decoder gives the same events and ends the same way; each event
// carries the time of the packet that completed its command. The reference reading that the fuzz
// target holds the decoder to must give the same, so that it is held to these cases too.
TEST_F(Decoder, SameEventsHoweverTheStreamIsCut) {
  for (const auto& c : StreamCases()) {
    SCOPED_TRACE(c.name);
    std::string all;
    std::vector<size_t> bounds;
    struct Want {
      std::string text;
      size_t end;
    };
    std::vector<Want> want;
    RedisTransactionState want_state = ST_REQ_PROCESSED;
    for (const auto& f : c.frags) {
      all += f.bytes;
      bounds.push_back(all.size());
      if (want_state != ST_REQ_PROCESSED) continue;  // nothing after the first bad or open value
      if (f.kind == Frag::kEvent) want.push_back({f.text, all.size()});
      if (f.kind == Frag::kCorrupt) want_state = ST_CORRUPTED;
      if (f.kind == Frag::kIncomplete) want_state = ST_REQ_PROCESSING;
    }

    for (const auto& ends : Cuttings(all.size(), bounds)) {
      Outcome expect;
      for (const auto& w : want) {
        const size_t j = std::lower_bound(ends.begin(), ends.end(), w.end) - ends.begin();
        expect.events.push_back({"", "", w.text, PacketTime(j), kReply - PacketTime(j)});
      }
      expect.state = want_state;
      expect.last = want_state == ST_REQ_PROCESSING ? DecoderNeedMore : DecoderDone;
      const std::string where = "packets end at " + ::testing::PrintToString(ends);
      ASSERT_EQ(Decode<RedisConnectionState>(all, ends), expect) << where;
      ASSERT_EQ(Decode<testing::ReferenceDecoder>(all, ends), expect) << "reference, " << where;
    }
  }
}

TEST_F(Decoder, SplitInsideFirstBulkWaitsAndResumes) {
  st.OnClear();
  std::string req = Arr({"GET", "foo"});
  EXPECT_EQ(drv.Request(req.substr(0, 10), kT1), DecoderNeedMore);
  EXPECT_EQ(st.State(), ST_REQ_PROCESSING);
  EXPECT_EQ(st.StartingOffset(), (tcp::Offset{0, 0}));
  EXPECT_EQ(drv.Kept(), 1u);
  EXPECT_EQ(drv.Request(req.substr(10), kT2), DecoderDone);
  EXPECT_EQ(st.State(), ST_REQ_PROCESSED);
  EXPECT_EQ(st.Origin(), "10.0.0.1:40000");
  EXPECT_TRUE(Drain(ch).empty());  // held until the reply
  drv.Response(kT3);
  auto evs = Drain(ch);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->Verb(), "get");
  EXPECT_EQ(evs[0]->Text(), "GET foo");
  EXPECT_EQ(evs[0]->Digest(), "get foo");
  EXPECT_EQ(evs[0]->QueryID(), core::ident::IDFromString("get foo"));
  EXPECT_EQ(evs[0]->Origin(), "10.0.0.1:40000");
  EXPECT_EQ(evs[0]->Timestamp(), kT2);
  EXPECT_EQ(evs[0]->Duration(), kT3 - kT2);
}

TEST_F(Decoder, ResumesAtSavedOffsetAfterEarlierCommands) {
  st.OnClear();
  std::string a = Arr({"INCR", "x"}), b = Arr({"GET", "y"});
  // The second command starts in the middle of the first packet.
  EXPECT_EQ(drv.Request(a + b.substr(0, 5), kT1), DecoderNeedMore);
  EXPECT_EQ(st.StartingOffset(), (tcp::Offset{0, uint32_t(a.size())}));
  EXPECT_EQ(drv.Request(b.substr(5, 3), kT2), DecoderNeedMore);
  EXPECT_EQ(drv.Request(b.substr(8), kT2 + 1us), DecoderDone);
  drv.Response(kT3);
  auto evs = Summaries(Drain(ch));
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].ts, kT1);
  EXPECT_EQ(evs[1].ts, kT2 + 1us);
  EXPECT_EQ(evs[1].text, "GET y");
}

TEST_F(Decoder, QueryIdIsDigestMd5Prefix) {
  st.OnClear();
  drv.Request(Arr({"GET", "key:1"}), kT1);
  drv.Response(kT3);
  auto evs = Drain(ch);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->Digest(), "get key:?");
  EXPECT_EQ(evs[0]->QueryID(), 0x662b72dfcd74a0a4u);
  EXPECT_EQ(rt::Sprintf("host.queries.q.%016x", evs[0]->QueryID()),
            "host.queries.q.662b72dfcd74a0a4");
}

TEST_F(Decoder, DigestModesApply) {
  st.OnClear();
  namespace dr = core::digest::redis;
  for (auto [mode, want] :
       {std::pair{dr::kDigestDefault, "get xyzab?"},
        std::pair{dr::kDigestHexterminator, "get xyz?"}, std::pair{dr::kDigestCmdonly, "get ?"}}) {
    dr::SetDigestFlags(mode);
    drv.Request("GET xyzab12\r\n", kT1);
    drv.Response(kT3);
    // The mode in force when the command was decoded holds, not the one when it is read.
    dr::SetDigestFlags(mode == dr::kDigestCmdonly ? dr::kDigestDefault : dr::kDigestCmdonly);
    auto evs = Drain(ch);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0]->Digest(), want);
    EXPECT_EQ(evs[0]->QueryID(), core::ident::IDFromString(want));
  }
  dr::SetDigestFlags(dr::kDigestDefault);
}

TEST_F(Decoder, Durations) {
  struct {
    std::chrono::nanoseconds after;
    std::chrono::nanoseconds want;
  } cases[] = {
      {999'999'999ns, 999'999'999ns},
      {1s, 1us},
      {2s, 1us},
      {999ns, 1us},
      {1000ns, 1000ns},
      {-5ms, 1us},
  };
  st.OnClear();
  for (const auto& c : cases) {
    drv.Request("PING\r\n", kT1);
    drv.Response(kT1 + c.after);
    auto evs = Drain(ch);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0]->Duration(), c.want) << c.after.count();
  }
}

// Without a reply (the sniffer clears or resets the connection), the last event gets 1 µs and
// each earlier one the time up to the last request.
TEST_F(Decoder, ClearOrResetSendsWithoutReply) {
  for (int how = 0; how < 3; how++) {
    st.OnClear();
    drv.Request("PING\r\n", kT1);
    drv.Request("ECHO x\r\n", kT2);
    if (how == 0) st.OnClear();
    if (how == 1) st.OnReset();
    if (how == 2) st.OnResponse(tcp::kNoTime, nullptr);
    auto evs = Summaries(Drain(ch));
    ASSERT_EQ(evs.size(), 2u) << how;
    EXPECT_EQ(evs[0].dur, kT2 - kT1);
    EXPECT_EQ(evs[1].dur, 1us);
    EXPECT_EQ(st.PendingEvents(), 0u);
  }
  EXPECT_EQ(st.State(), ST_REQ_PROCESSED);
  st.OnClear();
  EXPECT_EQ(st.State(), ST_INIT);
  EXPECT_EQ(st.Origin(), "");
  drv.Request("PING\r\n", kT1);
  st.OnReset();
  EXPECT_EQ(st.State(), ST_RESET);  // the origin is kept
}

// A request call without a reader ends the turn's request data: pending events go out with that
// call's time as their end.
TEST_F(Decoder, RequestWithoutReaderSends) {
  st.OnClear();
  drv.Request("PING\r\n", kT1);
  EXPECT_EQ(st.OnRequest(kT2, nullptr), DecoderDone);
  auto evs = Summaries(Drain(ch));
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].dur, kT2 - kT1);
}

TEST_F(Decoder, CorruptSkipsRestOfTurnUntilReset) {
  st.OnClear();
  EXPECT_EQ(drv.Request("PING\r\n", kT1), DecoderDone);
  drv.Response(kT1);
  st.OnReset();
  EXPECT_EQ(drv.Request("$-1\r\n", kT1), DecoderDone);
  EXPECT_EQ(st.State(), ST_CORRUPTED);
  EXPECT_EQ(drv.Request("PING\r\n", kT2), DecoderDone);
  drv.Response(kT3);
  EXPECT_EQ(Drain(ch).size(), 1u);  // only the command before the bad value
  st.OnReset();                     // the next request turn
  EXPECT_EQ(drv.Request("PING\r\n", kT3), DecoderDone);
  drv.Response(kT3 + 1ms);
  EXPECT_EQ(Drain(ch).size(), 1u);
}

TEST_F(Decoder, FullTextOff) {
  query::QueryEventChannel q(16);
  RedisConnectionState s(&q, false);
  s.OnClear();
  StreamDriver d(&s);
  d.Request(Arr({"SET", "user:1", "v"}) + "AUTH pw\r\n", kT1);
  d.Response(kT3);
  auto evs = Drain(q);
  ASSERT_EQ(evs.size(), 2u);
  for (const auto& e : evs) {
    EXPECT_EQ(e->Text(), "");
    EXPECT_TRUE(e->TextIsEmpty());
    EXPECT_EQ(e->TextEmptyReason(), "sampling-disabled");
  }
  EXPECT_EQ(evs[0]->Digest(), "set user:? ?");
  EXPECT_EQ(evs[1]->Digest(), "auth ?");
}

// Events dropped by their readers are used again for later commands: nothing of the earlier
// command (text, reason, digest, duration, time) may show through.
TEST_F(Decoder, ReusedEventsCarryNothingOver) {
  st.OnClear();
  const std::string long_value(300, 'x');
  std::string req;
  for (int i = 0; i < 100; i++) req += Arr({"SET", "user:" + std::to_string(i), long_value});
  drv.Request(req, kT1);
  drv.Response(kT3);
  ASSERT_EQ(Drain(ch).size(), 100u);  // dropped here

  query::QueryEventChannel q(256);
  RedisConnectionState off(&q, false);
  off.OnClear();
  StreamDriver d(&off);
  std::string pings;
  for (int i = 0; i < 100; i++) pings += "PING\r\n";
  d.Request(pings, kT2);
  d.Response(kT2 + 5us);
  for (const auto& e : Drain(q)) {
    EXPECT_EQ(e->Text(), "");
    EXPECT_EQ(e->TextEmptyReason(), "sampling-disabled");
    EXPECT_EQ(e->Verb(), "ping");
    EXPECT_EQ(e->Digest(), "ping");
    EXPECT_EQ(e->Timestamp(), kT2);
    EXPECT_EQ(e->Duration(), 5us);
  }

  st.OnReset();
  drv.Request(Arr({"GET", "k"}), kT3);
  drv.Response(kT3 + 7us);
  auto evs = Drain(ch);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->Text(), "GET k");
  EXPECT_EQ(evs[0]->TextEmptyReason(), "");
  EXPECT_EQ(evs[0]->Digest(), "get k");
  EXPECT_EQ(evs[0]->Duration(), 7us);
}

// Captures log lines for the masking test.
class LineSink : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard g(mu);
    text += line;
  }
  std::mutex mu;
  std::string text;
};

TEST_F(Decoder, PasswordsNeverInTextOrLog) {
  struct {
    std::string array_form;
    std::string inline_form;
    std::string want;
  } cases[] = {
      {Arr({"AUTH", "s3cret"}), "AUTH s3cret\r\n", "AUTH ?"},
      {Arr({"auth", "bob", "s3cret"}), "auth bob s3cret\r\n", "auth ? ?"},
      {Arr({"MIGRATE", "h", "6379", "k", "0", "5000", "AUTH", "s3cret"}),
       "MIGRATE h 6379 k 0 5000 AUTH s3cret\r\n", "MIGRATE h 6379 k 0 5000 AUTH ?"},
      {Arr({"migrate", "h", "6379", "k", "0", "5000", "Auth2", "s3cret"}),
       "migrate h 6379 k 0 5000 Auth2 s3cret\r\n", "migrate h 6379 k 0 5000 Auth2 ?"},
      {Arr({"CONFIG", "SET", "requirepass", "s3cret"}), "CONFIG SET requirepass s3cret\r\n",
       "CONFIG SET requirepass ?"},
      {Arr({"config", "set", "MasterAuth", "s3cret"}), "config set MasterAuth s3cret\r\n",
       "config set MasterAuth ?"},
      {Arr({"Config", "Set", "maxmemory", "1mb", "REQUIREPASS", "s3cret", "masterauth", "s3cret"}),
       "Config Set maxmemory 1mb REQUIREPASS s3cret masterauth s3cret\r\n",
       "Config Set maxmemory 1mb REQUIREPASS ? masterauth ?"},
      {Arr({"CONFIG", "SET", "tls-key-file-pass", "s3cret"}),
       "CONFIG SET tls-key-file-pass s3cret\r\n", "CONFIG SET tls-key-file-pass ?"},
      // Unknown commands make no event and are logged without their arguments.
      {Arr({"HELLO", "3", "AUTH", "bob", "s3cret"}), "HELLO 3 AUTH bob s3cret\r\n", ""},
      {Arr({"ACL", "SETUSER", "bob", ">s3cret"}), "ACL SETUSER bob >s3cret\r\n", ""},
  };
  auto sink = std::make_shared<LineSink>();
  log::UseSink(sink);
  log::SetLevel(log::DEBUG);
  st.OnClear();
  for (const auto& c : cases) {
    for (const auto& form : {c.array_form, c.inline_form}) {
      // A known command before, so the unknown-verb debug line is written too.
      drv.Request("PING\r\n" + form, kT1);
      drv.Response(kT3);
      auto evs = Drain(ch);
      ASSERT_EQ(evs.size(), c.want.empty() ? 1u : 2u) << form;
      if (!c.want.empty()) {
        EXPECT_EQ(evs[1]->Text(), c.want) << form;
      }
      for (const auto& e : evs) EXPECT_EQ(e->Text().find("s3cret"), std::string::npos);
    }
  }
  log::SetLevel(log::INFO);
  log::UseSink(nullptr);
  std::lock_guard g(sink->mu);
  EXPECT_NE(sink->text.find("OK PACKET"), std::string::npos);
  EXPECT_NE(sink->text.find("UNKVERB"), std::string::npos);
  EXPECT_EQ(sink->text.find("s3cret"), std::string::npos) << sink->text;
}

TEST_F(Decoder, FactoryMakesClearedDecoders) {
  auto f = NewHandlerFactory(&ch, true);
  auto h = f();
  auto* s = dynamic_cast<RedisConnectionState*>(h.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->State(), ST_INIT);
  StreamDriver d(h.get());
  d.Request("PING\r\n", kT1);
  d.Response(kT2);
  EXPECT_EQ(Drain(ch).size(), 1u);
}

// Bytes the decoder cannot place (after a hole, on a connection met mid-stream, after a corrupt
// value) make no event, however much they look like commands; it counts again from a whole request
// array at a line start, or from the first bytes after a reply to a client that waits for
// replies. Each script also runs with every request packet of it split in two at every offset.
TEST_F(Decoder, NoCommandsFromBytesItCannotPlace) {
  struct Op {
    enum Kind { kReq, kLose, kReply } kind;
    std::string bytes;  // kReq
    size_t n = 0;       // kLose
  };
  auto Req = [](std::string b) { return Op{Op::kReq, std::move(b)}; };
  auto Lose = [](size_t n) { return Op{Op::kLose, {}, n}; };
  const Op reply{Op::kReply};
  std::string lines;
  for (int i = 0; i < 40; i++) lines += "FLUSHALL\r\n";
  const std::string set = Arr({"SET", "k", lines});
  const size_t head = set.find("FLUSHALL");
  // Lines of commands beyond the bulk limit, so the value is corrupt where it begins.
  std::string huge;
  while (huge.size() <= 131072) huge += "DEL x\r\n";
  const std::string hugeSet = Arr({"SET", "k", huge});
  const size_t hugeHead = hugeSet.find("DEL x");
  struct Case {
    const char* name;
    bool midStream;
    std::vector<Op> ops;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"hole inside a value, then a request array",
       false,
       {Req(set.substr(0, head + 25)), Lose(30), Req(set.substr(head + 55) + Arr({"GET", "a"})),
        reply},
       {"GET a"}},
      {"hole inside a value, then an inline command after the reply",
       false,
       {Req(set.substr(0, head + 25)), Lose(30), Req(set.substr(head + 55)), reply, Req("PING\r\n"),
        reply},
       {"PING"}},
      // Where the hole ended is unknown: a packet's start is no line start.
      {"hole at a command boundary",
       false,
       {Req(Arr({"GET", "a"})), Lose(set.size()), Req(Arr({"GET", "b"})), reply,
        Req(Arr({"GET", "c"})), reply},
       {"GET a", "GET c"}},
      {"met inside a value",
       true,
       {Req(set.substr(head)), Req(Arr({"GET", "a"})), reply, Req("PING\r\n"), reply},
       {"GET a", "PING"}},
      {"met inside a value that ends the turn",
       true,
       {Req(set.substr(head)), reply, Req("PING\r\n"), reply},
       {"PING"}},
      {"met at what looks like a whole request",
       true,
       {Req(Arr({"GET", "a"}) + Arr({"GET", "b"})), reply},
       {"GET b"}},
      {"no line start before an array",
       true,
       {Req("FLUSHALL*1\r\n$4\r\nPING\r\n"), Req("FLUSHALL\r\n"), reply},
       {}},
      {"bulk over the limit, the reply after all of it",
       false,
       {Req(hugeSet), reply, Req("PING\r\n"), reply},
       {"PING"}},
      // The reply answers the first command while the big value is still arriving: what follows
      // it is the rest of the value.
      {"bulk over the limit, a reply in the middle of it",
       false,
       {Req(Arr({"GET", "a"}) + hugeSet.substr(0, hugeHead + 1000)), reply,
        Req(hugeSet.substr(hugeHead + 1000) + Arr({"GET", "b"})), reply},
       {"GET a", "GET b"}},
      {"nested array in step again",
       true,
       {Req("x\r\n*2\r\n$3\r\nGET\r\n$1\r\na\r\nPING\r\n"), reply},
       {"GET a", "PING"}},
  };
  auto run = [&](const Case& c, size_t splitOp, size_t at) {
    query::QueryEventChannel q(4096);
    RedisConnectionState s(&q, true);
    s.OnClear();
    StreamDriver d(&s);
    if (c.midStream) d.Lose(0);
    for (size_t k = 0; k < c.ops.size(); k++) {
      const Op& op = c.ops[k];
      switch (op.kind) {
        case Op::kReq:
          if (k == splitOp) {
            d.Request(std::string_view(op.bytes).substr(0, at), kT1);
            d.Request(std::string_view(op.bytes).substr(at), kT2);
          } else {
            d.Request(op.bytes, kT1);
          }
          break;
        case Op::kLose:
          d.Lose(op.n);
          break;
        case Op::kReply:
          d.Response(kT3);
          s.OnReset();  // the next request turn
          break;
      }
    }
    std::vector<std::string> got;
    for (const auto& e : Drain(q)) got.push_back(e->Text());
    return got;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run(c, c.ops.size(), 0), c.want);
    for (size_t k = 0; k < c.ops.size(); k++) {
      const std::string& b = c.ops[k].bytes;
      if (c.ops[k].kind != Op::kReq || b.size() > 4096) continue;
      for (size_t at = 1; at < b.size(); at++) {
        ASSERT_EQ(run(c, k, at), c.want) << "packet " << k << " split at " << at;
      }
    }
  }
}

// A saved position that the stream no longer holds is the sniffer's to recover.
TEST_F(Decoder, StaleOffsetPanics) {
  st.OnClear();
  EXPECT_EQ(drv.Request("PING\r\n*1\r\n$4\r\nPI", kT1), DecoderNeedMore);
  EXPECT_EQ(st.StartingOffset(), (tcp::Offset{0, 6}));
  tcp::TcpStream emptied;
  emptied.discontinuity = false;
  tcp::TcpReader r(&emptied);
  EXPECT_THROW(st.OnRequest(kT2, &r), rt::Panic);
}

}  // namespace
}  // namespace zr::proto::redis
