#pragma once
// Byte buffer whose copies share one reference-counted store until one of them
// is written or resized. A store is one allocation: its count, size and
// capacity, then the bytes.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace rtc {

class CopyOnWriteBuffer {
  struct StoreHeader {
    std::atomic<int> refs;
    size_t size;
    size_t capacity;
  };

 public:
  CopyOnWriteBuffer();
  CopyOnWriteBuffer(const CopyOnWriteBuffer& other);
  CopyOnWriteBuffer(CopyOnWriteBuffer&& other) noexcept;
  // No store for size 0; otherwise size = capacity = `size`, contents not initialised.
  explicit CopyOnWriteBuffer(size_t size);
  CopyOnWriteBuffer(size_t size, size_t capacity);
  CopyOnWriteBuffer(const uint8_t* data, size_t size);
  ~CopyOnWriteBuffer();

  CopyOnWriteBuffer& operator=(const CopyOnWriteBuffer& other);
  CopyOnWriteBuffer& operator=(CopyOnWriteBuffer&& other) noexcept;

  // Read access; null when there is no store.
  const uint8_t* cdata() const { return store_ ? store_->bytes() : nullptr; }
  const uint8_t* data() const { return cdata(); }
  // Write access: a shared store is copied first.
  uint8_t* data();

  size_t size() const { return store_ ? store_->size : 0; }
  size_t capacity() const { return store_ ? store_->capacity : 0; }

  // Resizes this copy only. A shared store is replaced by a private one holding
  // the bytes that stay; growing a private store follows the headroom rule.
  void SetSize(size_t size);
  // Replaces a shared store by a private copy of all its bytes with at least
  // `capacity`; a private store is left alone.
  void CloneDataIfReferenced(size_t capacity);

  void SetData(const uint8_t* data, size_t size);
  void AppendData(const uint8_t* data, size_t size);

  bool operator==(const CopyOnWriteBuffer& other) const;
  bool operator!=(const CopyOnWriteBuffer& other) const { return !(*this == other); }

 private:
  struct Store : StoreHeader {
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this + 1); }
    const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(this + 1); }
  };
  // A store of `capacity` bytes holding the first `size` bytes of `data`
  // (none when `data` is null).
  static Store* NewStore(const uint8_t* data, size_t size, size_t capacity);
  static void Release(Store* store);
  bool Shared() const;
  // Replaces the store with a private one of `capacity` keeping `keep` bytes.
  void Reallocate(size_t keep, size_t capacity);
  // A private store of at least `needed` bytes, growing by half when it grows.
  void EnsureCapacityWithHeadroom(size_t needed);

  Store* store_ = nullptr;
};

}  // namespace rtc
