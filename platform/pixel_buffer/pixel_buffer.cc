/*
 * Lays out the planes of a picture in one aligned block of memory, counts its references and
 * reuses buffers through pools. A pool gives each buffer it hands out a shared pointer to its
 * core; the last Release moves that pointer out and passes the buffer to Recycle, which keeps it
 * for reuse or deletes it if the pool object is gone. The plane layout is fixed at creation and
 * read without a lock. Each buffer's mutex guards its lock counts, attachments and observer, while
 * the core's mutex guards the free list and the outstanding count.
 */
#include "platform/pixel_buffer/pixel_buffer.h"

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace plat {
namespace {

constexpr size_t kMinBaseAlignment = 64;

// Clearing the lowest set bit leaves nothing of a power of two: 64 & 63 is 0, but 48 & 47 is 32.
bool IsPowerOfTwo(size_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Works only for a power of two. With 64, 1918 becomes 1920 and 1920 stays.
size_t RoundUp(size_t v, size_t alignment) { return (v + alignment - 1) & ~(alignment - 1); }

}  // namespace

// State shared by the pool object and the buffers that are out, so it outlives the pool until the
// last of them returns. Free buffers hold no pointer back to it, which avoids an ownership cycle.
// The fields above the mutex are set before the core is shared and do not change.
struct PixelBufferPoolCore {
  PixelFormat format;
  int width;
  int height;
  int minimum_buffer_count;
  size_t row_alignment;

  mutable std::mutex mu;
  bool open = true;  // false once the pool object is gone
  int outstanding = 0;
  std::vector<PixelBuffer*> free_buffers;

  // Takes back a buffer whose last reference went; frees it when the pool is gone.
  static void Recycle(const std::shared_ptr<PixelBufferPoolCore>& core, PixelBuffer* buffer) {
    {
      // The next user must not inherit attachments, lock counts or an observer. Pixels are left as
      // they are, so a reused buffer is not zero-filled. The scope releases this mutex before the
      // buffer may be deleted below.
      std::lock_guard<std::mutex> lock(buffer->mu_);
      buffer->attachments_.clear();
      buffer->lock_observer_ = nullptr;
      buffer->lock_observer_owner_ = nullptr;
      buffer->read_only_locks_ = 0;
      buffer->write_locks_ = 0;
    }
    std::lock_guard<std::mutex> lock(core->mu);
    --core->outstanding;
    if (core->open) {
      core->free_buffers.push_back(buffer);
    } else {
      delete buffer;
    }
  }
};

PixelBuffer* PixelBuffer::Create(PixelFormat format, int width, int height, size_t row_alignment) {
  // Keeps every size computation below far from overflow.
  constexpr int kMaxDimension = 1 << 15;
  if (width <= 0 || height <= 0 || width > kMaxDimension || height > kMaxDimension) return nullptr;
  if (!IsPowerOfTwo(row_alignment) || row_alignment > 4096) return nullptr;

  const size_t w = static_cast<size_t>(width);
  const size_t h = static_cast<size_t>(height);
  // Chroma is halved in both directions and rounded up, so an odd edge keeps its samples: width 5
  // gives 3.
  const size_t cw = (w + 1) / 2;
  const size_t ch = (h + 1) / 2;

  struct PlaneShape {
    size_t row_bytes;
    size_t plane_width;
    size_t rows;
  } shapes[3];
  size_t count = 0;
  switch (format) {
    case PixelFormat::kNV12:
    case PixelFormat::kNV12FullRange:
      shapes[0] = {w, w, h};
      // The row holds Cb and Cr bytes side by side while the plane width counts pairs: a width of
      // 5 gives 6 bytes and a plane width of 3.
      shapes[1] = {2 * cw, cw, ch};
      count = 2;
      break;
    case PixelFormat::kI420:
    case PixelFormat::kI420FullRange:
      shapes[0] = {w, w, h};
      shapes[1] = {cw, cw, ch};
      shapes[2] = {cw, cw, ch};
      count = 3;
      break;
    case PixelFormat::kBGRA:
      shapes[0] = {4 * w, w, h};
      count = 1;
      break;
    default:
      return nullptr;
  }

  auto* buffer = new PixelBuffer;
  buffer->format_ = format;
  buffer->width_ = width;
  buffer->height_ = height;
  buffer->plane_count_ = count;
  size_t offset = 0;
  // Planes follow one another. For NV12 at 100x50 with alignment 64, both strides are 128; luma
  // takes 128 * 50 = 6400 bytes, chroma starts there and takes 128 * 25 = 3200, in all 9600.
  for (size_t i = 0; i < count; ++i) {
    Plane& p = buffer->planes_[i];
    offset = RoundUp(offset, row_alignment);
    p.offset = offset;
    p.bytes_per_row = RoundUp(shapes[i].row_bytes, row_alignment);
    p.width = static_cast<int>(shapes[i].plane_width);
    p.height = static_cast<int>(shapes[i].rows);
    offset += p.bytes_per_row * shapes[i].rows;
  }
  buffer->data_size_ = offset;
  const size_t base_alignment = row_alignment > kMinBaseAlignment ? row_alignment : kMinBaseAlignment;
  // The size is rounded up because aligned_alloc expects a multiple of the alignment. A tightly
  // packed 3x3 I420 picture needs 9 + 4 + 4 = 17 bytes and gets 64, while data_size_ stays 17.
  buffer->data_ = static_cast<uint8_t*>(std::aligned_alloc(base_alignment, RoundUp(offset, base_alignment)));
  if (!buffer->data_) {
    delete buffer;
    return nullptr;
  }
  std::memset(buffer->data_, 0, offset);
  return buffer;
}

PixelBuffer::~PixelBuffer() { std::free(data_); }

PixelBuffer* PixelBuffer::Retain() {
  // Relaxed is enough, as the caller must already hold a reference that keeps the buffer alive.
  refs_.fetch_add(1, std::memory_order_relaxed);
  return this;
}

void PixelBuffer::Release() {
  // fetch_sub returns the count before the decrement, so 1 marks the last reference. The
  // acquire-release order makes other threads' earlier writes visible before the buffer is reused
  // or deleted.
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (pool_) {
    // The local pointer keeps the core alive through Recycle. Afterwards the buffer may be deleted
    // or in another user's hands, so no member may be touched.
    std::shared_ptr<PixelBufferPoolCore> pool = std::move(pool_);
    PixelBufferPoolCore::Recycle(pool, this);
    return;
  }
  delete this;
}

uint8_t* PixelBuffer::BaseAddressOfPlane(size_t plane) const {
  return plane < plane_count_ ? data_ + planes_[plane].offset : nullptr;
}

size_t PixelBuffer::BytesPerRowOfPlane(size_t plane) const {
  return plane < plane_count_ ? planes_[plane].bytes_per_row : 0;
}

int PixelBuffer::WidthOfPlane(size_t plane) const {
  return plane < plane_count_ ? planes_[plane].width : 0;
}

int PixelBuffer::HeightOfPlane(size_t plane) const {
  return plane < plane_count_ ? planes_[plane].height : 0;
}

void PixelBuffer::SetLockObserver(std::function<void()> observer, const void* owner) {
  std::lock_guard<std::mutex> lock(mu_);
  lock_observer_ = std::move(observer);
  // An empty function clears the owner as well, so a stale tag is not left behind.
  lock_observer_owner_ = lock_observer_ ? owner : nullptr;
}

void PixelBuffer::ClearLockObserver(const void* owner) {
  std::lock_guard<std::mutex> lock(mu_);
  // A former owner cannot remove an observer that someone else has set since.
  if (lock_observer_owner_ != owner) return;
  lock_observer_ = nullptr;
  lock_observer_owner_ = nullptr;
}

int PixelBuffer::LockBaseAddress(uint32_t flags) {
  std::function<void()> observer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copied so that it can run without mu_ and use the buffer's other methods. It must not call
    // LockBaseAddress while still installed, or it would run itself again without end. The lock
    // count rises only after it returns.
    observer = lock_observer_;
  }
  if (observer) observer();
  std::lock_guard<std::mutex> lock(mu_);
  if (flags & kLockReadOnly) {
    ++read_only_locks_;
  } else {
    ++write_locks_;
  }
  return 0;
}

int PixelBuffer::UnlockBaseAddress(uint32_t flags) {
  std::lock_guard<std::mutex> lock(mu_);
  // The two kinds are counted apart: after one read-only lock, an unlock with flags 0 finds no
  // write lock, returns -1 and leaves the read-only lock in place.
  int& count = (flags & kLockReadOnly) ? read_only_locks_ : write_locks_;
  if (count == 0) return -1;
  --count;
  return 0;
}

bool PixelBuffer::IsLocked() const {
  std::lock_guard<std::mutex> lock(mu_);
  return read_only_locks_ + write_locks_ > 0;
}

void PixelBuffer::SetAttachment(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(mu_);
  attachments_[key] = value;
}

std::optional<std::string> PixelBuffer::GetAttachment(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = attachments_.find(key);
  if (it == attachments_.end()) return std::nullopt;
  return it->second;
}

void PixelBuffer::RemoveAttachment(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  attachments_.erase(key);
}

std::map<std::string, std::string> PixelBuffer::Attachments() const {
  std::lock_guard<std::mutex> lock(mu_);
  return attachments_;
}

std::shared_ptr<PixelBufferPool> PixelBufferPool::Create(PixelFormat format, int width, int height,
                                                         int minimum_buffer_count,
                                                         size_t row_alignment) {
  // A probe buffer checks the arguments the way single buffers do.
  PixelBuffer* probe = PixelBuffer::Create(format, width, height, row_alignment);
  if (!probe) return nullptr;
  auto core = std::make_shared<PixelBufferPoolCore>();
  core->format = format;
  core->width = width;
  core->height = height;
  core->minimum_buffer_count = minimum_buffer_count > 0 ? minimum_buffer_count : 0;
  core->row_alignment = row_alignment;
  // The probe is kept as the first free buffer, so a new pool has a FreeCount of 1.
  core->free_buffers.push_back(probe);
  return std::shared_ptr<PixelBufferPool>(new PixelBufferPool(std::move(core)));
}

PixelBufferPool::~PixelBufferPool() {
  std::vector<PixelBuffer*> free_buffers;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    // Closing and emptying happen under one lock, so a buffer returned at the same moment either
    // lands in the list taken here or sees the closed pool and is deleted by Recycle.
    core_->open = false;
    free_buffers.swap(core_->free_buffers);
  }
  for (PixelBuffer* b : free_buffers) delete b;
}

int PixelBufferPool::CreatePixelBuffer(PixelBuffer** out) {
  return CreatePixelBufferWithAllocationThreshold(0, out);
}

int PixelBufferPool::CreatePixelBufferWithAllocationThreshold(int threshold, PixelBuffer** out) {
  if (!out) return kPixelBufferInvalidArgument;
  *out = nullptr;
  PixelBuffer* buffer = nullptr;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    // The limit counts buffers in use, not allocations: with threshold 3 and three out, the call
    // is refused even if a free buffer is waiting.
    if (threshold > 0 && core_->outstanding >= threshold) {
      return kPixelBufferPoolWouldExceedAllocationThreshold;
    }
    if (!core_->free_buffers.empty()) {
      buffer = core_->free_buffers.back();
      core_->free_buffers.pop_back();
    }
    // Counted before the allocation, which runs outside the lock, so parallel callers already see
    // this buffer against their threshold. A failed allocation takes the count back.
    ++core_->outstanding;
  }
  if (!buffer) {
    buffer = PixelBuffer::Create(core_->format, core_->width, core_->height, core_->row_alignment);
    if (!buffer) {
      std::lock_guard<std::mutex> lock(core_->mu);
      --core_->outstanding;
      return kPixelBufferAllocationFailed;
    }
  }
  // A recycled buffer arrives with a count of 0 and without a pool pointer; both are set before
  // the caller sees it.
  buffer->refs_.store(1, std::memory_order_release);
  buffer->pool_ = core_;
  *out = buffer;
  return 0;
}

int PixelBufferPool::OutstandingCount() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->outstanding;
}

int PixelBufferPool::FreeCount() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return static_cast<int>(core_->free_buffers.size());
}

int PixelBufferPool::minimum_buffer_count() const { return core_->minimum_buffer_count; }

}  // namespace plat
