/*
 * Runs each kind of failure, with and without text, through the filter and compares the full
 * verdict.
 */
#include "queryagent/filter/query_error/query_error.h"

#include <gtest/gtest.h>

#include "core/ident/ident.h"
#include "queryagent/testing/event.h"
#include "rt/clock.h"

namespace zr::queryagent::filter::query_error {
namespace {

TEST(ErrorFilterTest, Verdicts) {
  // Built from the same text as in the filter, so both arrive at the same id; the other cases use
  // 7.
  const uint64_t malformed = core::ident::IDFromString("malformed query");
  struct Case {
    const char* name;
    std::string error;
    uint32_t warnings;
    uint64_t id;
    std::string text;
    uint8_t want;
  } cases[] = {
      {"plain", "", 0, 7, "GET k", UNIMPORTANT},
      {"an error", "ERR wrong type", 0, 7, "GET k", UNIMPORTANT | SAMPLE | IMPORTANT},
      {"a warning", "", 1, 7, "GET k", UNIMPORTANT | SAMPLE | IMPORTANT},
      {"malformed with text", "", 0, malformed, "\x01", UNIMPORTANT | SAMPLE | IMPORTANT},
      {"malformed without text", "", 0, malformed, "", UNIMPORTANT | DROP},
      {"malformed with an error", "ERR", 0, malformed, "", UNIMPORTANT | SAMPLE | IMPORTANT},
  };
  rt::FakeClock clock;
  auto f = New();
  for (const auto& c : cases) {
    testing::TestEvent e;
    e.error = c.error;
    e.warnings = c.warnings;
    e.query_id = c.id;
    e.text = c.text;
    // UNIMPORTANT goes in as 0x20 to show that it is kept: a sampled event returns 0x26, a dropped
    // one 0x21.
    EXPECT_EQ(uint8_t(f->Check(clock.Now(), e, UNIMPORTANT)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zr::queryagent::filter::query_error
