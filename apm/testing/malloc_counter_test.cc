/*
 * Checks the thread's heap tallies against a fixed sequence of C and C++ allocations.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "apm/testing/malloc_counter_for_test.h"

namespace {

void* volatile g_sink;

TEST(MallocCounterTest, CountsTheCallingThread) {
  apm_test::HeapCallCounter heap;
  g_sink = std::malloc(24);
  std::free(g_sink);
  g_sink = std::calloc(3, 8);
  g_sink = std::realloc(g_sink, 4096);
  std::free(g_sink);
  auto owned = std::make_unique<int[]>(10);
  g_sink = owned.get();
  owned.reset();
  // malloc, calloc, realloc and new make four allocations; two free calls, the realloc of a live
  // block and the reset make four frees.
  EXPECT_EQ(heap.allocations(), 4u);
  EXPECT_EQ(heap.frees(), 4u);
}

}  // namespace
