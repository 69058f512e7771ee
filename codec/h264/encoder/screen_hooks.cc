#include "codec/h264/encoder/screen_hooks.h"

#include "codec/h264/common/dispatch_registry.h"
#include "codec/h264/encoder/slice.h"
#include "codec/h264/mv_pred.h"
#include "codec/h264/picture.h"
#include "codec/h264/vaa_record.h"

namespace VaroEnc {

namespace {

bool SameMv(SMVUnitXY a, SMVUnitXY b) { return a.iMvX == b.iMvX && a.iMvY == b.iMvY; }

SBlockMe Joined(const SBlockMe& kA, const SBlockMe& kB) {
  SBlockMe s = kA;
  s.uiSadCost = kA.uiSadCost + kB.uiSadCost;
  s.uiSatdCost = kA.uiSatdCost + kB.uiSatdCost;
  return s;
}

}  // namespace

void VaroMdCopyStaticIndices(const uint8_t* kpMap, int32_t iMbWidth, int32_t iMbX, int32_t iMbY, int32_t* pOut) {
  const int64_t kiW2 = 2 * static_cast<int64_t>(iMbWidth);
  const uint8_t* kpTop = kpMap + (2 * static_cast<int64_t>(iMbY)) * kiW2 + 2 * iMbX;
  pOut[0] = kpTop[0];
  pOut[1] = kpTop[1];
  pOut[2] = kpTop[kiW2];
  pOut[3] = kpTop[kiW2 + 1];
}

bool VaroMdChromaUnchanged(PSampleSadSatdCostFunc pfSad8x8, const uint8_t* kpSrcCb, const uint8_t* kpSrcCr,
                           int32_t iSrcStride, const SPicture* kpCmp, int32_t iMbX, int32_t iMbY, int32_t iDx,
                           int32_t iDy) {
  // Addressed with the comparison picture's own stride.
  const int32_t c = kpCmp->iLineSize[1];
  const int64_t kiOffset = ((iDy >> 1) + 8 * static_cast<int64_t>(iMbY)) * c + (iDx >> 1) + 8 * iMbX;
  return pfSad8x8(kpSrcCb, iSrcStride, kpCmp->pData[1] + kiOffset, c) == 0 &&
         pfSad8x8(kpSrcCr, iSrcStride, kpCmp->pData[2] + kiOffset, c) == 0;
}

bool VaroMdIsStaticMb(const int32_t* kpIdc, PSampleSadSatdCostFunc pfSad8x8, const uint8_t* kpSrcCb,
                      const uint8_t* kpSrcCr, int32_t iSrcStride, const SPicture* kpCmp, int32_t iMbX,
                      int32_t iMbY) {
  for (int32_t i = 0; i < 4; ++i) {
    if (kpIdc[i] != 1) return false;
  }
  if (kpCmp == nullptr) return false;
  return VaroMdChromaUnchanged(pfSad8x8, kpSrcCb, kpSrcCr, iSrcStride, kpCmp, iMbX, iMbY, 0, 0);
}

bool VaroMdIsScrolledMb(const int32_t* kpIdc, bool bScrollFound, int32_t iScrollX, int32_t iScrollY,
                        PSampleSadSatdCostFunc pfSad8x8, const uint8_t* kpSrcCb, const uint8_t* kpSrcCr,
                        int32_t iSrcStride, const SPicture* kpCmp, int32_t iMbX, int32_t iMbY, int32_t iMbWidth,
                        int32_t iMbHeight) {
  if (!bScrollFound) return false;
  for (int32_t i = 0; i < 4; ++i) {
    if (kpIdc[i] != 2) return false;
  }
  // The displaced macroblock must lie inside the picture whether or not a
  // comparison picture exists: prediction reads there.
  const int64_t x = 16 * static_cast<int64_t>(iMbX) + iScrollX;
  const int64_t y = 16 * static_cast<int64_t>(iMbY) + iScrollY;
  if (x < 0 || x > 16 * static_cast<int64_t>(iMbWidth) - 16 || y < 0 || y > 16 * static_cast<int64_t>(iMbHeight) - 16) {
    return false;
  }
  if (kpCmp == nullptr) return true;
  return VaroMdChromaUnchanged(pfSad8x8, kpSrcCb, kpSrcCr, iSrcStride, kpCmp, iMbX, iMbY, iScrollX, iScrollY);
}

bool VaroMdStaticSkipOff(sVaroEncCtx*, SVaroMD*, SSlice*, SMB*, SMbCache*) { return false; }

void VaroMdSetScrollMvCandidate(const SVAAFrameInfoExt* kpVaa, SVaroMD* pMd) {
  const SMVUnitXY kMv{static_cast<int16_t>(kpVaa->sScrollDetectInfo.iScrollX),
                      static_cast<int16_t>(kpVaa->sScrollDetectInfo.iScrollY)};
  pMd->sMe8x8[3].sCandidateMv = kMv;
  for (int32_t i = 2; i >= 0; --i) pMd->sMe8x8[i].sCandidateMv = pMd->sMe8x8[3].sCandidateMv;
  pMd->sMe16x16.sCandidateMv = pMd->sMe8x8[3].sCandidateMv;
}

void VaroMdScrollHookNone(const SVAAFrameInfoExt*, SVaroMD*) {}

bool VaroMdMergeEqual8x8Mvs(SSlice* pSlice, SVaroMD* pMd, SMB* pCurMb, bool bEnableIbc) {
  const SMVUnitXY m0 = pMd->sMe8x8[0].sMv, m1 = pMd->sMe8x8[1].sMv;
  const SMVUnitXY m2 = pMd->sMe8x8[2].sMv, m3 = pMd->sMe8x8[3].sMv;
  const bool kbColumns = SameMv(m0, m2) && SameMv(m1, m3);
  const bool kbRows = SameMv(m0, m1) && SameMv(m2, m3);
  if (kbColumns == kbRows) return false;
  SMbCache* c = &pSlice->sMbCache;
  const int8_t kiRef = pCurMb->pRefIndex[0];
  if (kbColumns) {
    pCurMb->uiMbType = MB_TYPE_8x16;
    pMd->sMe8x16[0] = Joined(pMd->sMe8x8[0], pMd->sMe8x8[2]);
    pMd->sMe8x16[1] = Joined(pMd->sMe8x8[1], pMd->sMe8x8[3]);
    for (int32_t k = 0; k < 2; ++k) {
      if (bEnableIbc) pSlice->uiMvCandidateNum = 0;
      PredInter8x16Mv(c, 4 * k, kiRef, &pMd->sMe8x16[k].sMvp, c);
    }
  } else {
    pCurMb->uiMbType = MB_TYPE_16x8;
    pMd->sMe16x8[0] = Joined(pMd->sMe8x8[0], pMd->sMe8x8[1]);
    pMd->sMe16x8[1] = Joined(pMd->sMe8x8[2], pMd->sMe8x8[3]);
    for (int32_t k = 0; k < 2; ++k) {
      if (bEnableIbc) pSlice->uiMvCandidateNum = 0;
      PredInter16x8Mv(c, 8 * k, kiRef, &pMd->sMe16x8[k].sMvp, c);
    }
  }
  return true;
}

void VaroInitSCDPskipFunc(SVaroFuncPtrList* pFuncList, bool) {
  // The static and scroll skip needs the screen reference strategies and
  // the fixed-vector coding; until then no macroblock is decided here.
  VARO_INSTALL(pFuncList->pfStaticSkipDecision, "pfStaticSkipDecision", VaroMdStaticSkipOff);
}

}  // namespace VaroEnc
