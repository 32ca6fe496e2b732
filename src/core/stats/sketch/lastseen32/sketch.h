// Last-seen times of up to n keys in fixed memory: seven rows of 32-bit cells whose lengths are
// distinct primes; a key owns cell key mod length in every row. A collision can only make a key
// look more recently seen than it was, as long as the values written never decrease.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/stats/sketch/lastseen/primes.h"

namespace zr::core::stats::sketch::lastseen32 {

class Sketch {
 public:
  // Writes `value` into the key's cell of every row; true when all seven cells held values.
  bool Update(uint64_t key, uint32_t value);
  // The smallest of the key's cells: 0 when never seen.
  uint32_t Lookup(uint64_t key) const;
  // Lookup, then Update, in one pass.
  uint32_t LookupAndUpdate(uint64_t key, uint32_t value);
  void Reset();
  // One line "Modulus <row length>: [cells]" per row.
  std::string String() const;

  const std::array<uint32_t, lastseen::kRows>& RowLengths() const { return len_; }

 private:
  friend Sketch NewSketch(int64_t n);
  explicit Sketch(const std::array<uint32_t, lastseen::kRows>& lengths);

  std::array<uint32_t, lastseen::kRows> len_;
  std::array<uint32_t, lastseen::kRows> off_;
  std::vector<uint32_t> cells_;
};

// A sketch for n keys. Panics "NewSketch unsupported size" above lastseen::kMaxSlots.
Sketch NewSketch(int64_t n);

}  // namespace zr::core::stats::sketch::lastseen32
