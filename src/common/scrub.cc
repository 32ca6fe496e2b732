/*
 * Cuts a client origin down to its host and scrubs that into a metric-name component.
 */
#include "common/scrub.h"

#include "core/telemetry/telemetry.h"

namespace zr::common {

std::string_view OriginHost(std::string_view origin) {
  if (origin.empty()) return origin;
  std::string_view host = origin;
  if (origin.front() == '[') {
    size_t close = origin.find(']');
    // "[::1]:80" has its ']' at index 4, so the three characters "::1" are taken.
    if (close != std::string_view::npos) host = origin.substr(1, close - 1);
  } else {
    size_t colon = origin.find(':');
    if (colon != std::string_view::npos) host = origin.substr(0, colon);
  }
  return host;
}

std::string ScrubOriginTag(std::string_view origin) {
  if (origin.empty()) return "";
  return core::telemetry::ScrubMetricNameComponent(OriginHost(origin));
}

}  // namespace zr::common
