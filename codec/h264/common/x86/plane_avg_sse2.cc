// 16- and 20-wide averages and the 16-wide copies over the sample planes,
// with 16-byte stores to aligned destination rows.
#include <emmintrin.h>

#include <cstddef>
#include <cstring>

#include "codec/h264/common/x86/plane_kernels.h"

namespace {

// Averages or copies 16 columns per row through unaligned source loads and aligned destination
// stores, with a separate 4-byte tail for width 20; the aligned copy also loads its source
// aligned. Each entry keeps its position in its own by-value pointers and tests the height after a
// group of rows.
inline __m128i LoadU(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void StoreA(uint8_t* p, __m128i v) { _mm_store_si128(reinterpret_cast<__m128i*>(p), v); }

// Columns 16..19: the first source read 8 bytes wide.
inline void Tail4(uint8_t* pDst, const uint8_t* p1, const uint8_t* p2) {
  // memcpy reads exactly 4 bytes of the second source, whatever its alignment.
  int32_t k;
  memcpy(&k, p2, 4);
  const int32_t v = _mm_cvtsi128_si32(
      _mm_avg_epu8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p1)), _mm_cvtsi32_si128(k)));
  memcpy(pDst, &v, 4);
}

}  // namespace

LUMEN_PIXEL_AVG2(PixelAvg2Width16_sse2) {
  do {
    StoreA(pDst, _mm_avg_epu8(LoadU(pSrc1), LoadU(pSrc2)));
    StoreA(pDst + iDstStride, _mm_avg_epu8(LoadU(pSrc1 + iSrcStride), LoadU(pSrc2 + iSrcStride)));
    pDst += 2 * iDstStride;
    pSrc1 += 2 * iSrcStride;
    pSrc2 += 2 * iSrcStride;
    // A height of 17 goes 17, 15, ..., 1, -1 and so writes 18 rows.
    iHeight -= 2;
  } while (iHeight > 0);
}

LUMEN_PIXEL_AVG2(PixelAvg2Width20_sse2) {
  do {
    for (int r = 0; r < 2; ++r) {
      uint8_t* d = pDst + r * iDstStride;
      const uint8_t* a = pSrc1 + r * iSrcStride;
      const uint8_t* b = pSrc2 + r * iSrcStride;
      StoreA(d, _mm_avg_epu8(LoadU(a), LoadU(b)));
      Tail4(d + 16, a + 16, b + 16);
    }
    pDst += 2 * iDstStride;
    pSrc1 += 2 * iSrcStride;
    pSrc2 += 2 * iSrcStride;
    iHeight -= 2;
  } while (iHeight > 0);
}

LUMEN_PIXEL_COPY(PixelCopyWidth16_sse2) {
  do {
    #pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) StoreA(pDst + i * iDstStride, LoadU(pSrc + i * iSrcStride));
    pDst += 4 * iDstStride;
    pSrc += 4 * iSrcStride;
    iHeight -= 4;
  } while (iHeight > 0);
}

LUMEN_PIXEL_COPY(PixelCopyAlignedWidth16_sse2) {
  do {
    #pragma GCC unroll 4
    // The source and both strides must be multiples of 16, since _mm_load_si128 faults on an
    // unaligned address.
    for (int i = 0; i < 4; ++i)
      StoreA(pDst + i * iDstStride, _mm_load_si128(reinterpret_cast<const __m128i*>(pSrc + i * iSrcStride)));
    pDst += 4 * iDstStride;
    pSrc += 4 * iSrcStride;
    iHeight -= 4;
  } while (iHeight > 0);
}
