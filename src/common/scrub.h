// Client origins as metric-name components.
#pragma once

#include <string>
#include <string_view>

namespace zr::common {

// The host part of an "address:port" origin: "[v6]:port" gives the text inside the brackets, no
// ':' gives the whole text.
std::string_view OriginHost(std::string_view origin);

// OriginHost scrubbed into one metric-name component. "" stays "".
std::string ScrubOriginTag(std::string_view origin);

}  // namespace zr::common
