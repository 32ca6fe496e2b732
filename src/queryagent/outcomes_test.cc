#include "queryagent/outcomes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "checkin/testing/fakes.h"
#include "log/log.h"
#include "proto/mongo/digestlevel/digestlevel.h"
#include "proto/mysql/digestlevel/digestlevel.h"
#include "proto/pgsql/digestlevel/digestlevel.h"
#include "proto/redis/digestlevel/digestlevel.h"
#include "rt/task.h"

namespace zr::queryagent {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kP = "agents.zi_roraz_idaru";

std::map<std::string, std::pair<double, char>> Points(const core::telemetry::Sample& s) {
  std::map<std::string, std::pair<double, char>> m;
  for (const auto& [k, v] : s.Points) m[k] = {v.Value, static_cast<char>(v.Type)};
  return m;
}

class FakeEvents : public EventService {
 public:
  api_client::ApiResult Create(api_client::Event& event) override {
    std::lock_guard g(mu);
    events.push_back(event);
    return fail ? checkin::testing::Failure("503 Service Unavailable")
                : checkin::testing::Answer(200, "200 OK");
  }
  std::mutex mu;
  std::vector<api_client::Event> events;
  bool fail = false;
};

class FakeLevel : public core::digest::DigestLevel {
 public:
  bool Increase() override {
    increases++;
    if (raised) return false;
    raised = true;
    return true;
  }
  void Reset() override { raised = false; }
  std::atomic<int> increases{0};
  std::atomic<bool> raised{false};
};

// The tracker on a fake clock. Codes sent before a tick are counted before it, so Tick returns
// the sample of everything sent so far.
class Tracker {
 public:
  explicit Tracker(TrackSettings s) : settings_(std::move(s)) {
    // At the start of a 90-second bucket of the rate detector.
    clock.Set(rt::Clock::time_point(seconds(1700000010)));
    settings_.clock = &clock;
    task_ = rt::Go("TrackSamplesDigests",
                   [this] { TrackSamplesDigests(events, outcomes, ticks, stats, settings_); });
  }
  ~Tracker() {
    ticks.Close();
    task_.join();
  }
  void Send(std::initializer_list<int> codes) {
    for (int c : codes) outcomes.Send(static_cast<SampleDigestState>(c));
  }
  std::map<std::string, std::pair<double, char>> Tick() {
    ticks.Send(clock.Now());
    auto s = stats.Recv();
    EXPECT_TRUE(s);
    if (!s) return {};
    EXPECT_EQ(s->Host, 42u);
    EXPECT_EQ(s->Timestamp, core::ts::FromTime(clock.Now()));
    return Points(*s);
  }

  rt::FakeClock clock;
  FakeEvents events;
  OutcomeChannel outcomes{500};
  core::polytick::TickChannel ticks{1};
  core::telemetry::SampleChannel stats{8};

 private:
  TrackSettings settings_;
  std::jthread task_;
};

TEST(TrackSamplesDigestsTest, CountersSinceStart) {
  auto logs = checkin::testing::LogCapture::Install();
  Tracker t({.host_id = 42});
  auto zero = t.Tick();
  EXPECT_EQ(zero.size(), 9u);
  for (const auto& [name, v] : zero) {
    EXPECT_EQ(v.first, 0) << name;
    EXPECT_EQ(v.second, name == kP + ".digests.avg_tput" ? 'g' : 'd') << name;
  }
  // One new digest sampled as important and audited: 6, 3, 2, 0; then an unknown code.
  t.Send({6, 3, 2, 0, 9, 1, 4, 5, 5, 7});
  for (int i = 0; i < 2; i++) {
    t.clock.Advance(seconds(1));
    auto p = t.Tick();
    EXPECT_EQ(p[kP + ".samples_sent.tput"].first, 1);
    EXPECT_EQ(p[kP + ".samples_failedsend.tput"].first, 1);
    EXPECT_EQ(p[kP + ".samples_audit.tput"].first, 1);
    EXPECT_EQ(p[kP + ".samples_important.tput"].first, 1);
    EXPECT_EQ(p[kP + ".samples_ratelimited.tput"].first, 1);
    EXPECT_EQ(p[kP + ".samples_dropped.tput"].first, 2);
    EXPECT_EQ(p[kP + ".digests_sent.tput"].first, 1);
    EXPECT_EQ(p[kP + ".digests_discarded.tput"].first, 1);
    EXPECT_EQ(p.count(kP + ".digests.high_rate"), 0u);
  }
  EXPECT_THAT(logs->Matching("WARN"),
              ElementsAre(HasSubstr("Unknown Sample status sent to TrackSamplesDigests 9")));
  log::UseSink(nullptr);
}

TEST(TrackSamplesDigestsTest, DryRunSendsNoSample) {
  rt::FakeClock clock;
  FakeEvents events;
  OutcomeChannel outcomes(8);
  core::polytick::TickChannel ticks(1);
  core::telemetry::SampleChannel stats(8);
  TrackSettings s{.host_id = 42, .dry_run = true};
  s.clock = &clock;
  auto task = rt::Go("t", [&] { TrackSamplesDigests(events, outcomes, ticks, stats, s); });
  ticks.Send(clock.Now());
  ticks.Send(clock.Now());  // taken only after the first tick was handled
  outcomes.Close();
  task.join();
  EXPECT_EQ(stats.Size(), 0u);
}

// A tick that comes while a backlog of codes waits is answered after one run of them, not after
// the whole backlog: a tracker that cannot keep up would otherwise never report again, and the
// high-rate check, which runs on ticks, would stop just when new digests flood in. The backlog is
// a queue holding all of it, or a full queue of the agent's default size that the sender keeps
// full. The codes left are still counted, each once.
TEST(TrackSamplesDigestsTest, TickIsNotHeldBehindABacklogOfCodes) {
  constexpr int kBacklog = 20000;
  for (const size_t capacity : {size_t(kBacklog), size_t(500)}) {
    SCOPED_TRACE(capacity);
    rt::FakeClock clock;
    FakeEvents events;
    OutcomeChannel outcomes(capacity);
    core::polytick::TickChannel ticks(1);
    core::telemetry::SampleChannel stats(8);
    std::vector<SampleDigestState> backlog(kBacklog, SampleSent);
    // The sender tries again at once when the queue is full, as a busy decoder would keep it.
    auto sender = rt::Go("sender", [&] {
      for (auto it = backlog.begin(); it != backlog.end() && !outcomes.Closed();)
        it += outcomes.TrySendAll(it, backlog.end());
    });
    while (outcomes.Size() < capacity) std::this_thread::yield();
    ASSERT_TRUE(ticks.Send(clock.Now()));
    TrackSettings s{.host_id = 42};
    s.clock = &clock;
    auto task = rt::Go("t", [&] { TrackSamplesDigests(events, outcomes, ticks, stats, s); });
    // Ends both tasks also when an assertion returns early.
    struct Stop {
      OutcomeChannel& outcomes;
      core::polytick::TickChannel& ticks;
      ~Stop() {
        ticks.Close();
        outcomes.Close();
      }
    } stop{outcomes, ticks};

    core::telemetry::Sample first;
    ASSERT_EQ(stats.RecvFor(first, seconds(10)), rt::RecvStatus::kOk);
    const double counted = Points(first)[kP + ".samples_sent.tput"].first;
    EXPECT_GT(counted, 0);
    EXPECT_LT(counted, kBacklog / 2);

    // Ticks until every code is counted; the sender may be slow to refill on a loaded machine.
    double last = counted;
    const auto deadline = std::chrono::steady_clock::now() + seconds(30);
    while (last < kBacklog && std::chrono::steady_clock::now() < deadline) {
      ASSERT_TRUE(ticks.Send(clock.Now()));
      core::telemetry::Sample p;
      ASSERT_EQ(stats.RecvFor(p, seconds(10)), rt::RecvStatus::kOk);
      last = Points(p)[kP + ".samples_sent.tput"].first;
    }
    EXPECT_EQ(last, kBacklog);
  }
}

// Below the threshold the average is reported, but an average at or above it is held at the
// threshold minus 1 until the rate counts as high.
TEST(TrackSamplesDigestsTest, AverageBelowAHighRateStaysUnderTheThreshold) {
  Tracker t({.host_id = 42, .level = nullptr});
  std::vector<double> per_bucket;
  for (int second = 0; second < 3 * 90; second++) {
    for (int i = 0; i < 12; i++) t.Send({6});
    auto p = t.Tick();
    if (second % 90 == 89) per_bucket.push_back(p[kP + ".digests.avg_tput"].first);
    t.clock.Advance(seconds(1));
  }
  EXPECT_THAT(per_bucket, ElementsAre(0, 9, 9));
}

// A steady 50 new digests per second against a threshold of 10.
TEST(TrackSamplesDigestsTest, HighRateRaisesTheLevelOnce) {
  struct Case {
    std::string name;
    bool autolimit;
    bool already_raised;
    bool event_fails;
    int events;  // events sent
  } cases[] = {
      {"raise", true, false, false, 1},
      {"event fails", true, false, true, 1},
      {"already raised", true, true, false, 0},
      {"autolimit off", false, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto logs = checkin::testing::LogCapture::Install();
    FakeLevel level;
    level.raised = c.already_raised;
    Tracker t({.host_id = 42, .autolimit_digest_rate = c.autolimit, .level = &level});
    t.events.fail = c.event_fails;
    const int64_t first_bucket = core::ts::FromTime(t.clock.Now()) / 90;
    std::vector<int64_t> high_buckets;  // bucket of every tick reporting a high rate
    std::vector<double> high_rates;
    for (int second = 0; second < 6 * 90; second++) {
      for (int i = 0; i < 50; i++) t.Send({6});
      auto p = t.Tick();
      if (p.count(kP + ".digests.high_rate")) {
        EXPECT_EQ(p[kP + ".digests.high_rate"], std::make_pair(1.0, 'g'));
        high_buckets.push_back(core::ts::FromTime(t.clock.Now()) / 90 - first_bucket);
        high_rates.push_back(p[kP + ".digests.avg_tput"].first);
      }
      t.clock.Advance(seconds(1));
    }
    ASSERT_FALSE(high_buckets.empty());
    EXPECT_EQ(high_buckets.front(), 4);  // the fourth bucket change after the rate rose
    EXPECT_EQ(high_rates.front(), 50);
    EXPECT_EQ(level.increases.load(), c.autolimit ? int(high_buckets.size()) : 0);
    if (c.events > 0) {
      // The detector started over: one high tick, no more within the run.
      EXPECT_EQ(high_buckets.size(), 1u);
    } else {
      EXPECT_EQ(high_buckets.size(), 2u * 90);  // every tick of buckets 4 and 5
    }
    std::lock_guard g(t.events.mu);
    ASSERT_EQ(int(t.events.events.size()), c.events);
    const std::string message =
        "High distinct query rate detected at ~50.0 new queries / sec. The digest level has "
        "been increased in the agent to limit the number of distinct queries. Please contact "
        "Brindlemoor for support.";
    if (c.events > 0) {
      const auto& ev = t.events.events[0];
      EXPECT_EQ(ev.type, "High Distinct Query Rate");
      EXPECT_EQ(ev.level, "warn");
      EXPECT_EQ(ev.metric, kP + ".digests.avg_tput");
      EXPECT_EQ(ev.host, 42u);
      EXPECT_EQ(ev.uuid.size(), 32u);
      EXPECT_EQ(ev.message, message);
    }
    if (c.event_fails) {
      EXPECT_THAT(logs->Matching("WARN"),
                  ElementsAre(HasSubstr("Failed to send high distinct query rate event:503 "
                                        "Service Unavailable")));
      EXPECT_THAT(logs->Matching("[INFO]"), ElementsAre(HasSubstr(message)));
    }
    log::UseSink(nullptr);
  }
}

// Each agent name raises its own dialect's level; an unknown name raises none.
TEST(DigestLevelForTest, EachAgentItsDialectsLevel) {
  EXPECT_EQ(DigestLevelFor("zi_roraz_idaru"), &proto::redis::digestlevel::RedisLevel());
  EXPECT_EQ(DigestLevelFor("bm_mysql_query"), &proto::mysql::digestlevel::MysqlLevel());
  EXPECT_EQ(DigestLevelFor("bm_pgsql_query"), &proto::pgsql::digestlevel::PgsqlLevel());
  EXPECT_EQ(DigestLevelFor("bm_mongo_query"), &proto::mongo::digestlevel::MongoLevel());
  EXPECT_EQ(DigestLevelFor("other"), nullptr);
  EXPECT_EQ(DigestLevelFor(""), nullptr);
}

}  // namespace
}  // namespace zr::queryagent
