// The set sketch keyed by byte strings, through their CRC-64 (the XZ parameters: the ECMA-182
// polynomial reflected, initial value and final XOR all ones).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/stats/sketch/set/set.h"

namespace zr::core::stats::sketch::setbyte {

// `crc` continues an earlier checksum: Crc64(b, Crc64(a)) is the checksum of a then b.
uint64_t Crc64(std::string_view bytes, uint64_t crc = 0);

// Update of the sketch with the CRC-64 of the bytes.
set::SeenCertainty Update(set::Sketch& s, std::string_view bytes);

}  // namespace zr::core::stats::sketch::setbyte
