/*
 * Parses option texts into typed values and formats some of them back. The Set methods check the
 * text first and store only once it is accepted, which is how a refused text leaves the old value
 * in place. The integer kinds share ReadMagnitude, which knows nothing of signs and reports
 * overflow apart from bad syntax, so that each caller can choose the error and apply its own
 * limits. The choice, list and preset kinds own their data instead of writing through a pointer.
 */
#include "config/value.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "rt/panic.h"
#include "rt/text.h"

namespace zr::config {
namespace {

constexpr char kParseError[] = "parse error";
constexpr char kRangeError[] = "value out of range";

// Reads an unsigned magnitude: "0x" hexadecimal, a leading "0" octal, else decimal. Returns
// false with a range flag when the digits are valid but do not fit in 64 bits.
bool ReadMagnitude(std::string_view s, uint64_t* out, bool* range) {
  *range = false;
  if (s.empty()) return false;
  int base = 10;
  // The length test leaves a bare "0x" to the octal branch, where "x" is refused, and a lone "0"
  // to decimal.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    // Catches digits that are too large for the base, such as the 8 in "08".
    if (d >= base) return false;
    // Tests before multiplying, as the product itself could wrap. With v = 1844674407370955161 in
    // base 10 the limit is that same number for digit 5, which fits, but one less for digit 6,
    // which overflows.
    if (v > (std::numeric_limits<uint64_t>::max() - uint64_t(d)) / uint64_t(base)) overflow = true;
    // After an overflow v stays put but the scan goes on, so a bad character further along still
    // makes it a parse error and not a range error.
    if (!overflow) v = v * uint64_t(base) + uint64_t(d);
  }
  if (overflow) {
    *range = true;
    return false;
  }
  *out = v;
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal or exponent notation only: [+-]digits[.digits][(e|E)[+-]digits], digits on at least
// one side of the point.
bool PlainFloatSyntax(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && IsDigit(s[i])) i++, int_digits++;
  if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && IsDigit(s[i])) i++, frac_digits++;
  }
  // Refuses texts such as "." or "+", which have no digit at all.
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) i++, exp_digits++;
    if (exp_digits == 0) return false;
  }
  // Anything left over is an error: "1.2.3" stops at the second point.
  return i == s.size();
}

}  // namespace

Status BoolValue::Set(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") {
    *p_ = true;
  } else if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") {
    *p_ = false;
  } else {
    return Err(kParseError);
  }
  return Ok();
}

Status IntValue::Set(std::string_view t) {
  bool neg = false;
  std::string_view s = t;
  // Only one sign is removed, so in "--1" the second reaches ReadMagnitude and is refused.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t mag = 0;
  bool range = false;
  if (!ReadMagnitude(s, &mag, &range)) return Err(range ? kRangeError : kParseError);
  constexpr uint64_t kMaxPos = uint64_t(std::numeric_limits<int64_t>::max());
  if (neg) {
    // The negative side reaches one further, to 9223372036854775808. That magnitude has no
    // positive int64_t to negate, so the minimum is assigned directly.
    if (mag > kMaxPos + 1) return Err(kRangeError);
    *p_ = mag == kMaxPos + 1 ? std::numeric_limits<int64_t>::min() : -int64_t(mag);
  } else {
    if (mag > kMaxPos) return Err(kRangeError);
    *p_ = int64_t(mag);
  }
  return Ok();
}

// No sign is stripped here, so "-1" and "+1" are both parse errors.
Status UintValue::Set(std::string_view t) {
  uint64_t mag = 0;
  bool range = false;
  if (!ReadMagnitude(t, &mag, &range)) return Err(range ? kRangeError : kParseError);
  *p_ = mag;
  return Ok();
}

Status FloatValue::Set(std::string_view t) {
  // strtod would also accept "inf", "nan" and hexadecimal floats; this check keeps them out and
  // makes an end pointer needless.
  if (!PlainFloatSyntax(t)) return Err(kParseError);
  // strtod needs a terminating zero, which a string_view does not promise.
  std::string s(t);
  errno = 0;
  double v = std::strtod(s.c_str(), nullptr);
  // Underflow reads as the nearest value (possibly 0); only overflow is an error.
  if (std::isinf(v)) return Err(kRangeError);
  *p_ = v;
  return Ok();
}

std::string FloatValue::String() const { return rt::FloatText(*p_); }

Status StringValue::Set(std::string_view t) {
  p_->assign(t);
  return Ok();
}

Status DurationValue::Set(std::string_view t) {
  // Parsed into a local, so a failed parse cannot touch the bound variable.
  std::chrono::nanoseconds d;
  if (!rt::ParseDuration(t, &d)) return Err(kParseError);
  *p_ = d;
  return Ok();
}

std::string DurationValue::String() const { return rt::FormatDuration(*p_); }

// The match is exact, including case.
Status StringChoose::Set(std::string_view t) {
  if (options_.find(std::string(t)) == options_.end()) return Err("value not allowed");
  choice_.assign(t);
  return Ok();
}

// Gives 0 when the choice is not in the table, as for a default-constructed object, so 0 alone
// does not prove a match.
int64_t StringChoose::Int() const {
  auto it = options_.find(choice_);
  return it == options_.end() ? 0 : it->second;
}

StringChoose NewStringChoose(std::string def, std::initializer_list<std::string> others) {
  StringChoose c;
  c.options_[def] = 0;
  for (const auto& o : others) c.options_[o] = 0;
  // def is moved from only after it has served as a key above.
  c.choice_ = std::move(def);
  return c;
}

StringChoose NewStringChooseMap(std::map<std::string, int64_t> table, std::string def) {
  if (table.find(def) == table.end()) {
    rt::ThrowPanic("Invalid StringChoose map default option [" + def + "]");
  }
  StringChoose c;
  c.options_ = std::move(table);
  c.choice_ = std::move(def);
  return c;
}

// Empty items are skipped: "a,,b," gives "a" and "b". The new list is built aside and replaces
// items_ only if it holds something.
Status StringSlice::Set(std::string_view t) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= t.size()) {
    size_t comma = t.find(',', start);
    if (comma == std::string_view::npos) comma = t.size();
    if (comma > start) items.emplace_back(t.substr(start, comma - start));
    start = comma + 1;
  }
  if (items.empty()) return Err("empty list");
  items_ = std::move(items);
  return Ok();
}

std::string StringSlice::String() const {
  std::string out;
  for (size_t i = 0; i < items_.size(); i++) {
    if (i) out += ',';
    out += items_[i];
  }
  return out;
}

Status Bundle::Set(std::string_view t) {
  if (options_.find(std::string(t)) == options_.end()) {
    return Err("invalid bundle value " + std::string(t));
  }
  selected_.assign(t);
  return Ok();
}

// Each entry is cut at its first "=", so a value may contain more of them. If a preset repeats a
// name, the later entry wins.
std::map<std::string, std::string> Bundle::Get() const {
  std::map<std::string, std::string> out;
  auto it = options_.find(selected_);
  if (selected_.empty() || it == options_.end()) return out;
  for (const auto& entry : it->second) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos)
      out[entry] = "true";
    else
      out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

}  // namespace zr::config
