/*
 * Checks seeding, warm-up and the choice of average against hand-computed values.
 */
#include "ewma/ewma.h"

#include <gtest/gtest.h>

namespace zr::ewma {
namespace {

TEST(EwmaTest, SimpleIsSeededByFirstSample) {
  SimpleEWMA e;
  EXPECT_EQ(e.Value(), 0);
  e.Add(1);
  EXPECT_EQ(e.Value(), 1);
  e.Add(2);
  // The decay is 2/31, so the sample 2 enters with that weight and the old average 1 keeps 29/31.
  EXPECT_DOUBLE_EQ(e.Value(), 2.0 / 31 * 2 + 29.0 / 31 * 1);
  e.Set(0);
  e.Add(7);  // a zero value seeds again
  EXPECT_EQ(e.Value(), 7);
}

TEST(EwmaTest, VariableWarmsUpOnTenSamples) {
  VariableEWMA e(1.0 / 3);
  for (int i = 1; i <= 10; i++) {
    e.Add(i);
    EXPECT_EQ(e.Value(), 0) << i;
  }
  e.Add(20);
  // The samples 1 to 10 have the mean 5.5, which keeps 2/3 while 20 enters with 1/3.
  EXPECT_DOUBLE_EQ(e.Value(), 5.5 * 2 / 3 + 20.0 / 3);
  double before = e.Value();
  e.Add(1);
  EXPECT_DOUBLE_EQ(e.Value(), before * 2 / 3 + 1.0 / 3);

  VariableEWMA s(0.5);
  s.Add(100);
  s.Set(4);  // ends the warm-up
  EXPECT_EQ(s.Value(), 4);
  // Blends with the set value, 8 * 0.5 + 4 * 0.5 = 6; the earlier 100 is gone.
  s.Add(8);
  EXPECT_EQ(s.Value(), 6);
}

TEST(EwmaTest, AgeChoosesTheKind) {
  auto simple = NewMovingAverage(30);
  simple->Add(3);
  EXPECT_EQ(simple->Value(), 3);  // no warm-up
  auto var = NewMovingAverage(5);
  var->Add(3);
  EXPECT_EQ(var->Value(), 0);
  for (int i = 0; i < 10; i++) var->Add(3);
  EXPECT_DOUBLE_EQ(var->Value(), 3);
}

}  // namespace
}  // namespace zr::ewma
