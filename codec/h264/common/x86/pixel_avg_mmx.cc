// Rounded averages of 4- and 8-wide blocks, on the low halves of the vector
// registers (no MMX state is left behind).
#include <emmintrin.h>

#include <cstddef>

#include "codec/h264/common/x86/mc_kernels.h"

namespace {

// Averages two blocks byte by byte as (a + b + 1) >> 1, so 1 and 2 give 2, with a separate stride
// for each of the three pointers.
inline __m128i Load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }

}  // namespace

void PixelAvgWidthEq4_mmx(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrcA, int32_t iSrcAStride,
                          const uint8_t* pSrcB, int32_t iSrcBStride, int32_t iHeight) {
  do {
    int32_t b;
    __builtin_memcpy(&b, pSrcB, 4);
    // Source A is read 8 bytes wide, so 4 bytes past each of its rows must be readable; the low
    // four averages are kept.
    const int32_t v = _mm_cvtsi128_si32(_mm_avg_epu8(Load8(pSrcA), _mm_cvtsi32_si128(b)));
    __builtin_memcpy(pDst, &v, 4);
    pDst += iDstStride;
    pSrcA += iSrcAStride;
    pSrcB += iSrcBStride;
  } while (--iHeight > 0);
}

void PixelAvgWidthEq8_mmx(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrcA, int32_t iSrcAStride,
                          const uint8_t* pSrcB, int32_t iSrcBStride, int32_t iHeight) {
  const std::ptrdiff_t kD = iDstStride, kA = iSrcAStride, kB = iSrcBStride;
  do {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pDst), _mm_avg_epu8(Load8(pSrcA), Load8(pSrcB)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pDst + kD), _mm_avg_epu8(Load8(pSrcA + kA), Load8(pSrcB + kB)));
    pDst += 2 * kD;
    pSrcA += 2 * kA;
    pSrcB += 2 * kB;
    // Rows go in pairs, so a height of 5 writes 6 rows.
    iHeight -= 2;
  } while (iHeight > 0);
}
