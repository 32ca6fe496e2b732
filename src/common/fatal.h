// Exits with a chosen status, and the catcher of a panic in the main flow.
#pragma once

#include <exception>
#include <string>

#include "log/log.h"
#include "rt/process.h"
#include "rt/source_location.h"
#include "rt/text.h"

namespace zr::common {

// Exit statuses of the agent.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFatal = 1;
inline constexpr int kExitPanic = 2;
inline constexpr int kExitNoAPIToken = 3;
inline constexpr int kExitBadProxy = 4;
inline constexpr int kExitAlreadyRunning = 5;
inline constexpr int kExitConfigFetch = 7;
inline constexpr int kExitCapturePermission = 9;
inline constexpr int kExitMainPanic = 125;

// Writes "[FATAL] pid[%d] text" through the line writer when the level is at least FATAL,
// whatever the level's decoration rule says.
void logFatal(std::string_view text, const rt::SourceLocation& loc);

namespace detail {
void ArmExitWatchdog(int code);
}

// Arms a watchdog that ends the process with `code` after 5 s, logs the arguments separated by
// blanks as a fatal line, then ends the process with `code`.
template <class... A>
[[noreturn]] void Fatalln(int code, log::First first, const A&... args) {
  detail::ArmExitWatchdog(code);
  logFatal(rt::SprintlnFrom(first, args...), first.loc);
  rt::Exit(code);
}
template <class... A>
[[noreturn]] void Fatalf(int code, log::Fmt f, const A&... args) {
  detail::ArmExitWatchdog(code);
  logFatal(rt::Sprintf(f.text, args...), f.loc);
  rt::Exit(code);
}

// For the main flow's catch block: the panic's value and stack go to a fatal line "PANIC: ...",
// which names the place that raised the panic, and the process ends with 125 (forced after 5 s).
[[noreturn]] void CatchPanic(std::exception_ptr e);

}  // namespace zr::common
