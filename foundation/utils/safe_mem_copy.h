#pragma once
#include <cstdint>

namespace avbase {

// Copies `length` bytes when they fit in `dst_capacity` (overlapping ranges as
// memmove) and returns `length`; returns 0 and copies nothing when they do not
// fit or a pointer or size is null.
uint32_t SafeMemCopy(uint8_t* dst, uint32_t dst_capacity, const uint8_t* src, uint32_t length);

}  // namespace avbase
