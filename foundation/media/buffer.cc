/*
 * Frees a buffer's payload in the way chosen at construction.
 */
#include "foundation/media/buffer.h"

#include <cstdlib>

namespace avbase {

Buffer::~Buffer() {
  if (owns_ && data_) {
    if (array_delete_) {
      delete[] data_;
    } else {
      std::free(data_);
    }
  }
  data_ = nullptr;
}

ReferCountedObject<Buffer>* Buffer::CreateOwned(uint8_t* data, uint32_t size) {
  auto* buffer = new ReferCountedObject<Buffer>(data, size, size, false, true);
  // The count starts at zero; this first reference belongs to the caller.
  buffer->AddRef();
  return buffer;
}

}  // namespace avbase
