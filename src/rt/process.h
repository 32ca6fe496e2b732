// The process discipline: one exit function, signal set-up before the first thread.
#pragma once

#include <csignal>
#include <string_view>

namespace zr::rt {

// Call first thing in main, before any thread starts: blocks the termination signals (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT) so that every later thread inherits the mask and only the signal
// task takes them (sigwait); ignores SIGPIPE; makes SIGSEGV, SIGBUS and SIGFPE write the stacks
// of all tasks and end the process with status 2; registers the main flow as task "main".
void InitProcess();

// The termination signals InitProcess blocks.
sigset_t TerminationSignals();

// Runs the exit hooks (the logger's flush), then _exit(code). Never returns.
[[noreturn]] void Exit(int code);

// A hook run by Exit before _exit, in registration order. Keep it short: it may run while other
// tasks are still working.
void AtExit(void (*fn)());

// write(2) of all bytes, retrying on EINTR; errors are ignored.
void WriteAll(int fd, std::string_view s);

// For a child process: an empty signal mask and default dispositions (use between fork and exec,
// or through posix_spawnattr).
void ResetSignalsForChild();

}  // namespace zr::rt
