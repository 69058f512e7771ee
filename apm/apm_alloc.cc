/*
 * Wraps the C heap for the engine's set-up; ScopedAllocationFailure arms a process-wide counter
 * that ApmCalloc consults before it allocates.
 */
#include <atomic>
#include <cstdlib>

#include "apm/apm_alloc.h"
#include "apm/apm_testing.h"

namespace corvan_apm {
namespace {

// Allocations left before an injected failure; negative: none injected.
std::atomic<int> g_successes_left{-1};

bool InjectedFailure() {
  int left = g_successes_left.load(std::memory_order_relaxed);
  // Armed with 2, two calls pass and later ones fail, as the count stays at 0. A lost exchange
  // reloads `left` and retries.
  while (left >= 0) {
    if (left == 0) return true;
    if (g_successes_left.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
      return false;
    }
  }
  return false;
}

}  // namespace

void* ApmCalloc(size_t count, size_t size) {
  if (InjectedFailure()) return nullptr;
  return std::calloc(count, size);
}

void ApmFree(void* block) { std::free(block); }

ScopedAllocationFailure::ScopedAllocationFailure(int successes) {
  g_successes_left.store(successes, std::memory_order_relaxed);
}

ScopedAllocationFailure::~ScopedAllocationFailure() {
  // Disarms completely, so an inner scope also ends an outer one.
  g_successes_left.store(-1, std::memory_order_relaxed);
}

}  // namespace corvan_apm
