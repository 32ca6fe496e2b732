#include "queryagent/ratedetector/ratedetector.h"

#include <gtest/gtest.h>

namespace zr::queryagent::ratedetector {
namespace {

using std::chrono::seconds;
using time_point = std::chrono::system_clock::time_point;

// The start of a bucket: Unix seconds divisible by 90.
const time_point kBucket0(seconds(90 * 18888889));

time_point At(int k, int s) { return kBucket0 + seconds(90 * k + s); }

// One increment of `value` in every second of bucket k.
void Fill(Detector& d, int k, double value) {
  for (int s = 0; s < 90; s++) d.Inc(value, At(k, s));
}

TEST(RateDetectorTest, RateIsPerActiveSecondNotPerBucketWidth) {
  rt::FakeClock clock(kBucket0);
  auto d = New(10, clock);
  for (int s = 0; s < 40; s += 2) d.Inc(1, At(0, s));  // 20 seconds of one bucket
  d.Inc(0, At(1, 0));
  EXPECT_EQ(d.RealRate(), 1);
  // Increments of 0 count their second; a second repeated adds its value but no second.
  for (int s = 1; s < 10; s++) d.Inc(0, At(1, s));
  d.Inc(30, At(1, 9));
  d.Inc(0, At(2, 0));
  EXPECT_EQ(d.RealRate(), 3);  // 30 over 10 seconds
}

TEST(RateDetectorTest, HighAfterThreeHighTestsThatAreNotFalling) {
  struct Case {
    const char* name;
    std::vector<double> rates;  // per bucket, from bucket 0
    bool high;                  // at the first increment of the bucket after the last
  } cases[] = {
      {"three changes test high rates only twice", {12, 12, 12}, false},
      {"the fourth change after the rise", {12, 12, 12, 12}, true},
      {"at the threshold", {10, 10, 10, 10}, true},
      {"just below", {9.9, 12, 12, 12}, false},
      {"a dip restarts the count", {12, 12, 9, 12, 12, 12}, false},
      {"falling by 5 at the last change", {20, 20, 20, 15}, false},
      {"falling by less than 0.5", {20, 20, 20, 19.6}, true},
      {"falling by exactly 0.5", {20, 20, 20, 19.5}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::FakeClock clock(kBucket0);
    auto d = New(10, clock);
    for (size_t k = 0; k < c.rates.size(); k++) {
      Fill(d, int(k), c.rates[k]);
      if (k + 1 < c.rates.size()) {
        EXPECT_FALSE(d.HighRate()) << k;
      }
    }
    d.Inc(0, At(int(c.rates.size()), 0));
    EXPECT_EQ(d.HighRate(), c.high) << d.String();
    EXPECT_NEAR(d.RealRate(), c.rates.back(), 1e-9);
  }
}

TEST(RateDetectorTest, RateReachesTheThresholdOnlyWhileHigh) {
  rt::FakeClock clock(kBucket0);
  auto d = New(10, clock);
  Fill(d, 0, 12);
  d.Inc(0, At(1, 0));
  EXPECT_FALSE(d.HighRate());
  EXPECT_EQ(d.Rate(), 9);
  EXPECT_EQ(d.RealRate(), 12);
  for (int k = 1; k < 4; k++) Fill(d, k, 12);
  d.Inc(0, At(4, 0));
  EXPECT_TRUE(d.HighRate());
  EXPECT_EQ(d.Rate(), 12);
  EXPECT_EQ(d.String(), "12.00\t0.00\t3\ttrue");
  Fill(d, 4, 5);
  d.Inc(0, At(5, 0));
  EXPECT_EQ(d.Rate(), 5);
  EXPECT_EQ(d.String(), "5.00\t-7.00\t4\tfalse");
}

TEST(RateDetectorTest, PrimedAfterTwoBucketsWhenQuietAndAfterFourAnyway) {
  rt::FakeClock clock(kBucket0 + seconds(30));
  auto quiet = New(10, clock);
  auto busy = New(10, clock);
  for (int k = 0; k < 3; k++) Fill(busy, k, 12);
  busy.Inc(0, At(3, 0));
  ASSERT_EQ(busy.String(), "12.00\t0.00\t2\tfalse");  // two tests at or above the threshold
  struct Step {
    int after;  // seconds since creation
    bool quiet, busy;
  } steps[] = {{0, false, false},  {179, false, false}, {180, true, false},
               {359, true, false}, {360, true, true},   {3600, true, true}};
  for (const auto& s : steps) {
    clock.Set(kBucket0 + seconds(30 + s.after));
    EXPECT_EQ(quiet.Primed(), s.quiet) << s.after;
    EXPECT_EQ(busy.Primed(), s.busy) << s.after;
  }
}

}  // namespace
}  // namespace zr::queryagent::ratedetector
