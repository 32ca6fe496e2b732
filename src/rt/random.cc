/*
 * Draws numbers from one process-wide generator behind a mutex, so all threads share a single
 * sequence, which SeedRandom restarts.
 */
#include "rt/random.h"

#include <mutex>
#include <random>

namespace zr::rt {
namespace {

struct Source {
  std::mutex mu;
  std::mt19937_64 gen{1};
};

Source& Src() {
  static auto* s = new Source();
  return *s;
}

}  // namespace

void SeedRandom(uint64_t seed) {
  std::lock_guard g(Src().mu);
  Src().gen.seed(seed);
}

double RandomFloat() {
  std::lock_guard g(Src().mu);
  return std::uniform_real_distribution<double>(0, 1)(Src().gen);
}

int64_t RandomInt63() {
  std::lock_guard g(Src().mu);
  // Dropping one of 64 bits keeps the result non-negative.
  return int64_t(Src().gen() >> 1);
}

}  // namespace zr::rt
