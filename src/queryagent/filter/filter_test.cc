/*
 * Pins how a verdict prints and how a chain hands it from filter to filter. Recorder takes the
 * place of real filters: it logs its id in a list that the recorders share, which makes the order
 * across them visible, and keeps the verdicts it was given.
 */
#include "queryagent/filter/filter.h"

#include <gtest/gtest.h>

#include "queryagent/testing/event.h"

namespace zr::queryagent::filter {
namespace {

TEST(ResultTest, StringAndAccessors) {
  struct Case {
    uint8_t bits;
    const char* text;
  } cases[] = {
      {0, "[PASSTHROUGH]"},
      {DROP | SAMPLE, "[DROP|SAMPLE]"},
      {SAMPLE | IMPORTANT | AUDIT, "[SAMPLE|IMPORTANT|AUDIT]"},
      {UNIMPORTANT, "[UNIMPORTANT]"},
      {IMPORTANT | UNIMPORTANT, "[IMPORTANT]"},
      {AUDIT, "[]"},
      {IMPORTANT | AUDIT | RATELIMITED, "[IMPORTANT|AUDIT|RATELIMITED]"},
      {0x3F, "[DROP|SAMPLE|IMPORTANT|AUDIT|RATELIMITED]"},
  };
  // The cast makes a failure print the bits as a number, not as a character.
  for (const auto& c : cases) EXPECT_EQ(Result(c.bits).String(), c.text) << int(c.bits);
  // AUDIT alone is 0x8, which does not equal the required 0xC.
  EXPECT_FALSE(Result(AUDIT).Audit());
  EXPECT_TRUE(Result(AUDIT | IMPORTANT).Audit());
  EXPECT_TRUE(Result(UNIMPORTANT).Unimportant());
  EXPECT_FALSE(Result(UNIMPORTANT | IMPORTANT).Unimportant());
}

// Records every call and answers with a fixed flag.
struct Recorder : Filter {
  Recorder(std::vector<int>* calls, int id, uint8_t add) : calls(calls), id(id), add(add) {}
  Result Check(std::chrono::system_clock::time_point, const Event&, Result r) override {
    calls->push_back(id);
    seen.push_back(r);
    return r | add;
  }
  // Not owned: the test's vector has to outlive the calls.
  std::vector<int>* calls;
  int id;
  uint8_t add;
  std::vector<uint8_t> seen;
};

TEST(FilterChainTest, RunsInOrderAndStopsAtTheFirstDrop) {
  std::vector<int> calls;
  auto a = std::make_shared<Recorder>(&calls, 1, SAMPLE);
  auto b = std::make_shared<Recorder>(&calls, 2, IMPORTANT);
  auto c = std::make_shared<Recorder>(&calls, 3, DROP);
  auto d = std::make_shared<Recorder>(&calls, 4, AUDIT);
  testing::TestEvent e;
  // Six entries go in; the null and the pass-through filter fall out, which leaves four.
  auto chain = NewFilterChain({a, nullptr, NewDummyFilter(), b, c, d});
  EXPECT_EQ(chain.Len(), 4u);
  // 0x2, 0x4 and 0x1 add up to 0x7; the fourth filter is not reached, so AUDIT is missing.
  EXPECT_EQ(uint8_t(chain.Check({}, e)), SAMPLE | IMPORTANT | DROP);
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(b->seen, std::vector<uint8_t>{SAMPLE});  // each filter sees the verdict so far

  calls.clear();
  auto through = NewFilterChain({a, b, d});
  EXPECT_EQ(uint8_t(through.Check({}, e)), SAMPLE | IMPORTANT | AUDIT);
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 4}));
  // Without filters the empty starting verdict comes back.
  EXPECT_EQ(uint8_t(NewFilterChain({}).Check({}, e)), 0);
}

}  // namespace
}  // namespace zr::queryagent::filter
