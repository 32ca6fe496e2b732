/*
 * Each update classifies the key from its seven cells, then overwrites them all with the new value
 * and fingerprint. Row positions come from the whole key, the fingerprint from its low half.
 * Stored values never decrease until Reset, which lets them start low again.
 */
#include "core/stats/sketch/lastseen32p/sketch.h"

#include "rt/text.h"

namespace zr::core::stats::sketch::lastseen32p {

using lastseen::kRows;

Sketch::Sketch(const std::array<uint32_t, kRows>& lengths)
    : len_(lengths), capacity_(lastseen::RowCapacity(lengths)) {
  cells_.assign(lastseen::RowOffsets(len_, &off_), 0);
}

std::unique_ptr<Sketch> NewSketch(int64_t n) {
  return std::unique_ptr<Sketch>(new Sketch(lastseen::RowLengths(n)));
}

std::pair<uint32_t, SeenCertainty> Sketch::LookupAndUpdate(uint64_t key, uint32_t value) {
  uint32_t stored;
  // Zero marks that nothing is stored yet; the first value becomes at least 1, so this branch
  // isn't taken again before a Reset.
  if (first_value_ == 0) {
    stored = value == 0 ? 1 : value;
    first_value_ = last_value_ = stored;
  } else if (value >= last_value_) {
    stored = last_value_ = value;
  } else {
    stored = last_value_;
  }

  const uint32_t fp = uint32_t(key);
  SeenCertainty certainty = kPerhaps;
  uint32_t result = UINT32_MAX;
  std::array<uint64_t*, kRows> cells;
  // Addresses are gathered first because the reading loop can stop early, while the write must
  // reach every row.
  for (int i = 0; i < kRows; i++) cells[i] = &cells_[off_[i] + key % len_[i]];
  for (int i = 0; i < kRows; i++) {
    const uint64_t c = *cells[i];
    if (c == 0) {
      certainty = kNever;
      result = 0;
      break;
    }
    // Once a fingerprint matches, its value is settled; later cells matter only if empty, which
    // still turns the answer to kNever.
    if (certainty == kPerhaps) {
      if (uint32_t(c) == fp) {
        certainty = kDefinitely;
        result = uint32_t(c >> 32);
      } else if (uint32_t(c >> 32) < result) {
        result = uint32_t(c >> 32);
      }
    }
  }
  // With stored at least 1, the cell is never 0, even when the key's low 32 bits are.
  const uint64_t cell = uint64_t(stored) << 32 | fp;
  for (int i = 0; i < kRows; i++) *cells[i] = cell;
  if (certainty == kNever) used_lower_++;
  if (certainty != kDefinitely) used_upper_++;
  return {result, certainty};
}

void Sketch::Reset() {
  std::fill(cells_.begin(), cells_.end(), 0);
  used_lower_ = used_upper_ = first_value_ = last_value_ = 0;
}

std::string Sketch::String() const {
  std::string out;
  for (int i = 0; i < kRows; i++) {
    std::vector<uint64_t> row(cells_.begin() + off_[i], cells_.begin() + off_[i] + len_[i]);
    out += rt::Sprintf("Modulus %d: %v\n", len_[i], row);
  }
  return out;
}

}  // namespace zr::core::stats::sketch::lastseen32p
