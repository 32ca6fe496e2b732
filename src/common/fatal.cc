#include "common/fatal.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "rt/task.h"

#include "rt/panic.h"
#include "rt/process.h"

namespace zr::common {

void logFatal(std::string_view text, const rt::SourceLocation& loc) {
  if (log::Level() < log::FATAL) return;
  log::baseLogger().Output(rt::Sprintf("[%s] pid[%d] %s", "FATAL", int(getpid()), text), loc);
}

namespace detail {
void ArmExitWatchdog(int code) {
  rt::Go("exit watchdog", [code] {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    _exit(code);
  }).detach();
}
}  // namespace detail

void CatchPanic(std::exception_ptr e) {
  detail::ArmExitWatchdog(kExitMainPanic);
  rt::PanicInfo p = rt::DescribeException(e);
  // An exception that is not a Panic has no place of its own: this catcher's stands for it.
  const rt::SourceLocation loc = p.loc.line() != 0 ? p.loc : rt::SourceLocation::current();
  logFatal(rt::Sprintln("PANIC:", p.value, p.stack), loc);
  rt::Exit(kExitMainPanic);
}

}  // namespace zr::common
