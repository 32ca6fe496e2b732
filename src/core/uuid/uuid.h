// Random event identifiers from the system's cryptographic random source.
#pragma once

#include <cstddef>
#include <string>

namespace zr::core::uuid {

// 2n lower-case hexadecimal digits from n random bytes (32 digits by default). A failing random
// source ends the process (FATAL, status 1): an identifier is never made of predictable bytes.
std::string Rand(size_t n = 16);

namespace detail {
// Rand with another source of bytes (RAND_bytes' contract: 1 on success).
std::string RandWith(size_t n, int (*fill)(unsigned char* buf, int len));
}  // namespace detail

}  // namespace zr::core::uuid
