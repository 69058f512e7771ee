#include "codec/h264/encoder/screen_hooks.h"

#include "codec/h264/common/dispatch_registry.h"
#include "codec/h264/encoder/encode_mb.h"
#include "codec/h264/encoder/md_inter.h"
#include "codec/h264/encoder/slice.h"
#include "codec/h264/encoder_context.h"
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

namespace {

uint32_t PackMv(SMVUnitXY v) {
  return static_cast<uint16_t>(v.iMvX) | (static_cast<uint32_t>(static_cast<uint16_t>(v.iMvY)) << 16);
}

// Codes the macroblock with the whole-sample vector v (quarter samples).
void EncodeWithFixedMv(sVaroEncCtx* pCtx, SVaroMD* pMd, SMB* pCurMb, SSlice* pSlice, SMbCache* c, bool bSkip,
                       SMVUnitXY v) {
  SVaroFuncPtrList* f = pCtx->pFuncList;
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  const SPicture* kpRef = pLayer->pRefPic;
  const int32_t S = pLayer->iEncStride[0], Sc = pLayer->iEncStride[1];
  const int32_t R = kpRef->iLineSize[0], Rc = kpRef->iLineSize[1];
  uint8_t* pLuma = bSkip ? c->pSkipMb : c->pMemPredLuma;
  uint8_t* pCb = bSkip ? c->pSkipMb + 256 : c->pMemPredChroma;
  uint8_t* pCr = bSkip ? c->pSkipMb + 320 : c->pMemPredChroma + 64;
  const uint8_t* kpRefLuma = c->pRefMb[0] + (v.iMvY >> 2) * static_cast<int64_t>(R) + (v.iMvX >> 2);
  f->sMcFuncList.pfLumaMc(kpRefLuma, R, pLuma, 16, v.iMvX, v.iMvY, 16, 16);
  const int64_t kiChroma = (v.iMvY >> 3) * static_cast<int64_t>(Rc) + (v.iMvX >> 3);
  f->sMcFuncList.pfChromaMc(c->pRefMb[1] + kiChroma, Rc, pCb, 8, v.iMvX, v.iMvY, 8, 8);
  f->sMcFuncList.pfChromaMc(c->pRefMb[2] + kiChroma, Rc, pCr, 8, v.iMvX, v.iMvY, 8, 8);
  pCurMb->uiCbp = 0;
  pMd->iCostLuma = 0;
  const int32_t kiSad = f->pfSampleSad[BLOCK_16x16](c->pEncMb[0], S, kpRefLuma, R);
  *pCurMb->pSadCost = kiSad;
  pMd->iSadPredMb = kiSad + f->pfSampleSad[BLOCK_8x8](c->pEncMb[1], Sc, pCb, 8) +
                    f->pfSampleSad[BLOCK_8x8](c->pEncMb[2], Sc, pCr, 8);
  pCurMb->sP16x16Mv = v;
  SPicture* pDec = pLayer->pDecPic;
  if (pDec->sMvList != nullptr) pDec->sMvList[pCurMb->iMbXY] = v;
  c->bCollocatedPredFlag = v.iMvX == 0 && v.iMvY == 0;
  for (int32_t i = 0; i < 4; ++i) pCurMb->pRefIndex[i] = 0;
  if (bSkip) {
    f->pfUpdateMbMv(reinterpret_cast<uint32_t*>(pCurMb->sMv), PackMv(v));
    pCurMb->uiMbType = MB_TYPE_SKIP;
    VaroRecPSkip(pLayer, f, pCurMb, c);
    VaroInitMbQp(pLayer, pSlice, pCurMb, c);
    return;
  }
  pCurMb->uiMbType = MB_TYPE_16x16;
  pMd->uiRef = 0;
  pMd->sMe16x16.sMv = v;
  pSlice->uiMvCandidateNum = 0;
  PredMv(c, 0, 4, 0, &pMd->sMe16x16.sMvp, c);
  c->sMbMvp[0] = pMd->sMe16x16.sMvp;
  SMVUnitXY sMv = v;
  UpdateP16x16MotionInfo(c, pCurMb, 0, &sMv);
  pMd->iCostLuma = pMd->bMdUsingSad ? kiSad : f->pfSampleSad[BLOCK_16x16](c->pEncMb[0], S, c->pRefMb[0], R);
  pCurMb->bTransformSize8x8 = 0;
  pCurMb->bTransform8x8Allowed = 1;
  VaroEncInterMbResidual(pCtx, pLayer, pSlice, pMd, pCurMb);
  VaroEncInterChroma(pCtx, pSlice, pCurMb);
  if (!(pCtx->pSvcParam->bEnableIBC && pSlice->bIbcActive)) {
    f->pfCopy16x16Aligned(c->pCsMb[0], pLayer->iCsStride[0], c->pMemPredLuma, 16);
  }
  f->pfCopy8x8(c->pCsMb[1], pLayer->iCsStride[1], c->pMemPredChroma, 8);
  f->pfCopy8x8(c->pCsMb[2], pLayer->iCsStride[2], c->pMemPredChroma + 64, 8);
}

bool TryFixedMv(sVaroEncCtx* pCtx, SVaroMD* pMd, SSlice* pSlice, SMB* pCurMb, SMbCache* c,
                const SVAAFrameInfoExt* kpExt, int32_t iKind) {
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  const SPicture* kpRef = pLayer->pRefPic;
  if (kpRef == nullptr) return false;
  // The static map was computed against the source picture of the chosen
  // reference: its chroma is what the checks compare with.
  const SPicture* kpCmp = kpExt->sBestRef[0].pRefPicture;
  const PSampleSadSatdCostFunc kpfSad8x8 = pCtx->pFuncList->pfSampleSad[BLOCK_8x8];
  const VaroVP::SVpScrollParam& kScroll = kpExt->sScrollDetectInfo;
  const bool kbPass =
      iKind == 0 ? VaroMdIsStaticMb(pMd->iBlock8x8SearchMethod, kpfSad8x8, c->pEncMb[1], c->pEncMb[2],
                                    pLayer->iEncStride[1], kpCmp, pCurMb->iMbX, pCurMb->iMbY)
                 : VaroMdIsScrolledMb(pMd->iBlock8x8SearchMethod, kScroll.bScrollFound, kScroll.iScrollX,
                                      kScroll.iScrollY, kpfSad8x8, c->pEncMb[1], c->pEncMb[2], pLayer->iEncStride[1],
                                      kpCmp, pCurMb->iMbX, pCurMb->iMbY, pLayer->iMbWidth, pLayer->iMbHeight);
  if (!kbPass) return false;
  const int32_t r = kpRef->pRefMbQp != nullptr ? kpRef->pRefMbQp[pCurMb->iMbXY] : 0;
  const bool kbQuality = VaroMdFixedMvQualityFlag(r, pCurMb->uiLumaQp);
  SMVUnitXY p{0, 0};
  if (pCtx->pSvcParam->bEnableIBC) {
    pSlice->uiMvCandidateNum = 0;
    PredMv(c, 0, 4, 0, &p, c);
  } else {
    PredSkipMv(c, &p);
  }
  const SMVUnitXY v = iKind == 0 ? SMVUnitXY{0, 0}
                                 : SMVUnitXY{static_cast<int16_t>(4 * kScroll.iScrollX),
                                             static_cast<int16_t>(4 * kScroll.iScrollY)};
  EncodeWithFixedMv(pCtx, pMd, pCurMb, pSlice, c, kbQuality && SameMv(p, v), v);
  return true;
}

}  // namespace

bool VaroMdStaticOrScrollSkip(sVaroEncCtx* pCtx, SVaroMD* pMd, SSlice* pSlice, SMB* pCurMb, SMbCache* c) {
  if (pSlice->sSliceHeader.eSliceType == I_SLICE) return false;
  const SVAAFrameInfoExt* kpExt = static_cast<const SVAAFrameInfoExt*>(pCtx->pVaa);
  if (kpExt == nullptr || kpExt->pVaaCurBlockStaticIdc == nullptr || kpExt->sBestRef[0].pRefPicture == nullptr) {
    return false;
  }
  VaroMdCopyStaticIndices(kpExt->pVaaCurBlockStaticIdc, pCtx->pCurDqLayer->iMbWidth, pCurMb->iMbX, pCurMb->iMbY,
                          pMd->iBlock8x8SearchMethod);
  if (pSlice->bSCCOpt && pCurMb->uiLumaQp < 15) return false;
  return TryFixedMv(pCtx, pMd, pSlice, pCurMb, c, kpExt, 0) || TryFixedMv(pCtx, pMd, pSlice, pCurMb, c, kpExt, 1);
}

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
    pMd->sMe8x16[0].uiBlockSize = pMd->sMe8x16[1].uiBlockSize = BLOCK_8x16;
    for (int32_t k = 0; k < 2; ++k) {
      if (bEnableIbc) pSlice->uiMvCandidateNum = 0;
      PredInter8x16Mv(c, 4 * k, kiRef, &pMd->sMe8x16[k].sMvp, c);
    }
  } else {
    pCurMb->uiMbType = MB_TYPE_16x8;
    pMd->sMe16x8[0] = Joined(pMd->sMe8x8[0], pMd->sMe8x8[1]);
    pMd->sMe16x8[1] = Joined(pMd->sMe8x8[2], pMd->sMe8x8[3]);
    pMd->sMe16x8[0].uiBlockSize = pMd->sMe16x8[1].uiBlockSize = BLOCK_16x8;
    for (int32_t k = 0; k < 2; ++k) {
      if (bEnableIbc) pSlice->uiMvCandidateNum = 0;
      PredInter16x8Mv(c, 8 * k, kiRef, &pMd->sMe16x8[k].sMvp, c);
    }
  }
  return true;
}

void VaroInitSCDPskipFunc(SVaroFuncPtrList* pFuncList, bool bScreenContentSceneChange) {
  if (bScreenContentSceneChange) {
    VARO_INSTALL(pFuncList->pfStaticSkipDecision, "pfStaticSkipDecision", VaroMdStaticOrScrollSkip);
  } else {
    VARO_INSTALL(pFuncList->pfStaticSkipDecision, "pfStaticSkipDecision", VaroMdStaticSkipOff);
  }
}

int32_t VaroMdScreenPartitionDecision(sVaroEncCtx* pCtx, SVaroMD* pMd, SSlice* pSlice, SMB* pCurMb,
                                      int32_t iBestCost) {
  SVaroFuncPtrList* f = pCtx->pFuncList;
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  const bool kbIbc = pSlice->bEnableIBC && pSlice->sMbCache.pRefMb[0] == pSlice->sMbCache.pDecMb[0];
  if (VaroMdInterPartitionHint(pCtx, pMd, pSlice, pCurMb) == 15 && !kbIbc) return pMd->iCostLuma;
  const int32_t c = VaroMdP8x8(pCtx, f, pLayer, pMd, pSlice);
  if (c >= iBestCost) {
    pMd->iCostLuma = iBestCost;
    return pMd->iCostLuma;
  }
  pCurMb->uiMbType = MB_TYPE_8x8;
  for (uint8_t& t : pCurMb->uiSubMbType) t = SUB_MB_TYPE_8x8;
  int32_t iCost = c;
  if (pCtx->pSvcParam->bEnableSubMbPartition) {
    int32_t iTotal = 0;
    for (int32_t i = 0; i < 4; ++i) iTotal += VaroMdRefineSubBlock(pCtx, f, pLayer, pMd, pSlice, pCurMb, i);
    if (pCurMb->uiSubMbType[0] != SUB_MB_TYPE_8x8 || pCurMb->uiSubMbType[1] != SUB_MB_TYPE_8x8) {
      pMd->iCostLuma = iTotal;
      return pMd->iCostLuma;
    }
    iCost = iTotal;
  }
  bool bAll8x8 = true;
  for (uint8_t t : pCurMb->uiSubMbType) bAll8x8 = bAll8x8 && t == SUB_MB_TYPE_8x8;
  if (bAll8x8) {
    // The merged halves predict their vectors with the searched reference.
    for (int32_t i = 0; i < 4; ++i) pCurMb->pRefIndex[i] = pMd->uiRef;
    VaroMdMergeEqual8x8Mvs(pSlice, pMd, pCurMb, pSlice->bEnableIBC != 0);
  }
  pMd->iCostLuma = iCost;
  return pMd->iCostLuma;
}

void VaroMdScreenPartitionHook(sVaroEncCtx* pCtx, SVaroMD* pMd, SSlice* pSlice, SMB* pCurMb, int32_t iBestCost) {
  VaroMdScreenPartitionDecision(pCtx, pMd, pSlice, pCurMb, iBestCost);
}

void VaroSetupScreenMdHooks(sVaroEncCtx* pCtx) {
  SVaroFuncPtrList* f = pCtx->pFuncList;
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  const SVAAFrameInfoExt* kpExt = static_cast<const SVAAFrameInfoExt*>(pCtx->pVaa);
  const bool kbScroll = kpExt != nullptr && kpExt->sScrollDetectInfo.bScrollFound &&
                        (kpExt->sScrollDetectInfo.iScrollX != 0 || kpExt->sScrollDetectInfo.iScrollY != 0);
  f->pfScrollMvHook = kbScroll ? VaroMdSetScrollMvCandidate : VaroMdScrollHookNone;
  if (kpParam->iComplexityMode == LOW_COMPLEXITY) f->pfInterPartitionMd = VaroMdScreenPartitionHook;
}

}  // namespace VaroEnc
