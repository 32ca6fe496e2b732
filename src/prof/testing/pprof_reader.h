// The independent reader of the profiles this agent writes: Debian's Go toolchain's pprof, which
// prints a profile it could parse in its raw form.
#pragma once

#include <string>
#include <vector>

namespace zr::prof::testing {

struct RawProfile {
  bool ok = false;
  std::string text;  // pprof's output, or what it said when it failed
  // "type/unit" of every sample type, in order ("samples/count", "cpu/nanoseconds").
  std::vector<std::string> sample_types;
  // The function names of every location, as pprof shows them.
  std::vector<std::string> functions;
  // Whether any function name contains `part`.
  bool HasFunction(const std::string& part) const;
};

// Runs `go tool pprof -raw` on the gzip-compressed profile `bytes`, using only the names the
// profile itself carries.
RawProfile ReadWithPprof(const std::string& bytes);

// The profile bytes of an upload body: a JSON text holding base64.
std::string ProfileFromUploadBody(const std::string& json_body);

}  // namespace zr::prof::testing
