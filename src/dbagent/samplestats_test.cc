/*
 * Drives SampleStats and MakeQuerySample with made-up events and checks the codes, samples, log
 * lines and query-log rows that come out. Selection does the whole run on one thread: it fills and
 * closes the input, calls SampleStats to its end, then drains both outputs. A fixed verdict can
 * stand in for the filter chain, so that code order is tested apart from the filters' own
 * judgement. Other tests use the chain made from the settings, or call MakeQuerySample directly.
 */
#include "dbagent/samplestats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "checkin/testing/fakes.h"
#include "log/log.h"
#include "proto/redis/query_event.h"
#include "queryagent/testing/event.h"
#include "rt/testing/tempdir.h"

namespace zr::dbagent {
namespace samplestats_test {

namespace filter = queryagent::filter;
using queryagent::SampleDigestState;
using queryagent::testing::TestEvent;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The service behind the digest queue; the queue is never ticked, so nothing reaches it.
class NoQueries : public queries::ApiClient {
 public:
  api_client::ApiResult BulkCreate(const std::vector<queries::Query>&) override {
    return checkin::testing::Answer(200, "200 OK");
  }
};

// A filter that gives one fixed verdict.
class Verdict : public filter::Filter {
 public:
  explicit Verdict(uint8_t bits) : bits_(bits) {}
  filter::Result Check(std::chrono::system_clock::time_point, const filter::Event&,
                       filter::Result r) override {
    // Adds its bits to the verdict so far, so what earlier filters decided is kept.
    return r | bits_;
  }

 private:
  uint8_t bits_;
};

std::shared_ptr<TestEvent> Ev(uint64_t id, std::string digest, std::string text = "GET k") {
  auto e = std::make_shared<TestEvent>();
  e->query_id = id;
  e->digest = std::move(digest);
  e->text = std::move(text);
  return e;
}

// Runs sample selection over `events` with a chain of one fixed verdict and keeps what came out.
struct Selection {
  SampleStatsSettings settings;
  int digest_queue_size = 500;
  // Samples are read after the run, so this is also the number that can be sent before TrySend
  // fails.
  size_t samples_capacity = 102;
  bool sampling = true;
  std::optional<uint8_t> verdict;  // none: the chain the settings make

  std::vector<int> codes;
  std::vector<api_client::QuerySample> samples;

  void Go(const std::vector<std::shared_ptr<TestEvent>>& events) {
    core::polytick::TickChannel ticks(1);
    auto digests = queries::NewDigestQueue(digest_queue_size, 20000, 0,
                                           std::make_shared<NoQueries>(), ticks, nullptr);
    // Nobody reads while the events are sent, so the channel needs room for all of them; the extra
    // place also keeps the capacity above zero for an empty list.
    proto::query::QueryEventChannel in(events.size() + 1);
    for (auto& e : events) in.Send(e);
    // SampleStats runs until its input is closed; left open, the call below would not return.
    in.Close();
    QuerySampleChannel out(samples_capacity);
    // Codes are sent blocking and read after SampleStats returns, so this must hold every code of
    // a run or the test would hang.
    queryagent::OutcomeChannel outcomes(10000);
    if (verdict) {
      // The lambda keeps its own copy of the bits and does not depend on the optional.
      uint8_t bits = *verdict;
      settings.make_chain = [bits] {
        return filter::NewFilterChain({std::make_shared<Verdict>(bits)});
      };
    }
    SampleStats(in, *digests, sampling ? &out : nullptr, outcomes, settings);
    // Closing the outputs lets the loops below end once the waiting items are taken.
    outcomes.Close();
    out.Close();
    while (auto c = outcomes.Recv()) codes.push_back(*c);
    while (auto s = out.Recv()) samples.push_back(std::move(*s));
    ticks.Close();
  }
};

constexpr uint8_t SAMPLE = filter::SAMPLE, IMPORTANT = filter::IMPORTANT, AUDIT = filter::AUDIT,
                  RATELIMITED = filter::RATELIMITED, DROP = filter::DROP;

// The codes of one event, in the order they are sent, for each verdict and digest state.
TEST(SampleStatsTest, OutcomeCodesInTheirOrder) {
  struct Case {
    const char* name;
    uint8_t verdict;
    std::vector<std::shared_ptr<TestEvent>> events;
    // As SelectOne pushes them: 0 sample sent, 1 send failed, 2 audit, 3 important, 4 rate
    // limited, 5 dropped, 6 digest sent, 7 digest discarded.
    std::vector<int> codes;
    size_t samples;
    std::function<void(Selection&)> adjust;
  };
  auto blacklisted = Ev(1, "GET ?");
  blacklisted->blacklisted = true;
  // In the first row the new digest gives 6, the verdict 3 and 2, and the send 0. In the "digest
  // queue full" row the one place goes to the first digest; the second is discarded both times, so
  // a discarded digest is not remembered as known, and its events are still sampled.
  const Case cases[] = {
      {"new digest, important audit sample", SAMPLE | IMPORTANT | AUDIT, {Ev(1, "GET ?")},
       {6, 3, 2, 0}, 1, nullptr},
      {"known digest: no digest code", SAMPLE, {Ev(1, "GET ?"), Ev(1, "GET ?")}, {6, 0, 0}, 2,
       nullptr},
      {"rate limited and dropped", IMPORTANT | RATELIMITED | DROP, {Ev(1, "GET ?")},
       {6, 3, 4, 5}, 0, nullptr},
      {"audit without important counts nowhere", SAMPLE | AUDIT, {Ev(1, "GET ?")}, {6, 0}, 1,
       nullptr},
      {"not selected", 0, {Ev(1, "GET ?")}, {6}, 0, nullptr},
      {"query id 0: no digest, no sample", SAMPLE, {Ev(0, "GET ?")}, {}, 0, nullptr},
      {"empty digest: sampled but not queued", SAMPLE, {Ev(1, "")}, {0}, 1, nullptr},
      {"blacklisted", SAMPLE, {blacklisted}, {}, 0, nullptr},
      {"samples queue full", SAMPLE, {Ev(1, "GET ?"), Ev(2, "SET ? ?")}, {6, 0, 6, 1}, 1,
       [](Selection& r) { r.samples_capacity = 1; }},
      {"digest queue full", SAMPLE, {Ev(1, "GET ?"), Ev(2, "SET ? ?"), Ev(2, "SET ? ?")},
       {6, 0, 7, 0, 7, 0}, 3, [](Selection& r) { r.digest_queue_size = 1; }},
      {"sampling off: digests only", SAMPLE | IMPORTANT, {Ev(1, "GET ?"), Ev(2, "SET ? ?")},
       {6, 6}, 0, [](Selection& r) { r.sampling = false; }},
      {"dry run: samples but no digests", SAMPLE, {Ev(1, "GET ?")}, {0}, 1,
       [](Selection& r) { r.settings.dry_run = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Selection r;
    r.verdict = c.verdict;
    // Changes to capacities and settings must come before Go, which builds the queue and channels
    // from them.
    if (c.adjust) c.adjust(r);
    r.Go(c.events);
    EXPECT_THAT(r.codes, ElementsAreArray(c.codes));
    EXPECT_EQ(r.samples.size(), c.samples);
  }
}

// The text is cut at the limit of its importance, in bytes, even inside a character.
TEST(SampleStatsTest, TextIsCutAtItsLimit) {
  auto logs = checkin::testing::LogCapture::Install();
  // Both the "capturing" and the "too long" lines are written at DEBUG and would not show at a
  // higher threshold.
  log::SetLevel(log::DEBUG);
  struct Case {
    size_t len;
    uint8_t verdict;
    size_t kept;
    bool truncated;
    const char* line;
  };
  // Each limit is tried at its exact length and one byte above: 4096 is kept whole and 4097 is
  // cut, likewise 16384 and 16385 for an important sample.
  const Case cases[] = {
      {4096, SAMPLE, 4096, false,
       "capturing sample for 000000000000002a/query db=\"\" len=4096 warn=false error=false "
       "tags=0"},
      {4097, SAMPLE, 4096, true,
       "Sample text for query 000000000000002a/query is too long, truncating sample."},
      {16384, SAMPLE | IMPORTANT, 16384, false, "capturing sample for 000000000000002a/query"},
      {16385, SAMPLE | IMPORTANT, 16384, true,
       "Sample text for important query 000000000000002a/query is too long, truncating sample."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    // A two-byte character across the cut.
    std::string text(c.len, 'x');
    // The two bytes form one UTF-8 character: the first is the last byte kept and the second the
    // first one cut. Where nothing is cut there is no place for the second byte.
    text[c.kept - 1] = '\xc3';
    if (c.kept < c.len) text[c.kept] = '\xa9';
    Selection r;
    r.verdict = c.verdict;
    // The empty digest keeps the digest queue out of the run. Id 42 is the 2a in the expected
    // lines.
    r.Go({Ev(42, "", text)});
    ASSERT_EQ(r.samples.size(), 1u);
    EXPECT_EQ(r.samples[0].text, text.substr(0, c.kept));
    EXPECT_EQ(r.samples[0].truncated, c.truncated);
    // The pattern leaves out the first letter to match both "Sample text" and "capturing sample";
    // ElementsAre also demands that there is just one such line.
    EXPECT_THAT(logs->Matching("ample"), ElementsAre(HasSubstr(c.line)));
    // A new capture for the next case, so that lines of this one are not counted again.
    logs = checkin::testing::LogCapture::Install();
  }
  log::SetLevel(log::INFO);
  log::UseSink(nullptr);
}

// A Redis event's sample: what the record carries, and nothing it does not.
TEST(SampleStatsTest, SampleOfARedisEvent) {
  // The quarter second shows that q.ts holds whole seconds: 1797571902.25 is expected as
  // 1797571902.
  const auto at = std::chrono::system_clock::time_point(1797571902s + 250ms);
  auto ev = std::make_shared<proto::redis::QueryEvent>(0x1234, "10.0.0.7:50000", "get", "GET k",
                                                       "GET ?", at, "");
  ev->SetDuration(1500us);
  SampleStatsSettings s;
  s.host_id = 77;
  auto q = MakeQuerySample(*ev, filter::Result(SAMPLE), s);
  EXPECT_EQ(q.query, 0x1234u);
  EXPECT_EQ(q.origin, "10.0.0.7:50000");
  EXPECT_EQ(q.host, 77u);
  EXPECT_EQ(q.ts, 1797571902u);
  EXPECT_DOUBLE_EQ(q.latency, 0.0015);
  EXPECT_EQ(q.text, "GET k");
  EXPECT_FALSE(q.truncated);
  // The joined string is empty only if each of these fields is.
  EXPECT_EQ(q.database + q.user + q.application_name + q.sample_error + q.connection_id, "");
  EXPECT_EQ(q.sample_warnings, 0u);
  EXPECT_FALSE(q.plan.has_value());
  EXPECT_TRUE(q.failed_rules.empty());
  EXPECT_EQ(q.explain_error, nullptr);
  EXPECT_TRUE(q.internal.empty());

  // The text is empty here and the event says why; the reason has to reach the sample.
  auto quiet = std::make_shared<proto::redis::QueryEvent>(0x1234, "o", "get", "", "GET ?", at,
                                                          proto::redis::kSamplingDisabled);
  EXPECT_EQ(MakeQuerySample(*quiet, filter::Result(SAMPLE), s).text_empty_reason,
            "sampling-disabled");
}

// An event that offers a plan or internal data passes them on when they are not empty.
TEST(SampleStatsTest, PlanAndInternalDataWhenOffered) {
  // Offers both optional interfaces, so the casts in MakeQuerySample succeed and the empty and the
  // filled case differ only in the data.
  struct Rich : TestEvent, proto::query::QueryEventWithPlan, proto::query::QueryEventInternal {
    std::string plan;
    std::map<std::string, std::vector<uint8_t>> internal;
    std::string Plan() const override { return plan; }
    std::map<std::string, std::vector<uint8_t>> Internal() const override { return internal; }
  };
  Rich empty;
  auto q = MakeQuerySample(empty, filter::Result(SAMPLE), {});
  EXPECT_FALSE(q.plan.has_value());
  EXPECT_TRUE(q.internal.empty());
  Rich full;
  full.plan = "seq scan";
  full.internal = {{"k", {0, 1, 0xff}}};
  q = MakeQuerySample(full, filter::Result(SAMPLE), {});
  EXPECT_EQ(q.plan, "seq scan");
  // The length is given because the data starts with a zero byte, at which a plain literal would
  // be taken as empty.
  EXPECT_EQ(q.internal.at("k"), std::string("\x00\x01\xff", 3));
}

// The chain the options make: a filter that its setting turns off is left out, the extra and
// final filters go where they belong.
TEST(SampleStatsTest, ChainFollowsItsSettings) {
  struct Case {
    const char* name;
    std::function<void(SampleStatsSettings&)> set;
    size_t len;
  };
  // Seven is the default length without a final filter. Each setting that turns a filter off takes
  // one away, and two extra filters with a final one make 7 + 3 = 10.
  const Case cases[] = {
      {"defaults", [](SampleStatsSettings&) {}, 7},
      {"sample-min-family-time 0", [](SampleStatsSettings& s) { s.sample_min_family_time = 0; },
       6},
      {"sample-interval below 1", [](SampleStatsSettings& s) { s.sample_interval = 0.5; }, 6},
      {"max-sample-slots 0", [](SampleStatsSettings& s) { s.max_sample_slots = 0; }, 6},
      {"sample-rate-limit 0", [](SampleStatsSettings& s) { s.sample_rate_limit = 0; }, 6},
      {"two extra filters and a final one",
       [](SampleStatsSettings& s) {
         s.extra_filters = {std::make_shared<Verdict>(0), std::make_shared<Verdict>(0)};
         s.final_filter = std::make_shared<Verdict>(0);
       },
       10},
  };
  for (const Case& c : cases) {
    SampleStatsSettings s;
    c.set(s);
    EXPECT_EQ(NewSampleChain(s).Len(), c.len) << c.name;
  }

  // The real chain: a slow query is an important sample; a fast one seen for the first time is a
  // plain one; an extra filter runs before drop_unsampled, the final one after it.
  Selection r;
  // A length of 5000 lies between the two limits, 4096 and 16384, so the size of the sample shows
  // which limit was used. At 2 s the query is above the default sample_min_family_time of 1 s; the
  // fast one at 1 ms is not.
  auto slow = Ev(1, "GET ?", std::string(5000, 'a'));
  slow->duration = 2s;
  auto fast = Ev(2, "SET ? ?", std::string(5000, 'b'));
  fast->duration = 1ms;
  r.Go({slow, fast});
  // The slow event gives 6, 3, 0 for digest, important and sent; the fast one gives 6, 0.
  EXPECT_THAT(r.codes, ElementsAre(6, 3, 0, 6, 0));
  ASSERT_EQ(r.samples.size(), 2u);
  EXPECT_EQ(r.samples[0].text.size(), 5000u);
  EXPECT_EQ(r.samples[1].text.size(), 4096u);

  Selection dropped;
  dropped.settings.sample_interval = 0;  // no probability sampling: only the extra filter
  // The extra filter marks the event as a sample, and the final one then adds DROP. SelectOne
  // looks at the drop first, so the codes are 6 and 5 with no 0 for a sent sample.
  dropped.settings.extra_filters = {std::make_shared<Verdict>(SAMPLE)};
  dropped.settings.final_filter = std::make_shared<Verdict>(DROP);
  dropped.Go({fast});
  EXPECT_THAT(dropped.codes, ElementsAre(6, 5));
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// One row per newly queued digest; none for a known or discarded digest, none in a dry run.
TEST(SampleStatsTest, QueryLogRowsForNewDigests) {
  const rt::testing::ScopedTempDir dir("samplestats");
  for (bool dry : {false, true}) {
    const std::string path = (dir / (dry ? "dry.csv" : "q.csv")).string();
    // The buffer holds 64 KiB, more than these rows need, so they reach the file when the log is
    // closed.
    auto qlog = OpenQueryLog(path, 1 << 16);
    ASSERT_TRUE(qlog);
    Selection r;
    // A verdict without bits gives no sample codes, which leaves the digest codes alone in
    // r.codes.
    r.verdict = 0;
    // Two places: ids 1 and 2 are queued, the repeat of 1 is known and gives no code, and 3 finds
    // the queue full. That makes 6, 6, 7 and two rows.
    r.digest_queue_size = 2;
    r.settings.dry_run = dry;
    // The settings hold a plain pointer and qlog stays the owner, so the log must not be reset
    // before Go is done.
    r.settings.query_log = qlog->get();
    r.Go({Ev(1, "GET ?", "GET a"), Ev(1, "GET ?", "GET b"), Ev(2, "SET ? ?", "SET a, \"b\""),
          Ev(3, "DEL ?", "DEL a")});
    // Destroying the log writes out its buffer, so this has to come before the file is read.
    qlog->reset();
    std::string rows = ReadFile(path);
    if (dry) {
      EXPECT_EQ(rows, "");
      continue;
    }
    EXPECT_THAT(r.codes, ElementsAre(6, 6, 7));
    // The match starts at the comma after the time, which this test leaves open.
    EXPECT_THAT(rows, HasSubstr(",1,GET ?,GET a\n"));
    EXPECT_THAT(rows, HasSubstr(",2,SET ? ?,\"SET a, \"\"b\"\"\"\n"));
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 2);
  }
}

}  // namespace samplestats_test
}  // namespace zr::dbagent
