// Instrumented builds only (ZR_PGO_TRAINING): the agent leaves through _exit, past the profile
// runtime's own exit hook, so the counts are written from one of the agent's exit hooks.
#include "rt/process.h"

extern "C" void __gcov_dump(void);

namespace {

const bool registered = [] {
  zr::rt::AtExit([] { __gcov_dump(); });
  return true;
}();

}  // namespace
