/*
 * Probes the verdict one nanosecond around the threshold and around the clamped durations, then
 * the thresholds that switch the filter off.
 */
#include "queryagent/filter/long_running/long_running.h"

#include <gtest/gtest.h>

#include "queryagent/testing/event.h"
#include "rt/clock.h"

namespace zr::queryagent::filter::long_running {
namespace {

using namespace std::chrono_literals;

TEST(LongRunningFilterTest, VerdictsAtTheThreshold) {
  struct Case {
    std::chrono::nanoseconds d;
    uint8_t want;
  } cases[] = {
      {1500ms, SAMPLE | IMPORTANT | AUDIT},
      {1s + 1ns, SAMPLE | IMPORTANT | AUDIT},
      {1s, AUDIT},  // not above the threshold
      {2ms, AUDIT},
      {1000ns, UNIMPORTANT | AUDIT},
      {0ns, UNIMPORTANT | AUDIT},
      {999ns, AUDIT},
      {1001ns, AUDIT},
  };
  rt::FakeClock clock;
  auto f = New(1);
  for (const auto& c : cases) {
    testing::TestEvent e;
    e.duration = c.d;
    // AUDIT goes in because this filter does not set it: finding it in each result shows that
    // input flags survive.
    EXPECT_EQ(uint8_t(f->Check(clock.Now(), e, AUDIT)), c.want) << c.d.count();
  }
}

TEST(LongRunningFilterTest, OffUnlessTheThresholdIsAboveZero) {
  for (double x : {0.0, -1.0}) EXPECT_TRUE(dynamic_cast<DummyFilter*>(New(x).get())) << x;
  // A fraction of a second is a valid threshold.
  EXPECT_TRUE(dynamic_cast<LongRunningFilter*>(New(0.001).get()));
}

}  // namespace
}  // namespace zr::queryagent::filter::long_running
