#include "core/ident/ident.h"

#include <openssl/evp.h>

#include <memory>

#include "rt/panic.h"

namespace zr::core::ident {
namespace {

// Fetched once and a context per thread: the implicit fetch of EVP_md5() on every call costs
// several times the digest itself, and identifiers are made for every query event.
const EVP_MD* Md5() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::array<uint8_t, 16> MD5Sum(std::string_view bytes) {
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  std::array<uint8_t, 16> out{};
  unsigned int len = 0;
  // MD5 is built into every OpenSSL we link; failing here means the library is broken.
  if (Md5() == nullptr || ctx == nullptr || EVP_DigestInit_ex2(ctx.get(), Md5(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    rt::Panicf("ident: MD5 digest failed");
  }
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
