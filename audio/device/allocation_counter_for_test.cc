/*
 * Replaces the program's global operator new and delete with versions over malloc and free that
 * count allocations per thread.
 */
#include "audio/device/allocation_counter_for_test.h"

#include <cstdlib>
#include <new>

namespace {
thread_local uint64_t t_allocations = 0;

void* CountedAllocate(size_t size) {
  ++t_allocations;
  // malloc(0) may return null, which would pass for exhaustion, so one byte is requested.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(size_t size) { return CountedAllocate(size); }
void* operator new[](size_t size) { return CountedAllocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace webrtc {
uint64_t ThreadAllocationCount() { return t_allocations; }
}  // namespace webrtc
