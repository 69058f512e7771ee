#pragma once
// Byte buffer whose copies share one reference-counted store until one of them
// is written or resized.
#include <cstddef>
#include <cstdint>

#include "foundation/rtc_base/buffer.h"
#include "foundation/rtc_base/ref_counted_object.h"
#include "foundation/rtc_base/scoped_refptr.h"

namespace rtc {

class CopyOnWriteBuffer {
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
  const uint8_t* cdata() const { return buffer_ ? buffer_->data() : nullptr; }
  const uint8_t* data() const { return cdata(); }
  // Write access: a shared store is copied first.
  uint8_t* data();

  size_t size() const { return buffer_ ? buffer_->size() : 0; }
  size_t capacity() const { return buffer_ ? buffer_->capacity() : 0; }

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
  using Store = RefCountedObject<BufferT<uint8_t>>;
  scoped_refptr<Store> buffer_;
};

}  // namespace rtc
