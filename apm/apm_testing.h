#pragma once
// Test seams of the processing engine.

namespace corvan_apm {

// While alive, the set-up allocations of the engine (handle, work buffers,
// stages, resamplers) succeed `successes` more times and then fail.
class ScopedAllocationFailure {
 public:
  explicit ScopedAllocationFailure(int successes);
  ~ScopedAllocationFailure();
  ScopedAllocationFailure(const ScopedAllocationFailure&) = delete;
  ScopedAllocationFailure& operator=(const ScopedAllocationFailure&) = delete;
};

}  // namespace corvan_apm
