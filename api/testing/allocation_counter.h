#pragma once
// Counts operator new calls made on the calling thread between Start and
// Stop (the binary that links allocation_counter.cc replaces operator new).
#include <cstdint>

namespace api_testing {

class AllocationCounter {
 public:
  // Counting on this thread only.
  static void Start();
  // The count since Start; counting ends.
  static int64_t Stop();
};

}  // namespace api_testing
