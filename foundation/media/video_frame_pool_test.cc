#include "foundation/media/video_frame_pool.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace frame_pool_test {

constexpr int kPoolW = 64;
constexpr int kPoolH = 32;
constexpr int kPoolStrides[4] = {kPoolW, kPoolW / 2, kPoolW / 2, 0};
constexpr size_t kPoolBytes = kPoolW * kPoolH * 3 / 2;

std::shared_ptr<lynx::VideoFrame> TakeShared(lynx::VideoFramePool& pool, int64_t pts = 0) {
  return std::shared_ptr<lynx::VideoFrame>(pool.Take(kPoolW, kPoolH, kPoolStrides, avcore::I420, pts));
}

TEST(VideoFramePoolTest, FrameHasTheLayoutOfAnAllocatedOne) {
  lynx::VideoFramePool pool;
  auto frame = TakeShared(pool, 77);
  ASSERT_NE(frame, nullptr);
  lynx::VideoFrame plain(kPoolW, kPoolH, kPoolStrides, avcore::I420, 77, 0);
  EXPECT_EQ(frame->size_, plain.size_);
  EXPECT_EQ(frame->pts_, 77);
  EXPECT_EQ(frame->format_, avcore::I420);
  EXPECT_EQ(frame->data_, frame->buffer_.get());
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(frame->strides_[i], plain.strides_[i]);
    EXPECT_EQ(frame->plane_sizes_[i], plain.plane_sizes_[i]);
  }
  std::memset(frame->data_, 0xab, kPoolBytes);  // the whole block is writable
}

TEST(VideoFramePoolTest, BlockComesBackOnlyWhenLastHolderLetsGo) {
  lynx::VideoFramePool pool;
  auto a = TakeShared(pool);
  uint8_t* block_a = a->data_;
  // A consumer that keeps only the block, not the frame.
  std::shared_ptr<uint8_t> kept = a->buffer_;
  a.reset();
  EXPECT_EQ(pool.idle(), 0u);
  auto b = TakeShared(pool);
  EXPECT_NE(b->data_, block_a);
  kept.reset();
  EXPECT_EQ(pool.idle(), 1u);
  auto c = TakeShared(pool);
  EXPECT_EQ(c->data_, block_a);
  EXPECT_EQ(pool.allocations(), 2u);
  // Steady state: frames taken and dropped one at a time allocate nothing.
  c.reset();
  for (int i = 0; i < 50; ++i) TakeShared(pool).reset();
  EXPECT_EQ(pool.allocations(), 2u);
}

TEST(VideoFramePoolTest, IdleBlocksAreBoundedAndLayoutChangesFreeThem) {
  lynx::VideoFramePool pool(3);
  std::vector<std::shared_ptr<lynx::VideoFrame>> held;
  std::set<uint8_t*> blocks;
  for (int i = 0; i < 6; ++i) {
    held.push_back(TakeShared(pool));
    blocks.insert(held.back()->data_);
  }
  EXPECT_EQ(blocks.size(), 6u);
  held.clear();
  EXPECT_EQ(pool.idle(), 3u);
  const int strides[4] = {kPoolW * 2, kPoolW, kPoolW, 0};
  std::unique_ptr<lynx::VideoFrame> bigger(pool.Take(kPoolW * 2, kPoolH * 2, strides, avcore::I420, 0));
  ASSERT_NE(bigger, nullptr);
  EXPECT_EQ(bigger->size_, kPoolW * 2 * kPoolH * 2 * 3 / 2);
  EXPECT_EQ(pool.idle(), 0u);
  EXPECT_EQ(pool.allocations(), 7u);
  // A block of the old layout that comes back late is freed, not kept.
  auto old = TakeShared(pool);
  std::unique_ptr<lynx::VideoFrame> again(pool.Take(kPoolW * 2, kPoolH * 2, strides, avcore::I420, 0));
  old.reset();
  EXPECT_EQ(pool.idle(), 0u);
  bigger.reset();
  EXPECT_EQ(pool.idle(), 1u);
}

TEST(VideoFramePoolTest, FramesOutliveThePool) {
  std::shared_ptr<lynx::VideoFrame> survivor;
  {
    lynx::VideoFramePool pool;
    survivor = TakeShared(pool);
    TakeShared(pool).reset();
  }
  std::memset(survivor->data_, 1, kPoolBytes);
  survivor.reset();  // freed; the sanitizer build checks for leaks
}

// A consumer thread holds each frame for a while and checks that its pixels
// are still the ones written for it: a block handed out again while held
// would be overwritten with a later frame's number.
TEST(VideoFramePoolTest, HeldFramesAreNeverHandedOutAcrossThreads) {
  lynx::VideoFramePool pool;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<lynx::VideoFrame>> queue;
  bool done = false;
  int corrupted = 0;
  std::thread consumer([&] {
    std::deque<std::shared_ptr<lynx::VideoFrame>> holding;
    for (;;) {
      std::shared_ptr<lynx::VideoFrame> frame;
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return done || !queue.empty(); });
        if (queue.empty()) break;
        frame = std::move(queue.front());
        queue.pop_front();
        cv.notify_all();
      }
      holding.push_back(std::move(frame));
      if (holding.size() > 3) {
        const auto& oldest = holding.front();
        const uint8_t mark = static_cast<uint8_t>(oldest->pts_);
        for (size_t i = 0; i < kPoolBytes; ++i) corrupted += oldest->data_[i] != mark;
        holding.pop_front();
      }
    }
  });
  for (int64_t n = 0; n < 400; ++n) {
    auto frame = TakeShared(pool, n);
    ASSERT_NE(frame, nullptr);
    std::memset(frame->data_, static_cast<uint8_t>(n), kPoolBytes);
    // At most two frames wait: the consumer's releases must reach the pool.
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return queue.size() < 2; });
    queue.push_back(std::move(frame));
    cv.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
    cv.notify_all();
  }
  consumer.join();
  EXPECT_EQ(corrupted, 0);
  // Recycling happened: far fewer blocks than frames.
  EXPECT_LT(pool.allocations(), 400u);
}

TEST(VideoFramePoolTest, BlocksOutAreBoundedAndCountedBack) {
  lynx::VideoFramePool pool(2, 3);
  std::vector<std::shared_ptr<uint8_t>> held;
  for (int i = 0; i < 3; ++i) held.push_back(pool.TakeBlock(100));
  for (const auto& b : held) ASSERT_NE(b, nullptr);
  EXPECT_EQ(pool.out(), 3u);
  EXPECT_EQ(pool.TakeBlock(100), nullptr);
  EXPECT_EQ(TakeShared(pool), nullptr);  // frames count against the same bound
  EXPECT_EQ(pool.refused(), 2u);
  // A block of an old size still counts until it comes back, then is freed.
  std::shared_ptr<uint8_t> old = std::move(held[0]);
  held.erase(held.begin());
  old.reset();
  EXPECT_EQ(pool.out(), 2u);
  EXPECT_EQ(pool.idle(), 1u);
  auto other = pool.TakeBlock(50);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(pool.idle(), 0u);
  EXPECT_EQ(pool.TakeBlock(50), nullptr);
  held.clear();
  EXPECT_EQ(pool.out(), 1u);
  EXPECT_EQ(pool.idle(), 0u);  // the 100-byte blocks are freed, not kept
  // A failed allocation is neither out nor made.
  pool.set_allocator_for_testing([](size_t) -> void* { return nullptr; });
  EXPECT_EQ(pool.TakeBlock(50), nullptr);
  EXPECT_EQ(pool.out(), 1u);
  EXPECT_EQ(pool.allocations(), 4u);
  pool.set_allocator_for_testing(&std::malloc);
  other.reset();
  EXPECT_EQ(pool.out(), 0u);
  EXPECT_EQ(pool.TakeBlock(0).use_count(), 1);  // a zero-byte take still gets a block
}

}  // namespace frame_pool_test
