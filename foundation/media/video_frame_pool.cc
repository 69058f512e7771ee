/*
 * Recycles pixel blocks of one size at a time through shared_ptr deleters: a take pops an idle
 * block or allocates one, and the deleter returns it. The counters, the idle list and the current
 * block size live in a State shared by the pool and the blocks it hands out, so a block can still
 * come back after the pool is gone. The mutex in State guards them; allocating and freeing happen
 * outside it.
 */
#include "foundation/media/video_frame_pool.h"

#include <cstdlib>

namespace lynx {

VideoFramePool::VideoFramePool(size_t max_free, size_t max_out) : state_(std::make_shared<State>()) {
  state_->max_free = max_free;
  state_->max_out = max_out;
}

VideoFramePool::~VideoFramePool() {
  std::vector<uint8_t*> idle;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // From here on GiveBack frees blocks instead of adding them to a list that no one would empty.
    state_->closed = true;
    idle.swap(state_->idle);
  }
  for (uint8_t* block : idle) std::free(block);
}

void VideoFramePool::GiveBack(const std::shared_ptr<State>& state, uint8_t* block, size_t size) {
  {
    std::lock_guard<std::mutex> lock(state->mu);
    --state->out;
    // With max_free 4 and four blocks idle, a fifth is freed. The size test keeps blocks of an
    // earlier layout out of the list.
    if (!state->closed && size == state->block_size && state->idle.size() < state->max_free) {
      state->idle.push_back(block);
      return;
    }
  }
  std::free(block);
}

VideoFrame* VideoFramePool::Take(int32_t width, int32_t height, const int* strides,
                                 avcore::ImageFormat format, int64_t pts) {
  int32_t strides_copy[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) strides_copy[i] = strides ? strides[i] : 0;
  int32_t plane_sizes[4];
  avcore::ComputePlaneSizes(format, strides_copy, height, plane_sizes);
  int64_t total = 0;
  // I420 at 64x32 with strides 64, 32, 32 gives 2048 + 512 + 512 = 3072 bytes.
  for (int32_t s : plane_sizes) total += s > 0 ? s : 0;
  // One byte at least, as a frame that allocates its own block keeps.
  std::shared_ptr<uint8_t> owner = TakeBlock(total > 0 ? static_cast<size_t>(total) : 1);
  if (!owner) return nullptr;
  uint8_t* block = owner.get();
  // The layout of a memory frame, with the block shared rather than owned.
  auto* frame = new VideoFrame(static_cast<plat::PixelBuffer*>(nullptr), width, height, format,
                               strides_copy, pts, 0);
  frame->data_ = block;
  frame->size_ = static_cast<int32_t>(total);
  frame->buffer_ = std::move(owner);
  return frame;
}

std::shared_ptr<uint8_t> VideoFramePool::TakeBlock(size_t size) {
  if (size == 0) size = 1;
  uint8_t* block = nullptr;
  std::vector<uint8_t*> stale;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->max_out > 0 && state_->out >= state_->max_out) {
      ++state_->refused;
      return nullptr;
    }
    // The idle list holds blocks of block_size only, so a new size empties it.
    if (size != state_->block_size) {
      stale.swap(state_->idle);
      state_->block_size = size;
    }
    if (!state_->idle.empty()) {
      block = state_->idle.back();
      state_->idle.pop_back();
    } else {
      ++state_->allocations;
    }
    // The slot is claimed under the same lock as the bound check, before allocating, so concurrent
    // takes cannot exceed max_out. A failed allocation undoes it below.
    ++state_->out;
  }
  for (uint8_t* old : stale) std::free(old);
  if (!block) {
    block = static_cast<uint8_t*>(allocate_(size));
    if (!block) {
      std::lock_guard<std::mutex> lock(state_->mu);
      --state_->allocations;
      --state_->out;
      return nullptr;
    }
  }
  // The deleter's own reference keeps the mutex and counters alive.
  std::shared_ptr<State> state = state_;
  return std::shared_ptr<uint8_t>(block, [state, size](uint8_t* p) { GiveBack(state, p, size); });
}

size_t VideoFramePool::out() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->out;
}

uint64_t VideoFramePool::refused() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->refused;
}

uint64_t VideoFramePool::allocations() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->allocations;
}

size_t VideoFramePool::idle() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->idle.size();
}

}  // namespace lynx
