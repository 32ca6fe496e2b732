// Last-seen times packed with a 32-bit fingerprint of the key: a cell is (value << 32) | the
// key's low 32 bits, 0 when empty, so a lookup also tells how sure it is that the key was seen.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/stats/sketch/lastseen/primes.h"

namespace zr::core::stats::sketch::lastseen32p {

enum SeenCertainty : uint8_t {
  kNever = 0,       // some cell is empty: the key was never stored
  kPerhaps = 1,     // every cell holds another key's fingerprint
  kDefinitely = 2,  // a cell holds the key's fingerprint and none is empty
};

class Sketch {
 public:
  // Reads the key's cells and stores `value` (never below an earlier stored value; 0 is stored as
  // 1 when it comes first). Answers the value stored with the key's first matching cell
  // (kDefinitely), the smallest value of its cells (kPerhaps) or 0 (kNever).
  std::pair<uint32_t, SeenCertainty> LookupAndUpdate(uint64_t key, uint32_t value);
  void Reset();
  std::string String() const;

  // 70% of the shortest row, rounded up.
  uint32_t Capacity() const { return capacity_; }
  // Updates that found the key never stored; and those plus the ones of certainty kPerhaps.
  uint32_t UsedLower() const { return used_lower_; }
  uint32_t UsedUpper() const { return used_upper_; }

 private:
  friend std::unique_ptr<Sketch> NewSketch(int64_t n);
  explicit Sketch(const std::array<uint32_t, lastseen::kRows>& lengths);

  std::array<uint32_t, lastseen::kRows> len_;
  std::array<uint32_t, lastseen::kRows> off_;
  std::vector<uint64_t> cells_;
  uint32_t capacity_ = 0;
  uint32_t used_lower_ = 0;
  uint32_t used_upper_ = 0;
  uint32_t first_value_ = 0;
  uint32_t last_value_ = 0;
};

// A sketch for n keys. Panics "NewSketch unsupported size" above lastseen::kMaxSlots.
std::unique_ptr<Sketch> NewSketch(int64_t n);

}  // namespace zr::core::stats::sketch::lastseen32p
