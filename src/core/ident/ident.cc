// The low-level MD5 calls are deprecated in OpenSSL 3 but still shipped; they cost less than half
// of an EVP digest (no provider dispatch, no context allocation), and an identifier is made for
// every query event.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "core/ident/ident.h"

#include <openssl/md5.h>

namespace zr::core::ident {

std::array<uint8_t, 16> MD5Sum(std::string_view bytes) {
  static_assert(MD5_DIGEST_LENGTH == 16);
  std::array<uint8_t, 16> out{};
  MD5(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

uint64_t IDFromBytes(std::span<const uint8_t> bytes) {
  return IDFromString(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

uint64_t IDFromString(std::string_view text) {
  std::array<uint8_t, 16> md = MD5Sum(text);
  uint64_t id = 0;
  for (int i = 0; i < 8; i++) id = (id << 8) | md[i];
  return id;
}

}  // namespace zr::core::ident
