#include "perks/quantile/stream.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

namespace zr::perks::quantile {

namespace {

// Unsigned keys that order as the doubles do: negative values reversed, below the positive.
inline uint64_t Key(double v) {
  const auto u = std::bit_cast<uint64_t>(v);
  return (u >> 63) != 0 ? ~u : u | (uint64_t{1} << 63);
}

inline double FromKey(uint64_t k) {
  return std::bit_cast<double>((k >> 63) != 0 ? k & ~(uint64_t{1} << 63) : ~k);
}

// A least-significant-digit radix sort of up to kBufferSize doubles. Only the span of key bits
// that differ somewhere in the batch is sorted, in as few digits of at most kDigitBits bits as
// cover it: latencies of one family share their sign, top exponent bits and low zero mantissa
// bits, so a batch takes two to four linear passes where a comparison sort pays a mispredicted
// branch for every other compare. Digits are short because a pass also clears and sums one
// counter per digit value: for a batch of 500, 2^8 of them cost less than a third pass saves.
//
// Latencies also repeat: a batch holds few distinct values, and a counter bumped for one
// element after another waits on its own previous store. So each pass counts and places the
// two halves of the batch with separate counters, interleaved: two independent chains, and
// still stable, as the first half's elements of a digit go before the second half's.
constexpr int kDigitBits = 8;

void RadixSort(double* v, size_t n) {
  uint64_t a[Stream::kBufferSize], b[Stream::kBufferSize];
  uint64_t differ = 0;
  a[0] = Key(v[0]);
  for (size_t i = 1; i < n; i++) {
    a[i] = Key(v[i]);
    differ |= a[i] ^ a[0];
  }
  if (differ == 0) return;  // all equal
  const int lo = std::countr_zero(differ);
  const int span = 64 - std::countl_zero(differ) - lo;
  const int passes = (span + kDigitBits - 1) / kDigitBits;
  const int width = (span + passes - 1) / passes;
  const uint64_t mask = (uint64_t{1} << width) - 1;
  const size_t half = n / 2;
  uint32_t first[1 << kDigitBits], second[1 << kDigitBits];
  uint64_t* src = a;
  uint64_t* dst = b;
  for (int p = 0, shift = lo; p < passes; p++, shift += width) {
    auto digit = [&](uint64_t k) { return (k >> shift) & mask; };
    std::memset(first, 0, sizeof(first[0]) << width);
    std::memset(second, 0, sizeof(second[0]) << width);
    for (size_t i = 0; i < half; i++) {
      first[digit(src[i])]++;
      second[digit(src[half + i])]++;
    }
    if (n % 2 != 0) second[digit(src[n - 1])]++;
    const uint64_t d0 = digit(src[0]);
    if (first[d0] + second[d0] == n) continue;  // one digit value throughout: order unchanged
    uint32_t pos = 0;
    for (uint64_t d = 0; d <= mask; d++) {
      const uint32_t c = first[d], c2 = second[d];
      first[d] = pos;
      second[d] = pos + c;
      pos += c + c2;
    }
    for (size_t i = 0; i < half; i++) {
      const uint64_t x = src[i], y = src[half + i];
      dst[first[digit(x)]++] = x;
      dst[second[digit(y)]++] = y;
    }
    if (n % 2 != 0) dst[second[digit(src[n - 1])]++] = src[n - 1];
    std::swap(src, dst);
  }
  for (size_t i = 0; i < n; i++) v[i] = FromKey(src[i]);
}

// Sorts a batch of at most 64 distinct values by counting each: a latency measured in whole
// microseconds repeats many times in a batch of 500, and then one pass with a small hash table
// and a short sort of the distinct values beats the radix sort's two or three passes. Values
// are told apart and ordered by their keys, as the radix sort does, so the two agree to the
// bit. False, with v unchanged, when the batch has more distinct values.
bool SortFewDistinct(double* v, size_t n) {
  constexpr size_t kSlots = 256, kMaxDistinct = 64;
  uint64_t key[kSlots];
  uint32_t count[kSlots];  // 0: a free slot
  std::memset(count, 0, sizeof(count));
  size_t distinct = 0;
  for (size_t i = 0; i < n; i++) {
    const uint64_t k = Key(v[i]);
    size_t h = (k * 0x9e3779b97f4a7c15ull) >> 56;
    while (count[h] != 0 && key[h] != k) h = (h + 1) & (kSlots - 1);
    if (count[h] == 0) {
      if (++distinct > kMaxDistinct) return false;
      key[h] = k;
    }
    count[h]++;
  }
  uint64_t keys[kMaxDistinct];
  uint32_t counts[kMaxDistinct];
  size_t m = 0;
  for (size_t h = 0; h < kSlots; h++) {
    if (count[h] == 0) continue;
    size_t j = m++;
    for (; j > 0 && keys[j - 1] > key[h]; j--) {
      keys[j] = keys[j - 1];
      counts[j] = counts[j - 1];
    }
    keys[j] = key[h];
    counts[j] = count[h];
  }
  double* out = v;
  for (size_t j = 0; j < m; j++) out = std::fill_n(out, counts[j], FromKey(keys[j]));
  return true;
}

// Stream::Invariant over a snapshot of the stream's parameters, for the merge and compress
// loops: held in locals they are not read again after every store into the summary.
struct Allowance {
  const double* q;
  size_t k;
  double two_eps;
  double n;

  double operator()(double r) const {
    if (k == 1) return r >= q[0] * n ? two_eps * r / q[0] : two_eps * n;
    double f = std::numeric_limits<double>::max();
    for (size_t j = 0; j < k; j++) {
      double fj = r >= q[j] * n ? two_eps * r / q[j] : two_eps * n;
      f = std::min(f, fj);
    }
    return f;
  }
};

// The allowance at a fixed total width n with one target, the stream's usual shape. It is flat
// (2εn) below the target's rank qn and only above it needs a division; the rank where it
// switches and the flat value are worked out once, with the same operations as Allowance, so
// every value comes out bit for bit the same.
struct OneTargetAllowance {
  double q;
  double two_eps;
  double at;          // q·n
  double flat;        // 2ε·n
  double flat_floor;  // the largest whole number within flat

  OneTargetAllowance(double q0, double two_eps0, double n)
      : q(q0), two_eps(two_eps0), at(q0 * n), flat(two_eps0 * n), flat_floor(std::floor(flat)) {}
  double operator()(double r) const {
    if (r >= at) [[unlikely]] {
      return two_eps * r / q;
    }
    return flat;
  }
};

// The rank uncertainty a buffered value gets when it is merged below a summary entry: what the
// allowance at total width n permits at rank r, less the value's own width.
inline double MergedDelta(const Allowance& shape, double r, double n) {
  Allowance a = shape;
  a.n = n;
  return std::max(0.0, std::floor(a(r)) - 1);
}

// Merge, then compress, in one walk from the top down, in place; see Stream::MergeAndCompress.
// f is the allowance at the grown total width.
template <class F>
size_t MergeAndCompressWalk(Sample* s, size_t m, const double* buf, size_t b, double n0,
                            const Allowance& shape, const F& f) {
  size_t i = m;      // summary entries not yet taken: s[0, i)
  size_t j = b;      // buffered values not yet taken: buf[0, j)
  double above = 0;  // width of the summary entries taken
  // The next merged entry from the top. A buffered value goes after the summary entries equal
  // to it, so from the top a summary entry comes first only when it is greater. A buffered
  // value's delta is only needed if the entry is kept rather than folded into its upper
  // neighbour, as many are: the rank and width it is worked out from are noted in `lazy`
  // (r < 0: the delta is final) and settle computes it when it is kept. Inlined: as a call it
  // costs more than the walk it saves.
  struct Lazy {
    double r = -1;
    double n = 0;
  };
  auto next = [&](Lazy & lazy) __attribute__((always_inline))->Sample {
    if (j == 0 || (i > 0 && s[i - 1].Value > buf[j - 1])) {
      --i;
      above += s[i].Width;
      lazy.r = -1;
      return s[i];
    }
    --j;
    if (i < m && (i > 0 || j > 0)) {
      lazy.n = n0 + static_cast<double>(j);
      lazy.r = n0 - above + static_cast<double>(j);
    } else {
      lazy.r = -1;
    }
    return Sample{buf[j], 1, 0};
  };
  auto settle = [&](Sample & x, const Lazy& lazy) __attribute__((always_inline)) {
    if (lazy.r >= 0) x.Delta = MergedDelta(shape, lazy.r, lazy.n);
  };

  const double n = n0 + static_cast<double>(b);
  size_t w = m + b - 1;
  Lazy lazy;
  Sample x = next(lazy);
  settle(x, lazy);
  double rx = n - x.Width;  // width below x
  while (i > 0 || j > 0) {
    if constexpr (std::is_same_v<F, OneTargetAllowance>) {
      if (rx - 1 < f.at) break;  // the rest lies below the target's rank: see below
    }
    Sample c = next(lazy);
    const double rc = rx - c.Width;
    if (c.Width + x.Width + x.Delta <= f(rc)) {
      x.Width += c.Width;
    } else {
      s[w--] = x;
      settle(c, lazy);
      x = c;
    }
    rx = rc;
  }
  if constexpr (std::is_same_v<F, OneTargetAllowance>) {
    if (i > 0 || j > 0) {
      // Below the target's rank the allowance is the flat 2εn, and every width and delta is a
      // whole number, so the fold test is exact in integers against the largest whole number
      // within 2εn. Whole-number sums also keep the walk off the floating-point add latency
      // that a running double rank puts on every step.
      const auto cap = static_cast<int64_t>(f.flat_floor);
      const auto n0i = static_cast<int64_t>(n0);
      auto up = static_cast<int64_t>(above);
      double xv = x.Value;
      auto xw = static_cast<int64_t>(x.Width);
      auto xd = static_cast<int64_t>(x.Delta);
      while (i > 0 || j > 0) {
        double cv;
        int64_t cw, cd;
        if (j == 0 || (i > 0 && s[i - 1].Value > buf[j - 1])) {
          const Sample& e = s[--i];
          cv = e.Value;
          cw = static_cast<int64_t>(e.Width);
          cd = static_cast<int64_t>(e.Delta);
          up += cw;
          if (cw + xw + xd <= cap) {
            xw += cw;
            continue;
          }
        } else {
          cv = buf[--j];
          cw = 1;
          if (1 + xw + xd <= cap) {
            xw += 1;
            continue;
          }
          cd = 0;
          if (i < m && (i > 0 || j > 0)) {
            const auto ji = static_cast<int64_t>(j);
            cd = static_cast<int64_t>(MergedDelta(shape, static_cast<double>(n0i - up + ji),
                                                  static_cast<double>(n0i + ji)));
          }
        }
        s[w--] = Sample{xv, static_cast<double>(xw), static_cast<double>(xd)};
        xv = cv;
        xw = cw;
        xd = cd;
      }
      x = Sample{xv, static_cast<double>(xw), static_cast<double>(xd)};
    }
  }
  s[w] = x;
  return w;
}

}  // namespace

Stream NewTargeted(std::initializer_list<double> quantiles) {
  return Stream(std::vector<double>(quantiles));
}

Stream NewTargeted(const std::vector<double>& quantiles) { return Stream(quantiles); }

// The buffer grows as values come rather than up front: a stream per metric family, most of
// them seeing a few values a second, would otherwise hold 500 entries each.
Stream::Stream(std::vector<double> targets) : targets_(std::move(targets)) {}

// The allowance of the biased targeted summary: above a target's rank it grows as 2εr/q. Below
// it the allowance is held at the target's own 2εn. The wider allowance 2ε(n−r)/(1−q) that the
// lower side could take lets a single entry straddle the target once ε ≥ (1−q)/2 (ε 0.01 at
// q 0.99), and the query then stops far below the target; with 2εn any entry that ends past
// the target starts within εn of it.
double Stream::Invariant(double r) const {
  return Allowance{targets_.data(), targets_.size(), 2 * epsilon_, n_}(r);
}

void Stream::FlushAndCompress() {
  SortBuffer();
  MergeAndCompress();
  buf_.clear();
}

void Stream::SortBuffer() {
  if (sorted_) return;
  // A small buffer (a quiet family answered at its flush) sorts faster by comparison.
  if (buf_.size() < 64 || buf_.size() > kBufferSize) {
    std::sort(buf_.begin(), buf_.end());
  } else {
    if (!SortFewDistinct(buf_.data(), buf_.size())) RadixSort(buf_.data(), buf_.size());
  }
  sorted_ = true;
}

void Stream::Flush() {
  SortBuffer();
  Merge();
  buf_.clear();
}

// Merges the sorted buffer into the summary. A value goes after the entries equal to it; its
// rank uncertainty is what the invariant allows at its successor's rank, which bounds the
// successor's own Width + Delta. A new smallest or largest value has an exact rank.
void Stream::Merge() {
  const size_t m = summary_.size();
  scratch_.resize(m + buf_.size());
  Sample* const begin = scratch_.data();
  Sample* out = begin;
  const Sample* in = summary_.data();
  const Sample* const end = in + m;
  Allowance f{targets_.data(), targets_.size(), 2 * epsilon_, n_};
  double r = 0;  // total width of the entries already placed
  for (const double v : buf_) {
    while (in != end && in->Value <= v) {
      r += in->Width;
      *out++ = *in++;
    }
    double delta = 0;
    if (in != end && out != begin) delta = std::max(0.0, std::floor(f(r)) - 1);
    *out++ = Sample{v, 1, delta};
    f.n += 1;
    r += 1;
  }
  std::copy(in, end, out);
  n_ = f.n;
  summary_.swap(scratch_);
}

// Merge, then compress, in one walk from the top down, in place. Compression folds each entry
// into its upper neighbour when the neighbour, grown by it, still keeps the invariant at the
// folded entry's rank. The merged entries are made in descending order and handed straight to
// it; it writes the entries it keeps at the end of the grown summary, above every entry not
// yet read. A buffered value's rank is the width of the summary entries not above it plus the
// buffered values below it, and widths are whole numbers, so every delta and fold comes out
// exactly as a merge pass followed by a compress pass would make them.
void Stream::MergeAndCompress() {
  const size_t m = summary_.size(), b = buf_.size();
  if (m + b < 2) {
    Merge();  // nothing to fold
    return;
  }
  const double n0 = n_;
  const double n = n0 + static_cast<double>(b);
  const Allowance shape{targets_.data(), targets_.size(), 2 * epsilon_, n0};
  summary_.resize(m + b);
  size_t w;
  if (targets_.size() == 1) {
    w = MergeAndCompressWalk(summary_.data(), m, buf_.data(), b, n0, shape,
                             OneTargetAllowance(targets_[0], 2 * epsilon_, n));
  } else {
    w = MergeAndCompressWalk(summary_.data(), m, buf_.data(), b, n0, shape,
                             Allowance{targets_.data(), targets_.size(), 2 * epsilon_, n});
  }
  n_ = n;
  summary_.erase(summary_.begin(), summary_.begin() + static_cast<std::ptrdiff_t>(w));
}

double Stream::Query(double q) {
  if (summary_.empty()) {
    if (buf_.empty()) return 0;
    SortBuffer();
    // Nearest rank: the smallest value with at least q of the values at or below it.
    double rank = std::ceil(q * static_cast<double>(buf_.size()));
    size_t idx = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
    return buf_[std::min(idx, buf_.size() - 1)];
  }
  Flush();
  const double t = std::ceil(q * n_);
  const double bound = t + Invariant(q * n_) / 2;
  const Sample* p = &summary_[0];
  double r = 0;
  for (size_t i = 1; i < summary_.size(); i++) {
    const Sample& c = summary_[i];
    r += p->Width;  // r is now the width below c
    if (r + c.Width + c.Delta > bound) return p->Value;
    p = &c;
  }
  return p->Value;
}

void Stream::Reset() {
  n_ = 0;
  summary_.clear();
  buf_.clear();
  sorted_ = true;
}

}  // namespace zr::perks::quantile
