// The process's pseudo-random source, for sampling and jitter, never for secrets (core/uuid has
// the cryptographic one). The start-up seeds it once; until then it runs from a fixed seed.
#pragma once

#include <cstdint>

namespace zr::rt {

void SeedRandom(uint64_t seed);
// Uniform in [0, 1).
double RandomFloat();
// Uniform in [0, 2**63).
int64_t RandomInt63();

}  // namespace zr::rt
