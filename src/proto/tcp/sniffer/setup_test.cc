// Sniffer set-up: the capture filter, the pseudo device of capture files, and capture files
// synthesised here read through the capture-file source end to end.
#include "proto/tcp/sniffer/setup.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include "proto/pcap/testing/capture_writer.h"
#include "proto/tcp/sniffer/test_util.h"

namespace zr::proto::tcp::sniffer {
namespace {

using namespace testutil;
namespace pt = pcap::testing;

Endpoint Ep(std::vector<uint8_t> ip, uint16_t port) { return Endpoint{std::move(ip), port}; }
const std::vector<uint8_t> k10_0_0_5 = {10, 0, 0, 5};
const std::vector<uint8_t> kLo = {127, 0, 0, 1};
const std::vector<uint8_t> kV6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// libpcap itself must accept every filter we compose.
void ExpectCompiles(const std::string& filter, int dlt) {
  // A dead handle has a link type and snapshot length but no device, so filters can be compiled
  // without privileges or traffic.
  pcap_t* p = pcap_open_dead(dlt, 65535);
  ASSERT_NE(p, nullptr);
  bpf_program prog;
  EXPECT_EQ(pcap_compile(p, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN), 0)
      << pcap_geterr(p) << " in " << filter;
  pcap_freecode(&prog);
  pcap_close(p);
}

// Checks the exact text and then compiles it, because a filter can match the expected string and
// still be refused by libpcap.
TEST(ComposeBpfTest, Filters) {
  // Left without outer parentheses so that the cases can extend it with further " or " terms.
  const std::string one =
      "(dst host 10.0.0.5 and dst port 6379) or (src host 10.0.0.5 and src port 6379)";
  // The C++ escape yields a single backslash in the filter, as libpcap expects before a protocol
  // name that is also a keyword.
  const std::string oneF = "ip proto \\tcp and (" + one + ")";
  struct Case {
    const char* name;
    std::vector<Endpoint> binds;
    uint8_t sub;
    int vlanLevel, vlanID, dlt;
    std::string want;
    bool v6;
  };
  // After the endpoints, the numbers in each row are subsampling, VLAN levels, VLAN id and link
  // type.
  const Case cases[] = {
      {"one endpoint", {Ep(k10_0_0_5, 6379)}, 0, 0, 0, 1, oneF, false},
      {"shared port",
       {Ep(k10_0_0_5, 6379), Ep(kLo, 6379)},
       0,
       0,
       0,
       1,
       "ip proto \\tcp and ((dst port 6379 and (dst host 10.0.0.5 or dst host 127.0.0.1)) or "
       "(src port 6379 and (src host 10.0.0.5 or src host 127.0.0.1)))",
       false},
      {"different ports",
       {Ep(k10_0_0_5, 6379), Ep(kLo, 6380)},
       0,
       0,
       0,
       1,
       "ip proto \\tcp and (" + one +
           " or (dst host 127.0.0.1 and dst port 6380) or (src host 127.0.0.1 and src port 6380))",
       false},
      {"subsampling 3",
       {Ep(k10_0_0_5, 6379)},
       3,
       0,
       0,
       1,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 6379 and tcp[1]&7=0) or (src host "
       "10.0.0.5 and src port 6379 and tcp[3]&7=0))",
       false},
      {"subsampling with a shared port uses the per-endpoint form",
       {Ep(k10_0_0_5, 6379), Ep(kLo, 6379)},
       1,
       0,
       0,
       1,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 6379 and tcp[1]&1=0) or (src host "
       "10.0.0.5 and src port 6379 and tcp[3]&1=0) or (dst host 127.0.0.1 and dst port 6379 and "
       "tcp[1]&1=0) or (src host 127.0.0.1 and src port 6379 and tcp[3]&1=0))",
       false},
      {"subsampling 8",
       {Ep(k10_0_0_5, 6379)},
       8,
       0,
       0,
       1,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 6379 and tcp[1]=0) or (src host "
       "10.0.0.5 and src port 6379 and tcp[3]=0))",
       false},
      {"subsampling 12 counts as 8",
       {Ep(k10_0_0_5, 6379)},
       12,
       0,
       0,
       1,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 6379 and tcp[1]=0) or (src host "
       "10.0.0.5 and src port 6379 and tcp[3]=0))",
       false},
      {"IPv6 endpoint, never subsampled",
       {Ep(k10_0_0_5, 6379), Ep(kV6, 6380)},
       2,
       0,
       0,
       1,
       "tcp and ((dst host 10.0.0.5 and dst port 6379 and tcp[1]&3=0) or (src host 10.0.0.5 and "
       "src port 6379 and tcp[3]&3=0) or (dst host 2001:db8::1 and dst port 6380) or (src host "
       "2001:db8::1 and src port 6380))",
       true},
      {"VLAN with an id",
       {Ep(k10_0_0_5, 6379)},
       0,
       1,
       100,
       1,
       "(" + oneF + ") or ((vlan 100) and (" + oneF + "))",
       false},
      {"two VLAN levels, any id",
       {Ep(k10_0_0_5, 6379)},
       0,
       2,
       0,
       1,
       "(" + oneF + ") or (vlan and (" + oneF + ")) or (vlan and (" + oneF + "))",
       false},
      {"VLAN on a cooked link is not supported",
       {Ep(k10_0_0_5, 6379)},
       0,
       1,
       100,
       113,
       oneF,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Netdevice dev{"any", c.binds, false, std::nullopt};
    auto f = composeBPF(c.vlanLevel, c.vlanID, c.sub, dev, c.dlt);
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    EXPECT_EQ(f->filter, c.want);
    EXPECT_EQ(f->hasIPv6, c.v6);
    // Compiled for the case's own link type, because whether "vlan" is accepted depends on it.
    ExpectCompiles(f->filter, c.dlt);
  }
  // A device without endpoints has nothing to select, so composing must fail instead of giving a
  // filter with empty parentheses.
  Netdevice none{"any", {}, true, std::nullopt};
  auto f = composeBPF(0, 0, 0, none, 1);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Text(), "composeBPF error: any(IsLoopback )");
}

// A source whose filter installation fails as scripted. What it records outlives it: a failed
// set-up drops the source.
class FilterSource : public TcpPacketGenerator {
 public:
  // Shared between the test and the source, so that the attempts and the closed flag can be read
  // after setup has destroyed the source.
  struct Record {
    std::vector<std::string> errors;  // one per attempt; "" = success
    std::vector<std::string> tried;
    bool closed = false;
  };
  explicit FilterSource(std::shared_ptr<Record> r) : r_(std::move(r)) {}
  void BreakLoop() override {}
  void Close() override { r_->closed = true; }
  int32_t Datalink() override { return 1; }
  Result<Stat> GetStats() override { return Stat{}; }
  void LoopWithCallbackAllocless(int, const std::function<bool(TcpPacket&)>&) override {}
  // The attempt is recorded before the script is consulted, so the first call reads errors[0], the
  // second errors[1]. Calls beyond the end of the script succeed.
  Result<uint32_t> Setfilter(const std::string& f) override {
    r_->tried.push_back(f);
    const std::string e =
        r_->tried.size() <= r_->errors.size() ? r_->errors[r_->tried.size() - 1] : "";
    if (!e.empty()) return Err(e);
    return 7u;
  }

 private:
  std::shared_ptr<Record> r_;
};

TEST(SetupTest, FilterInstallation) {
  Netdevice v4{"eth9", {Ep(k10_0_0_5, 6379)}, false, std::nullopt};
  Netdevice v6{"eth9", {Ep(kV6, 6379)}, false, std::nullopt};
  {
    // An old libpcap that does not know "ip proto \tcp" gets "tcp" instead, once.
    auto raw = std::make_shared<FilterSource::Record>();
    // setup looks for the words "unknown ip proto" in the error text; changing them here would
    // turn off the retry under test.
    raw->errors = {"unknown ip proto 'tcp'"};
    auto res = setup(std::make_unique<FilterSource>(raw), v4, SnifferSettings{});
    ASSERT_NE(res.sniffer, nullptr);
    // The script holds one error, so the second attempt succeeds and no third is made.
    ASSERT_EQ(raw->tried.size(), 2u);
    // Cuts the 19 characters of "ip proto \tcp and (" from the first filter and puts "tcp and ("
    // in front, so everything else must be unchanged.
    EXPECT_EQ(raw->tried[1],
              "tcp and (" + raw->tried[0].substr(std::string("ip proto \\tcp and (").size()));
    EXPECT_EQ(res.sniffer->Device(), "eth9");
  }
  {
    auto raw = std::make_shared<FilterSource::Record>();
    // This text does not match the retry condition, so the filter is tried only once. The IPv6
    // endpoint is what makes ipv6issue true below.
    raw->errors = {"syntax error"};
    auto res = setup(std::make_unique<FilterSource>(raw), v6, SnifferSettings{});
    EXPECT_EQ(res.sniffer, nullptr);
    ASSERT_TRUE(res.err.has_value());
    EXPECT_EQ(
        res.err->Text(),
        "Error: setting filter [tcp and ((dst host 2001:db8::1 and dst port 6379) or (src host "
        "2001:db8::1 and src port 6379))] on eth9 failed: syntax error");
    EXPECT_TRUE(res.ipv6issue);
    EXPECT_TRUE(raw->closed);
    EXPECT_EQ(raw->tried.size(), 1u);
  }
}

TEST(SetupTest, TestDeviceEndpoints) {
  struct Case {
    std::string bindings;
    bool v6;
    std::string want;
  };
  // The rows cover an unspecified address with and without IPv6, a specific IPv6 address in both
  // modes, and a repeated endpoint that must appear once.
  const Case cases[] = {
      {"0.0.0.0:6379", false, "127.0.0.1:6379"},
      {"[::]:6379", true, "127.0.0.1:6379 [::1]:6379"},
      {"[::]:6379", false, "127.0.0.1:6379"},
      {"[2001:db8::1]:6379", false, ""},
      {"[2001:db8::1]:6379", true, "[2001:db8::1]:6379"},
      {"10.0.0.5:6379,10.0.0.5:6379,127.0.0.1:6380", false, "10.0.0.5:6379 127.0.0.1:6380"},
  };
  for (const auto& c : cases) {
    std::string got;
    for (const auto& e : TestDeviceEndpoints(c.bindings, c.v6)) {
      got += (got.empty() ? "" : " ") + EndpointText(e);
    }
    EXPECT_EQ(got, c.want) << c.bindings << " ipv6=" << c.v6;
  }
}

TEST(SetupTest, LiveDeviceThatCannotBeOpened) {
  auto sink = Capture();
  // Drops earlier log lines, so the activation warning found at the end comes from this test.
  sink->Clear();
  Netdevice dev{"zrnosuchdev0", {Ep(k10_0_0_5, 6379)}, false, std::nullopt};
  SnifferSettings s;
  s.timeout = 0;
  auto res = NewTcpConnectionSniffer(dev, s);
  EXPECT_EQ(res.sniffer, nullptr);
  ASSERT_TRUE(res.err.has_value());
  // Only the prefix is compared, since the rest is libpcap's own message and depends on its
  // version and on the user's privileges.
  EXPECT_EQ(res.err->Text().rfind("Openlive(zrnosuchdev0) failed: ", 0), 0u) << res.err->Text();
  // Shows which step failed: libpcap creates a handle for an unknown name and fails only on
  // activation.
  EXPECT_TRUE(sink->Has("Activate failed:"));
}

TEST(SetupTest, MissingCaptureFile) {
  SnifferSettings s;
  // Returns a null handler, which does no harm because opening the file fails before a connection
  // can ask for one.
  s.factory = [] { return std::unique_ptr<TcpConnectionHandler>(); };
  auto res = NewTcpDumpSniffer("/nonexistent/x.pcap", "10.0.0.2:6379", s);
  ASSERT_TRUE(res.err.has_value());
  EXPECT_EQ(res.err->Text().rfind("OpenOffline(/nonexistent/x.pcap,nil) failed: ", 0), 0u)
      << res.err->Text();
}

// Three connections in a synthesised capture file (one whose split request crosses 2^32, one over
// IPv6), read
// through the capture-file source on every link type, in sync and async mode.
TEST(CaptureFileTest, ConnectionsReachTheirDecoders) {
  // The flows are appended one after another and not interleaved, so the handlers are made in the
  // order a, b, c and logs can be indexed by flow.
  std::vector<pt::Segment> segs;
  pt::TcpFlow a("10.0.0.1", 40001, "10.0.0.2", 6379);
  for (auto& s : a.Open()) segs.push_back(s);
  segs.push_back(a.Request("PING\n"));
  segs.push_back(a.Response("PONG\n"));
  for (auto& s : a.Close()) segs.push_back(s);
  // The last two arguments are the initial sequence numbers. The client's SYN takes 0xFFFFFFF0, so
  // its data starts at 0xFFFFFFF1 and the 15 bytes of the first request part end at 2^32. The
  // second part then starts at sequence number 0.
  pt::TcpFlow b("10.0.0.1", 40002, "10.0.0.2", 6379, 0xFFFFFFF0u, 0xFFFFFFFEu);
  for (auto& s : b.Open()) segs.push_back(s);
  segs.push_back(b.Request("SET key-123456 "));  // ends exactly at 2^32
  segs.push_back(b.Request("v\n"));
  segs.push_back(b.Response("OK\n"));
  for (auto& s : b.Close()) segs.push_back(s);
  pt::TcpFlow c("2001:db8::7", 40003, "::1", 6379);
  for (auto& s : c.Open()) segs.push_back(s);
  segs.push_back(c.Request("PING\n"));
  segs.push_back(c.Response("PONG\n"));
  for (auto& s : c.Close()) segs.push_back(s);

  // Flow c sends the same messages as flow a, so this expectation serves both.
  const std::string wantA =
      "resp-end | clear | resp-end | clear | resp-end | reset | req:PING | resp:PONG | resp-end | "
      "clear";
  // "req~" marks a request that is still incomplete. When the rest arrives the decoder sees the
  // whole text again, both parts joined, as "req:".
  const std::string wantB =
      "resp-end | clear | resp-end | clear | resp-end | reset | req~SET key-123456  | req:SET "
      "key-123456 v | resp:OK | resp-end | clear";
  for (pt::Link link : {pt::Link::kEthernet, pt::Link::kLinuxSll, pt::Link::kLoopback}) {
    for (CapSyncMode mode : {CapSyncMode::kSync, CapSyncMode::kAsync}) {
      SCOPED_TRACE(testing::Message()
                   << "dlt " << pt::Dlt(link) << " mode " << CapSyncModeName(mode));
      auto file = pt::TempCaptureFile::Create(link, segs);
      ASSERT_TRUE(file.has_value()) << file.error().Text();
      // The clock, mutex and logs are declared before the sniffer that refers to them, so they are
      // destroyed after it.
      rt::FakeClock clock;
      std::mutex mu;
      std::vector<std::shared_ptr<RecordingHandler::Log>> logs;
      SnifferSettings s;
      s.clock = &clock;
      s.supportIPv6 = true;
      s.factory = [&] {
        auto log = std::make_shared<RecordingHandler::Log>();
        std::lock_guard g(mu);
        logs.push_back(log);
        return std::make_unique<RecordingHandler>(log);
      };
      // Flows a and b talk to the first endpoint and c to the second. Without supportIPv6 above,
      // the second would be dropped and only two connections seen.
      auto res = NewTcpDumpSniffer(file->path(), "10.0.0.2:6379,[::1]:6379", s);
      ASSERT_NE(res.sniffer, nullptr) << res.err->Text();
      auto events = std::make_shared<EventQueue>(64);
      res.sniffer->SetConnectionEventQueue(events);
      res.sniffer->SetSyncMode(mode);
      // Run returns at the end of the file. The checks that follow do not wait, so in asynchronous
      // mode too the decoders must have finished by then.
      res.sniffer->Run(100);
      EXPECT_EQ(Names(Drain(*events)), "open.syn close.fin open.syn close.fin open.syn close.fin");
      // An ASSERT, because the lines below index the vector and would read past its end if a
      // connection were missing.
      ASSERT_EQ(logs.size(), 3u);
      EXPECT_EQ(logs[0]->Joined(), wantA);
      EXPECT_EQ(logs[1]->Joined(), wantB);
      EXPECT_EQ(logs[2]->Joined(), wantA);
      EXPECT_EQ(res.sniffer->ActiveAsyncConns(), 0);
    }
  }
}

// Which connections a capture file yields under the filter settings: the server's clients, but
// with subsampling only those whose port has the low bits clear, with VLAN levels also tagged
// frames, and never the traffic of another server.
TEST(CaptureFileTest, FilterSettingsDecideWhichClientsAreSeen) {
  std::vector<pt::Segment> segs;
  // Adds an open connection with one request and one reply. It is never closed, so each visible
  // flow yields exactly one "open.syn". The tags are applied to every segment of the flow, in both
  // directions.
  auto add_flow = [&](pt::TcpFlow f, std::vector<uint16_t> tags = {}) {
    std::vector<pt::Segment> flow = f.Open();
    flow.push_back(f.Request("PING\n"));
    flow.push_back(f.Response("PONG\n"));
    for (auto& s : flow) {
      s.tags = tags;
      segs.push_back(s);
    }
  };
  // Ports 40000 and 40001 differ in the lowest bit, so subsampling by 1 keeps the first and drops
  // the second.
  add_flow(pt::TcpFlow("10.0.0.1", 40000, "10.0.0.2", 6379));
  add_flow(pt::TcpFlow("10.0.0.1", 40001, "10.0.0.2", 6379));
  add_flow(pt::TcpFlow("10.0.0.5", 40002, "10.0.0.9", 6379));  // another server
  // The port is even, so only the tag keeps this flow out when no VLAN level is allowed.
  add_flow(pt::TcpFlow("10.0.0.1", 40004, "10.0.0.2", 6379), {0x8100});
  auto file = pt::TempCaptureFile::Create(pt::Link::kEthernet, segs);
  ASSERT_TRUE(file.has_value()) << file.error().Text();
  struct Case {
    uint8_t subsampling;
    int vlanLevel;
    std::string events;
  };
  for (const Case& c : {Case{0, 0, "open.syn open.syn"}, Case{1, 0, "open.syn"},
                        Case{0, 1, "open.syn open.syn open.syn"}}) {
    SCOPED_TRACE(testing::Message()
                 << "subsampling " << int(c.subsampling) << " vlan " << c.vlanLevel);
    SnifferSettings s;
    s.subsampling = c.subsampling;
    s.vlanLevel = c.vlanLevel;
    s.factory = [] {
      // The log is not kept, because the connection events alone tell which clients passed the
      // filter.
      return std::make_unique<RecordingHandler>(std::make_shared<RecordingHandler::Log>());
    };
    auto res = NewTcpDumpSniffer(file->path(), "10.0.0.2:6379", s);
    ASSERT_NE(res.sniffer, nullptr) << res.err->Text();
    auto events = std::make_shared<EventQueue>(64);
    res.sniffer->SetConnectionEventQueue(events);
    res.sniffer->Run(100);
    EXPECT_EQ(Names(Drain(*events)), c.events);
  }
}

}  // namespace
}  // namespace zr::proto::tcp::sniffer
