/*
 * Covers the two lists alone and together, then the error texts. Each verdict case is checked
 * twice, through CanSample and through Check, so the two cannot drift apart unnoticed.
 */
#include "queryagent/filter/pattern/pattern.h"

#include <gtest/gtest.h>

#include "queryagent/testing/event.h"
#include "rt/clock.h"

namespace zr::queryagent::filter::pattern {
namespace {

TEST(PatternFilterTest, Verdicts) {
  struct Case {
    std::string whitelist, blacklist, text;
    bool can;
  } cases[] = {
      {"", "", "anything", true},
      {"GET", "", "MGET a b", true},  // searched anywhere
      {"^GET", "", "MGET a b", false},
      {"GET", "", "SET a b", false},
      {"", "KEYS", "KEYS *", false},
      {"", "KEYS", "GET keys", true},
      {"GET|KEYS", "KEYS", "KEYS *", false},  // the blacklist wins
      {"GET|KEYS", "KEYS", "GET a", true},
      {"", "^$", "", false},
      {"x", "", "", false},
  };
  rt::FakeClock clock;
  for (const auto& c : cases) {
    auto f = New(c.whitelist, c.blacklist);
    // Fatal on failure, because the next lines dereference the result.
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)->CanSample(c.text), c.can) << c.whitelist << " " << c.blacklist << " " << c.text;
    testing::TestEvent e;
    e.text = c.text;
    // SAMPLE goes in as 0x2 and returns as 0x2 for an accepted text or 0x3 for a refused one.
    EXPECT_EQ(uint8_t((*f)->Check(clock.Now(), e, SAMPLE)), c.can ? SAMPLE : SAMPLE | DROP);
  }
}

TEST(PatternFilterTest, PatternsThatDoNotCompile) {
  struct Case {
    std::string whitelist, blacklist, error;
  } cases[] = {
      {"(", "", "Invalid whitelist pattern: missing ): ("},
      {"", "[", "Invalid blacklist pattern: missing ]: ["},
      {"(", "[", "Invalid whitelist pattern: missing ): ("},
      {"ok", "a**", "Invalid blacklist pattern: bad repetition operator: **"},
  };
  for (const auto& c : cases) {
    auto f = New(c.whitelist, c.blacklist);
    ASSERT_FALSE(f);
    // The whole text is compared, including RE2's own wording after the prefix; with both patterns
    // bad, the whitelist is the one reported.
    EXPECT_EQ(f.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace zr::queryagent::filter::pattern
