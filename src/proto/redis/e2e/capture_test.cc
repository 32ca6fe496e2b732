// Small synthesised captures replayed through the sniffer and the Redis decoder, in every capture
// mode: segments reordered, lost, a capture started in the middle of a transfer, values that are
// not request syntax. The events must be the commands the client sent and could be placed, never
// commands read out of a value.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "proto/pcap/pcap.h"
#include "proto/pcap/testing/capture_writer.h"
#include "proto/redis/decoder.h"
#include "proto/redis/testing/resp.h"
#include "proto/redis/testing/stream_driver.h"
#include "proto/tcp/sniffer/setup.h"
#include "proto/tcp/sniffer/sniffer.h"

namespace zr::proto::redis::e2e {
namespace {

namespace sniffer = tcp::sniffer;

namespace pt = pcap::testing;
using std::chrono::milliseconds;
using testing::Arr;

const sniffer::CapSyncMode kModes[] = {sniffer::CapSyncMode::kSync, sniffer::CapSyncMode::kAsync,
                                       sniffer::CapSyncMode::kAuto};

// Events by verb after replaying `segs` with the server at 10.0.0.2:6379.
std::map<std::string, int> Replay(const std::vector<pt::Segment>& segs, sniffer::CapSyncMode mode) {
  auto file = pt::TempCaptureFile::Create(pt::Link::kEthernet, segs);
  EXPECT_TRUE(file) << file.error().Text();
  // EXPECT with an early return, because gtest's ASSERT macros need a void function. The empty map
  // differs from every case's want, so the comparison fails too.
  if (!file) return {};
  auto h = pcap::Pcap::OpenOffline(file->path());
  EXPECT_TRUE(h) << h.error().Text();
  if (!h) return {};
  // Nothing reads the channel until the sniffer is destroyed at the end of the block below, so it
  // needs room for all events of a capture; the cases expect ten at most.
  query::QueryEventChannel events(1 << 16);
  {
    sniffer::TcpConnectionSniffer s(
        std::make_unique<sniffer::LibpcapTcpPacketGenerator>(std::move(*h)), "file",
        {sniffer::Endpoint{{10, 0, 0, 2}, 6379}}, NewHandlerFactory(&events, true));
    s.SetSyncMode(mode);
    s.Run(100);
  }
  std::map<std::string, int> by_verb;
  for (const auto& e : testing::Drain(events)) by_verb[e->Verb()]++;
  return by_verb;
}

// `payload` as client segments of at most `mss` bytes.
std::vector<pt::Segment> Requests(pt::TcpFlow& f, const std::string& payload, size_t mss = 1448) {
  // Cut in stream order, so entry i starts at byte i * mss; the cases reorder or drop entries
  // afterwards.
  std::vector<pt::Segment> out;
  for (size_t at = 0; at < payload.size(); at += mss)
    out.push_back(f.Request(payload.substr(at, mss)));
  return out;
}

// Adds whole lines only, so the result can overshoot: the 7-byte "DEL x\r\n" with 200000 gives
// 28572 lines, 200004 bytes. An empty `line` would loop forever for a nonzero `at_least`.
std::string Lines(const std::string& line, size_t at_least) {
  std::string v;
  while (v.size() < at_least) v += line;
  return v;
}

struct Case {
  const char* name;
  // Builds the capture of one flow.
  std::vector<pt::Segment> (*build)(pt::TcpFlow& f);
  // Compared as a whole map, so a verb missing here must not occur at all, such as a FLUSHALL read
  // out of a value.
  std::map<std::string, int> want;
};

const Case kCases[] = {
    {"second segment of each request first",
     [](pt::TcpFlow& f) {
       auto segs = f.Open();
       for (int i = 0; i < 10; i++) {
         // With its framing the request is a little over 2000 bytes, so at 1448 per segment there
         // are two parts to swap.
         auto parts = Requests(f, Arr({"SET", "k" + std::to_string(i), std::string(2000, 'v')}));
         segs.push_back(parts[1]);
         segs.push_back(parts[0]);
         segs.push_back(f.Response("+OK\r\n"));
       }
       return segs;
     },
     {{"set", 10}}},
    {"three segments in the order 1, 3, 2 and 3, 2, 1",
     [](pt::TcpFlow& f) {
       auto segs = f.Open();
       for (int i = 0; i < 4; i++) {
         auto p = Requests(f, Arr({"SET", "k", std::string(3000, 'v')}));
         for (int k : i % 2 == 0 ? std::vector{0, 2, 1} : std::vector{2, 1, 0})
           segs.push_back(p[k]);
         segs.push_back(f.Response("+OK\r\n"));
       }
       return segs;
     },
     {{"set", 4}}},
    {"one segment of a value made of commands lost",
     [](pt::TcpFlow& f) {
       auto segs = f.Open();
       auto p = Requests(f, Arr({"SET", "k", Lines("FLUSHALL\r\n", 60000)}));
       // Drops stream bytes 4344 to 5791, inside the value. The incomplete SET is not expected and
       // the FLUSHALL lines after the hole must not count; GET and PING, sent after the reply,
       // must.
       p.erase(p.begin() + 3);
       segs.insert(segs.end(), p.begin(), p.end());
       segs.push_back(f.Response("+OK\r\n"));
       segs.push_back(f.Request(Arr({"GET", "k"})));
       segs.push_back(f.Response("$1\r\nv\r\n"));
       segs.push_back(f.Request("PING\r\n"));
       segs.push_back(f.Response("+PONG\r\n"));
       return segs;
     },
     {{"get", 1}, {"ping", 1}}},
    {"capture started in the middle of a value made of commands",
     [](pt::TcpFlow& f) {
       (void)f.Open();
       auto p = Requests(f, Arr({"SET", "k", Lines("DEL x\r\n", 200000)}));
       // Leaves out the handshake and the first 5 * 1448 = 7240 bytes, the SET header among them,
       // so the capture opens on value lines that look like inline DEL commands. The one DEL
       // expected is the request after +OK.
       std::vector<pt::Segment> segs(p.begin() + 5, p.end());
       segs.push_back(f.Response("+OK\r\n"));
       segs.push_back(f.Request("DEL x\r\n"));
       segs.push_back(f.Response(":0\r\n"));
       return segs;
     },
     {{"del", 1}}},
    // The server answers the first command while the big value is still arriving.
    {"value over the bulk limit made of commands, a reply in its middle",
     [](pt::TcpFlow& f) {
       auto segs = f.Open();
       auto p = Requests(f, Arr({"GET", "a"}) + Arr({"SET", "k", Lines("FLUSHALL\r\n", 140000)}) +
                                Arr({"GET", "b"}));
       // Twenty segments are 28960 bytes, well inside the 140000-byte value, so the nil reply to
       // the first GET lands there. Both GETs count, the oversized SET does not.
       segs.insert(segs.end(), p.begin(), p.begin() + 20);
       segs.push_back(f.Response("$-1\r\n"));
       segs.insert(segs.end(), p.begin() + 20, p.end());
       segs.push_back(f.Response("+OK\r\n$-1\r\n"));
       return segs;
     },
     {{"get", 2}}},
    {"count that would wrap to one",
     [](pt::TcpFlow& f) {
       auto segs = f.Open();
       // The count is 2^64 + 1, which wraps to 1 in 64 bits and would make this a complete GET.
       // Only the later GET may count.
       segs.push_back(f.Request("*18446744073709551617\r\n$3\r\nGET\r\n"));
       segs.push_back(f.Response("-ERR Protocol error\r\n"));
       segs.push_back(f.Request(Arr({"GET", "k"})));
       segs.push_back(f.Response("$-1\r\n"));
       return segs;
     },
     {{"get", 1}}},
};

TEST(CaptureReplay, OnlyCommandsThatCanBePlaced) {
  // The second start is 4096 below 2^32, so longer streams carry their sequence numbers through
  // zero.
  const uint32_t isns[] = {1000, 0xFFFFF000u};
  for (const auto& c : kCases) {
    for (const uint32_t isn : isns) {
      pt::TcpFlow f("10.0.0.1", 40000, "10.0.0.2", 6379, isn, 0xFFFFFF00u,
                    std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)),
                    std::chrono::microseconds(50));
      // Built once per flow, so all three modes replay the same segments.
      auto segs = c.build(f);
      for (auto& s : f.Close()) segs.push_back(s);
      for (const auto mode : kModes) {
        SCOPED_TRACE(::testing::Message()
                     << c.name << " isn=" << isn << " mode " << sniffer::CapSyncModeName(mode));
        EXPECT_EQ(Replay(segs, mode), c.want);
      }
    }
  }
}

}  // namespace
}  // namespace zr::proto::redis::e2e
