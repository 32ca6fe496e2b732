// 64-bit identifiers derived from text: the first 8 bytes of the MD5 digest, big-endian. Query
// identifiers, the check-in schedule seed and the audit filter's keys are made this way, so the
// service sees the same number for the same text from every agent.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace zr::core::ident {

// The MD5 digest of the input.
std::array<uint8_t, 16> MD5Sum(std::string_view bytes);

uint64_t IDFromBytes(std::span<const uint8_t> bytes);
uint64_t IDFromString(std::string_view text);

}  // namespace zr::core::ident
