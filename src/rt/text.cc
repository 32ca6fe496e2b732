/*
 * Turns numbers, strings, times and durations into text, and expands format strings with Go-like
 * verbs. FormatImpl parses each directive into a FmtSpec and calls the matching argument's
 * callback with it; the Format functions in detail build a body from a value and such a spec, and
 * PadTo widens it to the field width while appending. Mistakes in a format show up as %! marks in
 * the output instead of errors. Floats go through Digits, a digit string with a decimal-point
 * position, which FmtE and FmtF lay out with or without an exponent. Quote serves both callers and
 * the q verb.
 */
#include "rt/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace zr::rt {
namespace {

// Decimal digits and the decimal-point position of a float: value = 0.d1d2d3... × 10^dp.
struct Digits {
  std::string d;
  int dp = 0;
};

// The shortest digits that read back to v (v finite, > 0).
Digits ShortestDigits(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sv(buf, r.ptr - buf);
  size_t e = sv.find('e');
  Digits out;
  for (char c : sv.substr(0, e)) {
    if (c != '.') out.d += c;
  }
  // The written exponent counts from after the first digit, dp from before it, hence the + 1
  // below. For 150 the text is 1.5e+02, giving digits 15 and dp 3, that is 0.15 × 10^3.
  int exp = std::atoi(std::string(sv.substr(e + 1)).c_str());
  while (out.d.size() > 1 && out.d.back() == '0') out.d.pop_back();
  out.dp = exp + 1;
  return out;
}

// Digits rounded to n significant digits (n >= 1).
Digits PrecisionDigits(double v, int n) {
  // The extra 32 bytes leave room for the point, the exponent and the terminating null beside the
  // n digits.
  std::string buf(n + 32, '\0');
  // %e prints one digit before the point, so n significant digits need n - 1 after it: 1234.5 with
  // n = 3 gives 1.23e+03, so digits 123 and dp 4.
  int len = std::snprintf(buf.data(), buf.size(), "%.*e", n - 1, v);
  buf.resize(len);
  size_t e = buf.find('e');
  Digits out;
  for (char c : std::string_view(buf).substr(0, e)) {
    if (c != '.') out.d += c;
  }
  out.dp = std::atoi(buf.c_str() + e + 1) + 1;
  return out;
}

std::string FmtE(const Digits& dg, int prec, char e) {
  // prec: digits after the point; -1 = all digits.
  std::string s;
  s += dg.d.empty() ? '0' : dg.d[0];
  int after = prec < 0 ? int(dg.d.size()) - 1 : prec;
  if (after > 0) {
    s += '.';
    // Places beyond the stored digits are filled with zeros, so digit 5 with prec 2 gives 5.00.
    for (int i = 1; i <= after; i++) s += i < int(dg.d.size()) ? dg.d[i] : '0';
  }
  int exp = dg.d.empty() || dg.d == "0" ? 0 : dg.dp - 1;
  s += e;
  s += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  // The exponent has at least two digits: 5 is written as e+05, 100 as e+100.
  if (exp < 10) s += '0';
  s += std::to_string(exp);
  return s;
}

std::string FmtF(const Digits& dg, int prec) {
  std::string s;
  if (dg.dp > 0) {
    // Zeros fill the integer part when dp exceeds the digit count: digits 15 with dp 3 give 150.
    for (int i = 0; i < dg.dp; i++) s += i < int(dg.d.size()) ? dg.d[i] : '0';
  } else {
    s += '0';
  }
  int after = prec;
  if (after < 0) after = std::max(0, int(dg.d.size()) - dg.dp);
  if (after > 0) {
    s += '.';
    for (int i = 0; i < after; i++) {
      // Index j is negative for the zeros between the point and the first digit. For 0.05 the
      // digits are 5 and dp is -1, so j runs -1, 0 and yields 0 then 5.
      int j = dg.dp + i;
      s += (j >= 0 && j < int(dg.d.size())) ? dg.d[j] : '0';
    }
  }
  return s;
}

}  // namespace

std::string FormatFloat(double v, char fmt, int prec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // signbit also sees negative zero, which a comparison with 0 would miss; it prints as -0.
  std::string sign = std::signbit(v) ? "-" : "";
  double a = std::fabs(v);
  Digits dg;
  bool shortest = prec < 0;
  if (a == 0) {
    dg.d = "0";
    dg.dp = 1;
  } else if (shortest) {
    dg = ShortestDigits(a);
  }
  switch (fmt) {
    case 'e':
    case 'E':
      if (!shortest && a != 0) dg = PrecisionDigits(a, prec + 1);
      return sign + FmtE(dg, shortest ? -1 : prec, fmt);
    case 'f': {
      if (!shortest) {
        // The largest double has 309 digits before the point, which the fixed part of the size
        // covers; prec covers those after it.
        std::string buf(64 + prec + 330, '\0');
        int len = std::snprintf(buf.data(), buf.size(), "%.*f", prec, a);
        buf.resize(len);
        return sign + buf;
      }
      return sign + FmtF(dg, -1);
    }
    case 'g':
    case 'G': {
      int eprec = prec;
      if (!shortest) {
        // Precision 0 counts as 1 for g, since PrecisionDigits needs at least one significant
        // digit.
        if (eprec == 0) eprec = 1;
        if (a != 0) dg = PrecisionDigits(a, eprec);
        while (dg.d.size() > 1 && dg.d.back() == '0') dg.d.pop_back();
      }
      if (eprec > int(dg.d.size()) && int(dg.d.size()) >= dg.dp) eprec = int(dg.d.size());
      // Shortest output switches to an exponent at 10^6, however many digits it has: 100000 has
      // exp 5 and stays plain, 1234567 has exp 6 and becomes 1.234567e+06.
      if (shortest) eprec = 6;
      int exp = dg.dp - 1;
      if (a == 0) exp = 0;
      if (exp < -4 || exp >= eprec) {
        return sign + FmtE(dg, int(dg.d.size()) - 1, fmt == 'g' ? 'e' : 'E');
      }
      return sign + FmtF(dg, std::max(int(dg.d.size()) - dg.dp, 0));
    }
  }
  return sign + FmtF(dg, prec);
}

namespace {

// Go's fmtFrac/fmtInt for durations.
void AppendFrac(std::string& buf, uint64_t& v, int prec) {
  bool print = false;
  std::string digits;
  for (int i = 0; i < prec; i++) {
    int digit = int(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), char('0' + digit));
    v /= 10;
  }
  if (print) buf.insert(0, "." + digits);
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating in unsigned arithmetic is defined even for the smallest int64_t, whose magnitude does
  // not fit in int64_t.
  uint64_t u = neg ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    int prec;
    std::string unit;
    if (u < 1000) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac;
    AppendFrac(frac, u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    std::string frac;
    AppendFrac(frac, u, 9);
    // From here u counts whole seconds. For 3723.5 s, u is 3723: 3 seconds with .5 kept, then 62
    // minutes, which split into 2 minutes and 1 hour, so 1h2m3.5s.
    uint64_t secs = u % 60;
    u /= 60;
    out = std::to_string(secs) + frac + "s";
    if (u > 0) {
      uint64_t mins = u % 60;
      u /= 60;
      out = std::to_string(mins) + "m" + out;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

// Reads an optional sign and then pairs of number and unit, summed in nanoseconds: 1h30m is 3600e9
// + 30 · 60e9. Only a bare 0 may lack a unit, so 15 is refused. On failure *out is left unchanged.
bool ParseDuration(std::string_view s, std::chrono::nanoseconds* out) {
  std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    *out = std::chrono::nanoseconds(0);
    return true;
  }
  if (s.empty()) return false;
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && (isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) i++;
    if (i == 0) return false;
    std::string num(s.substr(0, i));
    if (num == "." || std::count(num.begin(), num.end(), '.') > 1) return false;
    s.remove_prefix(i);
    size_t j = 0;
    while (j < s.size() && !isdigit(static_cast<unsigned char>(s[j])) && s[j] != '.') j++;
    // The unit is everything up to the next digit or point, so a space becomes part of it and 1h
    // 30m fails on the unit "h ".
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3;
    else if (unit == "ms") mult = 1e6;
    else if (unit == "s") mult = 1e9;
    else if (unit == "m") mult = 60e9;
    else if (unit == "h") mult = 3600e9;
    else return false;
    total += std::strtold(num.c_str(), nullptr) * mult;
  }
  (void)orig;
  if (total > 9.223372036854775807e18L) return false;
  // Adding a half before truncating rounds to the nearest nanosecond. The sign is applied
  // afterwards, so 1.5ns gives 2 and -1.5ns gives -2.
  int64_t n = int64_t(total + 0.5L);
  *out = std::chrono::nanoseconds(neg ? -n : n);
  return true;
}

namespace {

// Decodes the UTF-8 sequence starting at byte i, and writes *r and *len only on success. Bytes C3
// A9 give 3 << 6 | 0x29 = 0xE9 with length 2.
bool DecodeRune(std::string_view s, size_t i, uint32_t* r, size_t* len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    *r = c;
    *len = 1;
    return true;
  }
  int n;
  uint32_t v, min;
  if ((c & 0xE0) == 0xC0) n = 2, v = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0) n = 3, v = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0) n = 4, v = c & 0x07, min = 0x10000;
  else return false;
  // A sequence cut off by the end of the string is invalid; this check also keeps the loop within
  // s.
  if (i + n > s.size()) return false;
  for (int k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return false;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // min rejects overlong forms: C0 80 decodes to 0, below the 0x80 a two-byte sequence must reach.
  // Surrogates and values past the Unicode limit are refused too.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
  *r = v;
  *len = n;
  return true;
}

bool IsPrintRune(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r < 0xA0) return false;
  // Soft hyphen, line and paragraph separators and the byte order mark would be invisible or break
  // the line, so Quote escapes them, as it does the zero-width and direction marks below.
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  // Matches the last two code points of each plane, such as U+FFFF and U+1FFFF, which are
  // noncharacters.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

const char kHex[] = "0123456789abcdef";

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t len;
    if (!DecodeRune(s, i, &r, &len)) {
      // An invalid byte is written as \x and two hex digits, and only that byte is skipped, so
      // decoding can pick up again at the next one.
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      i++;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += char(r);
    } else if (IsPrintRune(r)) {
      out.append(s.substr(i, len));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x80) {
            out += "\\x";
            out += kHex[r >> 4];
            out += kHex[r & 15];
          } else if (r < 0x10000) {
            char b[12];
            std::snprintf(b, sizeof b, "\\u%04x", r);
            out += b;
          } else {
            char b[12];
            std::snprintf(b, sizeof b, "\\U%08x", r);
            out += b;
          }
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  time_t secs = time_t(ns / 1000000000);
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 can leave a negative remainder. For -1
  // ns, secs 0 and frac -1 become secs -1 and frac 999999999.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    // Nine digits keep the leading zeros, then trailing ones are dropped: 250000000 gives .25. The
    // loop stops because frac is not zero.
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  long off = tm.tm_gmtoff;
  char z[32];
  // The sign is printed apart from the absolute offset so that hours and minutes stay positive:
  // 19800 seconds east gives +0530.
  std::snprintf(z, sizeof z, " %c%02ld%02ld %s", off < 0 ? '-' : '+', std::labs(off) / 3600,
                (std::labs(off) % 3600) / 60, tm.tm_zone ? tm.tm_zone : "");
  out += z;
  return out;
}

std::string LogDatePrefix(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t may round up; converting back and comparing makes sure the prefix is never a second
  // ahead of t.
  if (std::chrono::system_clock::from_time_t(secs) > t) secs--;
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

namespace detail {

void PadTo(std::string& out, std::string_view body, const FmtSpec& s) {
  // Width counts characters, not bytes.
  int chars = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so a two-byte é in width
  // 5 gets four spaces.
  for (unsigned char c : body) chars += (c & 0xC0) != 0x80;
  int pad = s.width > chars ? s.width - chars : 0;
  if (!s.minus) out.append(pad, ' ');
  out.append(body);
  if (s.minus) out.append(pad, ' ');
}

// Takes sign and magnitude apart, so the whole signed and unsigned 64-bit ranges share one digit
// loop.
void FormatInt(std::string& out, const FmtSpec& s, bool neg, uint64_t mag) {
  char verb = s.verb;
  if (verb == 'v' || verb == 's') verb = 'd';
  if (verb == 'c' || verb == 'q') {
    std::string r;
    uint32_t cp = uint32_t(mag);
    if (cp < 0x80) {
      r += char(cp);
    } else if (cp < 0x800) {
      r += char(0xC0 | (cp >> 6));
      r += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      r += char(0xE0 | (cp >> 12));
      r += char(0x80 | ((cp >> 6) & 0x3F));
      r += char(0x80 | (cp & 0x3F));
    } else {
      r += char(0xF0 | (cp >> 18));
      r += char(0x80 | ((cp >> 12) & 0x3F));
      r += char(0x80 | ((cp >> 6) & 0x3F));
      r += char(0x80 | (cp & 0x3F));
    }
    if (verb == 'q') {
      std::string q = Quote(r);
      q.front() = q.back() = '\'';
      r = q;
    }
    PadTo(out, r, s);
    return;
  }
  int base = 10;
  const char* digits = "0123456789abcdef";
  std::string prefix;
  switch (verb) {
    case 'd': break;
    case 'x': base = 16; if (s.sharp) prefix = "0x"; break;
    case 'X': base = 16; digits = "0123456789ABCDEF"; if (s.sharp) prefix = "0X"; break;
    case 'o': base = 8; if (s.sharp) prefix = "0"; break;
    case 'b': base = 2; break;
    case 'f': case 'e': case 'g': {
      FormatDouble(out, s, neg ? -double(mag) : double(mag));
      return;
    }
    default: {
      char b[24];
      std::snprintf(b, sizeof b, "%s%llu", neg ? "-" : "", static_cast<unsigned long long>(mag));
      BadVerb(out, s, "int", b);
      return;
    }
  }
  // Base 2 needs the most room, up to 64 digits. Digits are written from the end backwards, and
  // the do loop runs once even for zero, which prints as 0.
  char buf[72];
  int i = sizeof buf;
  do {
    buf[--i] = digits[mag % base];
    mag /= base;
  } while (mag);
  std::string num(buf + i, sizeof buf - i);
  // Precision is a minimum digit count: 42 with precision 5 becomes 00042.
  if (s.prec >= 0 && int(num.size()) < s.prec) num.insert(0, s.prec - num.size(), '0');
  std::string sign = neg ? "-" : (s.plus ? "+" : (s.space ? " " : ""));
  std::string body = sign + prefix + num;
  // Zeros go between the sign or prefix and the digits: %06d of -42 gives -00042. A minus flag or
  // an explicit precision turns this off and leaves the filling to PadTo with spaces.
  if (s.zero && !s.minus && s.prec < 0 && s.width > int(body.size())) {
    body = sign + prefix + std::string(s.width - body.size(), '0') + num;
  }
  PadTo(out, body, s);
}

void FormatDouble(std::string& out, const FmtSpec& s, double v) {
  std::string body;
  switch (s.verb) {
    case 'v': body = FormatFloat(v, 'g', s.prec); break;
    case 'f': case 'F': body = FormatFloat(v, 'f', s.prec < 0 ? 6 : s.prec); break;
    case 'e': case 'E': body = FormatFloat(v, s.verb, s.prec < 0 ? 6 : s.prec); break;
    case 'g': case 'G': body = FormatFloat(v, s.verb, s.prec); break;
    default: BadVerb(out, s, "float64", FormatFloat(v, 'g', -1)); return;
  }
  if (body == "+Inf" && !s.plus) body = "+Inf";
  bool neg = !body.empty() && body[0] == '-';
  // NaN and the infinities get neither an added sign nor zero padding; PadTo fills them with
  // spaces.
  bool special = body == "NaN" || body == "+Inf" || body == "-Inf";
  if (!neg && !special && s.plus) body.insert(0, "+");
  else if (!neg && !special && s.space) body.insert(0, " ");
  if (s.zero && !s.minus && !special && s.width > int(body.size())) {
    // The zeros are inserted after a leading sign or space: %08.3f of -3.14159 has the body -3.142
    // and becomes -003.142.
    size_t at = (body[0] == '-' || body[0] == '+' || body[0] == ' ') ? 1 : 0;
    body.insert(at, s.width - body.size(), '0');
  }
  PadTo(out, body, s);
}

void FormatString(std::string& out, const FmtSpec& s, std::string_view v) {
  if (s.prec >= 0) {
    // precision counts characters
    size_t i = 0;
    int n = 0;
    while (i < v.size() && n < s.prec) {
      // One step takes a lead byte and its continuation bytes, so the cut never splits a valid
      // UTF-8 character. It comes before the verb is applied: %.3x of hello hexes only hel, as
      // 68656c.
      i++;
      while (i < v.size() && (static_cast<unsigned char>(v[i]) & 0xC0) == 0x80) i++;
      n++;
    }
    v = v.substr(0, i);
  }
  switch (s.verb) {
    case 'v':
      if (s.sharp) {
        PadTo(out, Quote(v), s);
        return;
      }
      [[fallthrough]];
    case 's': PadTo(out, v, s); return;
    case 'q': PadTo(out, Quote(v), s); return;
    case 'x':
    case 'X': {
      std::string h;
      const char* d = s.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      for (unsigned char c : v) {
        h += d[c >> 4];
        h += d[c & 15];
      }
      PadTo(out, h, s);
      return;
    }
    default: BadVerb(out, s, "string", v);
  }
}

void FormatBool(std::string& out, const FmtSpec& s, bool v) {
  if (s.verb == 'v' || s.verb == 't' || s.verb == 's') {
    PadTo(out, v ? "true" : "false", s);
  } else {
    BadVerb(out, s, "bool", v ? "true" : "false");
  }
}

void FormatPointer(std::string& out, const FmtSpec& s, const void* p) {
  if (!p) {
    PadTo(out, "<nil>", s);
    return;
  }
  char b[32];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  PadTo(out, b, s);
}

// Leaves a visible mark for a verb the type does not support: z on the integer 5 gives %!z(int=5).
// Width and flags are not applied.
void BadVerb(std::string& out, const FmtSpec& s, std::string_view type, std::string_view value) {
  out += "%!";
  out += s.verb;
  out += '(';
  out += type;
  out += '=';
  out += value;
  out += ')';
}

void FormatImpl(std::string& out, std::string_view f, const Arg* args, size_t n) {
  size_t argi = 0;
  size_t i = 0;
  while (i < f.size()) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    FmtSpec s;
    for (; i < f.size(); i++) {
      char c = f[i];
      if (c == '+') s.plus = true;
      else if (c == '#') s.sharp = true;
      else if (c == '-') s.minus = true;
      else if (c == '0') s.zero = true;
      else if (c == ' ') s.space = true;
      else break;
    }
    // Reads a number or a * at position i into *dst. With neither digits nor an argument for the
    // *, *dst keeps its value.
    auto num = [&](int* dst) {
      if (i < f.size() && f[i] == '*') {
        i++;
        // a width or precision from the argument list: ints only
        if (argi < n) {
          std::string tmp;
          FmtSpec d;
          d.verb = 'd';
          // The argument is reached only through its callback, so its value is printed in decimal
          // and parsed back.
          args[argi].fn(tmp, d, args[argi].p);
          argi++;
          *dst = std::atoi(tmp.c_str());
        }
        return;
      }
      int v = -1;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        v = (v < 0 ? 0 : v * 10) + (f[i] - '0');
        // The cap keeps a long run of digits from overflowing v and bounds the padding it can ask
        // for.
        if (v > 100000) v = 100000;
        i++;
      }
      if (v >= 0) *dst = v;
    };
    num(&s.width);
    if (s.width < 0 && false) s.width = -1;
    if (i < f.size() && f[i] == '.') {
      i++;
      // A point without digits means precision 0, because num leaves this value in place when it
      // finds none.
      s.prec = 0;
      num(&s.prec);
      if (s.prec < 0) s.prec = 0;
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i++];
    // %% is settled before the argument check, so it uses up no argument and works when none are
    // left.
    if (verb == '%') {
      out += '%';
      continue;
    }
    s.verb = verb;
    if (argi >= n) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    args[argi].fn(out, s, args[argi].p);
    argi++;
  }
  if (argi < n) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < n; k++) {
      if (k > argi) out += ", ";
      FmtSpec s;
      args[k].fn(out, s, args[k].p);
    }
    out += ')';
  }
}

void PrintImpl(std::string& out, const Arg* args, size_t n, bool ln) {
  FmtSpec s;
  for (size_t k = 0; k < n; k++) {
    // Without ln, a space separates two neighbours only if neither is a string: int, int, string,
    // int get a single space, between the first two.
    if (k > 0 && (ln || (!args[k].is_string && !args[k - 1].is_string))) out += ' ';
    args[k].fn(out, s, args[k].p);
  }
  if (ln) out += '\n';
}

}  // namespace detail
}  // namespace zr::rt
