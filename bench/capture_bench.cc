// Frames per second through the capture path (frame decode, classification, connection table,
// stream reassembly, a decoder that takes every run whole) on a synthesised capture file, beside
// a bare libpcap read of the same file.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <cstdio>
#include <string>
#include <vector>

#include "log/log.h"
#include "proto/pcap/testing/capture_writer.h"
#include "proto/tcp/reader.h"
#include "proto/tcp/sniffer/setup.h"

namespace {

namespace pt = zr::proto::pcap::testing;
namespace sn = zr::proto::tcp::sniffer;
namespace tcp = zr::proto::tcp;

constexpr int kConns = 2000;
constexpr int kExchanges = 10;

// Consumes whatever is readable.
class SwallowHandler : public tcp::TcpConnectionHandler {
 public:
  void OnClear() override {}
  void OnReset() override {}
  tcp::DecoderResponse OnRequest(tcp::Time, tcp::TcpReader* r) override { return Take(r); }
  tcp::DecoderResponse OnResponse(tcp::Time, tcp::TcpReader* r) override { return Take(r); }

 private:
  static tcp::DecoderResponse Take(tcp::TcpReader* r) {
    if (r == nullptr) return tcp::DecoderNeedMore;
    benchmark::DoNotOptimize(r->PayloadStats());
    r->Clear();
    return tcp::DecoderDone;
  }
};

struct Capture {
  std::unique_ptr<pt::TempCaptureFile> file;
  size_t frames = 0;
};

Capture Written(const std::vector<pt::Segment>& segs) {
  auto file = pt::TempCaptureFile::Create(pt::Link::kEthernet, segs);
  if (!file) {
    std::fprintf(stderr, "capture: %s\n", file.error().Text().c_str());
    std::abort();
  }
  return Capture{std::make_unique<pt::TempCaptureFile>(std::move(*file)), segs.size()};
}

// kConns connections, each opened, kExchanges request/response pairs (one in four requests split
// over two segments), then closed; connections interleave in groups of 50.
const Capture& TheCapture() {
  static Capture c = [] {
    std::vector<pt::Segment> segs;
    for (int g = 0; g < kConns; g += 50) {
      std::vector<pt::TcpFlow> flows;
      for (int i = g; i < g + 50; i++) {
        flows.emplace_back("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1),
                           uint16_t(20000 + i), "10.9.9.9", 6379, uint32_t(i) * 7919u,
                           0xFFFFF000u + uint32_t(i));
      }
      for (auto& f : flows) {
        for (auto& s : f.Open()) segs.push_back(s);
      }
      for (int k = 0; k < kExchanges; k++) {
        for (auto& f : flows) {
          if (k % 4 == 0) {
            segs.push_back(f.Request("*3\r\n$3\r\nSET\r\n$5\r\nkey"));
            segs.push_back(f.Request("01\r\n$5\r\nvalue\r\n"));
          } else {
            segs.push_back(f.Request("*2\r\n$3\r\nGET\r\n$5\r\nkey01\r\n"));
          }
          segs.push_back(f.Response("$5\r\nvalue\r\n"));
        }
      }
      for (auto& f : flows) {
        for (auto& s : f.Close()) segs.push_back(s);
      }
    }
    return Written(segs);
  }();
  return c;
}

// The shape of a benchmark client's traffic: 50 long-lived connections taking turns, each
// exchange one request and one response segment, so that the per-frame path dominates.
const Capture& LongLivedCapture() {
  static Capture c = [] {
    constexpr int kClients = 50;
    constexpr int kRounds = 1000;
    std::vector<pt::TcpFlow> flows;
    for (int i = 0; i < kClients; i++) {
      flows.emplace_back("127.0.0.1", uint16_t(30000 + i), "127.0.0.1", 6379, uint32_t(i) * 104729u,
                         0x7FFFF000u + uint32_t(i));
    }
    std::vector<pt::Segment> segs;
    for (auto& f : flows) {
      for (auto& s : f.Open()) segs.push_back(s);
    }
    for (int k = 0; k < kRounds; k++) {
      for (auto& f : flows) {
        segs.push_back(f.Request("*3\r\n$3\r\nSET\r\n$16\r\nkey:000000" +
                                 std::to_string(100000 + k) + "\r\n$3\r\nxxx\r\n"));
        segs.push_back(f.Response("+OK\r\n"));
      }
    }
    return Written(segs);
  }();
  return c;
}

// Reads the whole file with libpcap alone; false (and the benchmark skipped) on an error or a
// short read.
bool BareRead(benchmark::State& state, const Capture& c) {
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(c.file->path().c_str(), err);
  if (p == nullptr) {
    state.SkipWithError(err);
    return false;
  }
  size_t n = 0;
  pcap_loop(
      p, 0,
      [](u_char* user, const pcap_pkthdr*, const u_char* bytes) {
        benchmark::DoNotOptimize(bytes);
        ++*reinterpret_cast<size_t*>(user);
      },
      reinterpret_cast<u_char*>(&n));
  pcap_close(p);
  if (n != c.frames) {
    state.SkipWithError("short read");
    return false;
  }
  return true;
}

// Runs the whole file through a sniffer for `binding` in `mode`; false (and the benchmark
// skipped) when the sniffer cannot be made.
bool Sniff(benchmark::State& state, const Capture& c, const std::string& binding,
           sn::CapSyncMode mode, int max_conn) {
  sn::SnifferSettings s;
  s.factory = [] { return std::make_unique<SwallowHandler>(); };
  auto res = sn::NewTcpDumpSniffer(c.file->path(), binding, s);
  if (!res.sniffer) {
    state.SkipWithError(res.err->Text().c_str());
    return false;
  }
  res.sniffer->SetSyncMode(mode);
  res.sniffer->Run(max_conn);
  return true;
}

void SetFrameRate(benchmark::State& state, const Capture& c) {
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(c.frames));
  state.counters["frames/s"] =
      benchmark::Counter(double(c.frames), benchmark::Counter::kIsIterationInvariantRate);
}

void SetFrameCost(benchmark::State& state, const Capture& c) {
  state.counters["ns/frame"] =
      benchmark::Counter(double(c.frames), benchmark::Counter::kIsIterationInvariantRate |
                                               benchmark::Counter::kInvert);
}

void BM_BarePcapRead(benchmark::State& state) {
  const Capture& c = TheCapture();
  for (auto _ : state) {
    if (!BareRead(state, c)) return;
  }
  SetFrameRate(state, c);
}
BENCHMARK(BM_BarePcapRead)->Unit(benchmark::kMillisecond);

void BM_CaptureFileThroughSniffer(benchmark::State& state) {
  const Capture& c = TheCapture();
  zr::log::SetLevel(zr::log::WARN);
  const auto mode = static_cast<sn::CapSyncMode>(state.range(0));
  for (auto _ : state) {
    if (!Sniff(state, c, "10.9.9.9:6379", mode, kConns)) return;
  }
  SetFrameRate(state, c);
}
BENCHMARK(BM_CaptureFileThroughSniffer)
    ->Arg(int(sn::CapSyncMode::kSync))
    ->Arg(int(sn::CapSyncMode::kAuto))
    ->Arg(int(sn::CapSyncMode::kAsync))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Steady state: the same path on long-lived connections, beside the bare read of that file.
void BM_LongLivedBareRead(benchmark::State& state) {
  const Capture& c = LongLivedCapture();
  for (auto _ : state) {
    if (!BareRead(state, c)) return;
  }
  SetFrameCost(state, c);
}
BENCHMARK(BM_LongLivedBareRead)->Unit(benchmark::kMillisecond);

void BM_LongLivedThroughSniffer(benchmark::State& state) {
  const Capture& c = LongLivedCapture();
  zr::log::SetLevel(zr::log::WARN);
  for (auto _ : state) {
    if (!Sniff(state, c, "127.0.0.1:6379", sn::CapSyncMode::kSync, 100)) return;
  }
  SetFrameCost(state, c);
}
BENCHMARK(BM_LongLivedThroughSniffer)->Unit(benchmark::kMillisecond);

}  // namespace
