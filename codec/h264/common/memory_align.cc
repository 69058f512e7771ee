/*
 * Hands out aligned blocks from malloc and keeps the bytes in use per object. Each block carries
 * its requested size and heap address just below it, which is all that VaroFree needs to release
 * it and correct the usage. A per-thread counter lets tests make a chosen allocation fail before
 * the heap is reached.
 */
#include "codec/h264/common/memory_align.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace VaroCommon {
namespace {

std::atomic<uint64_t> g_total_allocations{0};

thread_local uint64_t tls_fail_at = 0;   // 0: no injected failure
thread_local uint64_t tls_counted = 0;   // allocations since the seam was set
thread_local const char* tls_failed_tag = "";

// Size and heap address sit in the 12 bytes right before every block.
constexpr uint32_t kHeaderBytes = sizeof(uint32_t) + sizeof(void*);
static_assert(kHeaderBytes == 12, "block header is 12 bytes");

}  // namespace

CMemoryAlign::CMemoryAlign(const uint32_t kuiCacheLineSize)
    : m_uiAlignment((kuiCacheLineSize != 0 && kuiCacheLineSize % 16 == 0) ? kuiCacheLineSize : 16),
      m_uiMemoryUsage(0),
      m_uiAllocationCount(0) {}

CMemoryAlign::~CMemoryAlign() = default;

void* CMemoryAlign::VaroMalloc(const uint32_t kuiSize, const char* kpTag) {
  // Added in 64 bits so that a huge size cannot wrap before the limit check. With alignment 64 a
  // request of 100 becomes 175.
  const uint64_t padded = static_cast<uint64_t>(kuiSize) + m_uiAlignment + kHeaderBytes - 1;
  if (padded > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return nullptr;
  if (TakeInjectedFailureForTesting(kpTag)) return nullptr;
  // Counted before malloc runs, so a request the heap refuses still counts, while oversized and
  // injected failures do not.
  ++m_uiAllocationCount;
  g_total_allocations.fetch_add(1, std::memory_order_relaxed);
  uint8_t* heap = static_cast<uint8_t*>(std::malloc(padded));
  if (heap == nullptr) return nullptr;
  // With heap 0x1000 and alignment 64, q is 0x104B and rounds down to 0x1040, which leaves room
  // for the header from 0x1034.
  const uintptr_t q = reinterpret_cast<uintptr_t>(heap) + kHeaderBytes + (m_uiAlignment - 1);
  uint8_t* block = heap + ((q & ~static_cast<uintptr_t>(m_uiAlignment - 1)) - reinterpret_cast<uintptr_t>(heap));
  std::memcpy(block - kHeaderBytes, &kuiSize, sizeof(kuiSize));
  std::memcpy(block - sizeof(void*), &heap, sizeof(heap));
  m_uiMemoryUsage += static_cast<uint32_t>(padded);
  return block;
}

void* CMemoryAlign::VaroMallocz(const uint32_t kuiSize, const char* kpTag) {
  void* block = VaroMalloc(kuiSize, kpTag);
  if (block != nullptr) std::memset(block, 0, kuiSize);
  return block;
}

void CMemoryAlign::VaroFree(void* pPointer, const char* /*kpTag*/) {
  if (pPointer == nullptr) return;
  uint8_t* block = static_cast<uint8_t*>(pPointer);
  uint32_t size = 0;
  void* heap = nullptr;
  std::memcpy(&size, block - kHeaderBytes, sizeof(size));
  std::memcpy(&heap, block - sizeof(void*), sizeof(heap));
  // Recomputes the padded size from this object's alignment, so a block must be freed through the
  // object that allocated it.
  m_uiMemoryUsage -= size + m_uiAlignment + kHeaderBytes - 1;
  std::free(heap);
}

uint32_t CMemoryAlign::VaroGetMemoryUsage() const { return m_uiMemoryUsage; }

uint64_t CMemoryAlign::GetTotalAllocationCountForTesting() {
  return g_total_allocations.load(std::memory_order_relaxed);
}

void CMemoryAlign::FailAllocationForTesting(uint64_t n) {
  tls_fail_at = n;
  tls_counted = 0;
  tls_failed_tag = "";
}

bool CMemoryAlign::TakeInjectedFailureForTesting(const char* kpTag) {
  ++tls_counted;
  // Equality makes the failure fire once; later allocations have moved past n.
  if (tls_fail_at == 0 || tls_counted != tls_fail_at) return false;
  // Keeps the pointer, not a copy, so the tag must outlive later reads.
  tls_failed_tag = kpTag != nullptr ? kpTag : "";
  return true;
}

const char* CMemoryAlign::FailedTagForTesting() { return tls_failed_tag; }

uint64_t CMemoryAlign::CountedAllocationsForTesting() { return tls_counted; }

}  // namespace VaroCommon
