/*
 * Sizes and lays out sketches from a shared prime sieve. RowLengths scales a key count to a
 * starting point and asks GetPrimesFrom for seven primes; RowOffsets then places those rows in one
 * array. The sieve is a function-local static, so its first use is thread-safe and later calls
 * only read it.
 */
#include "core/stats/sketch/lastseen/primes.h"

#include <cmath>

#include "rt/panic.h"

namespace zr::core::stats::sketch::lastseen {
namespace {

constexpr uint32_t kWords = kPrimeBound / 128;  // 11,704

// Sieved once, on first use: the same bits as a table written out, without the table.
const std::vector<uint64_t>& OddPrimeBits() {
  static const std::vector<uint64_t> bits = [] {
    std::vector<uint64_t> b(kWords, ~uint64_t(0));
    auto clear = [&](uint32_t odd) {
      uint32_t i = odd / 2;  // index of the odd number among the odd numbers
      b[i / 64] &= ~(uint64_t(1) << (i % 64));
    };
    clear(1);
    for (uint32_t p = 3; uint64_t(p) * p < kPrimeBound; p += 2) {
      uint32_t i = p / 2;
      if (!(b[i / 64] >> (i % 64) & 1)) continue;
      // Smaller odd multiples of p have a smaller prime factor and are already cleared; the step
      // of 2p skips even multiples, which have no bit.
      for (uint32_t m = p * p; m < kPrimeBound; m += 2 * p) clear(m);
    }
    return b;
  }();
  return bits;
}

}  // namespace

std::vector<uint32_t> GetPrimesFrom(uint32_t start, int count) {
  std::vector<uint32_t> out;
  if (count <= 0) return out;
  out.reserve(count);
  if (start <= 2) {
    out.push_back(2);
    start = 3;
  }
  const auto& bits = OddPrimeBits();
  // An even start moves up to the next odd number: 14 gives i = 7, which stands for 15.
  for (uint64_t i = start / 2; int(out.size()) < count && i < uint64_t(kWords) * 64; i++) {
    if (bits[i / 64] >> (i % 64) & 1) out.push_back(uint32_t(2 * i + 1));
  }
  return out;
}

std::array<uint32_t, kRows> RowLengths(int64_t n) {
  std::vector<uint32_t> primes;
  // Checked first so that n * 10 can't overflow. For n = 128, 1280 / 7 rounds up to 183 and the
  // first row gets length 191.
  if (n <= kMaxSlots) {
    const auto m = n < 0 ? 0 : uint32_t(std::ceil(double(n * 10) / 7));
    primes = GetPrimesFrom(m, kRows);
  }
  if (primes.size() < kRows) rt::ThrowPanic("NewSketch unsupported size");
  std::array<uint32_t, kRows> rows;
  for (int i = 0; i < kRows; i++) rows[i] = primes[i];
  return rows;
}

size_t RowOffsets(const std::array<uint32_t, kRows>& lengths, std::array<uint32_t, kRows>* off) {
  size_t total = 0;
  for (int i = 0; i < kRows; i++) {
    (*off)[i] = uint32_t(total);
    total += lengths[i];
  }
  return total;
}

}  // namespace zr::core::stats::sketch::lastseen
