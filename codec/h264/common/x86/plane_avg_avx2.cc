// 32-wide average over the sample planes (serves width 20), with 32-byte
// stores to aligned destination rows.
#include <immintrin.h>

#include <cstddef>

#include "codec/h264/common/x86/plane_kernels.h"

LUMEN_PIXEL_AVG2(PixelAvg2Width20_avx2) {
  do {
    for (int r = 0; r < 2; ++r) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pSrc1 + r * iSrcStride));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pSrc2 + r * iSrcStride));
      _mm256_store_si256(reinterpret_cast<__m256i*>(pDst + r * iDstStride), _mm256_avg_epu8(a, b));
    }
    pDst += 2 * iDstStride;
    pSrc1 += 2 * iSrcStride;
    pSrc2 += 2 * iSrcStride;
    iHeight -= 2;
  } while (iHeight > 0);
  _mm256_zeroupper();
}
