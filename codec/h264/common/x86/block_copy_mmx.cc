// 8-wide block copies with 8-byte moves. Written with the 64-bit halves of
// the vector registers, so no MMX state is left behind.
#include <emmintrin.h>
#include <xmmintrin.h>

#include <cstddef>

#include "codec/h264/common/block_copy.h"

namespace {

inline void CopyEightRows(uint8_t* pDst, std::ptrdiff_t iDstStride, const uint8_t* pSrc, std::ptrdiff_t iSrcStride,
                          bool bPrefetch) {
  if (bPrefetch) {  // rows 2 and 3, non-temporal
    _mm_prefetch(reinterpret_cast<const char*>(pSrc + 2 * iSrcStride), _MM_HINT_NTA);
    _mm_prefetch(reinterpret_cast<const char*>(pSrc + 3 * iSrcStride), _MM_HINT_NTA);
  }
  __m128i r[8];
  #pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) r[i] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pSrc + i * iSrcStride));
  #pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) _mm_storel_epi64(reinterpret_cast<__m128i*>(pDst + i * iDstStride), r[i]);
}

}  // namespace

void VaroCopy8x16_mmx(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride) {
  CopyEightRows(pDst, iDstStride, pSrc, iSrcStride, false);
  CopyEightRows(pDst + 8 * static_cast<std::ptrdiff_t>(iDstStride), iDstStride,
                pSrc + 8 * static_cast<std::ptrdiff_t>(iSrcStride), iSrcStride, false);
}

void VaroCopy8x8_mmx(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride) {
  CopyEightRows(pDst, iDstStride, pSrc, iSrcStride, true);
}
