/*
 * Runs the filter over a table of events and compares the whole verdict byte, so a lost input flag
 * shows up as much as a wrong new one.
 */
#include "queryagent/filter/eligible/eligible.h"

#include <gtest/gtest.h>

#include "queryagent/testing/event.h"
#include "rt/clock.h"

namespace zr::queryagent::filter::eligible {
namespace {

TEST(EligibleFilterTest, Verdicts) {
  struct Case {
    const char* name;
    std::string action;
    bool cursor;
    std::string text;
    std::vector<core::digest::Tag> tags;
    // The verdict handed in and the one expected back; SAMPLE as input shows that earlier flags
    // survive a DROP.
    uint8_t in, want;
  } cases[] = {
      {"a query", "query", false, "GET k", {}, 0, 0},
      {"an execute", "execute", false, "x", {}, SAMPLE, SAMPLE},
      {"another action", "prepare", false, "x", {}, SAMPLE, SAMPLE | DROP},
      {"letter case counts", "Query", false, "x", {}, 0, DROP},
      {"a cursor operation", "query", true, "x", {}, 0, DROP},
      {"no text", "query", false, "", {}, SAMPLE, SAMPLE | UNIMPORTANT},
      {"an explain request", "query", false, "x", {{"bmopts", "sampleexplain"}}, 0, DROP},
      {"explain request without text",
       "query",
       false,
       "",
       {{"bmopts", "sampleexplain"}},
       0,
       DROP | UNIMPORTANT},
      {"other tags", "query", false, "x", {{"bmopts", "other"}, {"app", "sampleexplain"}}, 0, 0},
  };
  rt::FakeClock clock;
  auto f = New();
  for (const auto& c : cases) {
    // A fresh event for each case, so no field carries over from the one before.
    testing::TestEvent e;
    e.action = c.action;
    e.cursor_op = c.cursor;
    e.text = c.text;
    e.tags = c.tags;
    EXPECT_EQ(uint8_t(f->Check(clock.Now(), e, c.in)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zr::queryagent::filter::eligible
