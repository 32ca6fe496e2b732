/*
 * Works on one flat array, where a key's cell in row i is off_[i] + key % len_[i]. Updates
 * overwrite all seven cells, and lookups take the minimum, since a shared cell may hold another
 * key's later value. A zero cell means empty, so a stored 0 can't be told from no entry.
 */
#include "core/stats/sketch/lastseen32/sketch.h"

#include "rt/text.h"

namespace zr::core::stats::sketch::lastseen32 {

using lastseen::kRows;

Sketch::Sketch(const std::array<uint32_t, kRows>& lengths) : len_(lengths) {
  cells_.assign(lastseen::RowOffsets(len_, &off_), 0);
}

Sketch NewSketch(int64_t n) { return Sketch(lastseen::RowLengths(n)); }

bool Sketch::Update(uint64_t key, uint32_t value) {
  bool all = true;
  for (int i = 0; i < kRows; i++) {
    uint32_t& c = cells_[off_[i] + key % len_[i]];
    // Read before the overwrite below, or the answer would reflect the new value.
    all = all && c != 0;
    c = value;
  }
  return all;
}

uint32_t Sketch::Lookup(uint64_t key) const {
  uint32_t least = UINT32_MAX;
  for (int i = 0; i < kRows; i++) {
    uint32_t c = cells_[off_[i] + key % len_[i]];
    if (c == 0) return 0;
    if (c < least) least = c;
  }
  return least;
}

uint32_t Sketch::LookupAndUpdate(uint64_t key, uint32_t value) {
  uint32_t least = UINT32_MAX;
  for (int i = 0; i < kRows; i++) {
    uint32_t& c = cells_[off_[i] + key % len_[i]];
    // An empty cell brings the minimum to 0 without an early return, because the remaining rows
    // still have to be written.
    if (c < least) least = c;
    c = value;
  }
  return least;
}

void Sketch::Reset() { std::fill(cells_.begin(), cells_.end(), 0); }

std::string Sketch::String() const {
  std::string out;
  for (int i = 0; i < kRows; i++) {
    std::vector<uint32_t> row(cells_.begin() + off_[i], cells_.begin() + off_[i] + len_[i]);
    out += rt::Sprintf("Modulus %d: %v\n", len_[i], row);
  }
  return out;
}

}  // namespace zr::core::stats::sketch::lastseen32
