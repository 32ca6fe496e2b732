// The special query text of a request that could not be decoded, and its identifier.
#pragma once

#include <cstdint>
#include <string_view>

namespace zr::common {

inline constexpr std::string_view kMalformedQuery = "malformed query";

// IDFromString(kMalformedQuery), computed once.
uint64_t MalformedQueryID();

}  // namespace zr::common
