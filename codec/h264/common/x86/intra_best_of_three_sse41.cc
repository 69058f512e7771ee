// 16x16 luma and 8x8 chroma intra best-of-three by SATD.
#include <smmintrin.h>

#include "codec/h264/common/x86/distortion_kernels.h"
#include "codec/h264/common/x86/intra_best_of_three_inl.h"
#include "codec/h264/common/x86/satd_inl.h"

namespace {

inline __m128i Widen8Row(const uint8_t* p) { return Widen8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))); }

// Halved SATDs of the w x h source block against the vertical (row above),
// horizontal (left column) and DC predictions. The source is transformed
// once; a prediction's coefficients are zero except the first row
// (vertical: 4 x the transformed top row), the first column (horizontal: 4 x
// the transformed left column) or the first coefficient (DC: 16 x the
// value), so each cost is the source's coefficients less those, summed in
// magnitude (every sum is even, the halving exact). Lanes stay within 8160
// and their four-term sums within 32640. For 8-wide blocks dc holds one
// value per 4x4 quarter (rows of quarters, left and right); for 16-wide
// ones its first pair serves the whole block.
template <int32_t kW, int32_t kH>
inline void ThreeSatds(const uint8_t* pRec, int32_t iRecStride, const uint8_t* pSrc, int32_t iSrcStride,
                       const uint8_t (*dc)[2], int32_t* v, int32_t* h, int32_t* d) {
  const std::ptrdiff_t r = iRecStride, s = iSrcStride;
  const __m128i kOnes = _mm_set1_epi16(1);
  // Horizontal prediction per 4-row band: lanes 0..3 and 4..7 alike.
  __m128i ph[kH / 4];
  for (int32_t y = 0; y < kH; y += 4) {
    int32_t f[4];
    Hadamard4(pRec[y * r - 1], pRec[(y + 1) * r - 1], pRec[(y + 2) * r - 1], pRec[(y + 3) * r - 1], f);
    ph[y / 4] = _mm_setr_epi16(4 * f[0], 4 * f[1], 4 * f[2], 4 * f[3], 4 * f[0], 4 * f[1], 4 * f[2], 4 * f[3]);
  }
  __m128i accV = _mm_setzero_si128(), accH = accV, accD = accV;
  for (int32_t x = 0; x < kW; x += 8) {
    // Vertical prediction of this strip: frequency j of each block's top
    // row in lane 0 (left block) and lane 4 (right block) of pv[j].
    const uint8_t* t = pRec - r + x;
    int32_t fl[4], fr[4];
    Hadamard4(t[0], t[1], t[2], t[3], fl);
    Hadamard4(t[4], t[5], t[6], t[7], fr);
    __m128i pv[4];
    for (int32_t j = 0; j < 4; ++j) pv[j] = _mm_setr_epi16(4 * fl[j], 0, 0, 0, 4 * fr[j], 0, 0, 0);
    for (int32_t y = 0; y < kH; y += 4) {
      const int32_t kiDcRow = kW == 8 ? y / 4 : 0;
      const __m128i pd = _mm_setr_epi16(16 * dc[kiDcRow][0], 0, 0, 0, 16 * dc[kiDcRow][1], 0, 0, 0);
      const uint8_t* p = pSrc + y * s + x;
      __m128i e[4];
      HadamardSlice(Widen8Row(p), Widen8Row(p + s), Widen8Row(p + 2 * s), Widen8Row(p + 3 * s), e);
      const __m128i kRest = _mm_add_epi16(_mm_add_epi16(_mm_abs_epi16(e[1]), _mm_abs_epi16(e[2])), _mm_abs_epi16(e[3]));
      const __m128i kV = _mm_add_epi16(
          _mm_add_epi16(_mm_abs_epi16(_mm_sub_epi16(e[0], pv[0])), _mm_abs_epi16(_mm_sub_epi16(e[1], pv[1]))),
          _mm_add_epi16(_mm_abs_epi16(_mm_sub_epi16(e[2], pv[2])), _mm_abs_epi16(_mm_sub_epi16(e[3], pv[3]))));
      const __m128i kH4 = _mm_add_epi16(_mm_abs_epi16(_mm_sub_epi16(e[0], ph[y / 4])), kRest);
      const __m128i kD = _mm_add_epi16(_mm_abs_epi16(_mm_sub_epi16(e[0], pd)), kRest);
      accV = _mm_add_epi32(accV, _mm_madd_epi16(kV, kOnes));
      accH = _mm_add_epi32(accH, _mm_madd_epi16(kH4, kOnes));
      accD = _mm_add_epi32(accD, _mm_madd_epi16(kD, kOnes));
    }
  }
  *v += SumLanes32(accV) >> 1;
  *h += SumLanes32(accH) >> 1;
  *d += SumLanes32(accD) >> 1;
}

// Halved SATDs of the 8x8 block against the vertical (row above),
// horizontal (left column) and DC predictions (one value per 4x4 quarter:
// rows of quarters, left and right), each costed on its differences; for
// two slices this is quicker than transforming the source once.
inline void ThreeSatdsByDifference(const uint8_t* pRec, int32_t iRecStride, const uint8_t* pSrc,
                                   int32_t iSrcStride, const uint8_t (*dc)[2], int32_t* v, int32_t* h, int32_t* d) {
  const std::ptrdiff_t r = iRecStride, s = iSrcStride;
  __m128i accV = _mm_setzero_si128(), accH = accV, accD = accV;
  const __m128i vTop = Widen8Row(pRec - r);
  for (int32_t y = 0; y < 8; y += 4) {
    const uint8_t kuiDcL = dc[y / 4][0], kuiDcR = dc[y / 4][1];
    const __m128i vDc = _mm_setr_epi16(kuiDcL, kuiDcL, kuiDcL, kuiDcL, kuiDcR, kuiDcR, kuiDcR, kuiDcR);
    __m128i dv[4], dh[4], dd[4];
    for (int32_t k = 0; k < 4; ++k) {
      const __m128i vSrc = Widen8Row(pSrc + (y + k) * s);
      dv[k] = _mm_sub_epi16(vSrc, vTop);
      dh[k] = _mm_sub_epi16(vSrc, _mm_set1_epi16(pRec[(y + k) * r - 1]));
      dd[k] = _mm_sub_epi16(vSrc, vDc);
    }
    accV = _mm_add_epi32(accV, SatdSlice(dv[0], dv[1], dv[2], dv[3]));
    accH = _mm_add_epi32(accH, SatdSlice(dh[0], dh[1], dh[2], dh[3]));
    accD = _mm_add_epi32(accD, SatdSlice(dd[0], dd[1], dd[2], dd[3]));
  }
  *v += SumLanes32(accV);
  *h += SumLanes32(accH);
  *d += SumLanes32(accD);
}

}  // namespace

int32_t IntraBestOfThreeSatd16x16_sse41(uint8_t* pRec, int32_t iRecStride, const uint8_t* pSrc, int32_t iSrcStride,
                                        int32_t* pBestMode, int32_t iLambda, uint8_t* pScratch) {
  (void)pScratch;
  const uint8_t kuiDc =
      static_cast<uint8_t>((SumTop(pRec, iRecStride, 0, 16) + SumLeft(pRec, iRecStride, 0, 16) + 16) >> 5);
  const uint8_t dc[1][2] = {{kuiDc, kuiDc}};
  int32_t kiV = 0, kiH = 2 * iLambda, kiDc = 2 * iLambda;
  ThreeSatds<16, 16>(pRec, iRecStride, pSrc, iSrcStride, dc, &kiV, &kiH, &kiDc);
  const int32_t kiMode = ChooseVerticalFirst(kiV, kiH, kiDc);
  *pBestMode = kiMode;
  return kiMode == 0 ? kiV : kiMode == 1 ? kiH : kiDc;
}

namespace {

// SATDs of one 8x8 chroma plane against its vertical, horizontal and DC
// predictions, added to v, h and d.
void ChromaPlane(const uint8_t* pRec, int32_t iRecStride, const uint8_t* pSrc, int32_t iSrcStride, int32_t* v,
                 int32_t* h, int32_t* d) {
  const int32_t t0 = SumTop(pRec, iRecStride, 0, 4), t1 = SumTop(pRec, iRecStride, 4, 4);
  const int32_t l0 = SumLeft(pRec, iRecStride, 0, 4), l1 = SumLeft(pRec, iRecStride, 4, 4);
  // DC per quarter: rows 0..3 (left, right), rows 4..7 (left, right).
  const uint8_t dc[2][2] = {{static_cast<uint8_t>((t0 + l0 + 4) >> 3), static_cast<uint8_t>((t1 + 2) >> 2)},
                            {static_cast<uint8_t>((l1 + 2) >> 2), static_cast<uint8_t>((t1 + l1 + 4) >> 3)}};
  ThreeSatdsByDifference(pRec, iRecStride, pSrc, iSrcStride, dc, v, h, d);
}

}  // namespace

int32_t IntraChromaBestOfThreeSatd8x8_sse41(uint8_t* pRecCb, int32_t iRecStride, const uint8_t* pSrcCb,
                                            int32_t iSrcStride, int32_t* pBestMode, int32_t iLambda,
                                            uint8_t* pScratch, uint8_t* pRecCr, const uint8_t* pSrcCr) {
  (void)pScratch;
  int32_t v = 2 * iLambda, h = 2 * iLambda, d = 0;
  ChromaPlane(pRecCb, iRecStride, pSrcCb, iSrcStride, &v, &h, &d);
  ChromaPlane(pRecCr, iRecStride, pSrcCr, iSrcStride, &v, &h, &d);
  // Intra chroma mode numbers: 0 DC, 1 horizontal, 2 vertical.
  const int32_t kiChoice = ChooseVerticalFirst(v, h, d);
  *pBestMode = kiChoice == 0 ? 2 : kiChoice == 1 ? 1 : 0;
  return kiChoice == 0 ? v : kiChoice == 1 ? h : d;
}
