/*
 * Lets tests check a profile with Go's own pprof and unpack profiles from upload bodies.
 * ReadWithPprof writes the bytes to a temporary directory, runs the tool on them, removes the
 * directory and picks sample types and function names out of the printed text.
 * ProfileFromUploadBody decodes the base64 text inside a JSON string, giving bytes that can be
 * passed to ReadWithPprof.
 */
#include "prof/testing/pprof_reader.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "rt/testing/subprocess.h"

namespace zr::prof::testing {

bool RawProfile::HasFunction(const std::string& part) const {
  for (const auto& f : functions) {
    if (f.find(part) != std::string::npos) return true;
  }
  return false;
}

RawProfile ReadWithPprof(const std::string& bytes) {
  namespace fs = std::filesystem;
  RawProfile out;
  const fs::path home = ZR_GO_HOME;
  std::error_code ec;
  fs::create_directories(home / "cache", ec);
  char tmpl[] = "/tmp/zr-pprof-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    out.text = "cannot make a temporary directory";
    return out;
  }
  const fs::path dir = tmpl;
  const fs::path file = dir / "profile.pb.gz";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before pprof opens it.
  std::ofstream(file, std::ios::binary) << bytes;
  const fs::path result = dir / "raw.txt";
  {
    // The local toolchain and the disabled proxy keep the go command from downloading anything.
    rt::testing::Subprocess go({"env", "HOME=" + home.string(), "GOCACHE=" + (home / "cache").string(),
                                "GOTOOLCHAIN=local", "GOPROXY=off", "GOFLAGS=", "go", "tool",
                                "pprof", "-raw", "-symbolize=none", file.string()},
                               result.string());
    // Only the exit status decides ok; the output is read and parsed either way, so a failure
    // message ends up in text.
    out.ok = go.Wait() == 0;
  }
  out.text = rt::testing::ReadFile(result.string());
  fs::remove_all(dir, ec);
  // Samples:
  // samples/count cpu/nanoseconds
  //           3   30000000: 1 2 3
  // ...
  // Locations
  //      1: 0x4011d6 M=1 zr::prof::(anonymous namespace)::Spin() :0 s=0
  std::istringstream in(out.text);
  std::string line;
  enum { kNone, kSampleHeader, kSamples, kLocations } at = kNone;
  while (std::getline(in, line)) {
    if (line == "Samples:") {
      at = kSampleHeader;
      continue;
    }
    if (line == "Locations") {
      at = kLocations;
      continue;
    }
    if (line == "Mappings") {
      at = kNone;
      continue;
    }
    // The line right after "Samples:" names the types, separated by blanks; sample lines after it
    // are ignored.
    if (at == kSampleHeader) {
      std::istringstream words(line);
      std::string w;
      while (words >> w) out.sample_types.push_back(w);
      at = kSamples;
    } else if (at == kLocations) {
      // The name sits between "M=<n> " and the " :<line> s=<start>" that ends it; an inlined
      // or further line of one location starts with blanks only.
      size_t m = line.find(" M=");
      // For "1: 0x4011d6 M=1 Spin() :0 s=0" the search starts at the mapping number and stops at
      // the blank after it. The last " :" ends the name, which leaves "Spin()" once the leading
      // blank is erased.
      size_t from = m != std::string::npos ? line.find(' ', m + 3) : line.find_first_not_of(' ');
      size_t to = line.rfind(" :");
      if (from == std::string::npos || to == std::string::npos || to <= from) continue;
      std::string name = line.substr(from, to - from);
      name.erase(0, name.find_first_not_of(' '));
      if (!name.empty()) out.functions.push_back(name);
    }
  }
  return out;
}

std::string ProfileFromUploadBody(const std::string& json_body) {
  std::string b64;
  size_t a = json_body.find('"'), z = json_body.rfind('"');
  // Without two distinct quotes there is no string to decode.
  if (a == std::string::npos || z == a) return "";
  b64 = json_body.substr(a + 1, z - a - 1);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : b64) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '\\') continue;  // JSON escapes "/" as "\/"
    else break;                    // padding
    // "TWFu" gives 19, 22, 5 and 46. Twelve bits after "TW" release "M" and keep four, then "F"
    // releases "a" and "u" releases "n". Bits shifted out at the top were already written.
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace zr::prof::testing
