// Rounded average of 16-wide blocks and the macroblock vector update.
#include <emmintrin.h>

#include <cstddef>

#include "codec/h264/common/x86/mc_kernels.h"

// Averages 16-wide blocks four rows per step at any alignment, and separately fills 16 motion
// vector entries with one value.
void PixelAvgWidthEq16_sse2(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrcA, int32_t iSrcAStride,
                            const uint8_t* pSrcB, int32_t iSrcBStride, int32_t iHeight) {
  const std::ptrdiff_t kD = iDstStride, kA = iSrcAStride, kB = iSrcBStride;
  do {
    #pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pSrcA + i * kA));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pSrcB + i * kB));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pDst + i * kD), _mm_avg_epu8(a, b));
    }
    pDst += 4 * kD;
    pSrcA += 4 * kA;
    pSrcB += 4 * kB;
    // The test follows the work, so a height of 6 processes 8 rows.
    iHeight -= 4;
  } while (iHeight > 0);
}

void UpdateMbMv_sse2(uint32_t* pMvBuffer, const uint32_t kuiMv) {
  const __m128i v = _mm_set1_epi32(static_cast<int32_t>(kuiMv));
  __m128i* p = reinterpret_cast<__m128i*>(pMvBuffer);
  // The four aligned stores cover 64 bytes, so pMvBuffer must be 16-byte aligned and hold 16
  // entries.
  _mm_store_si128(p, v);
  _mm_store_si128(p + 1, v);
  _mm_store_si128(p + 2, v);
  _mm_store_si128(p + 3, v);
}
