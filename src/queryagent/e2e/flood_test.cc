// A flood of distinct keys through the whole sampling road: capture files replayed through the
// sniffer and the Redis decoder, the fan-out, sample selection with its digest queue, and the
// outcome tracker watching the rate of new digests. The tracker's clock moves a rate bucket
// forward between captures, so the captures stand for minutes of traffic.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/digest/redis/digester.h"
#include "dbagent/samplestats.h"
#include "proto/pcap/pcap.h"
#include "proto/pcap/testing/capture_writer.h"
#include "proto/redis/decoder.h"
#include "proto/redis/digestlevel/digestlevel.h"
#include "proto/tcp/sniffer/setup.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "queries/queries.h"
#include "queryagent/fanout.h"
#include "queryagent/outcomes.h"
#include "rt/clock.h"
#include "rt/task.h"
#include "rt/testing/tempdir.h"

namespace zr::queryagent::e2e {
namespace flood {

namespace pt = proto::pcap::testing;
namespace sniffer = proto::tcp::sniffer;
using namespace std::chrono_literals;

class Service : public queries::ApiClient {
 public:
  api_client::ApiResult BulkCreate(const std::vector<queries::Query>& qs) override {
    std::lock_guard g(mu);
    for (const auto& q : qs) digests.push_back(q.digest);
    return {};
  }
  std::mutex mu;
  std::vector<std::string> digests;
};

class Events : public EventService {
 public:
  api_client::ApiResult Create(api_client::Event& ev) override {
    std::lock_guard g(mu);
    events.push_back(ev);
    return {};
  }
  std::mutex mu;
  std::vector<api_client::Event> events;
};

// A key of letters g-z only, so that the default digest keeps it whole.
std::string Key(int n) {
  std::string k = "k";
  do {
    k += char('g' + n % 20);
    n /= 20;
  } while (n > 0);
  return k;
}

// `n` GETs of distinct keys from `first` on, over one connection.
std::vector<pt::Segment> Gets(int first, int n) {
  std::vector<pt::Segment> segs;
  pt::TcpFlow f("10.0.3.1", uint16_t(43000 + first % 1000), "10.0.0.2", 6379, 100, 900000,
                std::chrono::system_clock::time_point(1700000000s), 20us);
  for (auto& s : f.Open()) segs.push_back(s);
  for (int i = first; i < first + n; i++) {
    const std::string k = Key(i);
    segs.push_back(f.Request("*2\r\n$3\r\nGET\r\n$" + std::to_string(k.size()) + "\r\n" + k +
                             "\r\n"));
    segs.push_back(f.Response("$-1\r\n"));
  }
  for (auto& s : f.Close()) segs.push_back(s);
  return segs;
}

TEST(DigestFloodTest, HighDistinctRateMakesLaterDigestsCommandOnly) {
  auto& level = proto::redis::digestlevel::RedisLevel();
  level.Reset();
  rt::FakeClock clock;
  auto query_events = std::make_shared<proto::query::QueryEventChannel>(1024);
  auto fan = FanOut(query_events, 1024, 2, 0);
  auto metrics = rt::Go("metrics", [&] {
    while (fan[0]->Recv()) {
    }
  });

  auto service = std::make_shared<Service>();
  core::polytick::TickChannel digest_ticks(1);
  auto digests = queries::NewDigestQueue(1 << 20, 1 << 20, 0, service, digest_ticks, nullptr);
  OutcomeChannel outcomes(500);
  auto selection = rt::Go("SampleStats", [&] {
    dbagent::SampleStatsSettings s;
    s.clock = &clock;
    dbagent::SampleStats(*fan[1], *digests, nullptr, outcomes, s);
  });

  Events events;
  core::polytick::TickChannel ticks(1);
  core::telemetry::SampleChannel stats(100);
  TrackSettings ts;
  ts.host_id = 1;
  ts.level = &level;
  ts.clock = &clock;
  auto tracker =
      rt::Go("TrackSamplesDigests", [&] { TrackSamplesDigests(events, outcomes, ticks, stats, ts); });

  const rt::testing::ScopedTempDir dir("zr-flood-");
  auto replay = [&](int first, int n) {
    const std::string path = (dir / "flood.pcap").string();
    ASSERT_TRUE(pt::WriteCaptureFile(path, pt::Link::kEthernet, Gets(first, n)));
    auto h = proto::pcap::Pcap::OpenOffline(path);
    ASSERT_TRUE(h) << h.error().Text();
    sniffer::TcpConnectionSniffer s(std::make_unique<sniffer::LibpcapTcpPacketGenerator>(std::move(*h)), "file",
                                    {sniffer::Endpoint{{10, 0, 0, 2}, 6379}},
                                    proto::redis::NewHandlerFactory(query_events.get(), false));
    s.Run(100);
  };
  // Ticks until the tracker has counted `sent` new digests; the last sample, and whether any
  // tick on the way reported a high rate.
  auto tick_until = [&](double sent) {
    core::telemetry::Sample last;
    bool high = false;
    for (int i = 0; i < 2000; i++) {
      ticks.Send(clock.Now());
      last = *stats.Recv();
      high = high || last.Points.count("agents.zi_roraz_idaru.digests.high_rate") > 0;
      if (last.Points["agents.zi_roraz_idaru.digests_sent.tput"].Value >= sent) break;
      std::this_thread::sleep_for(1ms);
    }
    return std::make_pair(last, high);
  };

  // 300 new digests a second, bucket after bucket, until the level goes up.
  constexpr int kPerBucket = 300;
  int buckets = 0;
  for (; buckets < 8; buckets++) {
    replay(buckets * kPerBucket, kPerBucket);
    auto [s, high] = tick_until((buckets + 1) * kPerBucket);
    ASSERT_EQ(s.Points["agents.zi_roraz_idaru.digests_sent.tput"].Value,
              (buckets + 1) * kPerBucket);
    if (high) break;
    clock.Advance(91s);
  }
  // The fourth bucket change after the rate rose is the first with three high buckets in a row.
  EXPECT_EQ(buckets, 4);
  EXPECT_EQ(core::digest::redis::GetDigestFlags(), core::digest::redis::kDigestCmdonly);
  {
    std::lock_guard g(events.mu);
    ASSERT_EQ(events.events.size(), 1u);
    const auto& ev = events.events[0];
    EXPECT_EQ(ev.type, "High Distinct Query Rate");
    EXPECT_EQ(ev.level, "warn");
    EXPECT_EQ(ev.metric, "agents.zi_roraz_idaru.digests.avg_tput");
    EXPECT_NE(ev.message.find("High distinct query rate detected at ~300.0 new queries / sec."),
              std::string::npos)
        << ev.message;
  }

  // Later commands of fresh keys share one command-only digest.
  replay(100000, 200);
  tick_until((buckets + 1) * kPerBucket + 1);
  query_events->Close();
  selection.join();
  metrics.join();
  digests->Close();
  outcomes.Close();
  tracker.join();
  {
    std::lock_guard g(service->mu);
    const std::vector<std::string> later(service->digests.begin() + (buckets + 1) * kPerBucket,
                                         service->digests.end());
    EXPECT_EQ(later, std::vector<std::string>{"get ?"});
    EXPECT_EQ(std::set<std::string>(service->digests.begin(), service->digests.end()).size(),
              size_t((buckets + 1) * kPerBucket + 1));
  }
  level.Reset();
}

}  // namespace flood
}  // namespace zr::queryagent::e2e
