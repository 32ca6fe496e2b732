/*
 * Trial division serves as an independent reference for both ends of the sieve, while fixed cases
 * cover odd, even and out-of-range starts. Row lengths are checked at small sizes, at the largest
 * accepted one and beyond it.
 */
#include "core/stats/sketch/lastseen/primes.h"

#include <gtest/gtest.h>

#include "rt/panic.h"

namespace zr::core::stats::sketch::lastseen {
namespace {

using V = std::vector<uint32_t>;

// A start of 14 moves on to 17, while 17 includes itself. From 1498097, the last prime in the
// table, a request for two gets one.
TEST(GetPrimesFromTest, StartsCountsAndTheTablesEnd) {
  struct Case {
    uint32_t start;
    int count;
    V want;
  } cases[] = {
      {0, 7, {2, 3, 5, 7, 11, 13, 17}},
      {2, 7, {2, 3, 5, 7, 11, 13, 17}},
      {2, 1, {2}},
      {3, 2, {3, 5}},
      {14, 3, {17, 19, 23}},
      {17, 1, {17}},
      {183, 7, {191, 193, 197, 199, 211, 223, 227}},
      {5, 0, {}},
      {1498098, 7, {}},
      {1498097, 2, {1498097}},
      {1498112, 1, {}},
      {4294967295u, 1, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetPrimesFrom(c.start, c.count), c.want) << c.start << " " << c.count;
  }
}

// The whole table against trial division: its size, its last prime, and a sweep of its bits.
TEST(GetPrimesFromTest, TableHoldsExactlyThePrimesBelowItsBound) {
  // The count exceeds what the table holds, so the result ends where the table does.
  auto all = GetPrimesFrom(0, 200000);
  EXPECT_EQ(all.size(), 114034u + 1);  // the odd primes and 2
  EXPECT_EQ(all.back(), 1498097u);
  auto is_prime = [](uint32_t n) {
    if (n < 2) return false;
    for (uint32_t d = 2; d * d <= n; d++) {
      if (n % d == 0) return false;
    }
    return true;
  };
  size_t k = 0;
  for (uint32_t n = 0; n < 20000; n++) {
    if (is_prime(n)) {
      // Stops at the first mismatch, since one missing or extra prime would shift the later
      // indexes.
      ASSERT_EQ(all[k], n);
      k++;
    }
  }
  // This end needs the largest sieving factor: 1223 squared is 1495729, still below the bound.
  V tail;
  for (uint32_t n = kPrimeBound - 20000; n < kPrimeBound; n++) {
    if (is_prime(n)) tail.push_back(n);
  }
  EXPECT_EQ(GetPrimesFrom(kPrimeBound - 20000, 100000), tail);
}

TEST(RowLengthsTest, SizesAndTheLargestSize) {
  EXPECT_EQ(RowLengths(0), (std::array<uint32_t, kRows>{2, 3, 5, 7, 11, 13, 17}));
  EXPECT_EQ(RowLengths(128), (std::array<uint32_t, kRows>{191, 193, 197, 199, 211, 223, 227}));
  EXPECT_EQ(RowLengths(kMaxSlots)[6], 1498097u);
  // INT64_MAX times ten would overflow, so it has to be refused before scaling.
  for (int64_t n : {kMaxSlots + 1, int64_t(1) << 40, INT64_MAX}) {
    try {
      (void)RowLengths(n);
      ADD_FAILURE() << n << " was accepted";
    } catch (const rt::Panic& p) {
      EXPECT_EQ(p.Value(), "NewSketch unsupported size");
    }
  }
}

}  // namespace
}  // namespace zr::core::stats::sketch::lastseen
