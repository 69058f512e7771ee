// SSSE3 reductions: halving by vertical averages first, quarter and third
// by byte shuffles (reference rounding).
#include <cstddef>

#include "codec/h264/preprocess/x86/downsample_kernels.h"
#include "codec/h264/preprocess/x86/downsample_ssse3_inl.h"

namespace VaroVP {

namespace {

// Averages down the rows before averaging across, and the order shows in the result because each
// _mm_avg_epu8 rounds up. With top samples 0, 1 and bottom samples 2, 1 the columns give 1 and 1,
// hence 1; going across first would give 1 and 2, hence 2.
template <int32_t kGroup>
void HalveVerticalFirst(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride,
                        int32_t iSrcWidth, int32_t iSrcHeight) {
  if (iSrcWidth < 2 || iSrcHeight < 2) return;
  const int32_t kiOut = iSrcWidth >> 1;
  // Even columns go to the low half and odd columns to the high half, so each pair's two members
  // can be lined up by moving 64-bit halves.
  const __m128i kEvenOdd = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  for (int32_t j = 0; j < iSrcHeight >> 1; ++j) {
    const uint8_t* t = pSrc + static_cast<std::ptrdiff_t>(2 * j) * iSrcStride;
    const uint8_t* b = t + iSrcStride;
    uint8_t* d = pDst + static_cast<std::ptrdiff_t>(j) * iDstStride;
    int32_t i = 0;
    // A step runs only when all its outputs are still needed, which keeps both loads and stores
    // inside the rows.
    for (; i + kGroup / 2 <= kiOut; i += kGroup / 2) {
      // Columns 2i.. averaged down the rows, then in pairs.
      const __m128i v0 = _mm_shuffle_epi8(_mm_avg_epu8(LoadU(t + 2 * i), LoadU(b + 2 * i)), kEvenOdd);
      if constexpr (kGroup == 32) {
        const __m128i v1 = _mm_shuffle_epi8(_mm_avg_epu8(LoadU(t + 2 * i + 16), LoadU(b + 2 * i + 16)), kEvenOdd);
        StoreU(d + i, _mm_avg_epu8(_mm_unpacklo_epi64(v0, v1), _mm_unpackhi_epi64(v0, v1)));
      } else {
        // The high half holds the odd columns; copying it down pairs it with the even ones, and
        // the low 8 bytes are the result.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + i), _mm_avg_epu8(v0, _mm_unpackhi_epi64(v0, v0)));
      }
    }
    // The tail has to average in the same order as the vector steps, or the last columns would
    // round differently.
    for (; i < kiOut; ++i) d[i] = CellAverageVerticalFirst(t + 2 * i, b + 2 * i);
  }
}

}  // namespace

void HalveDownsampleW32_ssse3(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride,
                              int32_t iSrcWidth, int32_t iSrcHeight) {
  HalveVerticalFirst<32>(pDst, iDstStride, pSrc, iSrcStride, iSrcWidth, iSrcHeight);
}
void HalveDownsampleW16_ssse3(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride,
                              int32_t iSrcWidth, int32_t iSrcHeight) {
  HalveVerticalFirst<16>(pDst, iDstStride, pSrc, iSrcStride, iSrcWidth, iSrcHeight);
}
void QuarterDownsample_ssse3(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride,
                             int32_t iSrcWidth, int32_t iSrcHeight) {
  Quarter(pDst, iDstStride, pSrc, iSrcStride, iSrcWidth, iSrcHeight);
}
// Unlike the halving and quarter forms, this one is told the output height, and the source rows
// needed follow from it.
void OneThirdDownsample_ssse3(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride,
                              int32_t iSrcWidth, int32_t iDstHeight) {
  OneThird(pDst, iDstStride, pSrc, iSrcStride, iSrcWidth, iDstHeight);
}

}  // namespace VaroVP
