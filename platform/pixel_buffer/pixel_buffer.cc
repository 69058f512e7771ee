#include "platform/pixel_buffer/pixel_buffer.h"

#include <cstdlib>
#include <cstring>

namespace plat {
namespace {

constexpr size_t kMinBaseAlignment = 64;

bool IsPowerOfTwo(size_t v) { return v != 0 && (v & (v - 1)) == 0; }

size_t RoundUp(size_t v, size_t alignment) { return (v + alignment - 1) & ~(alignment - 1); }

}  // namespace

PixelBuffer* PixelBuffer::Create(PixelFormat format, int width, int height, size_t row_alignment) {
  // Keeps every size computation below far from overflow.
  constexpr int kMaxDimension = 1 << 15;
  if (width <= 0 || height <= 0 || width > kMaxDimension || height > kMaxDimension) return nullptr;
  if (!IsPowerOfTwo(row_alignment) || row_alignment > 4096) return nullptr;

  const size_t w = static_cast<size_t>(width);
  const size_t h = static_cast<size_t>(height);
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
      shapes[0] = {w, w, h};
      shapes[1] = {2 * cw, cw, ch};
      count = 2;
      break;
    case PixelFormat::kI420:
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
  refs_.fetch_add(1, std::memory_order_relaxed);
  return this;
}

void PixelBuffer::Release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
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

int PixelBuffer::LockBaseAddress(uint32_t flags) {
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

}  // namespace plat
