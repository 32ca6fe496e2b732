/*
 * Parses dotted versions, prints them and puts them in order. Both parsers split the text at its
 * dots and pass the pieces through ParsePart, which holds the range rule; they differ in how much
 * text and how many pieces they accept. Comparison goes through the zero-padded form.
 */
#include "core/version/version.h"

#include <vector>

#include "rt/text.h"

namespace zr::core::version {
namespace {

constexpr int kMaxPart = 9999;

// Empty pieces are kept, and an empty text yields one empty piece, which ParsePart then refuses.
std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// A decimal integer with an optional sign, within 0..9999.
bool ParsePart(std::string_view s, int* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    // Checking after each digit also keeps v from overflowing on long input.
    if (v > kMaxPart) return false;
  }
  // "-0" passes as 0, while "-2" fails.
  if (neg && v != 0) return false;
  *out = int(v);
  return true;
}

Error Invalid(std::string_view text) {
  return Error("invalid version string '" + std::string(text) + "'");
}

}  // namespace

Result<Version> New(std::string_view text) {
  auto parts = Split(text);
  if (parts.size() != 3) return Err(Invalid(text));
  int p[3];
  for (int i = 0; i < 3; i++) {
    if (!ParsePart(parts[i], &p[i])) return Err(Invalid(text));
  }
  return Version(p[0], p[1], p[2]);
}

Result<Version> NewGeneric(std::string_view text) {
  size_t end = 0;
  while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) end++;
  std::string_view cut = text.substr(0, end);
  auto parts = Split(cut);
  int p[3] = {0, 0, 0};
  // Pieces after the third are not even parsed, so "1.2.3.99999" gives 1.2.3.
  for (size_t i = 0; i < parts.size() && i < 3; i++) {
    if (!ParsePart(parts[i], &p[i])) return Err(Invalid(cut));
  }
  return Version(p[0], p[1], p[2]);
}

Status Version::Set(std::string_view text) {
  auto v = New(text);
  if (!v) return Err(v.error());
  *this = *v;
  return Ok();
}

std::string Version::String() const {
  return rt::Sprintf("%d.%d.%d", parts_[0], parts_[1], parts_[2]);
}

std::string Version::Padded(int width) const {
  if (width < 1) width = 4;
  std::string out;
  for (int i = 0; i < 3; i++) {
    std::string digits = std::to_string(parts_[i]);
    if (i > 0) out += '.';
    // The test also guards the unsigned subtraction, which would wrap for digits longer than the
    // width.
    if (int(digits.size()) < width) out.append(width - digits.size(), '0');
    out += digits;
  }
  return out;
}

int Compare(const Version& a, const Version& b) {
  // Text order equals number order while parts have at most four digits: "0004.0009.0000" sorts
  // before "0004.0015.0000".
  std::string pa = a.Padded(), pb = b.Padded();
  if (pa > pb) return 1;
  if (pa < pb) return -1;
  return 0;
}

}  // namespace zr::core::version
