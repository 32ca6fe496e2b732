/*
 * Sets up signal handling at start-up, reports crashes and ends the process through registered
 * hooks. InitProcess installs CrashHandler, which writes all stacks and leaves by _exit without
 * running the hooks; only Exit runs them.
 */
#include "rt/process.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "rt/stack.h"
#include "rt/task.h"

namespace zr::rt {
namespace {

std::array<std::atomic<void (*)()>, 16> g_hooks{};
std::atomic<int> g_nhooks{0};

void CrashHandler(int sig, siginfo_t*, void*) {
  static std::atomic<bool> in{false};
  // A second fault while the stacks are being written ends the process at once instead of starting
  // another dump.
  if (in.exchange(true)) _exit(2);
  const char* name = sig == SIGSEGV ? "SIGSEGV: segmentation violation"
                     : sig == SIGBUS ? "SIGBUS: bus error"
                                     : "SIGFPE: floating-point exception";
  WriteAll(2, "fatal error: unexpected signal: ");
  WriteAll(2, name);
  WriteAll(2, "\n\n");
  WriteAllStacks(2);
  _exit(2);
}

}  // namespace

sigset_t TerminationSignals() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGHUP);
  sigaddset(&s, SIGQUIT);
  return s;
}

void InitProcess() {
  sigset_t s = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Comes before the crash handlers are installed, because their stack dump relies on this set-up.
  InitStacks();

  static char altstack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = altstack;
  ss.ss_size = sizeof altstack;
  sigaltstack(&ss, nullptr);
  struct sigaction sa{};
  sa.sa_sigaction = CrashHandler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE}) sigaction(sig, &sa, nullptr);
  RegisterCurrentThread("main");
}

void AtExit(void (*fn)()) {
  int i = g_nhooks.fetch_add(1);
  // The 17th and later hooks are dropped, yet the counter still grows, so Exit clamps it: 18
  // registrations run 16 hooks.
  if (i < int(g_hooks.size())) g_hooks[i].store(fn);
}

void Exit(int code) {
  int n = std::min<int>(g_nhooks.load(), int(g_hooks.size()));
  for (int i = 0; i < n; i++) {
    // A slot can be counted before its pointer is stored; such a null is skipped.
    if (auto fn = g_hooks[i].load()) fn();
  }
  _exit(code);
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(size_t(n));
  }
}

// Blocked and ignored signals would otherwise survive exec into the new program.
void ResetSignalsForChild() {
  for (int sig = 1; sig < NSIG; sig++) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    signal(sig, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace zr::rt
