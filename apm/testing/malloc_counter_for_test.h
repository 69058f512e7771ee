#pragma once
// Counts the C heap calls (malloc, calloc, realloc, free; operator new goes
// through malloc) of the calling thread. Linking malloc_counter_for_test.cc
// into a test binary installs the counter: in the default build by defining
// the C allocation functions over glibc's own, in a sanitized build through
// the sanitizer's allocation hooks.
#include <cstdint>

namespace apm_test {

struct HeapCalls {
  uint64_t allocations;  // malloc, calloc, realloc
  uint64_t frees;        // free of a non-null block
};

HeapCalls ThreadHeapCalls();

// Whether allocations can be made to fail (the default build; a sanitizer
// owns the allocator otherwise).
bool CanFailHeapAllocations();
// The allocation after the next `n` ones of this thread fails (returns
// null), once; a negative `n` disarms. Failed calls still count as
// allocations.
void FailHeapAllocationAfter(int64_t n);

// Heap calls of this thread since construction.
class HeapCallCounter {
 public:
  HeapCallCounter() : start_(ThreadHeapCalls()) {}
  uint64_t allocations() const { return ThreadHeapCalls().allocations - start_.allocations; }
  uint64_t frees() const { return ThreadHeapCalls().frees - start_.frees; }

 private:
  HeapCalls start_;
};

}  // namespace apm_test
