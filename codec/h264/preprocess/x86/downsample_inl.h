#pragma once
// Cell averages of the downsampling kernels (internal linkage; the
// including unit's flags pick the instructions).
#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace VaroVP {
namespace {

inline __m128i LoadU(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void StoreU(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Bytes 0, 2, .., 30 and 1, 3, .., 31 of two vectors.
inline void SplitEvenOdd(__m128i v0, __m128i v1, __m128i* pEven, __m128i* pOdd) {
  const __m128i kLow = _mm_set1_epi16(0x00FF);
  *pEven = _mm_packus_epi16(_mm_and_si128(v0, kLow), _mm_and_si128(v1, kLow));
  *pOdd = _mm_packus_epi16(_mm_srli_epi16(v0, 8), _mm_srli_epi16(v1, 8));
}

// Reference order: horizontal pairs first.
inline __m128i CellAverage(__m128i a, __m128i b, __m128i c, __m128i d) {
  return _mm_avg_epu8(_mm_avg_epu8(a, b), _mm_avg_epu8(c, d));
}

inline uint8_t CellAverageScalar(const uint8_t* t, const uint8_t* b) {
  return static_cast<uint8_t>((((t[0] + t[1] + 1) >> 1) + ((b[0] + b[1] + 1) >> 1) + 1) >> 1);
}
inline uint8_t CellAverageVerticalFirst(const uint8_t* t, const uint8_t* b) {
  return static_cast<uint8_t>((((t[0] + b[0] + 1) >> 1) + ((t[1] + b[1] + 1) >> 1) + 1) >> 1);
}

// Saves the bytes after the last output row and puts them back.
class RowEndGuard {
 public:
  RowEndGuard(uint8_t* p, int32_t n) : p_(p), n_(n) { std::memcpy(saved_, p, static_cast<size_t>(n)); }
  ~RowEndGuard() { std::memcpy(p_, saved_, static_cast<size_t>(n_)); }

 private:
  uint8_t* p_;
  int32_t n_;
  uint8_t saved_[16];
};

}  // namespace
}  // namespace VaroVP
