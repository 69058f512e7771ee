#pragma once
// Aligned, counted allocations of one encoder instance.
#include <cstdint>

namespace VaroCommon {

class CMemoryAlign {
 public:
  explicit CMemoryAlign(const uint32_t kuiCacheLineSize);
  virtual ~CMemoryAlign();

  void* VaroMallocz(const uint32_t kuiSize, const char* kpTag);
  void* VaroMalloc(const uint32_t kuiSize, const char* kpTag);
  void VaroFree(void* pPointer, const char* kpTag);
  uint32_t VaroGetMemoryUsage() const;
  uint32_t GetAlignment() const { return m_uiAlignment; }

  // Heap calls made by this object (allocations only); for tests that check
  // a steady state allocates nothing.
  uint64_t GetAllocationCountForTesting() const { return m_uiAllocationCount; }
  // Heap allocations made by every object of this class in the process.
  static uint64_t GetTotalAllocationCountForTesting();

  // Fault injection for tests, per thread: the n-th allocation from now (1 is
  // the next one) fails; 0 turns it off. Allocations of this class count, and
  // so do the encoder's own heap objects through TakeInjectedFailureForTesting.
  static void FailAllocationForTesting(uint64_t n);
  // Counts one allocation; true when the test seam wants it to fail.
  static bool TakeInjectedFailureForTesting(const char* kpTag);
  // Allocations counted since FailAllocationForTesting was last called.
  static uint64_t CountedAllocationsForTesting();
  // Tag of the allocation the seam made fail last; empty before any.
  static const char* FailedTagForTesting();

 private:
  CMemoryAlign(const CMemoryAlign&) = delete;
  CMemoryAlign& operator=(const CMemoryAlign&) = delete;

  uint32_t m_uiAlignment;
  uint32_t m_uiMemoryUsage;
  uint64_t m_uiAllocationCount;
};

}  // namespace VaroCommon
