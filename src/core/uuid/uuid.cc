/*
 * Draws random bytes from OpenSSL and writes them as lower-case hex, ending the process when the
 * source fails.
 */
#include "core/uuid/uuid.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>
#include <vector>

#include "log/log.h"

namespace zr::core::uuid {

namespace detail {

std::string RandWith(size_t n, int (*fill)(unsigned char* buf, int len)) {
  // The source takes an int length, so a larger count would not survive the cast below.
  if (n > size_t(INT_MAX)) log::Fatalf("uuid: %d random bytes asked for", n);
  std::vector<unsigned char> buf(n);
  if (n > 0 && fill(buf.data(), int(n)) != 1) {
    // This text stays when OpenSSL has queued no error.
    char err[256] = "unknown error";
    if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, err, sizeof err);
    log::Fatalf("uuid: cryptographic random source failed: %s", err);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : buf) {
    // High half first: 0x4f becomes "4f".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace detail

std::string Rand(size_t n) { return detail::RandWith(n, RAND_bytes); }

}  // namespace zr::core::uuid
