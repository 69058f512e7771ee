/*
 * Copies a block whole or not at all, returning 0 when refused.
 */
#include "foundation/utils/safe_mem_copy.h"

#include <cstring>

namespace avbase {

uint32_t SafeMemCopy(uint8_t* dst, uint32_t dst_capacity, const uint8_t* src, uint32_t length) {
  if (dst_capacity < length || !dst || dst_capacity == 0 || !src || length == 0) return 0;
  const uintptr_t d = reinterpret_cast<uintptr_t>(dst);
  const uintptr_t s = reinterpret_cast<uintptr_t>(src);
  const uintptr_t distance = d > s ? d - s : s - d;
  // Closer than `length` means overlap, which memcpy forbids: addresses 100 and 104 with length 8
  // need memmove.
  if (distance < length) {
    std::memmove(dst, src, length);
  } else {
    std::memcpy(dst, src, length);
  }
  return length;
}

}  // namespace avbase
