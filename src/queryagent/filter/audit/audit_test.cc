/*
 * Drives the filter through New and a fake clock, so that each one-second window is opened by
 * hand. The cases cover matching and rate limiting, which ids are forgotten when the memory is
 * full, and the errors for bad patterns. Verdicts are compared as whole bit sets, so a stray or
 * missing flag fails too.
 */
#include "queryagent/filter/audit/audit.h"

#include <gtest/gtest.h>

#include "queryagent/testing/event.h"
#include "rt/clock.h"

namespace zr::queryagent::filter::audit {
namespace {

using std::chrono::seconds;

constexpr uint8_t kSampled = SAMPLE | IMPORTANT | AUDIT;
constexpr uint8_t kWithheld = IMPORTANT | AUDIT | RATELIMITED;

struct Fixture {
  rt::FakeClock clock;
  std::shared_ptr<AuditFilter> f;
  explicit Fixture(int64_t max_audited = 100) {
    // The (?i:) group covers flushall alone, so "FlushAll" matches while "CONFIG SET" does not.
    auto made = New("(?i:flushall)|config set", max_audited);
    EXPECT_TRUE(made) << made.error().Text();
    f = *made;
  }
  uint8_t Check(uint64_t id, std::string text, uint8_t r = 0) {
    testing::TestEvent e;
    e.query_id = id;
    e.text = std::move(text);
    return f->Check(clock.Now(), e, r);
  }
};

TEST(AuditFilterTest, MatchesAnywhereAndSamplesOnceASecond) {
  Fixture x;
  EXPECT_EQ(x.Check(1, "GET k"), 0);
  EXPECT_EQ(x.Check(2, "CONFIG SET maxmemory 1"), 0);  // the pattern's case counts
  EXPECT_EQ(x.Check(2, "x config set y"), kSampled);   // unanchored search
  // The clock has not moved since the sample above, so this one is withheld, and the caller's
  // UNIMPORTANT bit must survive.
  EXPECT_EQ(x.Check(2, "x config set y", UNIMPORTANT), kWithheld | UNIMPORTANT);
  x.clock.Advance(seconds(1));
  // Once audited, an id stays eligible whatever its text.
  EXPECT_EQ(x.Check(2, "GET k"), kSampled);
  EXPECT_EQ(x.Check(3, "FlushAll"), kSampled);
  EXPECT_EQ(x.Check(3, "FlushAll"), kWithheld);
}

TEST(AuditFilterTest, RemembersTheMostRecentlySeenAuditedIds) {
  Fixture x(2);
  EXPECT_EQ(x.Check(1, "flushall"), kSampled);
  EXPECT_EQ(x.Check(2, "flushall"), kSampled);
  x.clock.Advance(seconds(1));
  EXPECT_EQ(x.Check(1, "GET"), kSampled);       // 1 is now the most recent
  // Two places are taken by 1 and 2, and the check above renewed 1, so adding 3 pushes out 2.
  EXPECT_EQ(x.Check(3, "flushall"), kSampled);  // 2 is forgotten
  x.clock.Advance(seconds(1));
  // Having been forgotten, 2 needs a matching text to qualify again, and "GET" is none.
  EXPECT_EQ(x.Check(2, "GET"), 0);
  EXPECT_EQ(x.Check(1, "GET"), kSampled);
  EXPECT_EQ(x.Check(3, "GET"), kSampled);
}

TEST(AuditFilterTest, APatternThatDoesNotCompile) {
  for (auto [pattern, why] : std::initializer_list<std::pair<const char*, const char*>>{
           {"(", "missing ): ("},
           {"[a", "missing ]: [a"},
           {"a**", "bad repetition operator: **"}}) {
    // The expected reasons are RE2's own wording, so an RE2 that phrases them differently fails
    // here.
    auto made = New(pattern, 10);
    ASSERT_FALSE(made) << pattern;
    EXPECT_EQ(made.error().Text(), std::string("Invalid audit pattern: ") + why);
  }
}

}  // namespace
}  // namespace zr::queryagent::filter::audit
