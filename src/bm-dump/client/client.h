// The capture helper's trust checks: the agent runs the helper as its capture source, so the file
// must be owned by root or by the agent's own user, and nobody else may change it. The agent runs
// the very file it checked: it opens it, checks the open descriptor and runs that descriptor.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "rt/result.h"

namespace zr::bm_dump::client {

// The mode bits a helper may have at most, and the only ones of the strict check.
inline constexpr const char* kMaxPermissions = "rwxr-xr--";
inline constexpr const char* kStrictPermissions = "r-x------";

// Checks the file at `path` (symbolic links followed): its permissions, and that it is owned by
// root or by the effective user.
[[nodiscard]] Status CheckExePermissions(const std::string& path, bool strict);

// Opens the helper and checks the open file (the same checks, and a regular file); the
// descriptor (close-on-exec) is what the caller runs, so a file swapped in under the same name
// after the check is never run.
[[nodiscard]] Result<int> OpenTrustedExe(const std::string& path);

namespace detail {
// The nine permission bits as "rwxr-x---".
std::string PermissionText(mode_t mode);
[[nodiscard]] Status CheckStat(const std::string& path, const struct stat& st, uid_t euid,
                               bool strict);
}  // namespace detail

}  // namespace zr::bm_dump::client
