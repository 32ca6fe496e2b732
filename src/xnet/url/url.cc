#include "xnet/url/url.h"

#include <cctype>

#include "rt/text.h"

namespace zr::xnet::url {
namespace {

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; `plus` turns '+' into a space (query components).
Result<std::string> Unescape(std::string_view s, bool plus) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || Unhex(s[i + 1]) < 0 || Unhex(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return Err(Sprintf("invalid URL escape %q", bad));
      }
      out.push_back(static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2])));
      i += 2;
    } else if (c == '+' && plus) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

std::string Escape(std::string_view s, bool query) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && query) {
      out.push_back('+');
    } else if (!query && (c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' ||
                          c == '=' || c == '@' || c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// "scheme:" at the front, or none. An error when the text starts with ':'.
Result<std::pair<std::string, std::string_view>> SplitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = raw[i];
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair<std::string, std::string_view>{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Err("missing protocol scheme");
      std::string scheme(raw.substr(0, i));
      for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return std::pair<std::string, std::string_view>{scheme, raw.substr(i + 1)};
    }
    return std::pair<std::string, std::string_view>{"", raw};
  }
  return std::pair<std::string, std::string_view>{"", raw};
}

bool ValidPort(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  if (colon_port[0] != ':') return false;
  for (char c : colon_port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool HostChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '%':
      return true;
    default:
      return c >= 0x80;
  }
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Err("missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!ValidPort(port)) return Err(Sprintf("invalid port %q after host", port));
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidPort(port)) return Err(Sprintf("invalid port %q after host", port));
  }
  for (unsigned char c : host) {
    if (!HostChar(c)) return Err(Sprintf("invalid character %q in host name", std::string(1, c)));
  }
  return Unescape(host, false);
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Result<Url> ParseInner(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return Err("net/url: invalid control character in URL");
  }
  Url u;
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    auto frag = Unescape(raw.substr(hash + 1), false);
    if (!frag) return Err(frag.error());
    u.fragment = *frag;
    raw = raw.substr(0, hash);
  }
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  auto sch = SplitScheme(raw);
  if (!sch) return Err(sch.error());
  u.scheme = sch->first;
  std::string_view rest = sch->second;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return Err("first path segment in URL cannot contain colon");
    }
  }
  if (rest.substr(0, 2) == "//" && rest.substr(0, 3) != "///") {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    if (slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    } else {
      rest = {};
    }
    std::string_view hostpart = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      hostpart = authority.substr(at + 1);
      if (!ValidUserinfo(userinfo)) return Err("net/url: invalid userinfo");
      Userinfo ui;
      std::string_view name = userinfo, pass;
      if (size_t c = userinfo.find(':'); c != std::string_view::npos) {
        name = userinfo.substr(0, c);
        pass = userinfo.substr(c + 1);
        ui.has_password = true;
      }
      auto n = Unescape(name, false);
      if (!n) return Err(n.error());
      auto p = Unescape(pass, false);
      if (!p) return Err(p.error());
      ui.username = *n;
      ui.password = *p;
      u.user = ui;
    }
    auto host = ParseHost(hostpart);
    if (!host) return Err(host.error());
    u.host = *host;
  }
  auto path = Unescape(rest, false);
  if (!path) return Err(path.error());
  u.path = *path;
  if (Escape(u.path, false) != rest) u.raw_path = std::string(rest);
  return u;
}

}  // namespace

std::string Url::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    if (close != std::string_view::npos) return std::string(h.substr(1, close - 1));
    return std::string(h.substr(1));
  }
  if (size_t colon = h.rfind(':'); colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

std::string Url::Port() const {
  std::string_view h = host;
  size_t close = h.find(']');
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos) return "";
  if (close != std::string_view::npos && colon < close) return "";
  return std::string(h.substr(colon + 1));
}

std::string Url::RequestURI() const {
  std::string out = opaque;
  if (out.empty()) {
    out = raw_path.empty() ? Escape(path, false) : raw_path;
    if (out.empty()) out = "/";
  } else if (out.substr(0, 2) == "//") {
    out = scheme + ":" + out;
  }
  if (!raw_query.empty()) out += "?" + raw_query;
  return out;
}

std::string Url::String(bool with_password) const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      out += "//";
      if (user) {
        out += Escape(user->username, false);
        if (user->has_password)
          out += with_password ? ":" + Escape(user->password, false) : ":xxxxx";
        out += "@";
      }
      out += host;
    }
    std::string p = RequestURI();
    size_t q = p.find('?');
    if (q != std::string::npos) p = p.substr(0, q);
    if (!(path.empty() && raw_path.empty())) out += p;
  }
  if (!raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + Escape(fragment, false);
  return out;
}

Result<Url> Parse(std::string_view text) {
  auto u = ParseInner(text);
  if (!u) return Err(Sprintf("parse %q: %s", text, u.error().Text()));
  return u;
}

std::string RedactPassword(std::string_view text) {
  size_t start = text.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view authority = text.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start + colon + 1));
  out += "xxxxx";
  out += text.substr(start + at);
  return out;
}

std::string QueryEscape(std::string_view s) { return Escape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, false); }

}  // namespace zr::xnet::url
