#pragma once
// Memory frames whose pixel blocks are used again: a block goes back to the
// pool when the last reference to it (the frame, or a copy of its buffer_)
// is dropped, on whatever thread that happens, and is handed out again only
// then. Blocks of another size than the current layout are freed. A pool may
// bound the blocks out at once; past it, takes answer null and the caller
// drops its frame instead of letting a lagging consumer's backlog grow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/media/lynx_video_frame.h"

namespace lynx {

class VideoFramePool {
 public:
  static constexpr size_t kDefaultMaxFree = 4;

  // Keeps at most `max_free` idle blocks; more are freed as they come back.
  // With `max_out` above 0, at most that many blocks are held at once.
  explicit VideoFramePool(size_t max_free = kDefaultMaxFree, size_t max_out = 0);
  // Frames still held keep their blocks; those are freed when dropped.
  ~VideoFramePool();
  VideoFramePool(const VideoFramePool&) = delete;
  VideoFramePool& operator=(const VideoFramePool&) = delete;

  // A frame like VideoFrame(width, height, strides, format, pts, 0) whose
  // block (uninitialised, or holding an earlier frame's pixels) comes from
  // the pool. The caller owns the frame.
  VideoFrame* Take(int32_t width, int32_t height, const int* strides, avcore::ImageFormat format,
                   int64_t pts);

  // A block of `size` bytes (at least one) from the pool, given back when its
  // last reference drops; null when `max_out` blocks are out or memory fails.
  std::shared_ptr<uint8_t> TakeBlock(size_t size);

  // Blocks made with the allocator so far.
  uint64_t allocations() const;
  // Blocks idle in the pool now.
  size_t idle() const;
  // Blocks handed out and not given back yet.
  size_t out() const;
  // Takes refused because `max_out` blocks were out.
  uint64_t refused() const;

  // Where new blocks come from (tests make it fail); malloc by default.
  void set_allocator_for_testing(void* (*allocate)(size_t)) { allocate_ = allocate; }

 private:
  struct State {
    mutable std::mutex mu;
    std::vector<uint8_t*> idle;
    size_t block_size = 0;
    size_t max_free = 0;
    size_t max_out = 0;
    size_t out = 0;
    uint64_t allocations = 0;
    uint64_t refused = 0;
    bool closed = false;
  };
  static void GiveBack(const std::shared_ptr<State>& state, uint8_t* block, size_t size);

  std::shared_ptr<State> state_;
  void* (*allocate_)(size_t) = &std::malloc;
};

}  // namespace lynx
