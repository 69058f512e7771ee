#pragma once
// Divisions of a 32-bit value by the low 16 bits of another, saturating.
#include <cstdint>

// a / (int16) b, or 0x7FFFFFFF when the low 16 bits of b are 0.
inline int32_t div32_by16(int32_t a, int32_t b) {
  const int16_t d = static_cast<int16_t>(b);
  if (d == 0) return 0x7FFFFFFF;
  if (d == -1 && a == INT32_MIN) return 0x7FFFFFFF;
  return a / d;
}

// (int16)(a / (int16) b), or 32767 when the low 16 bits of b are 0.
inline int16_t div32_by16_to16(int32_t a, int32_t b) {
  const int16_t d = static_cast<int16_t>(b);
  if (d == 0) return 32767;
  if (d == -1 && a == INT32_MIN) return 0;
  return static_cast<int16_t>(a / d);
}
