// The standard compressed profile: a gzip-compressed protocol-buffer profile (the published
// profile.proto schema), with every address named from this process's symbol tables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/profiling.h"
#include "rt/result.h"

namespace zr::prof {

struct ValueType {
  std::string type;
  std::string unit;
};

struct Sample {
  rt::profiling::Stack stack;  // innermost first
  std::vector<int64_t> values;  // one per sample type
  std::vector<std::pair<std::string, std::string>> labels;
  // The innermost address is where the code was (an interrupted instruction), not a return
  // address.
  bool exact_leaf = false;
};

struct ProfileData {
  std::vector<ValueType> sample_types;
  ValueType period_type;
  int64_t period = 0;
  int64_t time_nanos = 0;
  int64_t duration_nanos = 0;
  std::vector<Sample> samples;
};

// The protocol-buffer bytes, uncompressed.
std::string EncodeProfile(const ProfileData& p);
// gzip (RFC 1952) of `data`.
[[nodiscard]] Result<std::string> Gzip(std::string_view data);
// Both: what is uploaded.
[[nodiscard]] Result<std::string> CompressedProfile(const ProfileData& p);

}  // namespace zr::prof
