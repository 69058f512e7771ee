#pragma once
// The last step of the texture hint on 128-bit registers (internal
// linkage): from the sixteen 4x4 means, two rows of blocks per register in
// 16-bit lanes, to Q - (S * S >> 4).
#include <emmintrin.h>

#include <cstdint>

namespace {

inline int32_t VarianceOfMeans(__m128i vMeans01, __m128i vMeans23) {
  const __m128i kOnes = _mm_set1_epi16(1);
  // Means are at most 255: pairs of squares and of means fit 32 bits.
  __m128i vSquares = _mm_add_epi32(_mm_madd_epi16(vMeans01, vMeans01), _mm_madd_epi16(vMeans23, vMeans23));
  __m128i vSum = _mm_add_epi32(_mm_madd_epi16(vMeans01, kOnes), _mm_madd_epi16(vMeans23, kOnes));
  vSquares = _mm_add_epi32(vSquares, _mm_shuffle_epi32(vSquares, 0x4E));
  vSquares = _mm_add_epi32(vSquares, _mm_shuffle_epi32(vSquares, 0xB1));
  vSum = _mm_add_epi32(vSum, _mm_shuffle_epi32(vSum, 0x4E));
  vSum = _mm_add_epi32(vSum, _mm_shuffle_epi32(vSum, 0xB1));
  const int32_t kiSum = _mm_cvtsi128_si32(vSum);
  return _mm_cvtsi128_si32(vSquares) - ((kiSum * kiSum) >> 4);
}

// Four rows of 16 samples added column by column in 16-bit lanes: columns
// 0..7 in *pLo, 8..15 in *pHi.
inline void AddFourRows(const uint8_t* p, int32_t iStride, __m128i* pLo, __m128i* pHi) {
  const __m128i kZero = _mm_setzero_si128();
  __m128i lo = kZero, hi = kZero;
  for (int32_t y = 0; y < 4; ++y, p += iStride) {
    const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    lo = _mm_add_epi16(lo, _mm_unpacklo_epi8(r, kZero));
    hi = _mm_add_epi16(hi, _mm_unpackhi_epi8(r, kZero));
  }
  *pLo = lo;
  *pHi = hi;
}

}  // namespace
