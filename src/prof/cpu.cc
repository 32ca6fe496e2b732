#include "prof/cpu.h"

#include <errno.h>
#include <execinfo.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <ucontext.h>

#include <atomic>
#include <mutex>

#include "rt/text.h"

namespace zr::prof::cpu {
namespace {

constexpr int kMaxFrames = 64;
constexpr int kSlots = 1024;

// A slot is free (0), being written by a handler (1) or holds a stack (2). Handlers and the
// drainer hand slots over through the state alone: the handler takes no lock and allocates
// nothing.
struct Slot {
  std::atomic<int> state{0};
  int n = 0;
  void* pcs[kMaxFrames];
};

Slot g_slots[kSlots];
std::atomic<uint32_t> g_next{0};
std::atomic<bool> g_on{false};
std::atomic<int64_t> g_lost{0};
std::atomic<int> g_in_handler{0};

std::mutex g_mu;  // Start, Drain and Stop
std::map<rt::profiling::Stack, int64_t>* g_counts = nullptr;
bool g_handler_installed = false;

void OnProf(int, siginfo_t*, void* context) {
  const int saved = errno;
  g_in_handler.fetch_add(1, std::memory_order_acq_rel);
  if (g_on.load(std::memory_order_relaxed)) {
    Slot& s = g_slots[g_next.fetch_add(1, std::memory_order_relaxed) % kSlots];
    int free_state = 0;
    if (s.state.compare_exchange_strong(free_state, 1, std::memory_order_acquire)) {
      void* frames[kMaxFrames];
      const int n = backtrace(frames, kMaxFrames);
      const auto* uc = static_cast<const ucontext_t*>(context);
      void* pc = reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
      // The walk starts in this handler and passes the signal return; the task's own frames
      // begin at the interrupted instruction.
      int from = -1;
      for (int i = 0; i < n && i < 8; i++) {
        if (frames[i] == pc) {
          from = i + 1;
          break;
        }
      }
      s.pcs[0] = pc;
      int k = 1;
      if (from >= 0) {
        for (int i = from; i < n && k < kMaxFrames; i++) s.pcs[k++] = frames[i];
      }
      s.n = k;
      s.state.store(2, std::memory_order_release);
    } else {
      g_lost.fetch_add(1, std::memory_order_relaxed);
    }
  }
  g_in_handler.fetch_sub(1, std::memory_order_acq_rel);
  errno = saved;
}

void DrainLocked() {
  for (auto& s : g_slots) {
    if (s.state.load(std::memory_order_acquire) != 2) continue;
    if (g_counts) (*g_counts)[rt::profiling::Stack(s.pcs, s.pcs + s.n)]++;
    s.state.store(0, std::memory_order_release);
  }
}

}  // namespace

Status Start() {
  std::lock_guard g(g_mu);
  if (g_on.load()) return Err("cpu profiling already in use");
  // Loads the unwinder now: its first use allocates, which a signal handler must not.
  void* f[2];
  backtrace(f, 2);
  if (!g_handler_installed) {
    // Installed once and kept: a SIGPROF still on its way after the timer stops must find a
    // handler, since its default action ends the process.
    struct sigaction sa{};
    sa.sa_sigaction = OnProf;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGPROF, &sa, nullptr) != 0) return Err(rt::Sprintf("sigaction: %s", strerror(errno)));
    g_handler_installed = true;
  }
  delete g_counts;
  g_counts = new std::map<rt::profiling::Stack, int64_t>();
  g_lost.store(0);
  g_on.store(true);
  itimerval it{};
  it.it_interval.tv_usec = kPeriodNs / 1000;
  it.it_value = it.it_interval;
  if (setitimer(ITIMER_PROF, &it, nullptr) != 0) {
    g_on.store(false);
    return Err(rt::Sprintf("setitimer: %s", strerror(errno)));
  }
  return Ok();
}

void Drain() {
  std::lock_guard g(g_mu);
  DrainLocked();
}

std::map<rt::profiling::Stack, int64_t> Stop() {
  std::lock_guard g(g_mu);
  itimerval off{};
  setitimer(ITIMER_PROF, &off, nullptr);
  g_on.store(false);
  // A handler that saw sampling on finishes its slot before the last drain.
  for (int i = 0; i < 10000 && g_in_handler.load() != 0; i++) {
    timespec ts{0, 10000};
    nanosleep(&ts, nullptr);
  }
  DrainLocked();
  std::map<rt::profiling::Stack, int64_t> out;
  if (g_counts) out.swap(*g_counts);
  return out;
}

int64_t Lost() { return g_lost.load(); }

}  // namespace zr::prof::cpu
