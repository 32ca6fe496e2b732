/*
 * Feeds streams with known values and compares their answers with a full sort of the same values.
 * Until 500 values have gone in, Query reads the sorted buffer and must return the exact
 * nearest-rank value; from then on it reads a merged summary, and the value may sit up to
 * epsilon·n ranks away. A plain two-pass model runs beside the stream to hold its one-walk merge
 * to identical entries. The remaining tests cover summary size, reset and repeated values.
 */
#include "perks/quantile/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace zr::perks::quantile {
namespace {

enum class Order { kAscending, kDescending, kRandom, kFewDistinct, kSawtooth };

std::vector<double> MakeValues(size_t n, Order order, uint32_t seed) {
  std::vector<double> v(n);
  std::mt19937 rng(seed);
  // Distinct values 1000, 2000 up to n·1000, which the first three orders only rearrange; the
  // other two overwrite them.
  for (size_t i = 0; i < n; i++) v[i] = static_cast<double>(i + 1) * 1000.0;
  switch (order) {
    case Order::kAscending:
      break;
    case Order::kDescending:
      std::reverse(v.begin(), v.end());
      break;
    case Order::kRandom:
      std::shuffle(v.begin(), v.end(), rng);
      break;
    case Order::kFewDistinct:
      for (auto& x : v) x = static_cast<double>(rng() % 7);
      break;
    case Order::kSawtooth:  // each batch of the buffer ascending, the batches descending
      // With n = 1000 the first 500 values run from 1000000 to 1000499 and the next 500 from
      // 999000 to 999499, so each full buffer merges wholly below the summary.
      for (size_t i = 0; i < n; i++) v[i] = static_cast<double>((n - i / 500) * 1000 + i % 500);
      break;
  }
  return v;
}

// Whether some rank the value holds among `sorted` lies within `slack` of the nearest rank of q.
::testing::AssertionResult RankWithin(const std::vector<double>& sorted, double q, double got,
                                      double slack) {
  const size_t n = sorted.size();
  const double want = std::ceil(q * static_cast<double>(n));
  // lo counts the values below got and hi those at or below it. In {3, 5, 5, 7} a got of 5 gives
  // lo 1 and hi 3, so it holds ranks 2 to 3.
  auto lo = std::lower_bound(sorted.begin(), sorted.end(), got) - sorted.begin();
  auto hi = std::upper_bound(sorted.begin(), sorted.end(), got) - sorted.begin();
  if (lo == hi) return ::testing::AssertionFailure() << got << " was never inserted";
  double first = static_cast<double>(lo) + 1, last = static_cast<double>(hi);
  // Passes when the ranks held and the ranks allowed overlap at all: with n = 1000 and slack 10
  // the allowed ranks are 980 to 1000, so a value holding 900 to 985 is accepted.
  if (last >= want - slack && first <= want + slack) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "value " << got << " holds ranks " << first << ".." << last << ", want " << want
         << " +- " << slack << " of n=" << n;
}

TEST(StreamTest, P99AgainstExactSort) {
  // Many counts sit beside multiples of 500, where the buffer empties into the summary: 499 is
  // still exact, 500 has just been merged, and 501 leaves one value for Query to merge.
  const std::vector<size_t> counts = {1,    2,    10,   99,    100,   101,  499,  500,
                                      501,  502,  600,  750,   999,   1000, 1001, 1499,
                                      1500, 2345, 4999, 10000, 20011, 60000};
  const Order orders[] = {Order::kAscending, Order::kDescending, Order::kRandom,
                          Order::kFewDistinct, Order::kSawtooth};
  for (double eps : {0.01, 0.001}) {
    for (size_t n : counts) {
      for (Order order : orders) {
        for (uint32_t seed = 1; seed <= (order == Order::kRandom ? 4u : 1u); seed++) {
          SCOPED_TRACE(::testing::Message() << "eps=" << eps << " n=" << n << " order="
                                            << static_cast<int>(order) << " seed=" << seed);
          auto values = MakeValues(n, order, seed);
          Stream s = NewTargeted({0.99});
          s.SetEpsilon(eps);
          for (double v : values) s.Insert(v);
          std::sort(values.begin(), values.end());
          double got = s.Query(0.99);
          if (n < Stream::kBufferSize) {
            // Nothing merged yet: the exact nearest-rank value.
            size_t rank = (99 * n + 99) / 100;
            // The rank is ceil(0.99·n) in whole numbers, free of floating-point rounding: n = 101
            // gives 10098 / 100 = 100.
            EXPECT_EQ(got, values[rank - 1]);
          } else {
            EXPECT_TRUE(RankWithin(values, 0.99, got, eps * static_cast<double>(n)));
          }
          // Query may have moved buffered values into the summary; Count adds both parts, so the
          // total must not change.
          EXPECT_EQ(s.Count(), static_cast<double>(n));
        }
      }
    }
  }
}

// Queries between inserts flush the buffer without compressing; the answers stay in bounds
// and so do later ones.
TEST(StreamTest, QueriesInterleavedWithInserts) {
  for (double eps : {0.01, 0.001}) {
    auto values = MakeValues(7000, Order::kRandom, 9);
    Stream s = NewTargeted({0.99});
    s.SetEpsilon(eps);
    std::vector<double> seen;
    for (size_t i = 0; i < values.size(); i++) {
      s.Insert(values[i]);
      seen.push_back(values[i]);
      // Queries come every 333 inserts, so once the first 500 values are merged, each later batch
      // is flushed by a query before the buffer can fill and compress.
      if (i % 333 == 0 || i + 1 == values.size()) {
        auto sorted = seen;
        std::sort(sorted.begin(), sorted.end());
        double slack =
            seen.size() < Stream::kBufferSize ? 0 : eps * static_cast<double>(seen.size());
        EXPECT_TRUE(RankWithin(sorted, 0.99, s.Query(0.99), slack)) << "after " << seen.size();
      }
    }
  }
}

// Below a full buffer the answer is the exact nearest-rank value, whatever the doubles: signs,
// fractions, magnitudes far apart, repeats, infinities.
TEST(StreamTest, BufferAnswersExactlyForAnyDoubles) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> unit(-1, 1);
  const std::vector<std::pair<const char*, std::function<double(size_t)>>> kinds = {
      {"whole ns", [&](size_t) { return static_cast<double>(20000 + rng() % 2000000); }},
      {"mixed signs", [&](size_t) { return unit(rng) * 1e6; }},
      {"negative", [&](size_t) { return -static_cast<double>(rng() % 100000) - 0.5; }},
      {"wide range",
       [&](size_t) { return std::ldexp(unit(rng), static_cast<int>(rng() % 200) - 100); }},
      {"repeats and zeros",
       [&](size_t i) { return i % 3 == 0 ? 0.0 : static_cast<double>(rng() % 4); }},
      {"infinities",
       [&](size_t i) {
         if (i % 50 == 0) return -std::numeric_limits<double>::infinity();
         if (i % 50 == 1) return std::numeric_limits<double>::infinity();
         return unit(rng);
       }},
  };
  for (const auto& [name, gen] : kinds) {
    // The sizes straddle the switch between sorts: 63 is sorted by comparison, 64 always fits the
    // counting sort's 64 distinct values, 65 can overflow it into the radix sort, and 499 is the
    // most a buffer holds unmerged.
    for (size_t n : {63, 64, 65, 200, 499}) {
      SCOPED_TRACE(::testing::Message() << name << " n=" << n);
      std::vector<double> values(n);
      for (size_t i = 0; i < n; i++) values[i] = gen(i);
      for (double q : {0.01, 0.5, 0.99}) {
        // A new stream for each q makes every query sort from insertion order; a second query on
        // the same stream would find the buffer already sorted.
        Stream s = NewTargeted({0.99});
        for (double v : values) s.Insert(v);
        auto sorted = values;
        std::sort(sorted.begin(), sorted.end());
        const double rank = std::ceil(q * static_cast<double>(n));
        const size_t idx = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
        EXPECT_EQ(s.Query(q), sorted[idx]) << "q=" << q;
      }
    }
  }
}

// The buffer's sort, checked at every rank: latencies that repeat, batches whose halves differ,
// and keys with a digit that is the same throughout.
TEST(StreamTest, BufferSortsEveryRank) {
  std::mt19937_64 rng(9);
  const std::vector<std::pair<const char*, std::function<double(size_t, size_t)>>> kinds = {
      {"few whole microseconds",
       [&](size_t, size_t) { return 1000.0 * static_cast<double>(20 + rng() % 40); }},
      {"halves apart",
       [&](size_t i, size_t n) {
         // The second half is all distinct and far above the first, so the radix sort's two
         // per-half counter tables see very different digits.
         return i < n / 2 ? static_cast<double>(rng() % 1000) : 1e9 - static_cast<double>(i);
       }},
      {"constant middle digit",
       [&](size_t, size_t) {
         // Only the lowest and the top mantissa bits vary.
         const uint64_t bits = (uint64_t{0x40f} << 52) | ((rng() % 4) << 48) | (rng() % 4);
         return std::bit_cast<double>(bits);
       }},
      {"mixed signs and zeros",
       [&](size_t i, size_t) {
         // The key sort places -0.0 before 0.0, while std::sort treats them as equal. EXPECT and
         // ASSERT equality do too, so either order of the zeros passes.
         if (i % 7 == 0) return i % 14 == 0 ? -0.0 : 0.0;
         return (rng() % 2 == 0 ? -1.0 : 1.0) * static_cast<double>(rng() % 50);
       }},
  };
  for (const auto& [name, gen] : kinds) {
    for (size_t n : {64, 65, 257, 499}) {
      SCOPED_TRACE(::testing::Message() << name << " n=" << n);
      std::vector<double> values(n);
      for (size_t i = 0; i < n; i++) values[i] = gen(i, n);
      Stream s = NewTargeted({0.99});
      for (double v : values) s.Insert(v);
      std::sort(values.begin(), values.end());
      for (size_t k = 1; k <= n; k++) {
        // Aiming half a rank low makes ceil(q·n) land on k despite rounding: n = 64 and k = 1 give
        // q·n = 0.5, which rounds up to rank 1.
        const double q = (static_cast<double>(k) - 0.5) / static_cast<double>(n);
        ASSERT_EQ(s.Query(q), values[k - 1]) << "rank " << k;
      }
    }
  }
}

// Full buffers of the same shapes keep the rank guarantee.
TEST(StreamTest, MergedRanksForAnyDoubles) {
  std::mt19937_64 rng(6);
  std::uniform_real_distribution<double> unit(-1, 1);
  // 500 and 1000 end on a compressed summary with an empty buffer; 5321 leaves 321 values that
  // Query merges without compressing.
  for (size_t n : {500, 1000, 5321}) {
    for (int kind = 0; kind < 3; kind++) {
      std::vector<double> values(n);
      for (auto& v : values) {
        v = kind == 0   ? unit(rng) * 1e6
            : kind == 1 ? std::ldexp(unit(rng), static_cast<int>(rng() % 200) - 100)
                        : -static_cast<double>(rng() % 1000);
      }
      Stream s = NewTargeted({0.99});
      for (double v : values) s.Insert(v);
      std::sort(values.begin(), values.end());
      EXPECT_TRUE(RankWithin(values, 0.99, s.Query(0.99), 0.01 * static_cast<double>(n)))
          << "kind " << kind << " n=" << n;
    }
  }
}

// The summary kept the plain way: sort the full buffer, merge it from the bottom into a new
// list, then compress from the top in a second walk. The stream folds these into one walk and
// must answer exactly as this does.
class TwoPassStream {
 public:
  explicit TwoPassStream(double eps) : eps_(eps) {}
  // Changes the summary only when the 500th value arrives, so between full buffers Summary still
  // shows the previous state.
  void Insert(double v) {
    buf_.push_back(v);
    if (buf_.size() < Stream::kBufferSize) return;
    std::sort(buf_.begin(), buf_.end());
    Samples out;
    double r = 0;
    size_t i = 0;
    // n_ grows with each value placed, so every delta uses the total width at that moment, not the
    // final one. The stream's walk has to reproduce this.
    for (double v : buf_) {
      while (i < l_.size() && l_[i].Value <= v) r += l_[i].Width, out.push_back(l_[i++]);
      // A new smallest or largest value has an exact rank and gets 0. Otherwise, with eps 0.01, n_
      // 500 and a rank below 495, F is 10 and the delta is 9, so width plus delta just meets the
      // allowance.
      double delta = i < l_.size() && !out.empty() ? std::max(0.0, std::floor(F(r)) - 1) : 0;
      out.push_back({v, 1, delta});
      n_ += 1;
      r += 1;
    }
    out.insert(out.end(), l_.begin() + static_cast<std::ptrdiff_t>(i), l_.end());
    l_ = out;
    buf_.clear();
    // kept is built from the largest entry down, and its back is the entry still open for folding.
    // The list is never empty here, as a full buffer was just merged.
    Samples kept{l_.back()};
    double rx = n_ - l_.back().Width;
    for (size_t k = l_.size() - 1; k-- > 0;) {
      double rc = rx - l_[k].Width;
      // The neighbour keeps its own value and delta and gains only width. At an allowance of 10,
      // an entry of width 9 and delta 0 takes one more value of width 1, then no further.
      if (l_[k].Width + kept.back().Width + kept.back().Delta <= F(rc)) {
        kept.back().Width += l_[k].Width;
      } else {
        kept.push_back(l_[k]);
      }
      rx = rc;
    }
    // The entries were collected in descending order; the next merge needs them ascending.
    l_.assign(kept.rbegin(), kept.rend());
  }
  const Samples& Summary() const { return l_; }

 private:
  // Must use the same order of operations as the stream's allowance, since the results are
  // compared for exact equality.
  double F(double r) const { return r >= 0.99 * n_ ? 2 * eps_ * r / 0.99 : 2 * eps_ * n_; }
  double eps_, n_ = 0;
  Samples l_;
  std::vector<double> buf_;
};

TEST(StreamTest, SameSummaryAsTwoPasses) {
  // For the first 500 values the flat allowance 2·eps·n is 10, 1 and 200, so the runs cover
  // moderate folding, none at all, and very wide entries.
  for (double eps : {0.01, 0.001, 0.2}) {
    for (Order order : {Order::kRandom, Order::kAscending, Order::kDescending, Order::kFewDistinct,
                        Order::kSawtooth}) {
      SCOPED_TRACE(::testing::Message() << "eps=" << eps << " order=" << static_cast<int>(order));
      auto values = MakeValues(20000, order, 11);
      Stream s = NewTargeted({0.99});
      s.SetEpsilon(eps);
      TwoPassStream ref(eps);
      for (size_t i = 0; i < values.size(); i++) {
        s.Insert(values[i]);
        ref.Insert(values[i]);
        // Both summaries are up to date only at a full buffer. Query is not called here, because
        // it would flush the stream early and shift its batches away from the reference's.
        if ((i + 1) % Stream::kBufferSize != 0) continue;
        const Samples& got = s.Summary();
        const Samples& want = ref.Summary();
        ASSERT_EQ(got.size(), want.size()) << "after " << i + 1;
        for (size_t k = 0; k < got.size(); k++) {
          ASSERT_EQ(got[k].Value, want[k].Value) << "entry " << k << " after " << i + 1;
          ASSERT_EQ(got[k].Width, want[k].Width) << "entry " << k << " after " << i + 1;
          ASSERT_EQ(got[k].Delta, want[k].Delta) << "entry " << k << " after " << i + 1;
        }
      }
    }
  }
}

TEST(StreamTest, SummaryStaysSmall) {
  Stream s = NewTargeted({0.99});
  auto values = MakeValues(200000, Order::kRandom, 3);
  for (double v : values) s.Insert(v);
  // 200000 is a multiple of 500, so the last insert has just compressed the summary and nothing is
  // left in the buffer.
  EXPECT_LT(s.SummarySize(), 1500u);
}

TEST(StreamTest, EmptyOneValueAndReset) {
  Stream s = NewTargeted({0.99});
  EXPECT_EQ(s.Query(0.99), 0);
  s.Insert(42);
  EXPECT_EQ(s.Query(0.99), 42);
  for (int i = 1; i <= 1200; i++) s.Insert(i);
  // Of the 1201 values, the 42 included, the nearest rank is 1189, which holds 1188; the bound
  // leaves far more room than the 12 ranks epsilon allows.
  EXPECT_GT(s.Query(0.99), 1100);
  s.Reset();
  EXPECT_EQ(s.Query(0.99), 0);
  EXPECT_EQ(s.Count(), 0);
  // After a reset the buffer alone answers again, exactly.
  for (int i = 10; i >= 1; i--) s.Insert(i);
  // Ten values give ceil(9.9) = 10 and ceil(5) = 5, and as they went in descending, the buffer
  // must be sorted first.
  EXPECT_EQ(s.Query(0.99), 10);
  EXPECT_EQ(s.Query(0.5), 5);
}

TEST(StreamTest, EqualValuesMergeAfterTheirTwins) {
  // Two full buffers of one repeated value and a few larger ones: the answer must be one of
  // the values that hold the top ranks.
  Stream s = NewTargeted({0.99});
  for (int i = 0; i < 990; i++) s.Insert(5);
  for (int i = 0; i < 10; i++) s.Insert(9);
  // The nearest rank is 990, the last 5, and the nines hold 991 to 1000, so both values lie within
  // the slack of 10.
  double got = s.Query(0.99);
  EXPECT_TRUE(got == 5 || got == 9) << got;
  s.Reset();
  for (int i = 0; i < 1000; i++) s.Insert(7);
  EXPECT_EQ(s.Query(0.99), 7);
}

}  // namespace
}  // namespace zr::perks::quantile
