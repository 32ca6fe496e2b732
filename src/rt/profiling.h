// What the runtime tells the process profiler: how long channel ends slept (the blocking
// profile), how long the runtime's own locks were contended (the lock-contention profile), where
// tasks were started (the thread-creation profile) and the stacks of every task.
//
// With no profile of a kind running, a hook costs one relaxed load on a path that is about to
// wait anyway; nothing on a channel's or a lock's fast path looks here.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace zr::rt::profiling {

// Called with the time that a channel end or a lock waited; the sink's own frame and `skip`
// frames above it belong to the profiling machinery.
using WaitSink = void (*)(int64_t waited_ns, int skip);

namespace detail {
extern std::atomic<WaitSink> g_block_sink;
extern std::atomic<WaitSink> g_mutex_sink;
int64_t NowNs();
void BlockEndSlow(int64_t start);
}  // namespace detail

void SetBlockSink(WaitSink sink);  // nullptr: off
void SetMutexSink(WaitSink sink);  // nullptr: off

// A wait about to start: its start time when the blocking profile is on, else 0.
inline int64_t BlockStart() {
  return detail::g_block_sink.load(std::memory_order_relaxed) ? detail::NowNs() : 0;
}
// A wait that began at `start` (BlockStart) is over; nothing when `start` is 0.
inline void BlockEnd(int64_t start) {
  if (start != 0) [[unlikely]]
    detail::BlockEndSlow(start);
}

// A mutex that reports its contended acquisitions to the lock-contention profile. Uncontended,
// it is a std::mutex: a successful try_lock.
class Mutex {
 public:
  void lock() {
    if (!m_.try_lock()) LockSlow();
  }
  bool try_lock() { return m_.try_lock(); }
  void unlock() { m_.unlock(); }

 private:
  void LockSlow();
  std::mutex m_;
};

// Raw return addresses, innermost first.
using Stack = std::vector<void*>;

// Records the caller's stack as the place a thread is started. Always on: a thread start costs
// far more than the stack walk, and the profile must count the threads started before it.
void NoteThreadCreate(int skip);
struct CountedStack {
  Stack stack;
  int64_t count = 0;
};
std::vector<CountedStack> ThreadCreateStacks();

// The stacks of every registered task, the caller's included.
struct TaskStack {
  std::string name;
  Stack stack;
};
std::vector<TaskStack> TaskStacks();

}  // namespace zr::rt::profiling
