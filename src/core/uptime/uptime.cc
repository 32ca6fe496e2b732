#include "core/uptime/uptime.h"

#include <limits>

namespace zr::core::uptime {
namespace {

// Taken while the program's statics are set up, before main.
const std::chrono::steady_clock::time_point g_start = std::chrono::steady_clock::now();

}  // namespace

uint32_t SecondsFor(std::chrono::nanoseconds elapsed) {
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  if (s < 1) return 1;
  if (s > int64_t(std::numeric_limits<uint32_t>::max()))
    return std::numeric_limits<uint32_t>::max();
  return uint32_t(s);
}

uint32_t Seconds() { return SecondsFor(std::chrono::steady_clock::now() - g_start); }

}  // namespace zr::core::uptime
