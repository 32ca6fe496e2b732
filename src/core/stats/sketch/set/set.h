// Membership of up to n keys in fixed memory: seven rows of 32-bit key fingerprints, with how
// sure the answer is and how many distinct keys were stored.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/stats/sketch/lastseen/primes.h"

namespace zr::core::stats::sketch::set {

enum SeenCertainty : uint8_t {
  kNever = 0,       // some cell is empty: the key was never stored
  kPerhaps = 1,     // every cell holds another fingerprint
  kDefinitely = 2,  // some cell holds the key's fingerprint and none is empty
};

class Sketch {
 public:
  // Stores the key and answers whether it was there before.
  SeenCertainty Update(uint64_t key);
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
  std::vector<uint32_t> cells_;
  uint32_t capacity_ = 0;
  uint32_t used_lower_ = 0;
  uint32_t used_upper_ = 0;
};

// The fingerprint of a key: its low 32 bits, else its high 32 bits, else a fixed non-zero value
// (0 marks an empty cell).
uint32_t Fingerprint(uint64_t key);

// A sketch for n keys. Panics "NewSketch unsupported size" above lastseen::kMaxSlots.
std::unique_ptr<Sketch> NewSketch(int64_t n);

}  // namespace zr::core::stats::sketch::set
