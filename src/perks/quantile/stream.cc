#include "perks/quantile/stream.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace zr::perks::quantile {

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
  double f = std::numeric_limits<double>::max();
  for (double q : targets_) {
    double fj = r >= q * n_ ? 2 * epsilon_ * r / q : 2 * epsilon_ * n_;
    f = std::min(f, fj);
  }
  return f;
}

void Stream::Insert(double v) {
  buf_.push_back(v);
  sorted_ = false;
  if (buf_.size() >= kBufferSize) {
    Flush();
    Compress();
  }
}

void Stream::Flush() {
  if (!sorted_) {
    std::sort(buf_.begin(), buf_.end());
    sorted_ = true;
  }
  Merge();
  buf_.clear();
}

// Merges the sorted buffer into the summary. A value goes after the entries equal to it; its
// rank uncertainty is what the invariant allows at its successor's rank, which bounds the
// successor's own Width + Delta. A new smallest or largest value has an exact rank.
void Stream::Merge() {
  scratch_.clear();
  scratch_.reserve(summary_.size() + buf_.size());
  double r = 0;  // total width of the entries already placed
  size_t i = 0;
  for (const double v : buf_) {
    while (i < summary_.size() && summary_[i].Value <= v) {
      r += summary_[i].Width;
      scratch_.push_back(summary_[i++]);
    }
    double delta = 0;
    if (i < summary_.size() && !scratch_.empty()) {
      delta = std::max(0.0, std::floor(Invariant(r)) - 1);
    }
    scratch_.push_back(Sample{v, 1, delta});
    n_ += 1;
    r += 1;
  }
  scratch_.insert(scratch_.end(), summary_.begin() + static_cast<std::ptrdiff_t>(i),
                  summary_.end());
  summary_.swap(scratch_);
}

// Folds each entry into its right neighbour when the neighbour, grown by it, still keeps the
// invariant at the folded entry's rank. Walks from the top down, compacting towards the end.
void Stream::Compress() {
  if (summary_.size() < 2) return;
  size_t w = summary_.size() - 1;
  Sample x = summary_[w];
  double rx = n_ - x.Width;  // width below x
  for (size_t i = summary_.size() - 1; i-- > 0;) {
    const Sample c = summary_[i];
    double rc = rx - c.Width;
    if (c.Width + x.Width + x.Delta <= Invariant(rc)) {
      x.Width += c.Width;
    } else {
      summary_[w--] = x;
      x = c;
    }
    rx = rc;
  }
  summary_[w] = x;
  summary_.erase(summary_.begin(), summary_.begin() + static_cast<std::ptrdiff_t>(w));
}

double Stream::Query(double q) {
  if (summary_.empty()) {
    if (buf_.empty()) return 0;
    if (!sorted_) {
      std::sort(buf_.begin(), buf_.end());
      sorted_ = true;
    }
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
