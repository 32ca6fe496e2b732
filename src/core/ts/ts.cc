#include "core/ts/ts.h"

#include <openssl/evp.h>

#include "rt/panic.h"

namespace zr::core::ts {
namespace {

Ts Spread(uint32_t t, uint32_t x, uint32_t n) {
  if (n == 0) rt::Panicf("ts: RandomlyWithinNext with n = 0");
  unsigned char in[4] = {uint8_t(x >> 24), uint8_t(x >> 16), uint8_t(x >> 8), uint8_t(x)};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(in, sizeof in, md, &len, EVP_md5(), nullptr) != 1 || len < 4) {
    rt::Panicf("ts: MD5 digest failed");
  }
  uint32_t r = uint32_t(md[0]) << 24 | uint32_t(md[1]) << 16 | uint32_t(md[2]) << 8 | md[3];
  return t + r % n;
}

}  // namespace

std::chrono::system_clock::time_point Time(Ts t) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(t));
}

Ts RandomlyWithinNext(Ts t, uint32_t n) { return Spread(t, t, n); }

Ts RandomlyWithinNext(Ts t, uint32_t n, uint32_t salt) { return Spread(t, t + salt, n); }

Ts FromTime(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return Ts(uint64_t(secs));
}

Ts Now(const rt::Clock& clock) { return FromTime(clock.Now()); }

}  // namespace zr::core::ts
