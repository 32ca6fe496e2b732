// Frames per second of reading a synthesised capture file: a bare libpcap read (pcap_loop with an
// empty handler) beside the same read through the capture handle's per-frame decode and counters.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "proto/pcap/pcap.h"
#include "proto/pcap/testing/capture_writer.h"

namespace {

namespace pt = zr::proto::pcap::testing;

constexpr int kConnections = 100;
constexpr int kRoundTrips = 100;  // per connection: 20,000 data frames

// Redis request and response frames of many connections on the "any" device's link type.
const pt::TempCaptureFile& Capture() {
  static const pt::TempCaptureFile* file = [] {
    std::vector<pt::Segment> segs;
    for (int c = 0; c < kConnections; ++c) {
      pt::TcpFlow f("10.0.0." + std::to_string(c % 250 + 1), static_cast<uint16_t>(40000 + c),
                    "10.1.0.1", 6379, 1000u * static_cast<uint32_t>(c), 0xfffff000u);
      for (int r = 0; r < kRoundTrips; ++r) {
        segs.push_back(f.Request("*3\r\n$3\r\nSET\r\n$8\r\nkey:" + std::to_string(1000 + r) +
                                 "\r\n$5\r\nvalue\r\n"));
        segs.push_back(f.Response("+OK\r\n"));
      }
    }
    auto t = pt::TempCaptureFile::Create(pt::Link::kLinuxSll, segs);
    if (!t) std::abort();
    return new pt::TempCaptureFile(std::move(*t));
  }();
  return *file;
}

void NoOp(u_char* user, const pcap_pkthdr*, const u_char*) { ++*reinterpret_cast<int64_t*>(user); }

void BM_BareLibpcapRead(benchmark::State& state) {
  const std::string& path = Capture().path();
  int64_t frames = 0;
  for (auto _ : state) {
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t* p = pcap_open_offline(path.c_str(), errbuf);
    if (!p) {
      state.SkipWithError(errbuf);
      return;
    }
    pcap_loop(p, 0, NoOp, reinterpret_cast<u_char*>(&frames));
    pcap_close(p);
  }
  state.SetItemsProcessed(frames);
}
BENCHMARK(BM_BareLibpcapRead)->Unit(benchmark::kMillisecond);

void BM_ReadThroughFrameDecoder(benchmark::State& state) {
  const std::string& path = Capture().path();
  int64_t frames = 0;
  uint64_t payload = 0;
  for (auto _ : state) {
    auto h = zr::proto::pcap::Pcap::OpenOffline(path);
    if (!h) {
      state.SkipWithError(h.error().Text().c_str());
      return;
    }
    (*h)->LoopWithCallbackAllocless(0, [&](zr::proto::pcap::pkt::TcpPacket& p) {
      ++frames;
      payload += p.Payload.size();
      return false;
    });
  }
  benchmark::DoNotOptimize(payload);
  state.SetItemsProcessed(frames);
}
BENCHMARK(BM_ReadThroughFrameDecoder)->Unit(benchmark::kMillisecond);

}  // namespace
