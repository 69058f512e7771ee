#pragma once
// Float to 16-bit conversion of the engine: clamp, then truncate toward zero.
#include <cstdint>

inline int16_t SaturateToInt16(float v) {
  if (v < -32768.0f) return -32768;
  if (v > 32767.0f) return 32767;
  return static_cast<int16_t>(v);
}

inline int16_t SaturateToInt16(int32_t v) {
  if (v < -32768) return -32768;
  if (v > 32767) return 32767;
  return static_cast<int16_t>(v);
}
