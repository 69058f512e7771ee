/*
 * Steps a 64-bit state and derives the 32-bit and ranged draws from it, one step per draw.
 */
#include "foundation/rtc_base/random.h"

namespace webrtc {

uint64_t Random::NextState() {
  state_ ^= state_ >> 12;
  state_ ^= state_ << 25;
  state_ ^= state_ >> 27;
  return state_;
}

uint32_t Random::Rand() { return static_cast<uint32_t>(NextState() * 0x4F6CDD1Dull); }

uint32_t Random::Rand(uint32_t low, uint32_t high) {
  const uint64_t r = Rand();
  // Span in 64 bits: [0, 0xFFFFFFFF] has 2^32 values.
  const uint64_t span = static_cast<uint64_t>(high - low) + 1;
  // For 10 to 20 the span is 11; r = 0x80000000 scales to 5 and gives 15.
  return low + static_cast<uint32_t>((r * span) >> 32);
}

}  // namespace webrtc
