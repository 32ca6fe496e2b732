/*
 * Feeds texts with and without the marker through the filter, starting from SAMPLE to show that
 * earlier flags are kept.
 */
#include "queryagent/filter/drop_brindlemoor_queries/drop_brindlemoor_queries.h"

#include <gtest/gtest.h>

#include "queryagent/testing/event.h"
#include "rt/clock.h"

namespace zr::queryagent::filter::drop_brindlemoor_queries {
namespace {

TEST(DropBrindlemoorQueriesFilterTest, Verdicts) {
  // The near misses pin the search down: one letter short, upper case and empty text all pass,
  // while the marker inside a longer key drops.
  struct Case {
    std::string text;
    uint8_t want;
  } cases[] = {
      {"GET k", SAMPLE},
      {"sampleexplain", SAMPLE | DROP},
      {"GET bmopts:sampleexplain:1", SAMPLE | DROP},
      {"GET sampleexplai", SAMPLE},
      {"GET SAMPLEEXPLAIN", SAMPLE},
      {"", SAMPLE},
  };
  rt::FakeClock clock;
  auto f = New();
  for (const auto& c : cases) {
    testing::TestEvent e;
    e.text = c.text;
    EXPECT_EQ(uint8_t(f->Check(clock.Now(), e, SAMPLE)), c.want) << c.text;
  }
}

}  // namespace
}  // namespace zr::queryagent::filter::drop_brindlemoor_queries
