/*
 * Parses address and endpoint texts into bytes and writes them back in one canonical form, so that
 * different spellings of an endpoint become equal strings. GetIP and ParsePort do the strict
 * parsing, GetIPandPort decides where the host ends and the port starts, and IPText does the
 * writing. GetOrResolveBindStr tries this literal route first and asks the system resolver only
 * for what fails it. Failures come back as empty values, without a reason.
 */
#include "sys/ps/addr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

namespace zr::sys::ps {
namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address (::ffff:a.b.c.d); the IPv4 address is in the
// last 4.
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// A decimal port: digits only, at most 65535.
std::optional<uint16_t> ParsePort(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checking after each digit keeps v at 655359 or less, so a long run of digits can't overflow
    // it. Leading zeros are accepted: "06379" gives 6379.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

// Gives at least one part: an empty text yields one empty part, and a separator at the end yields
// an empty last part.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + sep.size();
  }
}

// A parsed endpoint; ip holds 4 or 16 bytes in network order.
struct IPPort {
  std::vector<uint8_t> ip;
  uint16_t port = 0;
};

// Tries three forms in turn: "[ip]:port", then "ip:port" or "0:port" with a single colon, then a
// bare IPv6 address followed by a port.
std::optional<IPPort> GetIPandPort(std::string_view s, bool allow_zero_host) {
  // Three characters are enough only for the short form, as in "0:1".
  if (!(s.size() > 3 || (s.size() == 3 && allow_zero_host))) return std::nullopt;
  if (s.front() == '[') {
    std::vector<std::string_view> parts = Split(s.substr(1), "]:");
    if (parts.size() != 2 || parts[0].size() <= 1) return std::nullopt;
    auto ip = GetIP(parts[0]);
    auto port = ParsePort(parts[1]);
    if (!ip || !port) return std::nullopt;
    return IPPort{std::move(*ip), *port};
  }
  std::vector<std::string_view> parts = Split(s, ":");
  if (parts.size() == 2 && parts[0].size() > 6 && !parts[1].empty()) {
    auto ip = GetIP(parts[0]);
    auto port = ParsePort(parts[1]);
    if (!ip || !port) return std::nullopt;
    return IPPort{std::move(*ip), *port};
  }
  if (parts.size() == 2 && allow_zero_host && parts[0] == "0" && !parts[1].empty()) {
    auto port = ParsePort(parts[1]);
    if (!port) return std::nullopt;
    // Sixteen zero bytes are the IPv6 wildcard, so "0:6379" is later written as "[::]:6379".
    return IPPort{std::vector<uint8_t>(16, 0), *port};
  }
  // Without brackets the last colon separates the port: "::1:6379" is address ::1 and port 6379,
  // although the whole text would also parse as an address.
  if (parts.size() > 2) {
    size_t last = s.rfind(':');
    auto ip = GetIP(s.substr(0, last));
    auto port = ParsePort(s.substr(last + 1));
    if (!ip || !port) return std::nullopt;
    return IPPort{std::move(*ip), *port};
  }
  return std::nullopt;
}

// Writes 8 groups in lower-case hex without leading zeros, with the longest run of zero groups as
// "::".
void AppendIPv6(std::string& out, const uint8_t* a) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of several runs of equal length. In 2001:0:0:1:0:0:0:1
    // the later run is longer, 3 against 2, so the result is 2001:0:0:1::1.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  // A single zero group stays "0". With best at -1, best + best_len is at most 0, so the colon
  // test below still holds for each group after the first.
  if (best_len < 2) best = -1;
  char buf[8];
  for (int i = 0; i < 8;) {
    if (i == best) {
      out += "::";
      i += best_len;
      continue;
    }
    // The group right after "::" gets no colon of its own.
    if (i > 0 && i != best + best_len) out += ':';
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, g[i], 16);
    out.append(buf, end);
    ++i;
  }
}

}  // namespace

std::optional<std::vector<uint8_t>> GetIP(std::string_view text) {
  // Besides refusing "1", this keeps the bracket branch from computing size - 2 on a lone "[".
  if (text.size() < 2) return std::nullopt;
  if (text.front() == '[') {
    if (text.back() != ']') return std::nullopt;
    text = text.substr(1, text.size() - 2);
  }
  // inet_pton needs a terminated string, which a string_view doesn't promise.
  std::string s(text);
  uint8_t b[16];
  if (inet_pton(AF_INET, s.c_str(), b) == 1) return std::vector<uint8_t>(b, b + 4);
  if (inet_pton(AF_INET6, s.c_str(), b) == 1) {
    if (std::memcmp(b, kMappedPrefix, 12) == 0) return std::vector<uint8_t>(b + 12, b + 16);
    return std::vector<uint8_t>(b, b + 16);
  }
  return std::nullopt;
}

std::string IPText(const std::vector<uint8_t>& ip) {
  std::string out;
  if (ip.size() == 16 && std::memcmp(ip.data(), kMappedPrefix, 12) == 0) {
    // Recurses once at most, as the shortened address has 4 bytes.
    return IPText(std::vector<uint8_t>(ip.begin() + 12, ip.end()));
  }
  if (ip.size() == 4) {
    for (int i = 0; i < 4; ++i) {
      if (i) out += '.';
      out += std::to_string(ip[static_cast<size_t>(i)]);
    }
  } else if (ip.size() == 16) {
    AppendIPv6(out, ip.data());
  }
  return out;
}

std::string GetIPStr(std::string_view text) {
  auto ip = GetIP(text);
  return ip ? IPText(*ip) : std::string();
}

std::string GetBindStr(std::string_view text) {
  auto ipp = GetIPandPort(text, true);
  if (!ipp) return {};
  std::string port = std::to_string(ipp->port);
  if (ipp->ip.size() == 4) return IPText(ipp->ip) + ":" + port;
  return "[" + IPText(ipp->ip) + "]:" + port;
}

std::pair<std::string, uint16_t> SplitHostAndPort(std::string_view text) {
  if (text.find_first_of(" ,@!") != std::string_view::npos) return {};
  size_t colon = text.rfind(':');
  // Both sides of the last colon must have text.
  if (colon == std::string_view::npos || colon == 0 || colon == text.size() - 1) return {};
  auto port = ParsePort(text.substr(colon + 1));
  if (!port) return {};
  std::string_view host = text.substr(0, colon);
  if (!host.empty() && host.front() == '[') host.remove_prefix(1);
  if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  // At most one bracket was taken off each end, so "[[a]:1" still holds one here and is refused.
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return {};
  return {std::string(host), *port};
}

std::vector<std::string> GetOrResolveBindStr(std::string_view text) {
  std::string bind = GetBindStr(text);
  if (!bind.empty()) return {bind};
  auto [host, port] = SplitHostAndPort(text);
  if (host.empty()) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list each address once per type, which would give
  // duplicate endpoints.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return {};
  std::vector<std::string> out;
  const std::string port_text = std::to_string(port);
  for (const addrinfo* a = res; a; a = a->ai_next) {
    std::vector<uint8_t> ip;
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      // The address is stored in network order, so its bytes are already in the order IPText
      // expects.
      const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
      ip.assign(b, b + 4);
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
      ip.assign(b, b + 16);
    } else {
      continue;
    }
    std::string t = IPText(ip);
    if (t.empty()) continue;
    // Only IPv6 texts contain a colon, and they need brackets to keep the port apart.
    out.push_back(t.find(':') != std::string::npos ? "[" + t + "]:" + port_text
                                                   : t + ":" + port_text);
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace zr::sys::ps
