// URL texts: the parse of proxy and service addresses into their parts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rt/result.h"

namespace zr::xnet::url {

struct Userinfo {
  std::string username;
  std::string password;
  bool has_password = false;
};

// A parsed URL. `host` is the authority's host[:port] as written (IPv6 literals in brackets).
struct Url {
  std::string scheme;  // lower case
  std::string opaque;  // "scheme:opaque" forms without "//"
  std::optional<Userinfo> user;
  std::string host;
  std::string path;      // decoded
  std::string raw_path;  // as written, when it differs from the decoded path
  std::string raw_query;
  std::string fragment;

  // The host without port and brackets.
  std::string Hostname() const;
  // The port text, or "" when none.
  std::string Port() const;
  // path and query as sent in a request line ("/" when the path is empty).
  std::string RequestURI() const;
  // The whole URL as text. The password of user information is left out unless asked for.
  std::string String(bool with_password = false) const;
};

// Parses an absolute or relative URL. Errors read: parse "<text>": <reason>.
[[nodiscard]] Result<Url> Parse(std::string_view text);

// The text with the password of its user information (if any) replaced by "xxxxx"; works on
// texts that do not parse too, so errors about a proxy address never show its password.
std::string RedactPassword(std::string_view text);

// Percent-encoding for query components (space as "+").
std::string QueryEscape(std::string_view s);
// Percent-encoding for a path (keeps "/").
std::string PathEscape(std::string_view s);

}  // namespace zr::xnet::url
