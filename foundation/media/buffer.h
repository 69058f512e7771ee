#pragma once
// Reference-counted byte buffer under frames, packets and network records.
// Always made as ReferCountedObject<Buffer>.
#include <cstdint>

#include "foundation/media/refer_counted_object.h"

namespace avbase {

class Buffer : public ReferCountInterface {
 public:
  Buffer() = default;
  // Takes `data` (may be null). With `owns` the buffer frees it at destruction,
  // with delete[] when `array_delete` is set, else with free().
  Buffer(uint8_t* data, uint32_t size, uint32_t capacity, bool array_delete, bool owns)
      : data_(data), size_(size), capacity_(capacity), array_delete_(array_delete), owns_(owns) {}
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // A new buffer over `data` (malloc memory, freed with free()), holding one reference.
  static ReferCountedObject<Buffer>* CreateOwned(uint8_t* data, uint32_t size);

  // The payload: data + offset, or null without memory.
  uint8_t* data() const { return data_ ? data_ + offset_ : nullptr; }
  uint32_t size() const { return size_; }

  uint8_t* data_ = nullptr;
  uint32_t offset_ = 0;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
  bool array_delete_ = false;
  bool owns_ = false;

 protected:
  ~Buffer() override;
};

}  // namespace avbase
