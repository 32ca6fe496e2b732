#include "rt/profiling.h"

#include <execinfo.h>
#include <time.h>

#include <algorithm>
#include <map>

namespace zr::rt::profiling {

namespace detail {
std::atomic<WaitSink> g_block_sink{nullptr};
std::atomic<WaitSink> g_mutex_sink{nullptr};

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
void BlockEndSlow(int64_t start) {
  WaitSink sink = g_block_sink.load(std::memory_order_relaxed);
  if (sink) sink(NowNs() - start, 1);
  // No tail call: the sink counts this frame.
  asm volatile("" ::: "memory");
}
}  // namespace detail

void SetBlockSink(WaitSink sink) { detail::g_block_sink.store(sink, std::memory_order_relaxed); }
void SetMutexSink(WaitSink sink) { detail::g_mutex_sink.store(sink, std::memory_order_relaxed); }

void Mutex::LockSlow() {
  WaitSink sink = detail::g_mutex_sink.load(std::memory_order_relaxed);
  if (!sink) {
    m_.lock();
    return;
  }
  const int64_t start = detail::NowNs();
  m_.lock();
  sink(detail::NowNs() - start, 1);
  asm volatile("" ::: "memory");  // no tail call: the sink counts this frame
}

namespace {

constexpr int kMaxFrames = 64;
// Distinct places that start threads: a handful in this program; the bound only guards memory.
constexpr size_t kMaxThreadCreateStacks = 4096;

struct ThreadCreates {
  std::mutex mu;
  std::map<Stack, int64_t> counts;
};
ThreadCreates& Creates() {
  static auto* c = new ThreadCreates();  // never destroyed: threads start until the end
  return *c;
}

}  // namespace

void NoteThreadCreate(int skip) {
  void* frames[kMaxFrames];
  const int n = backtrace(frames, kMaxFrames);
  const int from = std::min(n, skip + 1);
  Stack s(frames + from, frames + n);
  auto& c = Creates();
  std::lock_guard g(c.mu);
  auto it = c.counts.find(s);
  if (it != c.counts.end()) {
    it->second++;
  } else if (c.counts.size() < kMaxThreadCreateStacks) {
    c.counts.emplace(std::move(s), 1);
  }
}

std::vector<CountedStack> ThreadCreateStacks() {
  auto& c = Creates();
  std::lock_guard g(c.mu);
  std::vector<CountedStack> out;
  for (const auto& [s, n] : c.counts) out.push_back({s, n});
  return out;
}

}  // namespace zr::rt::profiling
