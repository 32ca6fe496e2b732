#include "common/scrub.h"

#include <gtest/gtest.h>

#include "common/malformed.h"

namespace zr::common {
namespace {

TEST(ScrubOriginTagTest, HostPartScrubbed) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"10.0.0.5:51234", "10_0_0_5"},
      {"[fe80::1]:6379", "fe80_1"},
      {"[]", ""},
      {"[]:1", ""},
      {"", ""},
      {"/var/run/Redis.sock", "var_run_redis_sock"},  // no ':': the whole origin
      {"[fe80::1", "fe80_1"},                         // no ']': the whole origin
      {"Host-A:1:2", "host_a"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubOriginTag(c.in), c.want) << c.in;
}

TEST(MalformedTest, IdentifierOfTheSpecialText) {
  // First 8 bytes of MD5("malformed query"), big-endian.
  EXPECT_EQ(MalformedQueryID(), 0xd4b19dbe58d566caULL);
}

}  // namespace
}  // namespace zr::common
