// Plain rounding average of 16-wide blocks in VEX form (AVX).
#include <immintrin.h>

#include "codec/h264/common/x86/weighted_pred_kernels.h"

// Each pass averages two rows as (a + b + 1) >> 1, so 5 and 6 give 6. iHeight must be positive and
// even, because the body runs before the height is tested.
LUMEN_PIXEL_BIAVG_BODY(PixelAvgPlainWidth16_avx) {
  (void)iWeight;
  do {
    for (int r = 0; r < 2; ++r)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pDst + r * iDstStride),
                       _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pSrc1 + r * iSrc1Stride)),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(pSrc2 + r * iSrc2Stride))));
    pDst += 2 * iDstStride;
    pSrc1 += 2 * iSrc1Stride;
    pSrc2 += 2 * iSrc2Stride;
    iHeight -= 2;
  } while (iHeight > 0);
}
