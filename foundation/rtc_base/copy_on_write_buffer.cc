/*
 * Implements a byte buffer whose copies share one heap store until one of them changes. Copying
 * adds a reference, destroying or reassigning drops one, and the last Release frees the store.
 * Writers first obtain a private store, by cloning or replacing a shared one, and then write in
 * place, so other holders keep the old bytes. A null store_ is an empty buffer without an
 * allocation.
 */
#include "foundation/rtc_base/copy_on_write_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace rtc {

CopyOnWriteBuffer::Store* CopyOnWriteBuffer::NewStore(const uint8_t* data, size_t size,
                                                      size_t capacity) {
  // The header is constructed in place at the front of a raw allocation, so Release has to pair an
  // explicit destructor call with ::operator delete. Bytes that are not copied from `data` stay
  // uninitialised.
  Store* store = new (::operator new(sizeof(Store) + capacity)) Store();
  store->refs.store(1, std::memory_order_relaxed);
  store->size = size;
  store->capacity = capacity;
  if (data != nullptr && size > 0) std::memcpy(store->bytes(), data, size);
  return store;
}

void CopyOnWriteBuffer::Release(Store* store) {
  // fetch_sub returns the old count, so 1 marks the last holder. Acquire-release ordering makes
  // the other holders' earlier accesses complete before the memory is freed.
  if (store != nullptr && store->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    store->~Store();
    ::operator delete(store);
  }
}

bool CopyOnWriteBuffer::Shared() const {
  return store_ != nullptr && store_->refs.load(std::memory_order_acquire) != 1;
}

void CopyOnWriteBuffer::Reallocate(size_t keep, size_t capacity) {
  Store* fresh = NewStore(store_ ? store_->bytes() : nullptr, keep, capacity);
  Release(store_);
  store_ = fresh;
}

void CopyOnWriteBuffer::EnsureCapacityWithHeadroom(size_t needed) {
  if (store_->capacity >= needed) return;
  // Needs a non-null store_. With capacity 10, a need of 12 gives 15, while a need of 40 gives
  // exactly 40.
  const size_t grown = store_->capacity + store_->capacity / 2;
  Reallocate(store_->size, std::max(grown, needed));
}

CopyOnWriteBuffer::CopyOnWriteBuffer() = default;

CopyOnWriteBuffer::CopyOnWriteBuffer(const CopyOnWriteBuffer& other) : store_(other.store_) {
  if (store_) store_->refs.fetch_add(1, std::memory_order_relaxed);
}

CopyOnWriteBuffer::CopyOnWriteBuffer(CopyOnWriteBuffer&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)) {}

CopyOnWriteBuffer::CopyOnWriteBuffer(size_t size) : CopyOnWriteBuffer(size, size) {}

CopyOnWriteBuffer::CopyOnWriteBuffer(size_t size, size_t capacity)
    : store_(size > 0 || capacity > 0 ? NewStore(nullptr, size, std::max(size, capacity))
                                      : nullptr) {}

CopyOnWriteBuffer::CopyOnWriteBuffer(const uint8_t* data, size_t size)
    : store_(size > 0 ? NewStore(data, size, size) : nullptr) {}

CopyOnWriteBuffer::~CopyOnWriteBuffer() { Release(store_); }

CopyOnWriteBuffer& CopyOnWriteBuffer::operator=(const CopyOnWriteBuffer& other) {
  // Covers self-assignment as well as two buffers that already share a store; neither needs its
  // count changed.
  if (other.store_ != store_) {
    if (other.store_) other.store_->refs.fetch_add(1, std::memory_order_relaxed);
    Release(store_);
    store_ = other.store_;
  }
  return *this;
}

CopyOnWriteBuffer& CopyOnWriteBuffer::operator=(CopyOnWriteBuffer&& other) noexcept {
  if (this != &other) {
    Release(store_);
    store_ = std::exchange(other.store_, nullptr);
  }
  return *this;
}

uint8_t* CopyOnWriteBuffer::data() {
  if (!store_) return nullptr;
  CloneDataIfReferenced(store_->capacity);
  return store_->bytes();
}

void CopyOnWriteBuffer::SetSize(size_t size) {
  if (!store_) {
    if (size > 0) store_ = NewStore(nullptr, size, size);
    return;
  }
  // Only the surviving bytes are copied: shrinking a shared store from 8 to 3 copies 3 but keeps
  // capacity 8. Growing it allocates exactly `size`, so the headroom step below then finds enough
  // room.
  if (Shared()) Reallocate(std::min(store_->size, size), std::max(store_->capacity, size));
  EnsureCapacityWithHeadroom(size);
  store_->size = size;
}

void CopyOnWriteBuffer::CloneDataIfReferenced(size_t capacity) {
  if (!Shared()) return;
  Reallocate(store_->size, std::max(store_->size, capacity));
}

void CopyOnWriteBuffer::SetData(const uint8_t* data, size_t size) {
  if (!store_ || Shared()) {
    Release(store_);
    store_ = size > 0 ? NewStore(data, size, size) : nullptr;
    return;
  }
  // With the size at 0 first, any reallocation in AppendData carries over no old bytes, and a
  // large enough store is reused.
  store_->size = 0;
  AppendData(data, size);
}

void CopyOnWriteBuffer::AppendData(const uint8_t* data, size_t size) {
  if (size == 0) return;
  if (!store_) {
    store_ = NewStore(data, size, size);
    return;
  }
  CloneDataIfReferenced(store_->size + size);
  EnsureCapacityWithHeadroom(store_->size + size);
  std::memcpy(store_->bytes() + store_->size, data, size);
  store_->size += size;
}

bool CopyOnWriteBuffer::operator==(const CopyOnWriteBuffer& other) const {
  if (store_ == other.store_) return true;
  return size() == other.size() && (size() == 0 || std::memcmp(cdata(), other.cdata(), size()) == 0);
}

}  // namespace rtc
