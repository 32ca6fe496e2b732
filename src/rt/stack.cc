#include "rt/stack.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rt/process.h"
#include "rt/task_registry.h"
#include "rt/text.h"

namespace zr::rt {
namespace {

constexpr int kMaxFrames = 64;
const int kDumpSignal = SIGRTMIN + 4;

// One capture at a time: the dumper fills in the target, the target's handler the frames.
void* g_frames[kMaxFrames];
std::atomic<int> g_nframes{0};
std::atomic<bool> g_done{false};

void DumpHandler(int, siginfo_t*, void*) {
  int saved = errno;
  g_nframes.store(backtrace(g_frames, kMaxFrames));
  g_done.store(true);
  errno = saved;
}

// "_ZN2zr..." inside a backtrace_symbols line becomes its demangled name.
std::string Demangle(const char* line) {
  std::string s(line);
  size_t open = s.find('(');
  size_t plus = s.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  char* d = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || d == nullptr) return s;
  std::string out = s.substr(0, open + 1) + d + s.substr(plus);
  free(d);
  return out;
}

std::string Symbolise(void* const* frames, int n, int skip) {
  std::string out;
  char** syms = backtrace_symbols(frames, n);
  for (int i = skip; i < n; i++) {
    out += "\t";
    out += syms ? Demangle(syms[i]) : "?";
    out += "\n";
  }
  free(syms);
  return out;
}

void WriteFrames(int fd, void* const* frames, int n, int skip) {
  // backtrace_symbols_fd does not allocate: safe enough in a crash.
  if (n > skip) backtrace_symbols_fd(frames + skip, n - skip, fd);
}

}  // namespace

void InitStacks() {
  void* f[2];
  backtrace(f, 2);  // loads the unwinder now, not inside a signal handler
  struct sigaction sa{};
  sa.sa_sigaction = DumpHandler;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(kDumpSignal, &sa, nullptr);
}

std::string CurrentStack(int skip) {
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  return Symbolise(frames, n, skip + 1);
}

void WriteAllStacks(int fd) {
  static std::atomic<bool> busy{false};
  if (busy.exchange(true)) return;
  int self = int(syscall(SYS_gettid));
  {
    void* frames[kMaxFrames];
    int n = backtrace(frames, kMaxFrames);
    WriteAll(fd, "task " + std::to_string(self) + " (current):\n");
    WriteFrames(fd, frames, n, 1);
    WriteAll(fd, "\n");
  }
  auto& reg = detail::Registry();
  if (!reg.mu.try_lock()) {
    busy.store(false);
    return;
  }
  for (const auto& e : reg.entries) {
    if (e.tid == self) continue;
    WriteAll(fd, "task " + std::to_string(e.tid) + " " + Quote(e.name) + ":\n");
    g_done.store(false);
    g_nframes.store(0);
    if (pthread_kill(e.thread, kDumpSignal) != 0) {
      WriteAll(fd, "\t(gone)\n\n");
      continue;
    }
    // Wait up to 200 ms for the target to record its frames.
    for (int i = 0; i < 2000 && !g_done.load(); i++) {
      struct timespec ts{0, 100000};
      nanosleep(&ts, nullptr);
    }
    if (g_done.load()) {
      WriteFrames(fd, g_frames, g_nframes.load(), 2);
    } else {
      WriteAll(fd, "\t(no answer)\n");
    }
    WriteAll(fd, "\n");
  }
  reg.mu.unlock();
  busy.store(false);
}

}  // namespace zr::rt
