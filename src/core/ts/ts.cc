/*
 * Converts between clock time and 32-bit Unix seconds, and picks a repeatable second in a window
 * by hashing.
 */
#include "core/ts/ts.h"

#include "core/ident/ident.h"
#include "rt/panic.h"

namespace zr::core::ts {
namespace {

Ts Spread(uint32_t t, uint32_t x, uint32_t n) {
  if (n == 0) rt::Panicf("ts: RandomlyWithinNext with n = 0");
  // Shifts fix the byte order, so the hash does not depend on the machine's own.
  const char in[4] = {char(x >> 24), char(x >> 16), char(x >> 8), char(x)};
  std::array<uint8_t, 16> md = ident::MD5Sum(std::string_view(in, sizeof in));
  uint32_t r = uint32_t(md[0]) << 24 | uint32_t(md[1]) << 16 | uint32_t(md[2]) << 8 | md[3];
  // The sum may wrap: 0xffffffff plus 44 gives 43.
  return t + r % n;
}

}  // namespace

std::chrono::system_clock::time_point Time(Ts t) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(t));
}

Ts RandomlyWithinNext(Ts t, uint32_t n) { return Spread(t, t, n); }

Ts RandomlyWithinNext(Ts t, uint32_t n, uint32_t salt) { return Spread(t, t + salt, n); }

Ts FromTime(std::chrono::system_clock::time_point t) {
  // Flooring rounds down before the epoch too, where a plain cast would round towards zero.
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return Ts(uint64_t(secs));
}

Ts Now(const rt::Clock& clock) { return FromTime(clock.Now()); }

}  // namespace zr::core::ts
