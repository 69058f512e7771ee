#pragma once
// Counts the heap allocations of the calling thread (global operator new).
#include <cstdint>

namespace webrtc {
uint64_t ThreadAllocationCount();
}  // namespace webrtc
