/*
 * Owns one directory through path_, where an empty path means nothing is owned; moves empty the
 * source, so its destructor removes nothing.
 */
#include "rt/testing/tempdir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace zr::rt::testing {

namespace fs = std::filesystem;

ScopedTempDir::ScopedTempDir(std::string_view prefix, const fs::path& base) {
  const fs::path parent = base.empty() ? fs::temp_directory_path() : base;
  std::string tmpl = (parent / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X in place, so tmpl then holds the real name.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
  }
  path_ = tmpl;
}

ScopedTempDir::~ScopedTempDir() { Remove(); }

ScopedTempDir::ScopedTempDir(ScopedTempDir&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

ScopedTempDir& ScopedTempDir::operator=(ScopedTempDir&& other) noexcept {
  if (this != &other) {
    Remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void ScopedTempDir::Remove() noexcept {
  if (path_.empty()) return;
  // The error_code overload reports failures without throwing, which a noexcept function called
  // from the destructor needs.
  std::error_code ec;
  fs::remove_all(path_, ec);
  path_.clear();
}

}  // namespace zr::rt::testing
