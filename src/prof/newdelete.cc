// The process's operator new and delete: malloc and free, with the heap sampler's hooks. With
// the sampler off, an allocation costs one relaxed load more; a delete too, once anything was
// sampled. The array, nothrow and sized forms of the standard library call these. Kept alone in
// this file, so that no other code here inlines them. A sanitizer build keeps the sanitizer's own
// operator new, whose checks of mismatched new and delete matter more there than a heap profile.
#include <cstdlib>
#include <new>

#include "prof/samplers.h"

namespace zr::prof::detail {

std::atomic<int64_t> g_heap_rate{0};
std::atomic<bool> g_heap_tracking{false};

#ifndef ZR_SANITIZER
namespace {

inline void* Allocate(size_t size) {
  if (size == 0) size = 1;
  void* p;
  while ((p = std::malloc(size)) == nullptr) {
    std::new_handler h = std::get_new_handler();
    if (!h) throw std::bad_alloc();
    h();
  }
  if (g_heap_rate.load(std::memory_order_relaxed) > 0) [[unlikely]]
    NoteAlloc(p, size);
  return p;
}

inline void Release(void* p) noexcept {
  if (p == nullptr) return;
  // Before the free: once freed, the address may be handed out and sampled again.
  if (g_heap_tracking.load(std::memory_order_relaxed)) [[unlikely]]
    NoteFree(p);
  std::free(p);
}

}  // namespace
}  // namespace zr::prof::detail

void* operator new(size_t size) { return zr::prof::detail::Allocate(size); }
void* operator new[](size_t size) { return zr::prof::detail::Allocate(size); }
void operator delete(void* p) noexcept { zr::prof::detail::Release(p); }
void operator delete[](void* p) noexcept { zr::prof::detail::Release(p); }
void operator delete(void* p, size_t) noexcept { zr::prof::detail::Release(p); }
void operator delete[](void* p, size_t) noexcept { zr::prof::detail::Release(p); }
#else
}  // namespace zr::prof::detail
#endif
