#pragma once
// Fast pseudo-random numbers (64-bit xorshift). Not for secrets.
#include <cstdint>

namespace webrtc {

class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}

  // Steps the state (x ^= x >> 12, x ^= x << 25, x ^= x >> 27) and returns it.
  // A seed of 0 stays 0 for ever: callers seed with a non-zero value.
  uint64_t NextState();
  // The low 32 bits of the stepped state times 0x4F6CDD1D.
  uint32_t Rand();
  // Uniform in [low, high].
  uint32_t Rand(uint32_t low, uint32_t high);

 private:
  uint64_t state_;
};

}  // namespace webrtc
