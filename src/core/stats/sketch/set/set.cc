/*
 * Cells keep only the fingerprint of the last key written, so a later key can weaken an earlier
 * one's answer to kPerhaps by replacing its cells. Update reads the key's seven cells, overwrites
 * them all, then counts the outcome.
 */
#include "core/stats/sketch/set/set.h"

#include "rt/text.h"

namespace zr::core::stats::sketch::set {

using lastseen::kRows;

Sketch::Sketch(const std::array<uint32_t, kRows>& lengths)
    : len_(lengths), capacity_(lastseen::RowCapacity(lengths)) {
  cells_.assign(lastseen::RowOffsets(len_, &off_), 0);
}

std::unique_ptr<Sketch> NewSketch(int64_t n) {
  return std::unique_ptr<Sketch>(new Sketch(lastseen::RowLengths(n)));
}

uint32_t Fingerprint(uint64_t key) {
  if (uint32_t low = uint32_t(key)) return low;
  // Key 0x500000000 has a zero low half and gets fingerprint 5, the same as key 5; row positions
  // still use the whole key.
  if (uint32_t high = uint32_t(key >> 32)) return high;
  return 0x89A50209;
}

SeenCertainty Sketch::Update(uint64_t key) {
  const uint32_t fp = Fingerprint(key);
  SeenCertainty certainty = kPerhaps;
  std::array<uint32_t*, kRows> cells;
  for (int i = 0; i < kRows; i++) cells[i] = &cells_[off_[i] + key % len_[i]];
  for (int i = 0; i < kRows; i++) {
    if (*cells[i] == 0) {
      certainty = kNever;
      break;
    }
    // No break on a match: an empty cell in a later row proves the key was never stored and
    // overrides kDefinitely.
    if (*cells[i] == fp) certainty = kDefinitely;
  }
  for (int i = 0; i < kRows; i++) *cells[i] = fp;
  if (certainty == kNever) used_lower_++;
  if (certainty != kDefinitely) used_upper_++;
  return certainty;
}

void Sketch::Reset() {
  std::fill(cells_.begin(), cells_.end(), 0);
  used_lower_ = used_upper_ = 0;
}

std::string Sketch::String() const {
  std::string out;
  for (int i = 0; i < kRows; i++) {
    std::vector<uint32_t> row(cells_.begin() + off_[i], cells_.begin() + off_[i] + len_[i]);
    out += rt::Sprintf("Modulus %d: %v\n", len_[i], row);
  }
  return out;
}

}  // namespace zr::core::stats::sketch::set
