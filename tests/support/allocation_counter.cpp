/*
 * Replaces global operator new and delete with forms that go through one malloc wrapper and one
 * free wrapper, which keep the two atomic counters the accessors read.
 */
#include "allocation_counter.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long> g_allocations{0};
std::atomic<long long> g_live_bytes{0};

// Counts the request before trying it, so a failed one counts too. A size of 0 becomes 1 because
// malloc(0) may return null, which operator new would report as bad_alloc.
void* counted_malloc(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p != nullptr) g_live_bytes.fetch_add(static_cast<long long>(malloc_usable_size(p)));
  return p;
}

// The size must be read before the free; it is the measure counted_malloc added, so the two
// cancel.
void counted_free(void* p) {
  if (p == nullptr) return;
  g_live_bytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
  std::free(p);
}
}  // namespace

namespace vorne::testing {
long allocation_count() { return g_allocations.load(); }
long long live_bytes() { return g_live_bytes.load(); }
}  // namespace vorne::testing

void* operator new(std::size_t n) {
  if (void* p = counted_malloc(n)) return p;
  throw std::bad_alloc();
}
// Forwards to the scalar form, so an array counts once.
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_malloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_malloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }
