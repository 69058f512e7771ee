#pragma once
// Fast pseudo-random numbers (64-bit xorshift). Not for secrets.
#include <cstdint>

namespace webrtc {

class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}

  // Uniform in [low, high].
  uint32_t Rand(uint32_t low, uint32_t high);

 private:
  uint64_t state_;
};

}  // namespace webrtc
