/*
 * Averages two blocks 16 bytes wide row by row, rounding halves up, so bytes 1 and 2 give 2. Loads
 * and stores need no alignment; a height of zero writes nothing.
 */
#include <emmintrin.h>

#include "codec/h264/testing/probe_kernel.h"

namespace h264test {

void ProbeAverage16_sse2(uint8_t* pDst, int32_t iDstStride, const uint8_t* pA, int32_t iAStride, const uint8_t* pB,
                         int32_t iBStride, int32_t iHeight) {
  for (int32_t y = 0; y < iHeight; ++y) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pA));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pB));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pDst), _mm_avg_epu8(a, b));
    pDst += iDstStride;
    pA += iAStride;
    pB += iBStride;
  }
}

}  // namespace h264test
