#include "core/stats/sketch/set/set.h"

#include <gtest/gtest.h>

namespace zr::core::stats::sketch::set {
namespace {

TEST(SetTest, Fingerprints) {
  EXPECT_EQ(Fingerprint(0x1234567800000009), 9u);
  EXPECT_EQ(Fingerprint(0x1234567800000000), 0x12345678u);
  EXPECT_EQ(Fingerprint(0), 0x89A50209u);
  EXPECT_EQ(Fingerprint(0x89A50209), 0x89A50209u);
}

TEST(SetTest, CertaintiesAndCounters) {
  auto s = NewSketch(0);
  EXPECT_EQ(s->Capacity(), 2u);
  EXPECT_EQ(s->Update(7), kNever);
  EXPECT_EQ(s->Update(7), kDefinitely);
  // Key 0 and key 0x89A50209 share a fingerprint, but not their cells: 0 is new.
  EXPECT_EQ(s->Update(0), kNever);
  // 510510 = 2*3*5*7*11*13*17: same cells as 0, a fingerprint of its own.
  EXPECT_EQ(s->Update(510510), kPerhaps);
  EXPECT_EQ(s->Update(0), kPerhaps);
  EXPECT_EQ(s->Update(0), kDefinitely);
  EXPECT_EQ(s->UsedLower(), 2u);
  EXPECT_EQ(s->UsedUpper(), 4u);
  s->Reset();
  EXPECT_EQ(s->UsedLower(), 0u);
  EXPECT_EQ(s->Update(7), kNever);
}

TEST(SetTest, SharedFingerprintInTheSameCellsReadsAsSeen) {
  auto s = NewSketch(0);
  // Low word 0, high word 510510: the fingerprint 510510 and, as a multiple of every row
  // length, the cells of key 510510.
  const uint64_t k = uint64_t(510510) << 32;
  EXPECT_EQ(s->Update(510510), kNever);
  EXPECT_EQ(s->Update(k), kDefinitely);
}

}  // namespace
}  // namespace zr::core::stats::sketch::set
