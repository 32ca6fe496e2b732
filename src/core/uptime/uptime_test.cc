/*
 * Checks the elapsed-time count at its edges: fractions are cut off, anything below two seconds,
 * even a negative span, gives 1, and one second past the 32-bit maximum stays at that maximum.
 */
#include "core/uptime/uptime.h"

#include <gtest/gtest.h>

namespace zr::core::uptime {
namespace {

using namespace std::chrono_literals;

TEST(UptimeTest, WholeSecondsFromOne) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    uint32_t want;
  } cases[] = {
      {0s, 1},
      {999ms, 1},
      {1s, 1},
      {1999ms, 1},
      {2s, 2},
      {3700ms, 3},
      {-5s, 1},
      {86400s, 86400},
      {4294967295s, 4294967295u},
      {4294967296s, 4294967295u},
  };
  for (const auto& c : cases) EXPECT_EQ(SecondsFor(c.elapsed), c.want) << c.elapsed.count();
  EXPECT_GE(Seconds(), 1u);
}

}  // namespace
}  // namespace zr::core::uptime
