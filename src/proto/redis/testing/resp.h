// Requests in the wire form, for tests.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "rt/text.h"

namespace zr::proto::redis::testing {

// One bulk string.
inline std::string Bulk(std::string_view s) {
  return rt::Sprintf("$%d\r\n", s.size()) + std::string(s) + "\r\n";
}

// An array of bulk strings: how clients send a command.
inline std::string Arr(std::initializer_list<std::string_view> parts) {
  std::string out = rt::Sprintf("*%d\r\n", parts.size());
  for (auto p : parts) out += Bulk(p);
  return out;
}

}  // namespace zr::proto::redis::testing
