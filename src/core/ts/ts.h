// Ts: the 32-bit Unix-seconds timestamp of every telemetry sample and every record sent to the
// service. A plain number, so arithmetic, formatting and JSON work on it as on any uint32_t.
#pragma once

#include <chrono>
#include <cstdint>

#include "rt/clock.h"

namespace zr::core::ts {

using Ts = uint32_t;

// Unix seconds of `t`, reduced modulo 2^32 (the count wraps in 2106).
Ts FromTime(std::chrono::system_clock::time_point t);
// Unix seconds of now, modulo 2^32.
Ts Now(const rt::Clock& clock = rt::RealClock());

// The instant `t` seconds after the epoch (the text forms print it in local time).
std::chrono::system_clock::time_point Time(Ts t);

// A fixed second within [t, t+n) for this t and salt, spread evenly by MD5 of (t + salt) written
// as 4 big-endian bytes; all sums wrap at 2^32. n = 0 is a programming error (panics).
Ts RandomlyWithinNext(Ts t, uint32_t n);
Ts RandomlyWithinNext(Ts t, uint32_t n, uint32_t salt);

}  // namespace zr::core::ts
