/*
 * Reads the environment afresh on each call, so the answer can change, while the log line appears
 * once.
 */
#include "options/options.h"

#include <cstdlib>
#include <mutex>

#include "log/log.h"

namespace zr::options {

bool IsSupervisorChild() {
  const char* v = std::getenv("__BM_SUPERVISOR");
  bool yes = v != nullptr && *v != '\0';
  static std::once_flag once;
  std::call_once(once, [yes] { log::Debugf("IsSupervisorChild %v", yes); });
  return yes;
}

}  // namespace zr::options
