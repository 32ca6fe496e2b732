/*
 * Checks that the shared MySQL level goes up exactly one step, refuses a second and returns to
 * zero flags on reset.
 */
#include "proto/mysql/digestlevel/digestlevel.h"

#include <gtest/gtest.h>

namespace zr::proto::mysql::digestlevel {
namespace {

TEST(MysqlLevelTest, OneStepToStrippedColumnsUntilReset) {
  Level& l = MysqlLevel();
  EXPECT_EQ(l.Flags(), 0u);
  EXPECT_TRUE(l.Increase());
  EXPECT_EQ(l.Flags(), 0x2a0u);
  EXPECT_EQ(core::digest::SqlDigestFlagsString(l.Flags()),
            "strip_select_columns | strip_insert_columns | strip_update_columns");
  EXPECT_FALSE(l.Increase());
  EXPECT_EQ(l.Get(), 1);
  l.Reset();
  EXPECT_EQ(l.Flags(), 0u);
  EXPECT_EQ(l.Get(), 0);
  EXPECT_TRUE(l.Increase());
  // The level object outlives this test, so it is left at its starting level.
  l.Reset();
}

}  // namespace
}  // namespace zr::proto::mysql::digestlevel
