/*
 * Keeps tables keyed by call stack for sampled heap allocations, channel waits and contended
 * locks. On the heap side NoteAlloc counts down a per-thread byte gap and passes the allocation
 * that uses it up to SampleAlloc, which files it under its stack and remembers its pointer, so
 * that NoteFree can charge the release to the same bucket. The wait side runs through OnBlock and
 * OnContention, which make their own sampling decision and then call Record. Counts only grow, and
 * readers get copies made under the table's lock.
 */
#include "prof/samplers.h"

#include <execinfo.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace zr::prof {
namespace {

constexpr int kMaxFrames = 64;
// Distinct stacks kept per profile: far more than this program has; the bound guards memory.
constexpr size_t kMaxBuckets = 16384;

// A small generator per thread for the sampling decisions (no lock, no allocation).
thread_local uint64_t t_rng = 0;
uint64_t NextRandom() {
  // The seed is the address of the thread's own variable, so live threads start differently. The
  // final 1 bit keeps it from being zero, a state the shifts below could never leave.
  if (t_rng == 0) t_rng = uint64_t(reinterpret_cast<uintptr_t>(&t_rng)) * 0x9E3779B97F4A7C15ull | 1;
  t_rng ^= t_rng << 13;
  t_rng ^= t_rng >> 7;
  t_rng ^= t_rng << 17;
  return t_rng;
}
// The top 53 bits divided by 2^53 give a value in [0, 1), so 1.0 - Uniform() is never zero and its
// logarithm stays finite.
double Uniform() { return double(NextRandom() >> 11) * (1.0 / 9007199254740992.0); }

// Frame 0 is this function, hence skip + 1, and inlining it would shift the count. If fewer frames
// exist than are to be dropped, the stack comes back empty.
__attribute__((noinline)) rt::profiling::Stack CallerStack(int skip) {
  void* frames[kMaxFrames];
  const int n = backtrace(frames, kMaxFrames);
  const int from = std::min(n, skip + 1);
  return rt::profiling::Stack(frames + from, frames + n);
}

// ---- Heap ----

// Inside the sampler: its own allocations are neither sampled nor looked up.
thread_local bool t_in_heap = false;
thread_local int64_t t_until_sample = 0;

struct HeapState {
  std::mutex mu;  // buckets
  std::map<rt::profiling::Stack, HeapBucket> buckets;
  struct Live {
    size_t size;
    // Points into the buckets map. Map nodes keep their address when others are inserted and
    // nothing here erases one, so the pointer stays valid; its counters may only be touched under
    // the outer mu.
    HeapBucket* bucket;
  };
  struct Shard {
    std::mutex mu;
    std::unordered_map<void*, Live> live;
  };
  std::array<Shard, 64> shards;
  // The low four bits are the same for 16-byte aligned blocks and would waste shards: 0x1230
  // becomes 0x123, which is 291, and lands in shard 35.
  Shard& ShardOf(void* p) { return shards[(reinterpret_cast<uintptr_t>(p) >> 4) % shards.size()]; }
};
HeapState& Heap() {
  static auto* h = new HeapState();  // never destroyed: deletes run until the end
  return *h;
}

__attribute__((noinline)) void SampleAlloc(void* p, size_t size, int64_t rate) {
  // Must come first: capturing the stack and inserting into the maps may call operator new, and
  // the nested NoteAlloc has to return at once.
  t_in_heap = true;
  // Exponential gaps make the sampled bytes a Poisson process of the allocated ones.
  t_until_sample = int64_t(-std::log(1.0 - Uniform()) * double(rate)) + 1;
  // This function, the hook and operator new.
  rt::profiling::Stack stack = CallerStack(3);
  auto& h = Heap();
  HeapBucket* bucket = nullptr;
  {
    std::lock_guard g(h.mu);
    auto it = h.buckets.find(stack);
    // Once the table is full, known stacks still count but new ones are dropped. Their pointers
    // are not tracked either, so no free appears without its allocation.
    if (it == h.buckets.end() && h.buckets.size() < kMaxBuckets) {
      it = h.buckets.emplace(std::move(stack), HeapBucket{}).first;
    }
    if (it != h.buckets.end()) {
      bucket = &it->second;
      bucket->allocs++;
      bucket->alloc_bytes += int64_t(size);
      bucket->rate = rate;
    }
  }
  // The bucket lock is already released here, and NoteFree also takes the two locks one after the
  // other, so there is no lock order to keep.
  if (bucket) {
    auto& sh = h.ShardOf(p);
    std::lock_guard g(sh.mu);
    sh.live[p] = HeapState::Live{size, bucket};
    detail::g_heap_tracking.store(true, std::memory_order_relaxed);
  }
  t_in_heap = false;
}

}  // namespace

namespace detail {

void NoteAlloc(void* p, size_t size) {
  if (t_in_heap) return;
  const int64_t rate = detail::g_heap_rate.load(std::memory_order_relaxed);
  if (rate <= 0) return;
  // With a gap of 694, allocations of 500 and 300 bytes leave 194 and then -106, so the second one
  // is sampled.
  t_until_sample -= int64_t(size);
  if (t_until_sample > 0) return;
  SampleAlloc(p, size, rate);
  asm volatile("" ::: "memory");  // no tail call: SampleAlloc counts this frame
}

void NoteFree(void* p) {
  if (t_in_heap) return;
  // Erasing the entry below frees its node, and that delete must not come back in here and lock
  // the same shard again.
  t_in_heap = true;
  auto& h = Heap();
  HeapBucket* bucket = nullptr;
  size_t size = 0;
  {
    auto& sh = h.ShardOf(p);
    std::lock_guard g(sh.mu);
    auto it = sh.live.find(p);
    if (it != sh.live.end()) {
      bucket = it->second.bucket;
      size = it->second.size;
      sh.live.erase(it);
    }
  }
  if (bucket) {
    std::lock_guard g(h.mu);
    bucket->frees++;
    bucket->free_bytes += int64_t(size);
  }
  t_in_heap = false;
}

}  // namespace detail

namespace {

// ---- Blocking and lock contention ----

std::atomic<int64_t> g_block_rate{0};
std::atomic<int64_t> g_mutex_fraction{0};

struct WaitState {
  std::mutex mu;
  std::map<rt::profiling::Stack, WaitBucket> buckets;
};
WaitState& Blocks() {
  static auto* s = new WaitState();
  return *s;
}
WaitState& Mutexes() {
  static auto* s = new WaitState();
  return *s;
}

void Record(WaitState& st, rt::profiling::Stack stack, int64_t count, int64_t delay) {
  std::lock_guard g(st.mu);
  auto it = st.buckets.find(stack);
  if (it == st.buckets.end()) {
    if (st.buckets.size() >= kMaxBuckets) return;
    it = st.buckets.emplace(std::move(stack), WaitBucket{}).first;
  }
  it->second.count += count;
  it->second.delay_ns += delay;
}

void OnBlock(int64_t waited_ns, int skip) {
  const int64_t rate = g_block_rate.load(std::memory_order_relaxed);
  if (rate <= 0) return;
  // With a rate of 1000, a wait of 250 ns is kept when the draw from 0 to 999 is below 250, one
  // time in four.
  if (waited_ns < rate && double(NextRandom() % uint64_t(rate)) >= double(waited_ns)) return;
  Record(Blocks(), CallerStack(skip + 1), 1, waited_ns);
}

void OnContention(int64_t waited_ns, int skip) {
  const int64_t fraction = g_mutex_fraction.load(std::memory_order_relaxed);
  // The test for zero comes first because the modulo would otherwise divide by it.
  if (fraction <= 0 || NextRandom() % uint64_t(fraction) != 0) return;
  // One in `fraction` is kept, so each stands for `fraction` of them.
  Record(Mutexes(), CallerStack(skip + 1), fraction, waited_ns * fraction);
}

std::map<rt::profiling::Stack, WaitBucket> Copy(WaitState& st) {
  std::lock_guard g(st.mu);
  return st.buckets;
}

}  // namespace

int64_t SetHeapRate(int64_t rate) { return detail::g_heap_rate.exchange(rate); }
int64_t HeapRate() { return detail::g_heap_rate.load(); }

std::map<rt::profiling::Stack, HeapBucket> HeapBuckets() {
  auto& h = Heap();
  const bool was = t_in_heap;
  // A sampled allocation during the copy would try to lock h.mu, which this thread already holds.
  t_in_heap = true;  // the copy allocates
  std::map<rt::profiling::Stack, HeapBucket> out;
  {
    std::lock_guard g(h.mu);
    out = h.buckets;
  }
  t_in_heap = was;
  return out;
}

void SetBlockRate(int64_t rate) {
  // The rate is stored before the sink is installed, so the first callback sees it. After
  // switching off, a late callback reads 0 and returns.
  g_block_rate.store(rate);
  rt::profiling::SetBlockSink(rate > 0 ? OnBlock : nullptr);
}

void SetMutexFraction(int64_t fraction) {
  g_mutex_fraction.store(fraction);
  rt::profiling::SetMutexSink(fraction > 0 ? OnContention : nullptr);
}

std::map<rt::profiling::Stack, WaitBucket> BlockBuckets() { return Copy(Blocks()); }
std::map<rt::profiling::Stack, WaitBucket> MutexBuckets() { return Copy(Mutexes()); }

}  // namespace zr::prof

