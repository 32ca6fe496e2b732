/*
 * Checks that a verdict without SAMPLE gains DROP and keeps its other flags, while one with SAMPLE
 * comes back unchanged.
 */
#include "queryagent/filter/drop_unsampled/drop_unsampled.h"

#include <gtest/gtest.h>

#include "queryagent/testing/event.h"
#include "rt/clock.h"

namespace zr::queryagent::filter::drop_unsampled {
namespace {

TEST(DropUnsampledFilterTest, Verdicts) {
  rt::FakeClock clock;
  testing::TestEvent e;
  auto f = New();
  EXPECT_EQ(uint8_t(f->Check(clock.Now(), e, 0)), DROP);
  // IMPORTANT does not save an event: 0x14 goes in and 0x15 comes out.
  EXPECT_EQ(uint8_t(f->Check(clock.Now(), e, IMPORTANT | RATELIMITED)),
            IMPORTANT | RATELIMITED | DROP);
  EXPECT_EQ(uint8_t(f->Check(clock.Now(), e, SAMPLE)), SAMPLE);
  EXPECT_EQ(uint8_t(f->Check(clock.Now(), e, SAMPLE | IMPORTANT | AUDIT)),
            SAMPLE | IMPORTANT | AUDIT);
}

}  // namespace
}  // namespace zr::queryagent::filter::drop_unsampled
