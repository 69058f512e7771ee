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

inline __m128i Abs16(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }

}  // namespace

// The source is transformed once; each prediction's coefficients are zero
// except the first row (vertical), the first column (horizontal) or the
// first coefficient (DC), so each cost is the magnitude sum of the source's
// coefficients less those, halved (the sum is even). Coefficients are packed
// two frequencies a register: lanes 0..3 frequency 0 and 4..7 frequency 1,
// then 2 and 3.
int32_t IntraBestOfThreeSatd4x4_sse2(uint8_t* pRec, int32_t iRecStride, const uint8_t* pSrc, int32_t iSrcStride,
                                     uint8_t* pPred, int32_t* pBestMode, int32_t iCostDc, int32_t iCostH,
                                     int32_t iCostV) {
  const std::ptrdiff_t r = iRecStride, s = iSrcStride;
  const uint8_t* kpTop = pRec - r;
  const uint8_t left[4] = {pRec[-1], pRec[r - 1], pRec[2 * r - 1], pRec[3 * r - 1]};
  const uint8_t kuiDc = static_cast<uint8_t>(
      (kpTop[0] + kpTop[1] + kpTop[2] + kpTop[3] + left[0] + left[1] + left[2] + left[3] + 4) >> 3);
  const __m128i kZero = _mm_setzero_si128();
  __m128i e[4];
  HadamardSlice(_mm_unpacklo_epi8(Row4(pSrc), kZero), _mm_unpacklo_epi8(Row4(pSrc + s), kZero),
                _mm_unpacklo_epi8(Row4(pSrc + 2 * s), kZero), _mm_unpacklo_epi8(Row4(pSrc + 3 * s), kZero), e);
  const __m128i e01 = _mm_unpacklo_epi64(e[0], e[1]), e23 = _mm_unpacklo_epi64(e[2], e[3]);
  int32_t t[4], l[4];
  Hadamard4(kpTop[0], kpTop[1], kpTop[2], kpTop[3], t);
  Hadamard4(left[0], left[1], left[2], left[3], l);
  const __m128i pv01 = _mm_setr_epi16(4 * t[0], 0, 0, 0, 4 * t[1], 0, 0, 0);
  const __m128i pv23 = _mm_setr_epi16(4 * t[2], 0, 0, 0, 4 * t[3], 0, 0, 0);
  const __m128i ph01 = _mm_setr_epi16(4 * l[0], 4 * l[1], 4 * l[2], 4 * l[3], 0, 0, 0, 0);
  const __m128i pd01 = _mm_cvtsi32_si128(16 * kuiDc);
  const __m128i kRest = Abs16(e23);
  const __m128i kV = _mm_add_epi16(Abs16(_mm_sub_epi16(e01, pv01)), Abs16(_mm_sub_epi16(e23, pv23)));
  const __m128i kH = _mm_add_epi16(Abs16(_mm_sub_epi16(e01, ph01)), kRest);
  const __m128i kD = _mm_add_epi16(Abs16(_mm_sub_epi16(e01, pd01)), kRest);
  // Lane sums of the three: V, H in lanes 0, 1 and DC in lane 0 of another.
  const __m128i kOnes = _mm_set1_epi16(1);
  const __m128i a = _mm_madd_epi16(kV, kOnes), b = _mm_madd_epi16(kH, kOnes), c = _mm_madd_epi16(kD, kOnes);
  __m128i ab = _mm_add_epi32(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b));
  ab = _mm_add_epi32(ab, _mm_unpackhi_epi64(ab, ab));
  __m128i cc = _mm_add_epi32(c, _mm_shuffle_epi32(c, 0x4E));
  cc = _mm_add_epi32(cc, _mm_shuffle_epi32(cc, 0xB1));
  const int32_t kiV = (_mm_cvtsi128_si32(ab) >> 1) + iCostV;
  const int32_t kiH = (_mm_cvtsi128_si32(_mm_srli_si128(ab, 4)) >> 1) + iCostH;
  const int32_t kiDc = (_mm_cvtsi128_si32(cc) >> 1) + iCostDc;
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
