// The samplers behind the heap, blocking and lock-contention profiles, and what each has
// recorded. Each is off until its rate is set.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>

#include "rt/profiling.h"

namespace zr::prof {

namespace detail {
// The heap sampler's hooks in operator new and delete (newdelete.cc).
extern std::atomic<int64_t> g_heap_rate;
// Set once an allocation was sampled: from then on a delete looks for its pointer.
extern std::atomic<bool> g_heap_tracking;
[[gnu::noinline]] void NoteAlloc(void* p, size_t size);
[[gnu::noinline]] void NoteFree(void* p);
}  // namespace detail

// Heap: one allocation sampled, on average, per `rate` bytes allocated with operator new; 0 off.
// Returns the previous rate.
int64_t SetHeapRate(int64_t rate);
int64_t HeapRate();
struct HeapBucket {
  int64_t allocs = 0;       // sampled allocations
  int64_t alloc_bytes = 0;  // their bytes
  int64_t frees = 0;        // of those, freed since
  int64_t free_bytes = 0;
  int64_t rate = 0;         // the rate they were sampled at
};
// Per allocating stack (the caller of operator new first).
std::map<rt::profiling::Stack, HeapBucket> HeapBuckets();

// Blocking: a channel wait of at least `rate` ns is recorded, a shorter one with the
// probability of its share of `rate`; 0 off.
void SetBlockRate(int64_t rate);
// Lock contention: one contended acquisition in `fraction` is recorded; 0 off.
void SetMutexFraction(int64_t fraction);
struct WaitBucket {
  int64_t count = 0;
  int64_t delay_ns = 0;
};
std::map<rt::profiling::Stack, WaitBucket> BlockBuckets();
std::map<rt::profiling::Stack, WaitBucket> MutexBuckets();

}  // namespace zr::prof
