// Address helpers for the server bindings: normalising "address:port" texts and resolving
// "host:port" texts to every address of the host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zr::sys::ps {

// The address of `text` ("1.2.3.4", "::1", or either in square brackets): 4 bytes for IPv4 (also
// one written as an IPv4-mapped IPv6 address), 16 for any other IPv6 address.
std::optional<std::vector<uint8_t>> GetIP(std::string_view text);

// The canonical text of GetIP's address (dotted decimal, or the compressed IPv6 form), or "".
std::string GetIPStr(std::string_view text);

// Text of an address given as 4 or 16 bytes ("" for any other length).
std::string IPText(const std::vector<uint8_t>& ip);

// "a.b.c.d:port" or "[ipv6]:port" for an endpoint text ("0:port" meaning "[::]:port"), or "".
std::string GetBindStr(std::string_view text);

// (host, port) of "host:port" or "[host]:port"; ("", 0) when the text is not of that form.
std::pair<std::string, uint16_t> SplitHostAndPort(std::string_view text);

// The endpoint text of GetBindStr, or, for "name:port", one endpoint per address the system
// resolver gives for the name, in its order. Empty on any failure.
std::vector<std::string> GetOrResolveBindStr(std::string_view text);

}  // namespace zr::sys::ps
