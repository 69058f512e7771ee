// 16x16 luma and 8x8 chroma intra best-of-three by SATD.
#include <smmintrin.h>

#include "codec/h264/common/x86/distortion_kernels.h"
#include "codec/h264/common/x86/intra_best_of_three_inl.h"
#include "codec/h264/common/x86/satd_inl.h"

namespace {

inline __m128i Widen8Row(const uint8_t* p) { return Widen8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))); }

// Halved SATDs of the w x h source block against the vertical (row above),
// horizontal (left column) and DC predictions, the source read once. For
// 8-wide blocks dc holds one value per 4x4 quarter (rows of quarters, left
// and right); for 16-wide ones its first pair serves the whole block.
template <int32_t kW, int32_t kH>
inline void ThreeSatds(const uint8_t* pRec, int32_t iRecStride, const uint8_t* pSrc, int32_t iSrcStride,
                       const uint8_t (*dc)[2], int32_t* v, int32_t* h, int32_t* d) {
  const std::ptrdiff_t r = iRecStride, s = iSrcStride;
  __m128i accV = _mm_setzero_si128(), accH = accV, accD = accV;
  for (int32_t x = 0; x < kW; x += 8) {
    const __m128i vTop = Widen8Row(pRec - r + x);
    for (int32_t y = 0; y < kH; y += 4) {
      // DC values of the two 4-wide halves of this slice.
      const int32_t kiDcRow = kW == 8 ? y / 4 : 0;
      const uint8_t kuiDcL = dc[kiDcRow][0], kuiDcR = dc[kiDcRow][1];
      const __m128i vDc = _mm_setr_epi16(kuiDcL, kuiDcL, kuiDcL, kuiDcL, kuiDcR, kuiDcR, kuiDcR, kuiDcR);
      __m128i dv[4], dh[4], dd[4];
      for (int32_t k = 0; k < 4; ++k) {
        const __m128i vSrc = Widen8Row(pSrc + (y + k) * s + x);
        dv[k] = _mm_sub_epi16(vSrc, vTop);
        dh[k] = _mm_sub_epi16(vSrc, _mm_set1_epi16(pRec[(y + k) * r - 1]));
        dd[k] = _mm_sub_epi16(vSrc, vDc);
      }
      accV = _mm_add_epi32(accV, SatdSlice(dv[0], dv[1], dv[2], dv[3]));
      accH = _mm_add_epi32(accH, SatdSlice(dh[0], dh[1], dh[2], dh[3]));
      accD = _mm_add_epi32(accD, SatdSlice(dd[0], dd[1], dd[2], dd[3]));
    }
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
  ThreeSatds<8, 8>(pRec, iRecStride, pSrc, iSrcStride, dc, v, h, d);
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
