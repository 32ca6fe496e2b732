#include "queryagent/filter/limit/limit.h"

#include <gtest/gtest.h>

#include "queryagent/testing/event.h"
#include "rt/clock.h"

namespace zr::queryagent::filter::limit {
namespace {

using std::chrono::seconds;

constexpr uint8_t kImportant = SAMPLE | IMPORTANT;
constexpr uint8_t kAudit = SAMPLE | IMPORTANT | AUDIT;
constexpr uint8_t kLimited = IMPORTANT | RATELIMITED;

struct Fixture {
  // The start of a minute.
  rt::FakeClock clock{std::chrono::system_clock::time_point(seconds(60 * 28333334))};
  std::shared_ptr<Filter> f = New(2);

  uint8_t Check(uint64_t id, uint8_t r) {
    testing::TestEvent e;
    e.query_id = id;
    return f->Check(clock.Now(), e, r);
  }
};

TEST(LimitFilterTest, OnlyImportantSamplesAreCounted) {
  Fixture x;
  for (uint8_t r :
       {uint8_t(0), SAMPLE, IMPORTANT, uint8_t(SAMPLE | UNIMPORTANT), uint8_t(IMPORTANT | AUDIT)}) {
    for (int i = 0; i < 3; i++) EXPECT_EQ(x.Check(1, r), r) << int(r);
  }
  EXPECT_EQ(x.Check(1, kImportant), kImportant);
  EXPECT_EQ(x.Check(2, kImportant), kImportant);
}

TEST(LimitFilterTest, BudgetsOfAMinute) {
  Fixture x;
  EXPECT_EQ(x.Check(1, kImportant), kImportant);
  EXPECT_EQ(x.Check(1, kImportant), kLimited);  // the same query again within the minute
  EXPECT_EQ(x.Check(2, kImportant), kImportant);
  EXPECT_EQ(x.Check(3, kImportant), kLimited);  // the third of the minute
  // Audit samples have a budget of their own and no per-query limit.
  EXPECT_EQ(x.Check(1, kAudit), kAudit);
  EXPECT_EQ(x.Check(1, kAudit), kAudit);
  EXPECT_EQ(x.Check(1, kAudit), kLimited | AUDIT);
  // The last second of the minute, then a new minute restores both.
  x.clock.Advance(seconds(59));
  EXPECT_EQ(x.Check(4, kImportant), kLimited);
  x.clock.Advance(seconds(1));
  EXPECT_EQ(x.Check(1, kImportant), kImportant);
  EXPECT_EQ(x.Check(3, kImportant | UNIMPORTANT), kImportant | UNIMPORTANT);
  EXPECT_EQ(x.Check(4, kImportant), kLimited);
  EXPECT_EQ(x.Check(5, kAudit), kAudit);
}

TEST(LimitFilterTest, OffBelowOne) {
  EXPECT_TRUE(dynamic_cast<DummyFilter*>(New(0).get()));
  EXPECT_TRUE(dynamic_cast<DummyFilter*>(New(-5).get()));
  EXPECT_EQ(NewFilterChain({New(0)}).Len(), 0u);
  EXPECT_TRUE(dynamic_cast<LimitFilter*>(New(1).get()));
}

}  // namespace
}  // namespace zr::queryagent::filter::limit
