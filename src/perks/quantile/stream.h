// A targeted quantile stream: values go in one at a time, a compressed summary keeps the ranks
// near the target quantiles accurate to epsilon·n, and Query estimates a quantile.
//
// Inserts collect in a fixed 500-entry buffer that is merged into the summary in sorted batches;
// a buffer that never filled is answered exactly. Not thread-safe: one owner per stream.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <vector>

namespace zr::perks::quantile {

// One summarised value: it stands for Width inserted values; Delta bounds the uncertainty of
// its rank.
struct Sample {
  double Value = 0;
  double Width = 0;
  double Delta = 0;
};

using Samples = std::vector<Sample>;

class Stream {
 public:
  static constexpr size_t kBufferSize = 500;
  static constexpr double kDefaultEpsilon = 0.01;

  // Inserts a value of width 1.
  void Insert(double v) {
    buf_.push_back(v);
    sorted_ = false;
    if (buf_.size() >= kBufferSize) FlushAndCompress();
  }
  // The estimate of quantile q (0 < q < 1); 0 when nothing was inserted.
  double Query(double q);
  // Forgets every value.
  void Reset();
  void SetEpsilon(double e) { epsilon_ = e; }
  double Epsilon() const { return epsilon_; }
  // Values inserted since the last Reset.
  double Count() const { return n_ + static_cast<double>(buf_.size()); }
  // The summary (for tests and benchmarks).
  size_t SummarySize() const { return summary_.size(); }
  const Samples& Summary() const { return summary_; }

 private:
  friend Stream NewTargeted(std::initializer_list<double> quantiles);
  friend Stream NewTargeted(const std::vector<double>& quantiles);
  explicit Stream(std::vector<double> targets);

  // Largest Width + Delta an entry at rank r may have.
  double Invariant(double r) const;
  void SortBuffer();
  void FlushAndCompress();
  void Flush();
  void Merge();
  void MergeAndCompress();

  std::vector<double> targets_;
  double epsilon_ = kDefaultEpsilon;
  double n_ = 0;  // total width merged into summary_
  Samples summary_;
  std::vector<double> buf_;  // inserted values, each of width 1
  bool sorted_ = true;
  Samples scratch_;
};

// A stream accurate around the given quantiles, with the default epsilon.
Stream NewTargeted(std::initializer_list<double> quantiles);
Stream NewTargeted(const std::vector<double>& quantiles);

}  // namespace zr::perks::quantile
