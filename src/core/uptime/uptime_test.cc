#include "core/uptime/uptime.h"

#include <gtest/gtest.h>

namespace zr::core::uptime {
namespace {

using namespace std::chrono_literals;

TEST(UptimeTest, CountsWholeSecondsFromOne) {
  rt::FakeClock clock;
  Counter c(clock);
  EXPECT_EQ(c.Seconds(), 1u);
  // uint32_t want[i] after i+1 seconds: the first tick only arms the counter.
  const uint32_t want[] = {1, 2, 3, 4};
  for (uint32_t w : want) {
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.Advance(1s);
    // The task reads the clock, counts, and sleeps again.
    for (int i = 0; i < 10000 && c.Seconds() != w; i++) std::this_thread::sleep_for(100us);
    EXPECT_EQ(c.Seconds(), w);
  }
}

TEST(UptimeTest, ProcessCounterStartsAtOne) {
  EXPECT_EQ(Seconds(), 1u);
  Start();
  Start();
  EXPECT_GE(Seconds(), 1u);
}

}  // namespace
}  // namespace zr::core::uptime
