// The prime table every sketch sizes its seven rows from: the odd primes below 1,498,112 as a
// bitmap (bit i of word w stands for 128w + 2i + 1), and 2 on its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zr::core::stats::sketch::lastseen {

// The bitmap covers the odd numbers below this bound.
inline constexpr uint32_t kPrimeBound = 1498112;
// Every sketch has this many rows.
inline constexpr int kRows = 7;
// The largest key count a sketch can be made for: above it fewer than seven primes remain at or
// above ceil(10n/7).
inline constexpr int64_t kMaxSlots = 1048588;

// The first `count` primes not below `start`, ascending; fewer when the table ends first.
std::vector<uint32_t> GetPrimesFrom(uint32_t start, int count);

// The row lengths of a sketch for n keys: the seven primes at or above ceil(10n/7). Panics
// "NewSketch unsupported size" when the table has fewer than seven left.
std::array<uint32_t, kRows> RowLengths(int64_t n);

// The rows of `lengths` laid end to end in one array of cells: where each starts, and the cells
// in all.
size_t RowOffsets(const std::array<uint32_t, kRows>& lengths, std::array<uint32_t, kRows>* off);

// The keys a sketch of these rows holds well: 70% of the shortest row, rounded up.
inline uint32_t RowCapacity(const std::array<uint32_t, kRows>& lengths) {
  return (lengths[0] * 7 + 9) / 10;
}

}  // namespace zr::core::stats::sketch::lastseen
