#include "core/ident/ident.h"

#include <openssl/evp.h>

#include "rt/panic.h"

namespace zr::core::ident {

uint64_t IDFromBytes(std::span<const uint8_t> bytes) {
  return IDFromString(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

uint64_t IDFromString(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr) != 1 || len < 8) {
    // MD5 is built into every OpenSSL we link; failing here means the library is broken.
    rt::Panicf("ident: MD5 digest failed");
  }
  uint64_t id = 0;
  for (int i = 0; i < 8; i++) id = (id << 8) | md[i];
  return id;
}

}  // namespace zr::core::ident
