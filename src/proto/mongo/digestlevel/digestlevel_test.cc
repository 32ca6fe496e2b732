#include "proto/mongo/digestlevel/digestlevel.h"

#include <gtest/gtest.h>

namespace zr::proto::mongo::digestlevel {
namespace {

using Bytes = std::pair<uint8_t, uint8_t>;

TEST(MongoLevelTest, TwoStepsUpThenNoMore) {
  Level& l = MongoLevel();
  EXPECT_EQ(l.Bytes(), Bytes(2, 2));
  EXPECT_TRUE(l.Increase());
  EXPECT_EQ(l.Bytes(), Bytes(3, 2));
  EXPECT_TRUE(l.Increase());
  EXPECT_EQ(l.Bytes(), Bytes(3, 3));
  EXPECT_FALSE(l.Increase());
  EXPECT_EQ(l.Get(), 2);
  l.Reset();
  EXPECT_EQ(l.Get(), 0);
  EXPECT_EQ(l.Bytes(), Bytes(2, 2));
}

// The level that bytes set from outside correspond to: the first that covers both.
TEST(MongoLevelTest, SetLevelsFindsTheCoveringLevel) {
  struct Case {
    uint8_t a, b;
    int level;
  } const cases[] = {{0, 0, 0}, {2, 2, 0}, {3, 0, 1}, {3, 2, 1}, {2, 3, 2}, {3, 3, 2},
                     {4, 0, 3}, {0, 4, 3}};
  Level l;
  for (const auto& c : cases) {
    l.SetLevels(c.a, c.b);
    EXPECT_EQ(l.Get(), c.level) << int(c.a) << "," << int(c.b);
    EXPECT_EQ(l.Bytes(), Bytes(c.a, c.b));
  }
  // From an out-of-table level the next step is refused.
  EXPECT_FALSE(l.Increase());
}

}  // namespace
}  // namespace zr::proto::mongo::digestlevel
