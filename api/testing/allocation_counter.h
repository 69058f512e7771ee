#pragma once
// Counts operator new calls made on the calling thread between Start and
// Stop (the binary that links allocation_counter.cc replaces operator new).
#include <cstddef>
#include <cstdint>

namespace api_testing {

class AllocationCounter {
 public:
  // Counting on this thread only.
  static void Start();
  // The count since Start; counting ends.
  static int64_t Stop();
  // Once the block at `address` is deleted (on any thread) it is kept, and
  // the next operator new of `size` bytes on the calling thread gets it: an
  // object made then lands where the deleted one was.
  static void ReuseAddress(const void* address, std::size_t size);
  // True when the kept block was handed out again; ends the reuse (a block
  // kept but not handed out is freed).
  static bool Reused();
};

}  // namespace api_testing
