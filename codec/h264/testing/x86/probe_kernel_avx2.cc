/*
 * Averages two blocks 16 bytes wide into pDst, rounding halves up, (a + b + 1) >> 1, two rows per
 * step and an odd last row in 128-bit form.
 */
#include <immintrin.h>

#include "codec/h264/testing/probe_kernel.h"

namespace h264test {

// Two rows per 256-bit register.
void ProbeAverage16_avx2(uint8_t* pDst, int32_t iDstStride, const uint8_t* pA, int32_t iAStride, const uint8_t* pB,
                         int32_t iBStride, int32_t iHeight) {
  int32_t y = 0;
  for (; y + 2 <= iHeight; y += 2) {
    // The high half is the first argument, so the lower row sits in the upper lane, as in the
    // store below.
    const __m256i a = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(pA + iAStride),
                                          reinterpret_cast<const __m128i*>(pA));
    const __m256i b = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(pB + iBStride),
                                          reinterpret_cast<const __m128i*>(pB));
    _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(pDst + iDstStride), reinterpret_cast<__m128i*>(pDst),
                         _mm256_avg_epu8(a, b));
    pDst += 2 * iDstStride;
    pA += 2 * iAStride;
    pB += 2 * iBStride;
  }
  // Height 5 leaves row 4 here.
  if (y < iHeight) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pA));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pB));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pDst), _mm_avg_epu8(a, b));
  }
  // Clears the upper halves so that later legacy SSE code pays no transition penalty.
  _mm256_zeroupper();
}

}  // namespace h264test
