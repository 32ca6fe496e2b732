#include "queryagent/filter/probability/probability.h"

#include <gtest/gtest.h>

#include "queryagent/testing/event.h"
#include "rt/clock.h"

namespace zr::queryagent::filter::probability {
namespace {

using std::chrono::seconds;

struct Fixture {
  rt::FakeClock clock;
  double p = 0;  // the next draw
  std::shared_ptr<Filter> f = New(360, 100, [this] { return p; });

  uint8_t Check(uint64_t id, uint8_t r = 0) {
    testing::TestEvent e;
    e.query_id = id;
    return f->Check(clock.Now(), e, r);
  }
};

TEST(ProbabilityFilterTest, FirstSightingIsSampledOnceASecond) {
  Fixture x;
  EXPECT_EQ(x.Check(1), SAMPLE);  // never seen: the gap is about the current Unix time
  EXPECT_EQ(x.Check(1), 0);       // the same second: left alone
  x.clock.Advance(seconds(1));
  EXPECT_EQ(x.Check(1), 0);  // gap 1 of 360: needs a draw at or above 1 - 1/360
}

TEST(ProbabilityFilterTest, ChanceGrowsWithTheGap) {
  struct Case {
    int gap;
    double p;
    uint8_t in, want;
  } cases[] = {
      {180, 0.5, 0, SAMPLE},  // 0.5 >= 1 - 0.5
      {180, 0.49, 0, 0},      // 0.5 < 0.51
      {360, 0, 0, SAMPLE},    // certain after the interval
      {359, 0, 0, 0},
      {1, 0.997, 0, 0},  // 1/360 < 0.003
      {1, 0.998, 0, SAMPLE},
      {359, 0.999, UNIMPORTANT, UNIMPORTANT},  // unimportant: not before the interval
      {360, 0, UNIMPORTANT, UNIMPORTANT | SAMPLE},
      {359, 0.999, UNIMPORTANT | IMPORTANT, UNIMPORTANT | IMPORTANT | SAMPLE},
  };
  for (const auto& c : cases) {
    Fixture x;
    x.Check(5);
    x.clock.Advance(seconds(c.gap));
    x.p = c.p;
    EXPECT_EQ(x.Check(5, c.in), c.want) << c.gap << " " << c.p;
  }
}

TEST(ProbabilityFilterTest, SketchRecordsEverySightingButTheUnimportantEarlyOnes) {
  Fixture x;
  x.Check(5);
  x.clock.Advance(seconds(300));
  EXPECT_EQ(x.Check(5, UNIMPORTANT), UNIMPORTANT);  // not recorded
  x.clock.Advance(seconds(60));
  EXPECT_EQ(x.Check(5), SAMPLE);  // 360 s since the recorded sighting
  x.clock.Advance(seconds(300));
  x.p = 0.1;
  EXPECT_EQ(x.Check(5), 0);  // a refused draw is recorded too
  x.clock.Advance(seconds(60));
  x.p = 0;
  EXPECT_EQ(x.Check(5), 0);  // 60 s since then
}

TEST(ProbabilityFilterTest, AtMostFiveGrantsASecond) {
  Fixture x;
  for (uint64_t id = 1; id <= 5; id++) EXPECT_EQ(x.Check(id), SAMPLE) << id;
  EXPECT_EQ(x.Check(6), 0);  // refused, yet recorded
  x.clock.Advance(seconds(1));
  EXPECT_EQ(x.Check(7), SAMPLE);  // a new second, a new budget
  EXPECT_EQ(x.Check(6), 0);       // seen a second ago
}

TEST(ProbabilityFilterTest, OffBelowOneSecondOrWithoutSlots) {
  EXPECT_TRUE(dynamic_cast<DummyFilter*>(New(0.5, 100).get()));
  EXPECT_TRUE(dynamic_cast<DummyFilter*>(New(360, 0).get()));
  EXPECT_TRUE(dynamic_cast<ProbabilityFilter*>(New(1, 1).get()));
}

}  // namespace
}  // namespace zr::queryagent::filter::probability
