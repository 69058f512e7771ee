// 4x4 intra best-of-three by SATD: vertical, horizontal and DC costed
// against the source, the cheapest prediction written out.
#include <emmintrin.h>

#include <cstring>

#include "codec/h264/common/x86/distortion_kernels.h"
#include "codec/h264/common/x86/intra_best_of_three_inl.h"
#include "codec/h264/common/x86/satd_inl.h"

int32_t IntraBestOfThreeSatd4x4_sse2(uint8_t* pRec, int32_t iRecStride, const uint8_t* pSrc, int32_t iSrcStride,
                                     uint8_t* pPred, int32_t* pBestMode, int32_t iCostDc, int32_t iCostH,
                                     int32_t iCostV) {
  const uint8_t* kpTop = pRec - iRecStride;
  alignas(16) uint8_t hor[16];
  FillHorizontal<4, 4>(pRec, iRecStride, hor);
  const uint8_t kuiDc =
      static_cast<uint8_t>((SumTop(pRec, iRecStride, 0, 4) + SumLeft(pRec, iRecStride, 0, 4) + 4) >> 3);
  const uint8_t dc[4] = {kuiDc, kuiDc, kuiDc, kuiDc};
  const int32_t kiV = SatdBlock<4, 4>(pSrc, iSrcStride, kpTop, 0) + iCostV;
  const int32_t kiH = SatdBlock<4, 4>(pSrc, iSrcStride, hor, 4) + iCostH;
  const int32_t kiDc = SatdBlock<4, 4>(pSrc, iSrcStride, dc, 0) + iCostDc;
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
    std::memcpy(pPred, hor, 16);
  } else {
    iMode = 0;
    iCost = kiV;
    for (int32_t y = 0; y < 4; ++y) std::memcpy(pPred + 4 * y, kpTop, 4);
  }
  *pBestMode = iMode;
  return iCost;
}
