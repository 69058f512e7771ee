#include "codec/h264/encoder/screen_search.h"

#include <algorithm>

#include "codec/h264/common/cpu.h"
#include "codec/h264/common/dispatch_registry.h"
#include "codec/h264/encoder/feature_search.h"
#include "codec/h264/encoder/md.h"
#include "codec/h264/encoder/motion_search.h"
#include "codec/h264/encoder/slice.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/vaa_record.h"
#if !defined(LUMEN_H264_PORTABLE_ONLY)
#include "codec/h264/common/x86/line_sad_kernels.h"
#include "codec/h264/encoder/x86/line_search_kernels.h"
#endif

namespace VaroEnc {

namespace {

inline bool UsesBlockCopy(const SBlockMe* pMe, const SSlice* pSlice) {
  return pSlice->bEnableIBC && pSlice->sMbCache.pRefMb[0] == pSlice->sMbCache.pDecMb[0] && pMe->bIbcRef;
}

inline bool SmallBlock(const SBlockMe* pMe) { return pMe->uiBlockSize > BLOCK_8x8; }

// Lowers the end of a range to -16 under intra block copy, and narrows it to
// a quarter around the current component for small blocks under the limit.
void CrossRange(const SBlockMe* pMe, const SSlice* pSlice, bool bIbc, int32_t iMin, int32_t iMax, int32_t iCur,
                int32_t* pMin, int32_t* pMax) {
  if (bIbc && pSlice->bEnableIBC && iMax > -16) iMax = -16;
  if (SmallBlock(pMe) && pMe->bSearchLimitFlag && pSlice->bEnableIBC) {
    const int32_t r = static_cast<int16_t>(iMax - iMin) >> 2;
    const int32_t kiLo = std::max(iMin, iCur - r);
    const int32_t kiHi = std::min(iCur + r, iMax);
    iMin = kiLo;
    iMax = kiHi;
  }
  *pMin = iMin;
  *pMax = iMax;
}

uint32_t Threshold(const SBlockMe* pMe) {
  return pMe->pRefFeatureIndex != nullptr ? pMe->pRefFeatureIndex->uiEarlyStopCost[pMe->uiBlockSize] : 0xFFFFFFFFu;
}

// Steps shared by the four screen searches after the diamond or hexagon
// stage; false when the cost is good enough to stop.
bool ThresholdAndCross(SVaroFuncPtrList* f, SBlockMe* pMe, SSlice* pSlice, int32_t S, int32_t R) {
  pMe->uiEarlyStopCost = Threshold(pMe);
  if (pMe->uiSadCost < pMe->uiEarlyStopCost) return false;
  if (pSlice->bEnableIBC) {
    const int32_t r = UsesBlockCopy(pMe, pSlice) ? 1 : 0;
    pSlice->uiCrossCostGain[r][pMe->uiBlockSize] += pMe->uiSadCost;
    VaroMeCrossSearch(f, pMe, pSlice, S, R);
    pSlice->uiCrossCostGain[r][pMe->uiBlockSize] -= pMe->uiSadCost;
  } else {
    VaroMeCrossSearch(f, pMe, pSlice, S, R);
  }
  return pMe->uiSadCost >= pMe->uiEarlyStopCost;
}

void FrameEndHookOff(SDqLayer*) {}

}  // namespace

bool VaroMeCheckCandidateMv(PSampleSadSatdCostFunc pfSad, SBlockMe* pMe, uint32_t uiMvMin, uint32_t uiMvMax,
                            int32_t iEncStride, int32_t iRefStride, int32_t* pBestCost) {
  if (pMe->uiBlockSize == BLOCK_16x16) return false;
  const int32_t x = pMe->sCandidateMv.iMvX, y = pMe->sCandidateMv.iMvY;
  if (x == 0 && y == 0) return false;
  const int32_t kiMinX = static_cast<int16_t>(uiMvMin & 0xFFFF), kiMinY = static_cast<int16_t>(uiMvMin >> 16);
  const int32_t kiMaxX = static_cast<int16_t>(uiMvMax & 0xFFFF), kiMaxY = static_cast<int16_t>(uiMvMax >> 16);
  if (x < kiMinX || x >= kiMaxX || y < kiMinY || y >= kiMaxY) return false;
  const uint32_t c =
      static_cast<uint32_t>(pfSad(pMe->pEncMb, iEncStride, pMe->pRefMbAtZero + static_cast<int64_t>(y) * iRefStride + x,
                                  iRefStride)) +
      pMe->pMvdCostTable[4 * x - pMe->sMvp.iMvX] + pMe->pMvdCostTable[4 * y - pMe->sMvp.iMvY];
  if (c >= pMe->uiSadCost) return false;
  *pBestCost = static_cast<int32_t>(c);
  return true;
}

void VaroMeLineSearch(SVaroFuncPtrList* pFuncList, SBlockMe* pMe, uint16_t* pMvdTable, int32_t iEncStride,
                      int32_t iRefStride, int32_t iMinPos, int16_t iMaxPos, bool bVerticalSearch) {
  const PSampleSadSatdCostFunc F = pFuncList->pfSampleSad[pMe->uiBlockSize];
  int32_t iFixed = 0;
  if (SmallBlock(pMe) && pMe->bSearchLimitFlag) iFixed = bVerticalSearch ? pMe->sMv.iMvX : pMe->sMv.iMvY;
  if (iMinPos >= iMaxPos || F == nullptr) return;
  const int32_t kiOtherPred = bVerticalSearch ? pMe->sMvp.iMvX : pMe->sMvp.iMvY;
  const int32_t kiLinePred = bVerticalSearch ? pMe->sMvp.iMvY : pMe->sMvp.iMvX;
  const uint32_t kuiFixedCost = pMvdTable[-kiOtherPred];
  uint32_t uiBest = 0xFFFFFFFFu;
  int32_t iBestPos = iMinPos;
  for (int32_t m = iMinPos; m < iMaxPos; ++m) {
    const int64_t kiOff = bVerticalSearch ? static_cast<int64_t>(m) * iRefStride + iFixed
                                          : static_cast<int64_t>(iFixed) * iRefStride + m;
    const uint32_t c = static_cast<uint32_t>(F(pMe->pEncMb, iEncStride, pMe->pRefMbAtZero + kiOff, iRefStride)) +
                       kuiFixedCost + pMvdTable[4 * m - kiLinePred];
    if (c < uiBest) {
      uiBest = c;
      iBestPos = m;
    }
  }
  if (uiBest >= pMe->uiSadCost) return;
  const int64_t kiOff = bVerticalSearch ? static_cast<int64_t>(iBestPos) * iRefStride + iFixed
                                        : static_cast<int64_t>(iFixed) * iRefStride + iBestPos;
  pMe->sMv = bVerticalSearch ? SMVUnitXY{static_cast<int16_t>(iFixed), static_cast<int16_t>(iBestPos)}
                             : SMVUnitXY{static_cast<int16_t>(iBestPos), static_cast<int16_t>(iFixed)};
  pMe->pRefMb = pMe->pRefMbAtZero + kiOff;
  pMe->uiSadCost = uiBest;
}

void VaroMeCrossSearch(SVaroFuncPtrList* f, SBlockMe* pMe, SSlice* pSlice, int32_t S, int32_t R) {
  const bool kbIbc = UsesBlockCopy(pMe, pSlice);
  const SMVUnitXY kMin = kbIbc ? pSlice->sIbcMvMin : pSlice->sMvMin;
  const SMVUnitXY kMax = kbIbc ? pSlice->sIbcMvMax : pSlice->sMvMax;
  int32_t iLo = 0, iHi = 0;
  CrossRange(pMe, pSlice, kbIbc, kMin.iMvY, kMax.iMvY, pMe->sMv.iMvY, &iLo, &iHi);
  if (f->pfLineSearch[0] != nullptr) {
    f->pfLineSearch[0](f, pMe, pMe->pMvdCostTable, S, R, iLo, static_cast<int16_t>(iHi), true);
  }
  CrossRange(pMe, pSlice, kbIbc, kMin.iMvX, kMax.iMvX, pMe->sMv.iMvX, &iLo, &iHi);
  if (pMe->uiSadCost < pMe->uiEarlyStopCost) return;
  if (f->pfLineSearch[1] != nullptr) {
    f->pfLineSearch[1](f, pMe, pMe->pMvdCostTable, S, R, iLo, static_cast<int16_t>(iHi), false);
  }
}

void VaroMeScreenDiamondCross(SVaroFuncPtrList* f, SBlockMe* pMe, SSlice* pSlice, int32_t S, int32_t R) {
  VaroMeDiamondSearch(f, pMe, pSlice, S, R);
  ThresholdAndCross(f, pMe, pSlice, S, R);
}

void VaroMeScreenHexagonCross(SVaroFuncPtrList* f, SBlockMe* pMe, SSlice* pSlice, int32_t S, int32_t R) {
  VaroMeHexagonSearch(f, pMe, pSlice, S, R);
  ThresholdAndCross(f, pMe, pSlice, S, R);
}

void VaroMeScreenDiamondCrossFeature(SVaroFuncPtrList* f, SBlockMe* pMe, SSlice* pSlice, int32_t S, int32_t R) {
  VaroMeDiamondSearch(f, pMe, pSlice, S, R);
  if (ThresholdAndCross(f, pMe, pSlice, S, R)) VaroMeFeatureSearch(f, pMe, pSlice, S, R);
}

void VaroMeScreenHexagonCrossFeature(SVaroFuncPtrList* f, SBlockMe* pMe, SSlice* pSlice, int32_t S, int32_t R) {
  VaroMeHexagonSearch(f, pMe, pSlice, S, R);
  if (ThresholdAndCross(f, pMe, pSlice, S, R)) VaroMeFeatureSearch(f, pMe, pSlice, S, R);
}

void VaroInitScreenMeFuncs(SVaroFuncPtrList* pFuncList, uint32_t uiCpuFlag) {
  VARO_INSTALL(pFuncList->pfCheckCandidateMv, "pfCheckCandidateMv", VaroMeCheckCandidateMv);
  VARO_INSTALL(pFuncList->pfLineSearch[0], "pfLineSearch[0]", VaroMeLineSearch);
  VARO_INSTALL(pFuncList->pfLineSearch[1], "pfLineSearch[1]", VaroMeLineSearch);
#if !defined(LUMEN_H264_PORTABLE_ONLY)
  if (uiCpuFlag & CPU_FLAG_SSE41) {
    VARO_INSTALL(pFuncList->pfLineSadOf8Positions[0], "pfLineSadOf8Positions[0]", LineSad8x8_sse41);
    VARO_INSTALL(pFuncList->pfLineSadOf8Positions[1], "pfLineSadOf8Positions[1]", LineSad16x16_sse41);
    VARO_INSTALL(pFuncList->pfLineSearch[0], "pfLineSearch[0]", VaroMeLineSearchVerticalSse41);
    VARO_INSTALL(pFuncList->pfLineSearch[1], "pfLineSearch[1]", VaroMeLineSearchHorizontalSse41);
  }
  if (uiCpuFlag & CPU_FLAG_AVX2) {
    VARO_INSTALL(pFuncList->pfLineSearch[0], "pfLineSearch[0]", VaroMeLineSearchVerticalAvx2);
    VARO_INSTALL(pFuncList->pfLineSearch[1], "pfLineSearch[1]", VaroMeLineSearchHorizontalAvx2);
  }
#else
  (void)uiCpuFlag;
#endif
}

namespace {

void SetOrClearThresholds(const SPicture* kpPic, SScreenBlockFeatureStorage* pStorage, bool bSet) {
  if (bSet) {
    VaroInitMeThresholds(kpPic->iFrameAverageQp, pStorage->uiEarlyStopCost);
  } else {
    VaroResetMeThresholds(pStorage->uiEarlyStopCost);
  }
}

}  // namespace

void VaroSetIbcThresholds(sVaroEncCtx* pCtx) {
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  if (pLayer == nullptr) return;
  SFeatureSearchPreparation* pPrep = pLayer->pFeatureSearchPreparation;
  if (pCtx->eSliceType == P_SLICE && pPrep != nullptr && pPrep->pRefStorage != nullptr && pCtx->pRefPic != nullptr) {
    SetOrClearThresholds(pCtx->pRefPic, pPrep->pRefStorage, true);
  }
  SPicture* pDec = pCtx->pDecPic;
  if (pDec != nullptr && pDec->pScreenBlockFeatureStorage != nullptr) {
    SetOrClearThresholds(pDec, pDec->pScreenBlockFeatureStorage, true);
  }
}

void VaroSetupScreenFrameSearch(sVaroEncCtx* pCtx) {
  SVaroFuncPtrList* f = pCtx->pFuncList;
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  VARO_INSTALL(f->pfMeSearch[0], "pfMeSearch[0]", VaroMeSearch);
  VARO_INSTALL(f->pfMeSearch[1], "pfMeSearch[1]", VaroMeZeroMvSearch);
  VARO_INSTALL(f->pfMeSearch[2], "pfMeSearch[2]", VaroMeCandidateMvSearch);
  const bool kbHexagon = kpParam->iMeMethod == 8;
  if (kbHexagon) {
    VARO_INSTALL(f->pfIntegerSearch[0], "pfIntegerSearch[0]", VaroMeScreenHexagonCross);
  } else {
    VARO_INSTALL(f->pfIntegerSearch[0], "pfIntegerSearch[0]", VaroMeScreenDiamondCross);
  }

  SDqLayer* pLayer = pCtx->pCurDqLayer;
  SFeatureSearchPreparation* pPrep = pLayer != nullptr ? pLayer->pFeatureSearchPreparation : nullptr;
  VARO_INSTALL(f->pfMeFrameEndHook, "pfMeFrameEndHook", FrameEndHookOff);
  if (pPrep == nullptr) return;
  SPicture* pRef = pCtx->eSliceType == P_SLICE ? pCtx->pRefPic : nullptr;
  const SVAAFrameInfoExt* kpExt = static_cast<const SVAAFrameInfoExt*>(pCtx->pVaa);
  const bool kbScroll = kpExt != nullptr && kpExt->sScrollDetectInfo.bScrollFound &&
                        (kpExt->sScrollDetectInfo.iScrollX != 0 || kpExt->sScrollDetectInfo.iScrollY != 0);
  const bool kbOn = VaroDecideFmeSwitch(pPrep, kbScroll);
  pPrep->pRefStorage = pRef != nullptr ? pRef->pScreenBlockFeatureStorage : nullptr;
  // The picture about to be reconstructed gets a new index when it is used.
  SScreenBlockFeatureStorage* pCurStorage =
      pCtx->pDecPic != nullptr && pCtx->pDecPic != pRef ? pCtx->pDecPic->pScreenBlockFeatureStorage : nullptr;
  if (pCurStorage != nullptr) pCurStorage->bIndexValid = false;
  if (kpParam->bEnableIBC) {
    // Block copy searches the current picture too: both storages get the
    // thresholds of their picture's QP while the search is on, and stop
    // the searches after the first stage while it is off.
    if (pPrep->pRefStorage != nullptr) SetOrClearThresholds(pRef, pPrep->pRefStorage, kbOn);
    if (pCurStorage != nullptr) SetOrClearThresholds(pCtx->pDecPic, pCurStorage, kbOn);
  }
  if (kpParam->iEncSpeedupIdx >= 2) {
    if (pPrep->pRefStorage != nullptr) VaroResetMeThresholds(pPrep->pRefStorage->uiEarlyStopCost);
    if (pCurStorage != nullptr) VaroResetMeThresholds(pCurStorage->uiEarlyStopCost);
  }
  if (kbOn && pPrep->pRefStorage != nullptr && !pPrep->pRefStorage->bIndexValid) {
    PerformFMEPreprocess(f, pRef, pPrep->pFeatureOfBlock, pPrep->pRefStorage);
    if (kpParam->iEncSpeedupIdx >= 2) VaroResetMeThresholds(pPrep->pRefStorage->uiEarlyStopCost);
  }
  if (kbOn) f->pfMeFrameEndHook = VaroMeUpdateFeatureSwitch;
  const bool kbIndexed = pPrep->pRefStorage != nullptr && pPrep->pRefStorage->bIndexValid;
  if (kpParam->bEnableIBC || (kbOn && kbIndexed)) {
    f->pfIntegerSearch[3] = kbHexagon ? VaroMeScreenHexagonCrossFeature : VaroMeScreenDiamondCrossFeature;
    if (kpParam->bSCCOpt) {
      for (int32_t b = 4; b < 7; ++b) f->pfIntegerSearch[b] = VaroMeScreenDiamondCrossFeature;
    }
  }
}

}  // namespace VaroEnc
