#include "rt/stack.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rt/process.h"
#include "rt/profiling.h"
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
// The thread asked for its frames (0: none). Its handler takes the request by setting -1 before
// it writes; a handler that comes too late finds the request withdrawn or meant for another
// thread and writes nothing.
std::atomic<int> g_target{0};
// One walker of other tasks' stacks at a time: they share the capture above.
std::atomic<bool> g_busy{false};

void DumpHandler(int, siginfo_t*, void*) {
  int saved = errno;
  int me = int(syscall(SYS_gettid));
  if (g_target.compare_exchange_strong(me, -1)) {
    g_nframes.store(backtrace(g_frames, kMaxFrames));
    g_done.store(true);
  }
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

// Asks the task's thread for its frames: 1 when they are in g_frames, 0 when it did not answer
// in 200 ms, -1 when it is gone.
int CaptureFrames(pthread_t thread, int tid) {
  g_done.store(false);
  g_nframes.store(0);
  g_target.store(tid);
  if (pthread_kill(thread, kDumpSignal) != 0) {
    g_target.store(0);
    return -1;
  }
  for (int i = 0; i < 2000 && !g_done.load(); i++) {
    struct timespec ts{0, 100000};
    nanosleep(&ts, nullptr);
  }
  if (g_done.load()) return 1;
  // No answer yet: withdraw the request, unless the handler has just taken it; then it is
  // writing and done in a moment.
  int asked = tid;
  if (g_target.compare_exchange_strong(asked, 0)) return 0;
  while (!g_done.load()) {
    struct timespec ts{0, 10000};
    nanosleep(&ts, nullptr);
  }
  return 1;
}

void WriteAllStacks(int fd) {
  if (g_busy.exchange(true)) return;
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
    g_busy.store(false);
    return;
  }
  for (const auto& e : reg.entries) {
    if (e.tid == self) continue;
    WriteAll(fd, "task " + std::to_string(e.tid) + " " + Quote(e.name) + ":\n");
    const int got = CaptureFrames(e.thread, e.tid);
    if (got < 0) {
      WriteAll(fd, "\t(gone)\n\n");
      continue;
    }
    if (got > 0) {
      WriteFrames(fd, g_frames, g_nframes.load(), 2);
    } else {
      WriteAll(fd, "\t(no answer)\n");
    }
    WriteAll(fd, "\n");
  }
  reg.mu.unlock();
  g_busy.store(false);
}

namespace profiling {

std::vector<TaskStack> TaskStacks() {
  // Outside the agent (a test) nobody may have installed the handler that answers.
  static const bool ready = [] {
    InitStacks();
    return true;
  }();
  (void)ready;
  // Another walker (a crash dump) goes first; this one is never urgent.
  while (g_busy.exchange(true)) {
    struct timespec ts{0, 1000000};
    nanosleep(&ts, nullptr);
  }
  std::vector<TaskStack> out;
  const int self = int(syscall(SYS_gettid));
  {
    void* frames[kMaxFrames];
    int n = backtrace(frames, kMaxFrames);
    out.push_back({"", Stack(frames + std::min(n, 1), frames + n)});
  }
  auto& reg = rt::detail::Registry();
  {
    std::lock_guard g(reg.mu);
    for (const auto& e : reg.entries) {
      if (e.tid == self) {
        out[0].name = e.name;
        continue;
      }
      // The handler's own frame and the signal return are not the task's.
      if (CaptureFrames(e.thread, e.tid) <= 0) continue;
      const int n = g_nframes.load();
      out.push_back({e.name, Stack(g_frames + std::min(n, 2), g_frames + n)});
    }
  }
  g_busy.store(false);
  return out;
}

}  // namespace profiling
}  // namespace zr::rt
