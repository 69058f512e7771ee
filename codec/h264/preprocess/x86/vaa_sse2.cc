// Picture statistics, one macroblock per step.
#include "codec/h264/preprocess/x86/vaa_inl.h"
#include "codec/h264/preprocess/x86/vaa_kernels.h"

namespace VaroVP {

namespace {

template <bool kbVar, bool kbSsd, bool kbBgd>
void VaaWalkSse2(const uint8_t* pCur, const uint8_t* pRef, int32_t iWidth, int32_t iHeight, int32_t iStride,
                 int32_t* pFrameSad, const SVaaOut& o) {
  *pFrameSad = 0;
  if (iWidth < 16 || iHeight < 16) return;
  const int32_t kiMbWidth = iWidth >> 4;
  const int32_t kiMbHeight = iHeight >> 4;
  int32_t iFrameSad = 0;
  int32_t m = 0;
  for (int32_t iMbY = 0; iMbY < kiMbHeight; ++iMbY) {
    const uint8_t* pCurRow = pCur + static_cast<intptr_t>(iMbY) * 16 * iStride;
    const uint8_t* pRefRow = pRef + static_cast<intptr_t>(iMbY) * 16 * iStride;
    for (int32_t iMbX = 0; iMbX < kiMbWidth; ++iMbX, ++m)
      iFrameSad += VaaMb<kbVar, kbSsd, kbBgd>(pCurRow + 16 * iMbX, pRefRow + 16 * iMbX, iStride, o, m);
  }
  *pFrameSad = iFrameSad;
}

}  // namespace

void VaaSad_sse2(const uint8_t* pCur, const uint8_t* pRef, int32_t iWidth, int32_t iHeight, int32_t iStride,
                 int32_t* pFrameSad, int32_t* pSad8x8) {
  VaaWalkSse2<false, false, false>(pCur, pRef, iWidth, iHeight, iStride, pFrameSad,
                                   SVaaOut{pSad8x8, nullptr, nullptr, nullptr, nullptr, nullptr});
}

void VaaSadVar_sse2(const uint8_t* pCur, const uint8_t* pRef, int32_t iWidth, int32_t iHeight, int32_t iStride,
                    int32_t* pFrameSad, int32_t* pSad8x8, int32_t* pSum16x16, int32_t* pSumOfSquare16x16) {
  VaaWalkSse2<true, false, false>(pCur, pRef, iWidth, iHeight, iStride, pFrameSad,
                                  SVaaOut{pSad8x8, pSum16x16, pSumOfSquare16x16, nullptr, nullptr, nullptr});
}

void VaaSadSsd_sse2(const uint8_t* pCur, const uint8_t* pRef, int32_t iWidth, int32_t iHeight, int32_t iStride,
                    int32_t* pFrameSad, int32_t* pSad8x8, int32_t* pSum16x16, int32_t* pSumOfSquare16x16,
                    int32_t* pSsd16x16) {
  VaaWalkSse2<true, true, false>(pCur, pRef, iWidth, iHeight, iStride, pFrameSad,
                                 SVaaOut{pSad8x8, pSum16x16, pSumOfSquare16x16, pSsd16x16, nullptr, nullptr});
}

void VaaSadBackground_sse2(const uint8_t* pCur, const uint8_t* pRef, int32_t iWidth, int32_t iHeight,
                           int32_t iStride, int32_t* pFrameSad, int32_t* pSad8x8, int32_t* pSumOfDiff8x8,
                           uint8_t* pMad8x8) {
  VaaWalkSse2<false, false, true>(pCur, pRef, iWidth, iHeight, iStride, pFrameSad,
                                  SVaaOut{pSad8x8, nullptr, nullptr, nullptr, pSumOfDiff8x8, pMad8x8});
}

void VaaSadSsdBackground_sse2(const uint8_t* pCur, const uint8_t* pRef, int32_t iWidth, int32_t iHeight,
                              int32_t iStride, int32_t* pFrameSad, int32_t* pSad8x8, int32_t* pSum16x16,
                              int32_t* pSumOfSquare16x16, int32_t* pSsd16x16, int32_t* pSumOfDiff8x8,
                              uint8_t* pMad8x8) {
  VaaWalkSse2<true, true, true>(pCur, pRef, iWidth, iHeight, iStride, pFrameSad,
                                SVaaOut{pSad8x8, pSum16x16, pSumOfSquare16x16, pSsd16x16, pSumOfDiff8x8, pMad8x8});
}

}  // namespace VaroVP
