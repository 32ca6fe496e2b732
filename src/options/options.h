// Whether the agent was started by its supervisor, which then guarantees a single instance.
#pragma once

namespace zr::options {

// True when "__BM_SUPERVISOR" is set to a non-empty value. The first call logs the answer at
// DEBUG.
bool IsSupervisorChild();

}  // namespace zr::options
