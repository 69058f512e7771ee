// 16x16 luma and 8x8 chroma intra best-of-three by SATD.
#include <smmintrin.h>

#include "codec/h264/common/x86/distortion_kernels.h"
#include "codec/h264/common/x86/intra_best_of_three_inl.h"
#include "codec/h264/common/x86/satd_inl.h"

int32_t IntraBestOfThreeSatd16x16_sse41(uint8_t* pRec, int32_t iRecStride, const uint8_t* pSrc, int32_t iSrcStride,
                                        int32_t* pBestMode, int32_t iLambda, uint8_t* pScratch) {
  (void)pScratch;
  alignas(16) uint8_t hor[256];
  FillHorizontal<16, 16>(pRec, iRecStride, hor);
  alignas(16) uint8_t dc[16];
  std::memset(dc, (SumTop(pRec, iRecStride, 0, 16) + SumLeft(pRec, iRecStride, 0, 16) + 16) >> 5, 16);
  const int32_t kiV = SatdBlock<16, 16>(pSrc, iSrcStride, pRec - iRecStride, 0);
  const int32_t kiH = SatdBlock<16, 16>(pSrc, iSrcStride, hor, 16) + 2 * iLambda;
  const int32_t kiDc = SatdBlock<16, 16>(pSrc, iSrcStride, dc, 0) + 2 * iLambda;
  const int32_t kiMode = ChooseVerticalFirst(kiV, kiH, kiDc);
  *pBestMode = kiMode;
  return kiMode == 0 ? kiV : kiMode == 1 ? kiH : kiDc;
}

namespace {

// SATDs of one 8x8 chroma plane against its vertical, horizontal and DC
// predictions, added to v, h and d.
void ChromaPlane(const uint8_t* pRec, int32_t iRecStride, const uint8_t* pSrc, int32_t iSrcStride, int32_t* v,
                 int32_t* h, int32_t* d) {
  alignas(16) uint8_t hor[64];
  FillHorizontal<8, 8>(pRec, iRecStride, hor);
  const int32_t t0 = SumTop(pRec, iRecStride, 0, 4), t1 = SumTop(pRec, iRecStride, 4, 4);
  const int32_t l0 = SumLeft(pRec, iRecStride, 0, 4), l1 = SumLeft(pRec, iRecStride, 4, 4);
  alignas(16) uint8_t dcTop[8], dcBottom[8];
  std::memset(dcTop, (t0 + l0 + 4) >> 3, 4);
  std::memset(dcTop + 4, (t1 + 2) >> 2, 4);
  std::memset(dcBottom, (l1 + 2) >> 2, 4);
  std::memset(dcBottom + 4, (t1 + l1 + 4) >> 3, 4);
  *v += SatdBlock<8, 8>(pSrc, iSrcStride, pRec - iRecStride, 0);
  *h += SatdBlock<8, 8>(pSrc, iSrcStride, hor, 8);
  *d += SatdBlock<8, 4>(pSrc, iSrcStride, dcTop, 0) +
        SatdBlock<8, 4>(pSrc + 4 * static_cast<std::ptrdiff_t>(iSrcStride), iSrcStride, dcBottom, 0);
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
