#include "core/stats/sketch/lastseen32/sketch.h"

#include <gtest/gtest.h>

namespace zr::core::stats::sketch::lastseen32 {
namespace {

TEST(LastSeen32Test, RowsOfTheSmallestSketch) {
  auto s = NewSketch(0);
  EXPECT_EQ(s.RowLengths(), (std::array<uint32_t, 7>{2, 3, 5, 7, 11, 13, 17}));
  s.Update(1, 9);
  EXPECT_EQ(s.String(),
            "Modulus 2: [0 9]\nModulus 3: [0 9 0]\nModulus 5: [0 9 0 0 0]\n"
            "Modulus 7: [0 9 0 0 0 0 0]\nModulus 11: [0 9 0 0 0 0 0 0 0 0 0]\n"
            "Modulus 13: [0 9 0 0 0 0 0 0 0 0 0 0 0]\n"
            "Modulus 17: [0 9 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0]\n");
}

// Keys 0 and 2 share only the cell of the row of length 2 (0 mod 2 = 2 mod 2).
TEST(LastSeen32Test, CollisionsLowerOnlyTheSharedCells) {
  auto s = NewSketch(0);
  EXPECT_EQ(s.Lookup(0), 0u);
  EXPECT_FALSE(s.Update(0, 100));
  EXPECT_EQ(s.Lookup(0), 100u);
  EXPECT_FALSE(s.Update(2, 50));  // one cell was shared, six were empty
  EXPECT_EQ(s.Lookup(0), 50u);
  EXPECT_EQ(s.Lookup(2), 50u);
  EXPECT_TRUE(s.Update(0, 120));
  EXPECT_EQ(s.Lookup(2), 50u);  // 120 in the shared cell, 50 in its own
  EXPECT_EQ(s.Lookup(4), 0u);   // shares cells with both, yet has empty ones
}

TEST(LastSeen32Test, LookupAndUpdateAnswersTheOldValue) {
  auto s = NewSketch(128);
  EXPECT_EQ(s.LookupAndUpdate(77, 10), 0u);
  EXPECT_EQ(s.LookupAndUpdate(77, 20), 10u);
  EXPECT_EQ(s.Lookup(77), 20u);
  // 77 + 191 shares row 0 only; the other key's cells are still empty.
  EXPECT_EQ(s.LookupAndUpdate(77 + 191, 30), 0u);
  EXPECT_EQ(s.Lookup(77), 20u);  // 20 and 30: the smallest
  s.Reset();
  EXPECT_EQ(s.Lookup(77), 0u);
}

}  // namespace
}  // namespace zr::core::stats::sketch::lastseen32
