// 4x4 intra best-of-three by SATD: vertical, horizontal and DC costed
// against the source, the cheapest prediction written out.
#include <emmintrin.h>

#include <cstring>

#include "codec/h264/common/x86/distortion_kernels.h"
#include "codec/h264/common/x86/intra_best_of_three_inl.h"
#include "codec/h264/common/x86/satd_inl.h"

namespace {

inline __m128i Row4(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}

}  // namespace

// Vertical and horizontal share one slice (left and right half), DC takes
// the left half of another.
int32_t IntraBestOfThreeSatd4x4_sse2(uint8_t* pRec, int32_t iRecStride, const uint8_t* pSrc, int32_t iSrcStride,
                                     uint8_t* pPred, int32_t* pBestMode, int32_t iCostDc, int32_t iCostH,
                                     int32_t iCostV) {
  const std::ptrdiff_t r = iRecStride, s = iSrcStride;
  const uint8_t* kpTop = pRec - r;
  const uint8_t kuiDc =
      static_cast<uint8_t>((SumTop(pRec, iRecStride, 0, 4) + SumLeft(pRec, iRecStride, 0, 4) + 4) >> 3);
  const __m128i kZero = _mm_setzero_si128();
  const __m128i vTop = Row4(kpTop);
  const __m128i vDc = _mm_set1_epi16(kuiDc);
  __m128i vh[4], dc[4];
  uint8_t left[4];
  for (int32_t y = 0; y < 4; ++y) {
    left[y] = pRec[y * r - 1];
    const __m128i vSrc = Row4(pSrc + y * s);
    const __m128i vPred = _mm_unpacklo_epi32(vTop, _mm_set1_epi8(static_cast<char>(left[y])));
    const __m128i vSrc16 = _mm_unpacklo_epi8(_mm_unpacklo_epi32(vSrc, vSrc), kZero);
    vh[y] = _mm_sub_epi16(vSrc16, _mm_unpacklo_epi8(vPred, kZero));
    dc[y] = _mm_sub_epi16(_mm_unpacklo_epi8(vSrc, kZero), vDc);
    dc[y] = _mm_unpacklo_epi64(dc[y], kZero);
  }
  const __m128i kVh = SatdSlice(vh[0], vh[1], vh[2], vh[3]);  // lanes 0, 1 vertical; 2, 3 horizontal
  const __m128i kDcSums = SatdSlice(dc[0], dc[1], dc[2], dc[3]);
  const int32_t kiV = _mm_cvtsi128_si32(kVh) + _mm_cvtsi128_si32(_mm_srli_si128(kVh, 4)) + iCostV;
  const int32_t kiH = _mm_cvtsi128_si32(_mm_srli_si128(kVh, 8)) + _mm_cvtsi128_si32(_mm_srli_si128(kVh, 12)) + iCostH;
  const int32_t kiDc = _mm_cvtsi128_si32(kDcSums) + _mm_cvtsi128_si32(_mm_srli_si128(kDcSums, 4)) + iCostDc;
  // The costs compare as signed 16-bit values.
  const int16_t v = static_cast<int16_t>(kiV), h = static_cast<int16_t>(kiH), d = static_cast<int16_t>(kiDc);
  int32_t iMode, iCost;
  if (d <= h && d <= v) {
    iMode = 2;
    iCost = kiDc;
    std::memset(pPred, kuiDc, 16);
  } else if (h < d && h <= v) {
    iMode = 1;
    iCost = kiH;
    for (int32_t y = 0; y < 4; ++y) std::memset(pPred + 4 * y, left[y], 4);
  } else {
    iMode = 0;
    iCost = kiV;
    for (int32_t y = 0; y < 4; ++y) std::memcpy(pPred + 4 * y, kpTop, 4);
  }
  *pBestMode = iMode;
  return iCost;
}
