#include "core/ts/ts.h"

#include <gtest/gtest.h>

#include <set>

#include "rt/panic.h"

namespace zr::core::ts {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

TEST(TsTest, NowIsLow32BitsOfUnixSeconds) {
  struct Case {
    int64_t unix_seconds;
    uint32_t want;
  } cases[] = {
      {0, 0},
      {1700000000, 1700000000u},
      {4294967295LL, 4294967295u},
      {4294967296LL, 0},        // 2106-02-07 06:28:16 UTC wraps
      {4294967296LL + 90, 90},  // and keeps counting from there
  };
  for (const auto& c : cases) {
    rt::FakeClock clock(system_clock::time_point(seconds(c.unix_seconds)));
    EXPECT_EQ(Now(clock), c.want) << c.unix_seconds;
  }
  // A fraction of a second does not round up.
  rt::FakeClock clock(system_clock::time_point(std::chrono::milliseconds(1700000000999)));
  EXPECT_EQ(Now(clock), 1700000000u);
  EXPECT_EQ(Time(1700000000), system_clock::time_point(seconds(1700000000)));
}

TEST(TsTest, RandomlyWithinNextIsFixedPerSaltAndWraps) {
  // Reference values: t + (first 4 bytes of MD5(be32(t + salt))) mod n.
  EXPECT_EQ(RandomlyWithinNext(1700000040, 60), 1700000076u);
  EXPECT_EQ(RandomlyWithinNext(1700000040, 60, 12345), 1700000059u);
  EXPECT_EQ(RandomlyWithinNext(0xffffffff, 60, 1), 43u);  // t + salt and t + r wrap
  EXPECT_EQ(RandomlyWithinNext(0xfffffff0, 1000), 871u);

  Ts t = 1700000040;
  EXPECT_EQ(RandomlyWithinNext(t, 60, 99), RandomlyWithinNext(t, 60, 99));
  std::set<uint32_t> seen;
  for (uint32_t salt = 0; salt < 600; salt++) {
    uint32_t v = RandomlyWithinNext(t, 60, salt);
    ASSERT_GE(v, t);
    ASSERT_LT(v, t + 60);
    seen.insert(v);
  }
  EXPECT_GT(seen.size(), 50u);  // salts spread over the minute
  EXPECT_THROW((void)RandomlyWithinNext(t, 0), rt::Panic);
}

}  // namespace
}  // namespace zr::core::ts
