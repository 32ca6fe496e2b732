#include "queryagent/tagrate/tagrate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace zr::queryagent::tagrate {
namespace {

constexpr core::ts::Ts kBucket0 = 90 * 18888889;  // a bucket boundary

struct Step {
  uint32_t second;  // after kBucket0
  std::vector<std::string> tags;
};

// How many tags of the steps the detector counted. Every step also brings a tag never seen, so
// each step's second is an active second and the bucket's rate times the steps is the count.
int Counted(Detector& d, const std::vector<Step>& steps) {
  int fresh = 0;
  for (const auto& s : steps) {
    for (const auto& tag : s.tags) d.AddTag("name", tag, kBucket0 + s.second);
    d.AddTag("fresh", std::to_string(fresh++), kBucket0 + s.second);
  }
  d.AddTag("fresh", "next bucket", kBucket0 + 90);
  return int(std::lround(d.RealRate() * double(steps.size()))) - fresh;
}

TEST(TagRateTest, ATagCountsAgainOnlyAfterTheTimeThreshold) {
  rt::FakeClock clock;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int counted;
  } cases[] = {
      {"twice in one second", {{0, {"a", "a"}}}, 1},
      {"again within the threshold", {{0, {"a"}}, {59, {"a"}}}, 1},
      {"again at the threshold", {{0, {"a"}}, {60, {"a"}}}, 2},
      {"two tags", {{0, {"a", "b"}}, {10, {"b", "a"}}}, 2},
      {"same value under another name counts", {{0, {"a"}}, {1, {"name=a"}}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = NewDetector(100, 60, 10, clock);
    EXPECT_EQ(Counted(*d, c.steps), c.counted);
  }
}

// With the smallest sketch (rows 2 .. 17) a crowd of other tags overwrites every cell of "a":
// "a" is then only perhaps seen, and counts again.
TEST(TagRateTest, ATagOverwrittenEverywhereCountsAgain) {
  rt::FakeClock clock;
  auto d = NewDetector(0, 60, 0.001, clock);
  std::vector<std::string> crowd;
  for (int i = 0; i < 300; i++) crowd.push_back("crowd" + std::to_string(i));
  // 1 "a", 300 crowd tags, 1 "a" again.
  EXPECT_EQ(Counted(*d, {{0, {"a"}}, {1, crowd}, {2, {"a"}}}), 302);
}

}  // namespace
}  // namespace zr::queryagent::tagrate
