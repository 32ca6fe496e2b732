// The metrics road end to end: a capture file replayed through the sniffer and the Redis decoder,
// the events fanned out and folded into per-second samples, and the samples delivered to a fake
// aggregator over each transport. What the aggregator receives must count every command once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/aggregator/select.h"
#include "core/aggregator/testing/fake_aggregator.h"
#include "proto/pcap/pcap.h"
#include "proto/pcap/testing/capture_writer.h"
#include "proto/redis/decoder.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "queryagent/fanout.h"
#include "queryagent/metrics.h"
#include "rt/task.h"

namespace zr::queryagent {
namespace {

namespace pt = proto::pcap::testing;
namespace sniffer = proto::tcp::sniffer;
using core::aggregator::testing::FakeAggregator;
using std::chrono::milliseconds;

// A capture file as the sniffer's packet source.
class FileSource : public sniffer::TcpPacketGenerator {
 public:
  explicit FileSource(std::unique_ptr<proto::pcap::Pcap> h) : h_(std::move(h)) {}
  void BreakLoop() override { h_->BreakLoop(); }
  void Close() override { h_->Close(); }
  int32_t Datalink() override { return h_->Datalink(); }
  Result<proto::pcap::stat::Stat> GetStats() override { return h_->Getstats(); }
  void LoopWithCallbackAllocless(int count,
                                 const std::function<bool(sniffer::TcpPacket&)>& cb) override {
    h_->LoopWithCallbackAllocless(count, cb);
  }
  Result<uint32_t> Setfilter(const std::string& f) override { return h_->Setfilter(f); }

 private:
  std::unique_ptr<proto::pcap::Pcap> h_;
};

std::string Resp(const std::vector<std::string>& words) {
  std::string out = "*" + std::to_string(words.size()) + "\r\n";
  for (const auto& w : words) out += "$" + std::to_string(w.size()) + "\r\n" + w + "\r\n";
  return out;
}

// Several client connections over a few seconds: single commands, pipelined batches answered by
// one reply segment, inline commands, and a request split over two segments. `want` gets the
// number of commands of each verb.
std::vector<pt::Segment> Traffic(std::map<std::string, int>& want) {
  std::vector<pt::Segment> segs;
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  for (int c = 0; c < 4; c++) {
    pt::TcpFlow f("10.0.0." + std::to_string(10 + c), static_cast<uint16_t>(40000 + c), "10.0.0.2",
                  6379, 1000 + static_cast<uint32_t>(c) * 7777, 900000, t0 + milliseconds(c * 3),
                  std::chrono::microseconds(150));
    for (auto& s : f.Open()) segs.push_back(s);
    for (int i = 0; i < 60 + c * 10; i++) {
      f.set_time(t0 + milliseconds(40 * i + c));  // spread over a few seconds
      switch (i % 5) {
        case 0:
          segs.push_back(f.Request(Resp({"GET", "k" + std::to_string(i)})));
          segs.push_back(f.Response("$-1\r\n"));
          want["get"]++;
          break;
        case 1:
          segs.push_back(
              f.Request(Resp({"SET", "a", "1"}) + Resp({"SET", "b", "2"}) + Resp({"INCR", "n"})));
          segs.push_back(f.Response("+OK\r\n+OK\r\n:1\r\n"));
          want["set"] += 2;
          want["incr"]++;
          break;
        case 2:
          segs.push_back(f.Request("PING\r\n"));
          segs.push_back(f.Response("+PONG\r\n"));
          want["ping"]++;
          break;
        case 3: {
          std::string r = Resp({"HSET", "h", "f", "v"});
          segs.push_back(f.Request(r.substr(0, 9)));
          segs.push_back(f.Request(r.substr(9)));
          segs.push_back(f.Response(":1\r\n"));
          want["hset"]++;
          break;
        }
        default:
          segs.push_back(f.Request(Resp({"LPUSH", "l", "x"})));
          segs.push_back(f.ServerAck());
          segs.push_back(f.Response(":3\r\n"));
          want["lpush"]++;
          break;
      }
    }
    for (auto& s : f.Close()) segs.push_back(s);
  }
  std::stable_sort(segs.begin(), segs.end(),
                   [](const pt::Segment& a, const pt::Segment& b) { return a.ts < b.ts; });
  return segs;
}

// Sums of the values received per metric name, from binary packets or text lines.
std::map<std::string, double> Sums(FakeAggregator& agg, bool binary) {
  std::map<std::string, double> sums;
  if (binary) {
    for (const auto& p : agg.Packets()) {
      for (const auto& r : p.records) sums[r.name] += r.value;
    }
    return sums;
  }
  for (const auto& d : agg.Datagrams()) {
    std::istringstream in(d);
    std::string host, name, type;
    double value;
    while (in >> host >> name >> value >> type) sums[name] += value;
  }
  return sums;
}

struct Transport {
  const char* name;
  bool unix_socket;
  bool binary;
};

class ReplayTest : public ::testing::TestWithParam<Transport> {};

TEST_P(ReplayTest, VerbThroughputAddsUpToTheCommandsInTheCapture) {
  const Transport tr = GetParam();
  char tmpl[] = "/tmp/zr-replay-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  struct Cleanup {
    std::string d;
    ~Cleanup() { std::filesystem::remove_all(d); }
  } cleanup{tmpl};

  std::map<std::string, int> want;
  auto segs = Traffic(want);
  auto file = pt::TempCaptureFile::Create(pt::Link::kEthernet, segs);
  ASSERT_TRUE(file) << file.error().Text();
  int total = 0;
  for (const auto& [v, n] : want) total += n;

  FakeAggregator agg(tr.unix_socket ? std::string(tmpl) + "/agg.sock" : "");
  std::vector<std::string> uris;
  if (tr.unix_socket) uris.push_back(agg.UnixPath());
  uris.push_back(agg.UdpAddr());

  // The run loop's wiring, with the flush ticks driven here.
  auto query_events = std::make_shared<proto::query::QueryEventChannel>(1024);
  auto fan = FanOut(query_events, 1024, 1, 1);
  auto selection = rt::Go("selection", [&] {
    while (fan[1]->Recv()) {
    }
  });
  SampleChannel stats(400);
  core::aggregator::DoneChannel done(1);
  TickChannel flush(1), minute(1);
  CheckPoint cp;
  MetricsSettings settings;
  settings.host_id = 77;
  auto metrics =
      rt::Go("SampleMetrics", [&] { SampleMetrics(*fan[0], stats, flush, minute, settings, cp); });
  auto sender = rt::Go("aggregator", [&] {
    common::aggregator::SelectEnv env;
    env.sender.jitter_start = false;
    common::aggregator::SendToAggregator(uris, tr.binary, "zi-roraz-idaru", stats, &done, env);
  });
  std::atomic<bool> stop_ticks = false;
  auto ticker = rt::Go("ticks", [&] {
    // Stamped with past seconds, so the paced sender does not hold the samples back.
    auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    while (!stop_ticks) {
      if (flush.TrySend(t) == rt::SendStatus::kOk) t += std::chrono::seconds(1);
      std::this_thread::sleep_for(milliseconds(2));
    }
  });

  auto h = proto::pcap::Pcap::OpenOffline(file->path());
  ASSERT_TRUE(h) << h.error().Text();
  {
    sniffer::TcpConnectionSniffer s(std::make_unique<FileSource>(std::move(*h)), "file",
                                    {sniffer::Endpoint{{10, 0, 0, 2}, 6379}},
                                    proto::redis::NewHandlerFactory(query_events.get(), false));
    s.Run(10000);
  }

  // The last partial second is flushed by a later tick; wait until every command arrived.
  const std::string all = "host.totals.queries.tput";
  ASSERT_TRUE(agg.WaitFor([&] { return Sums(agg, tr.binary)[all] >= total; }))
      << Sums(agg, tr.binary)[all] << " of " << total;
  stop_ticks = true;
  ticker.join();
  query_events->Close();
  metrics.join();
  stats.Close();
  EXPECT_EQ(done.Recv(), 1);
  selection.join();

  auto sums = Sums(agg, tr.binary);
  EXPECT_EQ(sums[all], total);
  for (const auto& [verb, n] : want) {
    EXPECT_EQ(sums["host.verbs." + verb + ".tput"], n) << verb;
  }
  for (int c = 0; c < 4; c++) {
    EXPECT_EQ(sums["host.callers.10_0_0_" + std::to_string(10 + c) + ".tput"],
              (60 + c * 10) / 5 * 7)  // seven commands in every five exchanges
        << c;
  }
  // Every sample was stamped and addressed as the ticks and the host say.
  if (tr.binary) {
    for (const auto& p : agg.Packets()) EXPECT_EQ(p.host, 77u);
  }
  EXPECT_GT(sums["agents.zi_roraz_idaru.metrics_sent.count"], 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, ReplayTest,
                         ::testing::Values(Transport{"UnixStreamBinary", true, true},
                                           Transport{"UdpPacedBinary", false, true},
                                           Transport{"UdpText", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zr::queryagent
