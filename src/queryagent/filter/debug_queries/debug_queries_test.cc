/*
 * Checks which ids get the extra flags, and that a set without a usable id yields a filter that a
 * chain leaves out.
 */
#include "queryagent/filter/debug_queries/debug_queries.h"

#include <gtest/gtest.h>

#include "queryagent/testing/event.h"
#include "rt/clock.h"

namespace zr::queryagent::filter::debug_queries {
namespace {

TEST(DebugQueriesFilterTest, Verdicts) {
  rt::FakeClock clock;
  // 0 is given but must not match, while the largest 64-bit id is an ordinary one; 8 was never
  // given.
  auto f = New({0, 7, 0xFFFFFFFFFFFFFFFF});
  for (auto [id, want] : std::initializer_list<std::pair<uint64_t, uint8_t>>{
           {7, SAMPLE | IMPORTANT | UNIMPORTANT},
           {0xFFFFFFFFFFFFFFFF, SAMPLE | IMPORTANT | UNIMPORTANT},
           {0, UNIMPORTANT},
           {8, UNIMPORTANT}}) {
    testing::TestEvent e;
    e.query_id = id;
    EXPECT_EQ(uint8_t(f->Check(clock.Now(), e, UNIMPORTANT)), want) << id;
  }
}

TEST(DebugQueriesFilterTest, NoUsableIdGivesThePassThroughFilter) {
  EXPECT_TRUE(dynamic_cast<DummyFilter*>(New({}).get()));
  EXPECT_TRUE(dynamic_cast<DummyFilter*>(New({0}).get()));
  // The chain does not count a pass-through filter, so its length is 0.
  EXPECT_EQ(NewFilterChain({New({0})}).Len(), 0u);
}

}  // namespace
}  // namespace zr::queryagent::filter::debug_queries
