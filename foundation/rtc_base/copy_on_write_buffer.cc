#include "foundation/rtc_base/copy_on_write_buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace rtc {

CopyOnWriteBuffer::CopyOnWriteBuffer() = default;
CopyOnWriteBuffer::CopyOnWriteBuffer(const CopyOnWriteBuffer& other) = default;
CopyOnWriteBuffer::CopyOnWriteBuffer(CopyOnWriteBuffer&& other) noexcept
    : buffer_(std::move(other.buffer_)) {}

CopyOnWriteBuffer::CopyOnWriteBuffer(size_t size) : CopyOnWriteBuffer(size, size) {}

CopyOnWriteBuffer::CopyOnWriteBuffer(size_t size, size_t capacity)
    : buffer_(size > 0 || capacity > 0 ? new Store(size, capacity) : nullptr) {}

CopyOnWriteBuffer::CopyOnWriteBuffer(const uint8_t* data, size_t size)
    : buffer_(size > 0 ? new Store(data, size) : nullptr) {}

CopyOnWriteBuffer::~CopyOnWriteBuffer() = default;

CopyOnWriteBuffer& CopyOnWriteBuffer::operator=(const CopyOnWriteBuffer& other) = default;

CopyOnWriteBuffer& CopyOnWriteBuffer::operator=(CopyOnWriteBuffer&& other) noexcept {
  buffer_ = std::move(other.buffer_);
  return *this;
}

uint8_t* CopyOnWriteBuffer::data() {
  if (!buffer_) return nullptr;
  CloneDataIfReferenced(buffer_->capacity());
  return buffer_->data();
}

void CopyOnWriteBuffer::SetSize(size_t size) {
  if (!buffer_) {
    if (size > 0) buffer_ = new Store(size);
    return;
  }
  if (!buffer_->HasOneRef()) {
    const size_t keep = std::min(buffer_->size(), size);
    buffer_ = new Store(buffer_->data(), keep, std::max(buffer_->capacity(), size));
  }
  buffer_->SetSize(size);
}

void CopyOnWriteBuffer::CloneDataIfReferenced(size_t capacity) {
  if (!buffer_ || buffer_->HasOneRef()) return;
  buffer_ = new Store(buffer_->data(), buffer_->size(), std::max(buffer_->size(), capacity));
}

void CopyOnWriteBuffer::SetData(const uint8_t* data, size_t size) {
  if (!buffer_ || !buffer_->HasOneRef()) {
    buffer_ = size > 0 ? new Store(data, size) : nullptr;
    return;
  }
  buffer_->SetData(data, size);
}

void CopyOnWriteBuffer::AppendData(const uint8_t* data, size_t size) {
  if (size == 0) return;
  if (!buffer_) {
    buffer_ = new Store(data, size);
    return;
  }
  CloneDataIfReferenced(buffer_->size() + size);
  buffer_->AppendData(data, size);
}

bool CopyOnWriteBuffer::operator==(const CopyOnWriteBuffer& other) const {
  if (buffer_.get() == other.buffer_.get()) return true;
  return size() == other.size() && (size() == 0 || std::memcmp(cdata(), other.cdata(), size()) == 0);
}

}  // namespace rtc
