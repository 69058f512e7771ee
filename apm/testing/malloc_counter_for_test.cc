/*
 * Keeps per-thread tallies of heap allocations and frees, fed either by replacement malloc
 * functions that forward to glibc or, under a sanitizer, by its hooks. The state is thread_local,
 * so neither the tallies nor an armed failure reach across threads. Only the replacement functions
 * consult the armed failure, after counting the call.
 */
#include "apm/testing/malloc_counter_for_test.h"

#include <cstddef>

namespace {

thread_local uint64_t t_allocations = 0;
thread_local uint64_t t_frees = 0;
thread_local int64_t t_fail_after = -1;

// True when this allocation is the one armed to fail.
[[maybe_unused]] bool FailThisAllocation() {
  // With 2 armed, two calls pass while the count drops to 0. The third sees 0 and fails, and the
  // decrement leaves -1, which disarms it.
  if (t_fail_after < 0) return false;
  return t_fail_after-- == 0;
}

}  // namespace

namespace apm_test {

HeapCalls ThreadHeapCalls() { return {t_allocations, t_frees}; }

void FailHeapAllocationAfter(int64_t n) { t_fail_after = n < 0 ? -1 : n; }

}  // namespace apm_test

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// GCC's runtime has the hooks but does not ship the header.
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, size_t), void (*free_hook)(const volatile void*));
#endif

namespace {

void OnAllocation(const volatile void*, size_t) { ++t_allocations; }
void OnFree(const volatile void* block) {
  if (block != nullptr) ++t_frees;
}

const int g_hooks_installed = __sanitizer_install_malloc_and_free_hooks(OnAllocation, OnFree);

}  // namespace

namespace apm_test {
// The hooks only observe calls, so an armed count has no effect in this build.
bool CanFailHeapAllocations() { return false; }
}  // namespace apm_test

#else

namespace apm_test {
bool CanFailHeapAllocations() { return true; }
}  // namespace apm_test

extern "C" {

void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);

void* malloc(size_t size) noexcept {
  ++t_allocations;
  if (FailThisAllocation()) return nullptr;
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) noexcept {
  ++t_allocations;
  if (FailThisAllocation()) return nullptr;
  return __libc_calloc(count, size);
}

void* realloc(void* block, size_t size) noexcept {
  ++t_allocations;
  if (FailThisAllocation()) return nullptr;
  // This comes after the failure check because a failed realloc leaves the old block allocated.
  if (block != nullptr) ++t_frees;
  return __libc_realloc(block, size);
}

void free(void* block) noexcept {
  if (block != nullptr) ++t_frees;
  __libc_free(block);
}

}  // extern "C"

#endif
