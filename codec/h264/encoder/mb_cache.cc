// Per-macroblock set-up of the slice's macroblock cache, the macroblock QP
// and its record for later pictures.
#include <algorithm>
#include <cstring>

#include "codec/h264/common/dispatch_registry.h"
#include "codec/h264/encoder/cavlc_writer.h"
#include "codec/h264/encoder/md.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/md_helpers.h"

namespace VaroEnc {
namespace {

// Prepares the slice's macroblock cache before a macroblock is decided, sets its QP and keeps a QP
// per macroblock for later pictures. The intra set-up runs first for each macroblock: it places
// the source and reconstruction pointers, which the inter set-up and the searches then use. The
// inter set-up adds the reference pointers and the vector windows. The QP set-up reads the stored
// vector, and the recording step runs once the coded block pattern is known.
inline int32_t ClipQp(int32_t v) { return v < 0 ? 0 : (v > 51 ? 51 : v); }

// Plane pointers of macroblock (x, y) in three planes.
void PointPlanes(uint8_t* pOut[3], uint8_t* const pPlane[3], const int32_t iStride[3], int32_t x, int32_t y) {
  // One macroblock row down is 16 strides and one column is 16 bytes, so both share the factor:
  // with stride 64, macroblock (3, 2) starts at 16 * (64 * 2 + 3) = 2096, which is 32 rows and 48
  // bytes. The widening keeps the product out of 32-bit overflow.
  pOut[0] = pPlane[0] + 16 * (static_cast<int64_t>(iStride[0]) * y + x);
  pOut[1] = pPlane[1] + 8 * (static_cast<int64_t>(iStride[1]) * y + x);
  pOut[2] = pPlane[2] + 8 * (static_cast<int64_t>(iStride[1]) * y + x);
}

void AdvancePlanes(uint8_t* p[3]) {
  p[0] += 16;
  p[1] += 8;
  p[2] += 8;
}

}  // namespace

// Macroblocks of a slice must come here in raster order without gaps, because inside a row the
// pointers are only moved on from where the previous call left them.
void VaroInitMbCacheIntra(sVaroEncCtx* pCtx, SMB* pCurMb, SSlice* pSlice, int32_t iFirstMbIdxOfSlice) {
  SMbCache* pMbCache = &pSlice->sMbCache;
  const SDqLayer* kpLayer = pCtx->pCurDqLayer;
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  pCurMb->bEnableIBC = kpParam->bEnableIBC;
  pCurMb->bSCCOpt = kpParam->bSCCOpt;

  // At the start of a row, or of a slice in mid-row, the cached pointers belong to some other
  // place, so they are computed from the coordinates.
  if (pCurMb->iMbX != 0 && pCurMb->iMbXY != iFirstMbIdxOfSlice) {
    AdvancePlanes(pMbCache->pEncMb);
    AdvancePlanes(pMbCache->pDecMb);
    AdvancePlanes(pMbCache->pCsMb);
  } else {
    const int32_t x = pCurMb->iMbX, y = pCurMb->iMbY;
    const int32_t kiEncStride[3] = {kpLayer->iEncStride[0], kpLayer->iEncStride[1], kpLayer->iEncStride[1]};
    PointPlanes(pMbCache->pEncMb, kpLayer->pEncData, kiEncStride, x, y);
    const int32_t kiCsStride[3] = {kpLayer->iCsStride[0], kpLayer->iCsStride[1], kpLayer->iCsStride[1]};
    PointPlanes(pMbCache->pCsMb, kpLayer->pCsData, kiCsStride, x, y);
    const SPicture* kpDec = kpLayer->pDecPic;
    PointPlanes(pMbCache->pDecMb, kpDec->pData, kpDec->iLineSize, x, y);
  }

  pCurMb->uiCbp = 0;
  std::memset(pCurMb->bTransformSkip, 0, sizeof(pCurMb->bTransformSkip));
  FillNeighborCacheIntra(pMbCache, pCurMb, kpLayer->iMbWidth);

  pMbCache->pMemPredLuma = pMbCache->pMemPredMb;
  // Chroma follows the 256 bytes of the 16x16 luma prediction.
  pMbCache->pMemPredChroma = pMbCache->pMemPredMb + 256;
  pCurMb->bTransformSize8x8 = 0;
  pCurMb->bTransform8x8Allowed = 1;
}

void VaroInitMbCacheInter(sVaroEncCtx* pCtx, SSlice* pSlice, SMB* pCurMb, int32_t iMbXY) {
  SMbCache* pMbCache = &pSlice->sMbCache;
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  SPicture* pDec = pLayer->pDecPic;
  pCurMb->bEnableIBC = kpParam->bEnableIBC;
  pCurMb->bSCCOpt = kpParam->bSCCOpt;
  if (kpParam->bEnableIBC) std::memset(pSlice->uiCrossCostGain, 0, sizeof(pSlice->uiCrossCostGain));

  pMbCache->pMbSkipSadRef = pDec->pMbSkipSad != nullptr ? pDec->pMbSkipSad + iMbXY : nullptr;
  const SVAAFrameInfo* kpVaa = pCtx->pVaa;
  uint8_t* pBgdFlag =
      kpVaa != nullptr && kpVaa->pVaaBackgroundMbFlag != nullptr ? kpVaa->pVaaBackgroundMbFlag + iMbXY : nullptr;
  pCtx->pFuncList->pfFillNeighborCacheInter(pMbCache, pCurMb, pLayer->iMbWidth, reinterpret_cast<int8_t*>(pBgdFlag));

  // An intra slice coded with intra block copy refers to itself.
  SPicture* pRef = pCtx->pRefPic;
  // The layer's reference is replaced as well, since strides and the recorded QP are later looked
  // up through pRefPic.
  if (pSlice->sSliceHeader.eSliceType == I_SLICE) {
    pRef = pDec;
    pLayer->pRefPic = pDec;
  }
  const int32_t x = pCurMb->iMbX, y = pCurMb->iMbY;
  PointPlanes(pMbCache->pRefMb, pRef->pData, pRef->iLineSize, x, y);
  // Null planes tell PredictLuma to interpolate from the whole-sample picture, so pointers of an
  // earlier reference must not survive here.
  std::memset(pMbCache->pRefMbSubPel, 0, sizeof(pMbCache->pRefMbSubPel));
  if (pRef != pDec && pRef->bSubPelReady) {
    const int64_t kiOffset = 16 * (static_cast<int64_t>(pRef->iLineSize[0]) * y + x);
    for (int32_t k = 0; k < 4; ++k) pMbCache->pRefMbSubPel[k] = pRef->pSubPelPlane[k] + kiOffset;
  }

  if (kpParam->iMeMethod == 8) {
    pCtx->pFuncList->pfCopy16x16Aligned(pMbCache->uiSrcMbCopy, 16, pMbCache->pEncMb[0], pLayer->iEncStride[0]);
  }

  pMbCache->uiRefMbType = pRef->uiRefMbType != nullptr ? pRef->uiRefMbType[iMbXY] : 0;
  pMbCache->bCollocatedPredFlag = 0;
  pCurMb->sP16x16Mv = SMVUnitXY{0, 0};
  if (pDec->sMvList != nullptr) pDec->sMvList[iMbXY] = SMVUnitXY{0, 0};

  // Vectors may reach 16 samples outside the picture, within the range.
  const int32_t r = pCtx->iMvRange;
  const int32_t kiMbW = pLayer->iMbWidth, kiMbH = pLayer->iMbHeight;
  // Column 3 of a picture 5 macroblocks wide allows -64 to 32 horizontally, and a range of 20
  // narrows that to -20 to 20.
  pSlice->sMvMin.iMvX = static_cast<int16_t>(std::max(-16 * x - 16, -r));
  pSlice->sMvMin.iMvY = static_cast<int16_t>(std::max(-16 * y - 16, -r));
  pSlice->sMvMax.iMvX = static_cast<int16_t>(std::min(16 * (kiMbW - x), r));
  pSlice->sMvMax.iMvY = static_cast<int16_t>(std::min(16 * (kiMbH - y), r));

  // Intra block copy reads only what the slice itself has reconstructed.
  if (GetCurrentSliceNum(pLayer) <= 1) {
    pSlice->sIbcMvMin = pSlice->sMvMin;
    pSlice->sIbcMvMax = pSlice->sMvMax;
    return;
  }
  pSlice->sIbcMvMin = SMVUnitXY{0, 0};
  pSlice->sIbcMvMax = SMVUnitXY{0, 0};
  const int32_t kiFirst = pSlice->sSliceHeader.iFirstMbInSlice;
  const int32_t kiCount = pSlice->iCountMbNumInSlice;
  // With several slices the window stays at zero, set just above, unless the slice begins at a row
  // start and covers whole rows.
  if (kiFirst % kiMbW != 0 || kiCount % kiMbW != 0) return;
  pSlice->sIbcMvMin.iMvX = pSlice->sMvMin.iMvX;
  pSlice->sIbcMvMax.iMvX = pSlice->sMvMax.iMvX;
  pSlice->sIbcMvMax.iMvY = 1;
  // The window reaches up to the slice's first row: a slice starting in row 4 gives row 5 a
  // minimum of 16 * (4 - 5) = -16.
  pSlice->sIbcMvMin.iMvY =
      kiFirst != 0 ? static_cast<int16_t>(std::max(16 * (kiFirst / kiMbW - y), -r)) : pSlice->sMvMin.iMvY;
}

// The vector must be in sMv before this call, because the co-located flag is read from it. The
// slice's parameter set goes before the layer's, and without either the QP base is 26 with no
// chroma offset. Both sums are clipped to 0 to 51, the second one so that it can index the chroma
// table.
void VaroInitMbQp(SDqLayer* pCurLayer, SSlice* pSlice, SMB* pCurMb, SMbCache* pMbCache) {
  const SVaroPicParamSet* kpPps = pSlice->sSliceHeader.pPps != nullptr ? pSlice->sSliceHeader.pPps : pCurLayer->pPps;
  const int32_t kiInitQp = kpPps != nullptr ? kpPps->iPicInitQp : 26;
  const int32_t kiOffset = kpPps != nullptr ? kpPps->uiChromaQpIndexOffset : 0;
  pCurMb->uiCbp = 0;
  pCurMb->uiLumaQp = static_cast<uint8_t>(ClipQp(kiInitQp + pSlice->sSliceHeader.iSliceQpDelta));
  pCurMb->uiChromaQp = g_kuiChromaQpTable[ClipQp(pCurMb->uiLumaQp + kiOffset)];
  pMbCache->bCollocatedPredFlag = pCurMb->sMv[0].iMvX == 0 && pCurMb->sMv[0].iMvY == 0;
}

// A macroblock without residual and with a zero vector only repeats the reference, so it inherits
// the QP recorded there instead of its own. Mode 2 does so only with block copy enabled.
uint8_t VaroUpdateRefMbQp(SDqLayer* pCurLayer, SMB* pCurMb, bool bCollocatedPredFlag, int32_t iMode) {
  const SPicture* kpRef = pCurLayer->pRefPic;
  uint8_t uiQp = pCurMb->uiLumaQp;
  if (pCurMb->uiCbp == 0 && bCollocatedPredFlag && (iMode != 2 || pCurLayer->bEnableIBC) && kpRef != nullptr &&
      kpRef->pRefMbQp != nullptr) {
    uiQp = kpRef->pRefMbQp[pCurMb->iMbXY];
  }
  if (pCurLayer->pDecPic->pRefMbQp != nullptr) pCurLayer->pDecPic->pRefMbQp[pCurMb->iMbXY] = uiQp;
  // SkippedNeighbours compares with MB_TYPE_SKIP, so after this change a background macroblock
  // counts as skipped for its neighbours.
  if (pCurMb->uiMbType == MB_TYPE_BACKGROUND) pCurMb->uiMbType = MB_TYPE_SKIP;
  return uiQp;
}

uint8_t VaroUpdateRefMbQpBgd(SDqLayer* pCurLayer, SMB* pCurMb, bool bCollocatedPredFlag, int32_t iMode) {
  return VaroUpdateRefMbQp(pCurLayer, pCurMb, bCollocatedPredFlag, iMode);
}

// Clears the background decision, so VaroInitInterMdFuncs has to run after this to have its choice
// kept.
void InitBackgroundFuncs(SVaroFuncPtrList* pFuncList, bool bEnableBackgroundDetection) {
  // The background-aware skip decision comes with the inter decision.
  VARO_INSTALL(pFuncList->pfMdBackgroundDecision, "pfMdBackgroundDecision", nullptr);
  if (bEnableBackgroundDetection) {
    VARO_INSTALL(pFuncList->pfUpdateRefMbQp, "pfUpdateRefMbQp", VaroUpdateRefMbQpBgd);
  } else {
    VARO_INSTALL(pFuncList->pfUpdateRefMbQp, "pfUpdateRefMbQp", VaroUpdateRefMbQp);
  }
}

}  // namespace VaroEnc
