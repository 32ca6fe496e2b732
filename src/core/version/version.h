// Dotted version numbers "major.minor.patch", each part 0..9999.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "rt/result.h"

namespace zr::core::version {

class Version {
 public:
  Version() = default;
  Version(int major, int minor, int patch) : parts_{major, minor, patch} {}

  // The same as New; makes Version usable as an option kind.
  [[nodiscard]] Status Set(std::string_view text);
  // "%d.%d.%d".
  std::string String() const;
  // Each part zero-padded to `width` digits (4 when below 1): "0004.0015.0000".
  std::string Padded(int width = 4) const;

  int Major() const { return parts_[0]; }
  int Minor() const { return parts_[1]; }
  int Patch() const { return parts_[2]; }
  bool operator==(const Version&) const = default;

 private:
  std::array<int, 3> parts_{0, 0, 0};
};

// Strict: exactly three parts, each a decimal 0..9999.
[[nodiscard]] Result<Version> New(std::string_view text);
// Lenient, for kernel releases: the leading run of digits and dots, at most three parts, missing
// parts 0 ("4.15.0-112-generic" gives 4.15.0, "5.4" gives 5.4.0).
[[nodiscard]] Result<Version> NewGeneric(std::string_view text);
// 1, 0 or -1, comparing part by part.
int Compare(const Version& a, const Version& b);

}  // namespace zr::core::version
