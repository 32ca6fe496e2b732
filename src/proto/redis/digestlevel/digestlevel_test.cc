/*
 * Takes the shared level through an increase, a refused increase and a reset, checking the return
 * values and the digester's flags on the way.
 */
#include "proto/redis/digestlevel/digestlevel.h"

#include <gtest/gtest.h>

#include "core/digest/redis/digester.h"

namespace zr::proto::redis::digestlevel {
namespace {

namespace dr = core::digest::redis;

TEST(RedisDigestLevel, OneWaySwitchUntilReset) {
  dr::SetDigestFlags(dr::kDigestHexterminator);
  core::digest::DigestLevel& l = RedisLevel();
  EXPECT_TRUE(l.Increase());
  EXPECT_EQ(dr::GetDigestFlags(), dr::kDigestCmdonly);
  EXPECT_EQ(dr::Digest("GET", std::vector<std::string>{"user:1"}).second, "get ?");
  EXPECT_FALSE(l.Increase());
  EXPECT_EQ(dr::GetDigestFlags(), dr::kDigestCmdonly);
  // Reset goes to default, not back to the configured hexterminator.
  l.Reset();
  EXPECT_EQ(dr::GetDigestFlags(), dr::kDigestDefault);
  EXPECT_EQ(RedisLevel().Get(), 0);
  EXPECT_TRUE(l.Increase());
  // The level object outlives this test, so it is put back to 0 for whatever runs next.
  l.Reset();
}

}  // namespace
}  // namespace zr::proto::redis::digestlevel
