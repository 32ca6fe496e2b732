#include "core/stats/sketch/lastseen32p/sketch.h"

#include <gtest/gtest.h>

namespace zr::core::stats::sketch::lastseen32p {
namespace {

using Answer = std::pair<uint32_t, SeenCertainty>;

TEST(LastSeen32pTest, StoredValuesNeverDecrease) {
  auto s = NewSketch(128);
  EXPECT_EQ(s->LookupAndUpdate(5, 0), Answer(0, kNever));  // the first value 0 is stored as 1
  EXPECT_EQ(s->LookupAndUpdate(5, 0), Answer(1, kDefinitely));
  EXPECT_EQ(s->LookupAndUpdate(5, 100), Answer(1, kDefinitely));
  EXPECT_EQ(s->LookupAndUpdate(5, 40), Answer(100, kDefinitely));  // 40 < 100: 100 again
  EXPECT_EQ(s->LookupAndUpdate(5, 0), Answer(100, kDefinitely));
  s->Reset();
  EXPECT_EQ(s->LookupAndUpdate(5, 7), Answer(0, kNever));
  EXPECT_EQ(s->LookupAndUpdate(5, 3), Answer(7, kDefinitely));
}

// With the smallest rows (2 .. 17, product 510510) key k and k + 510510 land in the same cells;
// the fingerprint tells them apart.
TEST(LastSeen32pTest, CertaintiesAndCounters) {
  auto s = NewSketch(0);
  EXPECT_EQ(s->Capacity(), 2u);  // (2*7+9)/10
  const uint64_t a = 1, b = 1 + 510510;
  EXPECT_EQ(s->LookupAndUpdate(a, 10), Answer(0, kNever));
  EXPECT_EQ(s->LookupAndUpdate(b, 20), Answer(10, kPerhaps));  // all a's cells, other fingerprint
  EXPECT_EQ(s->LookupAndUpdate(a, 30), Answer(20, kPerhaps));
  EXPECT_EQ(s->LookupAndUpdate(a, 40), Answer(30, kDefinitely));
  EXPECT_EQ(s->UsedLower(), 1u);
  EXPECT_EQ(s->UsedUpper(), 3u);

  // Key 2 lands beside key 1 in every row: a new key, and key 1 is left alone.
  EXPECT_EQ(s->LookupAndUpdate(2, 50), Answer(0, kNever));
  EXPECT_EQ(s->LookupAndUpdate(a, 60), Answer(40, kDefinitely));
  EXPECT_EQ(s->UsedLower(), 2u);
  EXPECT_EQ(s->UsedUpper(), 4u);
  s->Reset();
  EXPECT_EQ(s->UsedLower(), 0u);
  EXPECT_EQ(s->UsedUpper(), 0u);
}

// The first matching cell's value wins, even when an earlier row's cell holds a smaller one.
TEST(LastSeen32pTest, DefinitelyAnswersTheFirstMatchingCell) {
  auto s = NewSketch(0);
  const uint64_t a = 1;
  s->LookupAndUpdate(a, 10);
  const uint64_t d = 1 + 2 * 3 * 5 * 7 * 11 * 13;  // differs from a only in the row of length 17
  EXPECT_EQ(s->LookupAndUpdate(d, 20).second, kNever);
  // a's cells: rows 2 .. 13 hold d (value 20, other fingerprint), row 17 holds a (value 10).
  EXPECT_EQ(s->LookupAndUpdate(a, 30), Answer(10, kDefinitely));
  EXPECT_EQ(s->String().substr(0, 30), "Modulus 2: [0 128849018881]\nMo");  // (30 << 32) | 1
}

}  // namespace
}  // namespace zr::core::stats::sketch::lastseen32p
