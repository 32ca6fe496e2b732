/*
 * Drives the query metrics through synthetic events and checks the resulting telemetry by specimen
 * name and value. Most tests fold events into a QueryMetrics directly, flush it at a fixed time
 * and read the sample as a name-to-value map; folding adds to the interval, flushing closes it,
 * and pruning then judges idleness by what was folded since. The last tests run the SampleMetrics
 * loop on its own task, feed it through channels, and synchronise by waiting until a channel is
 * drained or a sample arrives. Checkpoint time comes from a fake clock, so no test waits out real
 * seconds.
 */
#include "queryagent/metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/scrub.h"
#include "queryagent/testing/event.h"
#include "rt/task.h"

namespace zr::queryagent {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::RedisEvent;

// A whole number of seconds, so the sample's Timestamp can be compared exactly; later ticks are
// written as offsets from it.
const rt::Clock::time_point kTick{seconds(1700000000)};
const std::string kBand = "host.totals.queries.latency.band_";

// name -> value of a sample, and its types.
std::map<std::string, double> Values(const core::telemetry::Sample& s) {
  // The result is a copy, so it outlives the sample. Reading a missing name with operator[]
  // inserts it and yields 0, which is why tests that care about presence or absence ask count()
  // first.
  std::map<std::string, double> m;
  for (const auto& [k, v] : s.Points) {
    EXPECT_EQ(k, v.Name);
    m[k] = v.Value;
  }
  return m;
}

// The identifier is padded to 16 hex digits: 0xabc gives host.queries.q.0000000000000abc. That is
// 31 characters and the terminator, well within the buffer.
std::string QueryPrefix(uint64_t id) {
  char b[64];
  std::snprintf(b, sizeof b, "host.queries.q.%016llx", static_cast<unsigned long long>(id));
  return b;
}

// A band excludes its lower bound and includes its upper one: 100 µs exactly falls in band 1,
// 100001 ns in band 2. At the bottom, 1000 ns is in no band while 1001 ns is in band 1; at the
// top, 1 s is still in band 12 and one nanosecond more moves to the open band.
TEST(HistogramTest, BandBoundaries) {
  const std::vector<std::string> names = {
      "0000000us_0000100us", "0000100us_0000500us", "0000500us_0001000us", "0001000us_0005000us",
      "0005000us_0010000us", "0010000us_0020000us", "0020000us_0040000us", "0040000us_0080000us",
      "0080000us_0160000us", "0160000us_0320000us", "0320000us_0640000us", "0640000us_1000000us",
      "1000000us_inf"};
  struct Case {
    nanoseconds d;
    int band;  // 1..13; 0: in no band
  };
  const Case cases[] = {
      {nanoseconds(0), 0},     {nanoseconds(1000), 0},        {nanoseconds(1001), 1},
      {microseconds(100), 1},  {nanoseconds(100001), 2},      {microseconds(150), 2},
      {microseconds(500), 2},  {nanoseconds(500001), 3},      {milliseconds(1), 3},
      {milliseconds(5), 4},    {milliseconds(10), 5},         {milliseconds(20), 6},
      {milliseconds(40), 7},   {milliseconds(80), 8},         {milliseconds(160), 9},
      {milliseconds(320), 10}, {milliseconds(640), 11},       {nanoseconds(640000001), 12},
      {seconds(1), 12},        {nanoseconds(1000000001), 13}, {seconds(2), 13},
  };
  for (const auto& c : cases) {
    // A fresh instance per case, so the one event folded here accounts for everything in the
    // sample.
    QueryMetrics m(MetricsSettings{});
    m.Fold(*RedisEvent(1, "get", "10.0.0.5:1", c.d));
    auto s = m.Flush(kTick);
    ASSERT_TRUE(s);
    auto v = Values(*s);
    for (int b = 1; b <= 13; b++) {
      // Bands are numbered from 1 so that 0 can mean none, hence the shift into the zero-based
      // name list. Presence is asserted before the value is read, since a missing band would
      // otherwise pass as 0.
      std::string name = kBand + names[static_cast<size_t>(b - 1)] + ".count";
      ASSERT_TRUE(v.count(name)) << name;
      EXPECT_EQ(v[name], b == c.band ? 1 : 0) << c.d.count() << "ns band " << b;
    }
    // Outside every band, the event still counts.
    EXPECT_EQ(v["host.totals.queries.tput"], 1);
  }
}

TEST(QueryMetricsTest, OneQueryThreeEvents) {
  QueryMetrics m(MetricsSettings{});
  // The durations add up to 6 ms, so time_us is 6000 in each of the four families that these
  // events reach. The p99 is an estimate and is compared with a tolerance of 1 percent of 3000 µs.
  for (int ms : {1, 2, 3}) m.Fold(*RedisEvent(0xabc, "get", "10.0.0.5:40122", milliseconds(ms)));
  auto s = m.Flush(kTick);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Timestamp, 1700000000u);
  auto v = Values(*s);
  for (const std::string& p :
       {QueryPrefix(0xabc), std::string("host.totals.queries"), std::string("host.verbs.get"),
        std::string("host.callers.10_0_0_5")}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(v[p + ".tput"], 3);
    EXPECT_EQ(v[p + ".time_us"], 6000);
    EXPECT_NEAR(v[p + ".p99_latency_us"], 3000, 30);
    // These specimens must be left out altogether, not sent as zero, so the test counts the name
    // instead of reading its value.
    EXPECT_EQ(v.count(p + ".lock_time_us"), 0u);
    EXPECT_EQ(v.count(p + ".errors.tput"), 0u);
  }
  EXPECT_EQ(s->Points.at(QueryPrefix(0xabc) + ".tput").Type, 'c');
  EXPECT_EQ(s->Points.at("agents.zi_roraz_idaru.queries.tput").Type, 'd');
  EXPECT_EQ(v["agents.zi_roraz_idaru.queries.tput"], 3);
  EXPECT_EQ(v["host.totals.queries.digest_truncated.tput"], 0);
  // 2 ms and 3 ms land here; 1 ms is the inclusive upper bound of the band before it.
  EXPECT_EQ(v[kBand + "0001000us_0005000us.count"], 2);
  EXPECT_EQ(v[kBand + "0000500us_0001000us.count"], 1);
}

// The scale of 4 applies to counts and summed times: 3 events become 12, and 6000 µs becomes
// 24000. The p99, the latency bands and the agent's own query counter describe the events really
// seen and stay unscaled.
TEST(QueryMetricsTest, SubsamplingScalesCountsOnly) {
  MetricsSettings st;
  st.subsample_scale = 4;
  QueryMetrics m(st);
  for (int ms : {1, 2, 3}) m.Fold(*RedisEvent(7, "get", "10.0.0.5:1", milliseconds(ms)));
  auto v = Values(*m.Flush(kTick));
  EXPECT_EQ(v[QueryPrefix(7) + ".tput"], 12);
  EXPECT_EQ(v[QueryPrefix(7) + ".time_us"], 24000);
  EXPECT_NEAR(v[QueryPrefix(7) + ".p99_latency_us"], 3000, 30);
  EXPECT_EQ(v["host.totals.queries.tput"], 12);
  EXPECT_EQ(v[kBand + "0001000us_0005000us.count"], 2);
  EXPECT_EQ(v["agents.zi_roraz_idaru.queries.tput"], 3);
}

TEST(QueryMetricsTest, CallerAndVerbNames) {
  struct Case {
    std::string origin, verb;
    bool disable_callers;
    std::vector<std::string> want;  // family prefixes besides the query and the totals
  };
  // The expected prefixes are in sorted order because the result is gathered from a std::map,
  // which puts host.callers before host.verbs. An empty origin or verb, or a verb of "-", yields
  // no family; the last case also has callers switched off.
  const Case cases[] = {
      {"[fe80::1]:6379", "get", false, {"host.callers.fe80_1", "host.verbs.get"}},
      {"10.0.0.5:40122", "CLIENT|List", false, {"host.callers.10_0_0_5", "host.verbs.client_list"}},
      {"/var/run/redis.sock", "", false, {"host.callers.var_run_redis_sock"}},
      {"", "set", false, {"host.verbs.set"}},
      {"10.0.0.5:40122", "-", true, {}},
  };
  for (const auto& c : cases) {
    MetricsSettings st;
    st.disable_caller_metrics = c.disable_callers;
    QueryMetrics m(st);
    m.Fold(*RedisEvent(1, c.verb, c.origin, microseconds(50)));
    std::vector<std::string> got;
    for (const auto& [k, v] : Values(*m.Flush(kTick))) {
      // The .tput suffix, five characters long, picks one specimen per family here; cutting it off
      // leaves the family's prefix.
      if ((k.rfind("host.callers.", 0) == 0 || k.rfind("host.verbs.", 0) == 0) && k.size() > 5 &&
          k.substr(k.size() - 5) == ".tput") {
        got.push_back(k.substr(0, k.size() - 5));
      }
    }
    EXPECT_EQ(got, c.want) << c.origin << " " << c.verb;
  }
}

// Walks through the two meanings of idle. A family without events since the last flush adds no
// specimens but still keeps samples going; once pruning has removed such families, Flush returns
// nullopt.
TEST(QueryMetricsTest, IdleFamiliesArePrunedAfterAMinute) {
  QueryMetrics m(MetricsSettings{});
  m.Fold(*RedisEvent(1, "get", "10.0.0.5:1", milliseconds(1)));
  ASSERT_TRUE(m.Flush(kTick));
  // No event since: samples go on (zero bands and the counters) until the minute tick.
  for (int i = 1; i <= 3; i++) {
    auto s = m.Flush(kTick + seconds(i));
    ASSERT_TRUE(s);
    auto v = Values(*s);
    // 13 bands and the two counters make 15; the idle families contribute nothing. The agent
    // counter still reads 1 below because a flush does not reset it.
    EXPECT_EQ(v.size(), 15u);
    EXPECT_EQ(v["agents.zi_roraz_idaru.queries.tput"], 1);
  }
  // A family with an event since the last flush survives the pruning.
  m.Fold(*RedisEvent(2, "set", "10.0.0.6:1", milliseconds(1)));
  m.Prune();
  EXPECT_EQ(m.QueryFamilies(), 1u);
  EXPECT_EQ(m.VerbFamilies(), 1u);
  EXPECT_EQ(m.CallerFamilies(), 1u);
  ASSERT_TRUE(m.Flush(kTick + seconds(4)));
  // The flush just above zeroed the surviving families, so this pruning finds them idle and
  // removes them too.
  m.Prune();
  EXPECT_EQ(m.QueryFamilies(), 0u);
  EXPECT_EQ(m.VerbFamilies(), 0u);
  EXPECT_FALSE(m.Flush(kTick + seconds(5)));

  MetricsSettings dry;
  // In a dry run a sample is due even when nothing was ever folded, and it carries the same 15
  // points.
  dry.dry_run = true;
  QueryMetrics d(dry);
  auto s = d.Flush(kTick);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Points.size(), 15u);
}

// Families are found by their raw texts between flushes, and found or made again after the
// minute's pruning dropped them; the raw spellings of one name share its family.
TEST(QueryMetricsTest, FamiliesFoundAgainAcrossPruning) {
  QueryMetrics m(MetricsSettings{});
  auto fold = [&](uint64_t id, const char* verb, const char* origin) {
    m.Fold(*RedisEvent(id, verb, origin, milliseconds(1)));
  };
  // Case, port and the dot or underscore spelling all disappear in scrubbing, so these three
  // events share the families get and 10_0_0_5 although their raw texts differ.
  fold(1, "GET", "10.0.0.5:1");
  fold(1, "get", "10.0.0.5:2");
  fold(1, "get", "10_0_0_5:3");
  fold(2, "set", "10.0.0.6:1");
  auto v = Values(*m.Flush(kTick));
  EXPECT_EQ(v["host.verbs.get.tput"], 3);
  EXPECT_EQ(v["host.callers.10_0_0_5.tput"], 3);
  EXPECT_EQ(v[QueryPrefix(1) + ".tput"], 3);
  EXPECT_EQ(m.VerbFamilies(), 2u);
  EXPECT_EQ(m.CallerFamilies(), 2u);

  fold(2, "set", "10.0.0.6:2");
  m.Prune();  // drops query 1, "get" and 10_0_0_5
  EXPECT_EQ(m.QueryFamilies(), 1u);
  EXPECT_EQ(m.VerbFamilies(), 1u);
  EXPECT_EQ(m.CallerFamilies(), 1u);
  // The same raw texts as before the pruning. A remembered pointer to a dropped family would
  // dangle here, so the raw-text caches and the identifier index must have let go of it and a new
  // family must be made.
  fold(1, "GET", "10.0.0.5:7");
  fold(2, "set", "10.0.0.6:1");
  v = Values(*m.Flush(kTick + seconds(1)));
  for (const std::string& p :
       {QueryPrefix(1), std::string("host.verbs.get"), std::string("host.callers.10_0_0_5")}) {
    EXPECT_EQ(v[p + ".tput"], 1) << p;
  }
  // Survivors keep their counts through pruning: one event before it and one after make 2.
  for (const std::string& p :
       {QueryPrefix(2), std::string("host.verbs.set"), std::string("host.callers.10_0_0_6")}) {
    EXPECT_EQ(v[p + ".tput"], 2) << p;
  }
}

// Thousands of queries, half of them pruned in between: every event lands in its own family.
TEST(QueryMetricsTest, ManyQueriesAcrossPruning) {
  QueryMetrics m(MetricsSettings{});
  // The multiplier is odd, so the products stay distinct modulo 2^64. Identifier 0 matters because
  // an empty index slot also holds id 0 and differs only by its null family pointer.
  const uint64_t kStride = 0x9e3779b97f4a7c15ull;  // ids spread like digests, 0 included
  for (uint64_t i = 0; i < 3000; i++)
    m.Fold(*RedisEvent(i * kStride, "get", "h:1", milliseconds(1)));
  ASSERT_TRUE(m.Flush(kTick));
  // After the flush only even i receive an event, so pruning must drop the 1500 odd ones and leave
  // the others findable.
  for (uint64_t i = 0; i < 3000; i += 2)
    m.Fold(*RedisEvent(i * kStride, "get", "h:1", milliseconds(1)));
  m.Prune();
  EXPECT_EQ(m.QueryFamilies(), 1500u);
  for (uint64_t i = 0; i < 3000; i++) {
    for (uint64_t k = 0; k <= i % 3; k++)
      m.Fold(*RedisEvent(i * kStride, "get", "h:1", milliseconds(1)));
  }
  auto v = Values(*m.Flush(kTick + seconds(1)));
  EXPECT_EQ(m.QueryFamilies(), 3000u);
  for (uint64_t i = 0; i < 3000; i++) {
    // i % 3 + 1 events come after the pruning, and even i add the one that survived it: i = 4
    // gives 2 + 1 = 3, i = 3 gives 1 + 0 = 1.
    const double want = static_cast<double>(i % 3 + 1 + (i % 2 == 0 ? 1 : 0));
    ASSERT_EQ(v[QueryPrefix(i * kStride) + ".tput"], want) << i;
  }
}

// The caller family is named as ScrubOriginTag names the origin, for every shape of origin.
TEST(QueryMetricsTest, CallerNamesFollowScrubOriginTag) {
  const std::vector<std::string> origins = {"10.0.0.5:40122",  "10.0.0.5",   "[fe80::1]:6379",
                                            "[fe80::1",        "[::1]:5",    "Host.Example:80",
                                            "host:1:2",        ":5",         "[]:5",
                                            "/tmp/redis.sock", "10.0.0.5:1", "[10.0.0.5]:2",
                                            "[fe80::1]",       "::1"};
  QueryMetrics m(MetricsSettings{});
  std::map<std::string, double> want;
  for (const auto& o : origins) {
    m.Fold(*RedisEvent(1, "get", o, milliseconds(1)));
    const std::string name = common::ScrubOriginTag(o);
    if (!name.empty()) want["host.callers." + name + ".tput"]++;
  }
  std::map<std::string, double> got;
  for (const auto& [k, v] : Values(*m.Flush(kTick))) {
    if (k.rfind("host.callers.", 0) == 0 && k.size() > 5 && k.substr(k.size() - 5) == ".tput") {
      got[k] = v;
    }
  }
  EXPECT_EQ(got, want);
}

TEST(QueryMetricsTest, GenericEventFields) {
  using testing::TestEvent;
  MetricsSettings st;
  st.subsample_scale = 2;
  // Both family kinds are off by default and have to be enabled for the host.dbs and host.users
  // names below to appear.
  st.disable_db_metrics = false;
  st.disable_user_metrics = false;
  QueryMetrics m(st);
  // Returns a mutable event, so that a case can change single fields before folding it.
  auto make = [](std::string action, std::string err) {
    auto e = std::make_shared<TestEvent>();
    e->action = std::move(action);
    e->query_id = 9;
    e->duration = microseconds(300);
    e->lock_time = nanoseconds(2500);
    e->error = std::move(err);
    e->affected_rows = 3;
    e->warnings = 1;
    e->slow = true;
    e->database = " Shop42 ";
    e->user = "app";
    e->digest_truncated = true;
    return e;
  };
  m.Fold(*make("query", "ERR Wrong"));
  m.Fold(*make("query", "ERR Wrong"));
  m.Fold(*make("query", "other"));
  auto explain = make("query", "ERR Wrong");
  explain->tags = {{"bmopts", "sampleexplain"}};
  m.Fold(*explain);
  auto blacklisted = make("query", "x");
  blacklisted->blacklisted = true;
  m.Fold(*blacklisted);
  m.Fold(*make("zzz", "x"));  // no per-query set for this action
  auto cursor = make("query", "");
  cursor->cursor_op = true;
  m.Fold(*cursor);

  auto v = Values(*m.Flush(kTick));
  const std::string p = QueryPrefix(9);
  EXPECT_EQ(v[p + ".tput"], 8);                 // four counted events, scaled by 2
  EXPECT_EQ(v[p + ".lock_time_us"], 20);        // 4 × 2500 ns × 2 / 1000
  EXPECT_EQ(v[p + ".affected_rows.tput"], 30);  // every processed event, counted or not
  EXPECT_EQ(v[p + ".warnings.tput"], 8);
  EXPECT_EQ(v[p + ".slow.tput"], 8);
  // Three counted errors times 2. Split by code, two "ERR Wrong" give 4 and one "other" gives 2;
  // the sampleexplain event also carries "ERR Wrong" but adds nothing, or the code would stand at
  // 6.
  EXPECT_EQ(v[p + ".errors.tput"], 6);
  EXPECT_EQ(v[p + ".errors.redis.tput"], 6);
  EXPECT_EQ(v[p + ".errors.err_wrong.tput"], 4);
  EXPECT_EQ(v[p + ".errors.redis.err_wrong.tput"], 4);
  EXPECT_EQ(v[p + ".errors.other.tput"], 2);
  // Databases and users: digits folded, no db-type names.
  EXPECT_EQ(v["host.dbs.shop?.tput"], 8);
  EXPECT_EQ(v["host.dbs.shop?.errors.tput"], 6);
  EXPECT_EQ(v.count("host.dbs.shop?.errors.redis.tput"), 0u);
  EXPECT_EQ(v["host.users.app.tput"], 8);
  // Seven events were folded with the truncation flag set, and 5 are counted. Neither this counter
  // nor the agent's is multiplied by the scale of 2.
  EXPECT_EQ(v["host.totals.queries.digest_truncated.tput"], 5);
  EXPECT_EQ(v["agents.zi_roraz_idaru.queries.tput"], 5);
}

// The window is open at its end: the checkpoint is alive after 10 s but no longer at exactly 15 s.
TEST(CheckPointTest, AliveForFifteenSeconds) {
  rt::FakeClock clock;
  CheckPoint cp(clock);
  EXPECT_FALSE(cp.IsAlive());
  cp.SetCheckPoint();
  EXPECT_TRUE(cp.IsAlive());
  clock.Advance(seconds(10));
  EXPECT_TRUE(cp.IsAlive());
  clock.Advance(seconds(5));
  EXPECT_FALSE(cp.IsAlive());
}

class SampleMetricsTest : public ::testing::Test {
 protected:
  proto::query::QueryEventChannel events{16};
  SampleChannel stats{16};
  TickChannel flush{1}, minute{1};
  rt::FakeClock clock;
  // Keeps a reference to the clock, so the clock has to be declared before it and destroyed after
  // it.
  CheckPoint cp{clock};
  // Incremented on the metrics task and read by the test thread, hence atomic.
  std::atomic<int> oks{0};
};

TEST_F(SampleMetricsTest, FlushesOnTicksAndEndsWithItsEvents) {
  auto task = rt::Go("SampleMetrics", [&] {
    SampleMetrics(events, stats, flush, minute, MetricsSettings{}, cp, [&] { oks++; });
  });
  // Nothing folded yet: a tick sends nothing, sets no checkpoint, reports nothing.
  flush.Send(kTick);
  while (flush.Size() > 0) std::this_thread::yield();
  // Sent only after the first tick has been taken; otherwise the task might fold these events
  // first and answer that tick with a sample.
  events.Send(RedisEvent(5, "get", "10.0.0.5:1", milliseconds(2)));
  events.Send(RedisEvent(5, "get", "10.0.0.5:1", milliseconds(2)));
  while (events.Size() > 0 || flush.Size() > 0) std::this_thread::yield();
  EXPECT_EQ(stats.Size(), 0u);
  EXPECT_FALSE(cp.IsAlive());
  EXPECT_EQ(oks.load(), 0);

  flush.Send(kTick + seconds(1));
  auto s = stats.Recv();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Timestamp, 1700000001u);
  EXPECT_EQ(s->Points.at(QueryPrefix(5) + ".tput").Value, 2);
  while (oks.load() == 0) std::this_thread::yield();
  // The callback runs after the sample is sent, so receiving the sample is not enough to go by.
  // The wait above makes sure the task has got past the send before the checkpoint is read.
  EXPECT_TRUE(cp.IsAlive());

  // A minute tick drops the idle families; the next flush sends nothing.
  flush.Send(kTick + seconds(2));
  // The family is idle but not yet pruned, so this tick still yields a sample. Receiving it also
  // ensures the tick was handled before the minute tick is sent.
  ASSERT_TRUE(stats.Recv());
  minute.Send(kTick + seconds(2));
  while (minute.Size() > 0) std::this_thread::yield();
  flush.Send(kTick + seconds(3));
  // Whichever the task notices first, the last tick or the closed channel, no sample may follow,
  // so the count is checked after the join.
  events.Close();  // outside a dry run the task ends with its events
  task.join();
  EXPECT_EQ(stats.Size(), 0u);
}

TEST_F(SampleMetricsTest, DryRunFlushesEveryTickAfterTheEventsEnd) {
  MetricsSettings st;
  st.dry_run = true;
  auto task = rt::Go("SampleMetrics", [&] { SampleMetrics(events, stats, flush, minute, st, cp); });
  // Closed before the first tick: in a dry run this must not end the task, which goes on answering
  // ticks until the flush channel is closed.
  events.Close();
  for (int i = 0; i < 3; i++) {
    flush.Send(kTick + seconds(i));
    auto s = stats.Recv();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Timestamp, 1700000000u + static_cast<uint32_t>(i));
  }
  flush.Close();
  task.join();
}

}  // namespace
}  // namespace zr::queryagent
