/*
 * Checks the allocator's arithmetic from outside: alignment choice, usage per block, the header
 * below each block and the allocation counters. Usage must return to its earlier value after frees
 * and stay put on rejected requests. The last test drives the per-thread failure seam and switches
 * it off again before it ends.
 */
#include "codec/h264/common/memory_align.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

namespace {

using VaroCommon::CMemoryAlign;

// Reads the heap address from the last 8 bytes of the header, which assumes 8-byte pointers.
uintptr_t HeapAddressOf(void* block) {
  void* heap = nullptr;
  std::memcpy(&heap, static_cast<uint8_t*>(block) - 8, sizeof(heap));
  return reinterpret_cast<uintptr_t>(heap);
}

TEST(MemoryAlign, AlignmentFromCacheLineSize) {
  struct Case {
    uint32_t line, alignment;
  };
  // Zero and sizes that are not multiples of 16 fall back to 16, so 24 does as well, while 48
  // passes although it is not a power of two.
  for (const Case c : {Case{0, 16}, Case{8, 16}, Case{24, 16}, Case{16, 16}, Case{32, 32}, Case{48, 48}, Case{64, 64},
                       Case{128, 128}}) {
    CMemoryAlign m(c.line);
    EXPECT_EQ(m.GetAlignment(), c.alignment) << c.line;
    EXPECT_EQ(m.VaroGetMemoryUsage(), 0u);
  }
}

TEST(MemoryAlign, UsageCountsSizePlusAlignmentPlus11) {
  CMemoryAlign m(64);
  void* a = m.VaroMallocz(100, "a");
  ASSERT_NE(a, nullptr);
  // 100 + 64 + 12 - 1 = 175; the 1000-byte block below adds 1075 in the same way.
  EXPECT_EQ(m.VaroGetMemoryUsage(), 175u);
  void* b = m.VaroMalloc(1000, "b");
  EXPECT_EQ(m.VaroGetMemoryUsage(), 175u + 1075u);
  m.VaroFree(a, "a");
  EXPECT_EQ(m.VaroGetMemoryUsage(), 1075u);
  m.VaroFree(b, "b");
  EXPECT_EQ(m.VaroGetMemoryUsage(), 0u);
}

TEST(MemoryAlign, BlocksAlignedAboveTheirHeader) {
  for (uint32_t line : {16u, 32u, 64u, 128u, 48u}) {
    CMemoryAlign m(line);
    std::vector<void*> blocks;
    for (uint32_t size : {0u, 1u, 7u, 100u, 4096u, 65537u}) {
      uint8_t* p = static_cast<uint8_t*>(m.VaroMallocz(size, "block"));
      ASSERT_NE(p, nullptr);
      const uintptr_t addr = reinterpret_cast<uintptr_t>(p);
      // 48 is kept as given: its blocks are only 16-aligned.
      EXPECT_EQ(addr % ((line & (line - 1)) == 0 ? line : 16u), 0u) << line << " " << size;
      // The 12 header bytes must lie inside the heap allocation, not before it.
      EXPECT_GE(addr, HeapAddressOf(p) + 12) << line;
      uint32_t stored = 0;
      std::memcpy(&stored, p - 12, 4);
      EXPECT_EQ(stored, size);
      for (uint32_t i = 0; i < size; ++i) ASSERT_EQ(p[i], 0) << i;
      blocks.push_back(p);
    }
    for (void* p : blocks) m.VaroFree(p, "block");
    EXPECT_EQ(m.VaroGetMemoryUsage(), 0u) << line;
  }
}

TEST(MemoryAlign, ZeroBytesGiveUniqueCountedBlocks) {
  CMemoryAlign m(64);
  void* a = m.VaroMallocz(0, "zero");
  void* b = m.VaroMallocz(0, "zero");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  // An empty block still costs 64 + 11 = 75 bytes of padding and header, twice here.
  EXPECT_EQ(m.VaroGetMemoryUsage(), 150u);
  m.VaroFree(a, "zero");
  m.VaroFree(b, "zero");
  EXPECT_EQ(m.VaroGetMemoryUsage(), 0u);
}

TEST(MemoryAlign, NullFreeAndOversizedRequestsChangeNothing) {
  CMemoryAlign m(64);
  void* keep = m.VaroMalloc(10, "keep");
  const uint32_t usage = m.VaroGetMemoryUsage();
  const uint64_t calls = m.GetAllocationCountForTesting();
  m.VaroFree(nullptr, "null");
  EXPECT_EQ(m.VaroGetMemoryUsage(), usage);
  // 0x7FFFFFFF - 75 is the largest size whose padded size fits.
  for (uint32_t size : {0x7FFFFFFFu - 74u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
    // The first size pads to exactly 0x80000000, one above the limit, and the largest would wrap
    // if it were added in 32 bits.
    EXPECT_EQ(m.VaroMallocz(size, "huge"), nullptr) << size;
    EXPECT_EQ(m.VaroMalloc(size, "huge"), nullptr) << size;
  }
  EXPECT_EQ(m.VaroGetMemoryUsage(), usage);
  // Rejection comes before counting, so the number of heap calls stays the same too.
  EXPECT_EQ(m.GetAllocationCountForTesting(), calls);
  m.VaroFree(keep, "keep");
}

TEST(MemoryAlign, AllocationCountsTrackHeapCalls) {
  CMemoryAlign m(32);
  const uint64_t total = CMemoryAlign::GetTotalAllocationCountForTesting();
  void* a = m.VaroMalloc(8, "a");
  void* b = m.VaroMallocz(8, "b");
  m.VaroFree(a, "a");
  m.VaroFree(b, "b");
  EXPECT_EQ(m.GetAllocationCountForTesting(), 2u);
  // The total is shared by the whole process, so other objects may raise it in between and only a
  // lower bound holds.
  EXPECT_GE(CMemoryAlign::GetTotalAllocationCountForTesting() - total, 2u);
}

TEST(MemoryAlign, InjectedFailureHitsTheChosenAllocationOnly) {
  CMemoryAlign m(16);
  CMemoryAlign::FailAllocationForTesting(3);
  void* a = m.VaroMalloc(8, "first");
  void* b = m.VaroMallocz(8, "second");
  const uint32_t usage = m.VaroGetMemoryUsage();
  EXPECT_EQ(m.VaroMalloc(8, "third"), nullptr);
  EXPECT_STREQ(CMemoryAlign::FailedTagForTesting(), "third");
  EXPECT_EQ(m.VaroGetMemoryUsage(), usage);
  // Calling the seam directly takes position four, which makes the next allocation the fifth.
  EXPECT_FALSE(CMemoryAlign::TakeInjectedFailureForTesting("fourth"));  // counted, not failed
  void* c = m.VaroMalloc(8, "fifth");
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(CMemoryAlign::CountedAllocationsForTesting(), 5u);
  // Resets the counter and the tag as well, so the count has to be checked before this call. A
  // seam left on would reach later tests on the same thread.
  CMemoryAlign::FailAllocationForTesting(0);
  EXPECT_STREQ(CMemoryAlign::FailedTagForTesting(), "");
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  for (void* p : {a, b, c}) m.VaroFree(p, "x");
  EXPECT_EQ(m.VaroGetMemoryUsage(), 0u);
}

}  // namespace
