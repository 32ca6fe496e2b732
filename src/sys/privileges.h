// Host queries for the capture: whether this process may open a live capture itself, and the
// kernel release.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "rt/result.h"

namespace zr::sys {

// The privilege a caller requires.
enum class Privilege : uint8_t {
  kNone = 0,        // nothing
  kRoot = 1,        // effective user id 0
  kRawCapture = 2,  // root, or CAP_NET_RAW in the effective capability set
};

bool CurrentProcessHasPrivileges(Privilege p);

// The kernel release ("5.4.0-42-generic"), without the newline.
[[nodiscard]] Result<std::string> GetOsRelease();

namespace detail {
// CurrentProcessHasPrivileges for a given effective user id and status file.
bool HasPrivileges(Privilege p, uid_t euid, const std::string& status_path);
[[nodiscard]] Result<std::string> ReadOsRelease(const std::string& path);
}  // namespace detail

}  // namespace zr::sys
