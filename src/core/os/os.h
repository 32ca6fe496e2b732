// File-system helpers.
#pragma once

#include <string>
#include <string_view>

#include "rt/result.h"

namespace zr::core::os {

// The target of the symbolic link at `path`, whatever its length (up to 1 MiB), cut at its first
// NUL. Errors read "readlink <path>: <system error>".
[[nodiscard]] Result<std::string> Readlink(const std::string& path);

// A system error number as error text: "no such file or directory".
std::string ErrnoText(int err);

}  // namespace zr::core::os
