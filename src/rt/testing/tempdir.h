// A directory of a test's own under the temporary directory, gone with everything in it when the
// test is done, also when the test stops at a failed assertion or an exception.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zr::rt::testing {

class ScopedTempDir {
 public:
  // Makes `<base>/<prefix>XXXXXX` (mode 0700, a unique name). The base is $TMPDIR, else /tmp,
  // unless given. Throws std::runtime_error when the directory cannot be made.
  explicit ScopedTempDir(std::string_view prefix = "zr-test-",
                         const std::filesystem::path& base = {});
  ~ScopedTempDir();
  ScopedTempDir(ScopedTempDir&& other) noexcept;
  ScopedTempDir& operator=(ScopedTempDir&& other) noexcept;
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  void Remove() noexcept;

  std::filesystem::path path_;
};

}  // namespace zr::rt::testing
