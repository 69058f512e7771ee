/*
 * Exercises pixel buffers and their pool through the public interface: plane layout, references,
 * locks, attachments, the lock observer and recycling. A buffer comes from Create, or from a pool,
 * with one reference, and the tests give it back with Release. The layout test runs once per table
 * row; the others are scenarios in which each step starts from the counts left by the step before,
 * so reordering calls changes the expected numbers.
 */
#include "platform/pixel_buffer/pixel_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace plat {
namespace {

// The vectors are indexed by plane. The length of bytes_per_row is also the expected plane count,
// so the heights and widths need at least as many entries; the loop reads them without a check of
// its own.
struct LayoutCase {
  PixelFormat format;
  int width, height;
  size_t alignment;
  std::vector<size_t> bytes_per_row;
  std::vector<int> plane_heights;
  std::vector<int> plane_widths;
};

class PixelBufferLayoutTest : public testing::TestWithParam<LayoutCase> {};

TEST_P(PixelBufferLayoutTest, PlanesHaveAlignedRowsAndDoNotOverlap) {
  const LayoutCase& c = GetParam();
  PixelBuffer* b = PixelBuffer::Create(c.format, c.width, c.height, c.alignment);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->PlaneCount(), c.bytes_per_row.size());
  EXPECT_EQ(b->width(), c.width);
  EXPECT_EQ(b->height(), c.height);
  // Starting from plane 0's own base makes the first order check an equality; later rounds compare
  // with the end of the plane before.
  uint8_t* end_of_previous = b->BaseAddressOfPlane(0);
  for (size_t i = 0; i < b->PlaneCount(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(b->BytesPerRowOfPlane(i), c.bytes_per_row[i]);
    EXPECT_EQ(b->HeightOfPlane(i), c.plane_heights[i]);
    EXPECT_EQ(b->WidthOfPlane(i), c.plane_widths[i]);
    uint8_t* base = b->BaseAddressOfPlane(i);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % c.alignment, 0u);
    EXPECT_GE(base, end_of_previous);
    // One past the plane's last byte, padding included: stride times height, so 48 * 17 = 816
    // bytes for the first plane of a 33x17 NV12 buffer aligned to 16.
    end_of_previous = base + b->BytesPerRowOfPlane(i) * b->HeightOfPlane(i);
    // The whole plane is ours: writing its last byte stays inside the block (ASan).
    end_of_previous[-1] = 0xAB;
  }
  // An upper bound, not an equality: the block may be larger than its planes need.
  EXPECT_LE(end_of_previous, b->BaseAddress() + b->DataSize());
  // The plane count is the first index out of range, which must give null and 0 instead of reading
  // past the planes.
  EXPECT_EQ(b->BaseAddressOfPlane(b->PlaneCount()), nullptr);
  EXPECT_EQ(b->BytesPerRowOfPlane(b->PlaneCount()), 0u);
  EXPECT_EQ(b->BaseAddress(), b->BaseAddressOfPlane(0));
  b->Release();
}

// Odd sizes round up for chroma: 33x17 gives 17x9. An NV12 chroma sample takes two bytes, so its
// row is 34 bytes at alignment 1 and 48 at alignment 16, while each I420 chroma row is 17. BGRA
// takes four bytes per pixel: 30 * 4 = 120, padded to 128 at alignment 64.
INSTANTIATE_TEST_SUITE_P(
    Layouts, PixelBufferLayoutTest,
    testing::Values(
        LayoutCase{PixelFormat::kNV12, 1280, 720, 64, {1280, 1280}, {720, 360}, {1280, 640}},
        LayoutCase{PixelFormat::kNV12, 33, 17, 16, {48, 48}, {17, 9}, {33, 17}},
        LayoutCase{PixelFormat::kNV12, 33, 17, 1, {33, 34}, {17, 9}, {33, 17}},
        LayoutCase{PixelFormat::kI420, 33, 17, 1, {33, 17, 17}, {17, 9, 9}, {33, 17, 17}},
        LayoutCase{PixelFormat::kI420, 100, 50, 32, {128, 64, 64}, {50, 25, 25}, {100, 50, 50}},
        LayoutCase{PixelFormat::kBGRA, 30, 7, 64, {128}, {7}, {30}},
        LayoutCase{PixelFormat::kBGRA, 1, 1, 1, {4}, {1}, {1}}));

// In order: zero width, negative height, zero alignment, an alignment that is not a power of two,
// and a format value outside those supported. Each is refused with null, so there is nothing to
// release.
TEST(PixelBufferTest, RefusesBadArguments) {
  EXPECT_EQ(PixelBuffer::Create(PixelFormat::kNV12, 0, 10), nullptr);
  EXPECT_EQ(PixelBuffer::Create(PixelFormat::kNV12, 10, -1), nullptr);
  EXPECT_EQ(PixelBuffer::Create(PixelFormat::kNV12, 10, 10, 0), nullptr);
  EXPECT_EQ(PixelBuffer::Create(PixelFormat::kNV12, 10, 10, 48), nullptr);
  EXPECT_EQ(PixelBuffer::Create(static_cast<PixelFormat>(7), 10, 10), nullptr);
}

TEST(PixelBufferTest, NewBufferIsZeroFilled) {
  PixelBuffer* b = PixelBuffer::Create(PixelFormat::kI420, 16, 16, 16);
  ASSERT_NE(b, nullptr);
  // Covers the whole block, row padding included. ASSERT stops at the first nonzero byte instead
  // of reporting one failure per byte.
  for (size_t i = 0; i < b->DataSize(); ++i) ASSERT_EQ(b->BaseAddress()[i], 0) << i;
  b->Release();
}

// The first reference is held throughout, so the count moves between 1 and 5 and cannot reach zero
// while a thread still uses the buffer. A lost update among the 40000 pairs would show as a count
// other than 1.
TEST(PixelBufferTest, RetainAndReleaseFromManyThreadsLeaveOneReference) {
  PixelBuffer* b = PixelBuffer::Create(PixelFormat::kBGRA, 4, 4);
  ASSERT_EQ(b->RetainCount(), 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([b] {
      for (int i = 0; i < 10000; ++i) {
        PixelBufferRetain(b);
        PixelBufferRelease(b);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(b->RetainCount(), 1);
  EXPECT_EQ(PixelBufferRetain(b), b);
  EXPECT_EQ(b->RetainCount(), 2);
  b->Release();
  b->Release();  // frees; LSan reports a leak otherwise
  PixelBufferRelease(nullptr);
  EXPECT_EQ(PixelBufferRetain(nullptr), nullptr);
}

// Read-only and read-write locks are counted apart. With one of each held, a read-only unlock
// leaves the buffer locked, and a second one fails although the read-write lock is still there.
TEST(PixelBufferTest, LocksNestAndUnbalancedUnlockFails) {
  PixelBuffer* b = PixelBuffer::Create(PixelFormat::kNV12, 8, 8);
  EXPECT_FALSE(b->IsLocked());
  EXPECT_EQ(b->UnlockBaseAddress(0), -1);
  EXPECT_EQ(b->LockBaseAddress(kLockReadOnly), 0);
  EXPECT_EQ(b->LockBaseAddress(0), 0);
  EXPECT_EQ(b->UnlockBaseAddress(kLockReadOnly), 0);
  EXPECT_TRUE(b->IsLocked());
  EXPECT_EQ(b->UnlockBaseAddress(kLockReadOnly), -1);
  EXPECT_EQ(b->UnlockBaseAddress(0), 0);
  EXPECT_FALSE(b->IsLocked());
  b->Release();
}

TEST(PixelBufferTest, AttachmentsAreSetReplacedAndRemoved) {
  PixelBuffer* b = PixelBuffer::Create(PixelFormat::kNV12, 8, 8);
  EXPECT_FALSE(b->GetAttachment(kAttachmentYCbCrMatrix).has_value());
  b->SetAttachment(kAttachmentYCbCrMatrix, kYCbCrMatrixITU_R_601);
  b->SetAttachment(kAttachmentYCbCrMatrix, kYCbCrMatrixITU_R_709);
  b->SetAttachment(kAttachmentColorPrimaries, kColorPrimariesITU_R_709);
  b->SetAttachment(kAttachmentTransferFunction, kTransferFunctionITU_R_709);
  EXPECT_EQ(b->GetAttachment(kAttachmentYCbCrMatrix), std::string(kYCbCrMatrixITU_R_709));
  // Four sets on three keys: the second matrix value replaced the first.
  EXPECT_EQ(b->Attachments().size(), 3u);
  b->RemoveAttachment(kAttachmentColorPrimaries);
  EXPECT_FALSE(b->GetAttachment(kAttachmentColorPrimaries).has_value());
  EXPECT_EQ(b->Attachments().size(), 2u);
  b->Release();
}


// The threshold is compared with the buffers that are out, not with the pool's free ones. With two
// out, a threshold of 2 refuses; with one out it grants.
TEST(PixelBufferPoolTest, ThresholdRefusesUntilABufferComesBack) {
  auto pool = PixelBufferPool::Create(PixelFormat::kBGRA, 64, 32, 2);
  ASSERT_NE(pool, nullptr);
  PixelBuffer* a = nullptr;
  PixelBuffer* b = nullptr;
  PixelBuffer* c = nullptr;
  ASSERT_EQ(pool->CreatePixelBufferWithAllocationThreshold(2, &a), 0);
  ASSERT_EQ(pool->CreatePixelBufferWithAllocationThreshold(2, &b), 0);
  EXPECT_EQ(pool->CreatePixelBufferWithAllocationThreshold(2, &c),
            kPixelBufferPoolWouldExceedAllocationThreshold);
  EXPECT_EQ(c, nullptr);
  // Without a threshold the pool still gives buffers.
  ASSERT_EQ(pool->CreatePixelBuffer(&c), 0);
  EXPECT_EQ(pool->OutstandingCount(), 3);
  c->Release();
  // A retained buffer stays out until its last reference goes.
  a->Retain();
  // Back from two references to one, so the buffer still counts as out and the next request is
  // refused.
  a->Release();
  EXPECT_EQ(pool->CreatePixelBufferWithAllocationThreshold(2, &c),
            kPixelBufferPoolWouldExceedAllocationThreshold);
  // Read before the last release, after which the pointer may not be used.
  uint8_t* a_memory = a->BaseAddress();
  a->SetAttachment("k", "v");
  a->Release();
  EXPECT_EQ(pool->OutstandingCount(), 1);
  ASSERT_EQ(pool->CreatePixelBufferWithAllocationThreshold(2, &c), 0);
  // The recycled buffer comes back clean, with one reference.
  EXPECT_EQ(c->RetainCount(), 1);
  EXPECT_TRUE(c->Attachments().empty());
  // Accepts either choice by the pool: the memory of a handed out again, or another buffer used
  // while one stays free.
  EXPECT_TRUE(c->BaseAddress() == a_memory || pool->FreeCount() > 0);
  b->Release();
  c->Release();
  EXPECT_EQ(pool->OutstandingCount(), 0);
}

TEST(PixelBufferPoolTest, BuffersOutliveTheirPool) {
  auto pool = PixelBufferPool::Create(PixelFormat::kNV12FullRange, 16, 16, 1);
  ASSERT_NE(pool, nullptr);
  PixelBuffer* a = nullptr;
  ASSERT_EQ(pool->CreatePixelBuffer(&a), 0);
  EXPECT_EQ(a->format(), PixelFormat::kNV12FullRange);
  EXPECT_EQ(a->PlaneCount(), 2u);
  // The buffer is still out when the pool goes, so the write and the release below must not depend
  // on the pool.
  pool.reset();
  a->BaseAddress()[0] = 1;
  a->Release();  // freed, not recycled (the sanitizer build checks)
  EXPECT_EQ(PixelBufferPool::Create(PixelFormat::kBGRA, 0, 16, 1), nullptr);
}

TEST(PixelBufferTest, LockObserverRunsBeforeEveryLock) {
  PixelBuffer* b = PixelBuffer::Create(PixelFormat::kBGRA, 4, 4);
  int calls = 0;
  b->SetLockObserver([&] {
    EXPECT_FALSE(b->IsLocked());
    ++calls;
  });
  ASSERT_EQ(b->LockBaseAddress(0), 0);
  ASSERT_EQ(b->UnlockBaseAddress(0), 0);
  // Only its owner removes it.
  int other = 0;
  // A second observer replaces the first, so calls stays at 1. Clearing with &calls does nothing
  // because the owner is now &other; the next lock raises other to 1, and after the matching clear
  // the last lock reaches no observer.
  b->SetLockObserver([&] { ++other; }, &other);
  b->ClearLockObserver(&calls);
  ASSERT_EQ(b->LockBaseAddress(kLockReadOnly), 0);
  ASSERT_EQ(b->UnlockBaseAddress(kLockReadOnly), 0);
  b->ClearLockObserver(&other);
  ASSERT_EQ(b->LockBaseAddress(kLockReadOnly), 0);
  ASSERT_EQ(b->UnlockBaseAddress(kLockReadOnly), 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(other, 1);
  b->Release();
}

}  // namespace
}  // namespace plat
