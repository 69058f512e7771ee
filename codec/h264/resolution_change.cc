/*
 * Moves a running encoder to a new input size while keeping its context. The scaler step runs
 * first and can refuse before any setting is touched; then the sizes go into the parameters, the
 * layer and the SPS, memory is requested again, and rate control is rebuilt around its saved
 * history. Reference pictures in use are finished last. A failure after the refusal point sets
 * bNeedsNewContext, because the context is by then only partly converted.
 */
#include "codec/h264/resolution_change.h"

#include <cstring>
#include <vector>

#include "codec/h264/common/expand_picture.h"
#include "codec/h264/common/func_list.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/encoder_init.h"
#include "codec/h264/parameter_sets.h"
#include "codec/h264/preprocess/encoder_preprocess.h"
#include "codec/h264/rate_control.h"

namespace VaroEnc {

int32_t VaroEncoderResolutionChange(sVaroEncCtx* pCtx, int32_t iWidth, int32_t iHeight) {
  if (pCtx == nullptr || pCtx->pVpp == nullptr || pCtx->pSvcParam == nullptr) return 1;
  SVaroSvcCodingParam* pParam = pCtx->pSvcParam;
  // Rounds up to whole macroblocks: a height of 360 gives (360 + 15) >> 4 = 23 rows, so 368 coded
  // lines.
  const int16_t kiMbW = static_cast<int16_t>((iWidth + 15) >> 4);
  const int16_t kiMbH = static_cast<int16_t>((iHeight + 15) >> 4);
  const int32_t kiCodedW = 16 * kiMbW;
  const int32_t kiCodedH = 16 * kiMbH;

  const int32_t kiResize = pCtx->pVpp->ResizeInPlace(pCtx, iWidth, iHeight, kiCodedW, kiCodedH);
  if (kiResize == 1) return 1;  // nothing changed
  if (kiResize != 0) {
    pCtx->bNeedsNewContext = true;
    return 1;
  }

  // The input rectangle and the actual size keep the requested dimensions, while the spatial layer
  // takes the macroblock-aligned ones.
  pParam->iPicWidth = iWidth;
  pParam->iPicHeight = iHeight;
  pParam->sInputRect.iWidth = iWidth;
  pParam->sInputRect.iHeight = iHeight;
  pParam->sSpatialLayers[0].iVideoWidth = kiCodedW;
  pParam->sSpatialLayers[0].iVideoHeight = kiCodedH;
  pParam->sDependencyLayers[0].iActualWidth = iWidth;
  pParam->sDependencyLayers[0].iActualHeight = iHeight;
  if (pCtx->ppDqLayerList != nullptr && pCtx->ppDqLayerList[0] != nullptr) {
    pCtx->ppDqLayerList[0]->iMbWidth = kiMbW;
    pCtx->ppDqLayerList[0]->iMbHeight = kiMbH;
  }
  SVaroSeqParamSet* pSps = pCtx->pSps != nullptr ? pCtx->pSps : pCtx->pSpsArray;
  if (pSps != nullptr) {
    pSps->iMbWidth = kiMbW;
    pSps->iMbHeight = kiMbH;
    pSps->bFrameCroppingFlag = false;
    pSps->iFrameCropLeft = pSps->iFrameCropRight = pSps->iFrameCropTop = pSps->iFrameCropBottom = 0;
    // The OR tests both dimensions at once for a partial macroblock. Offsets count in units of two
    // luma samples, as 4:2:0 requires: 360 lines coded as 368 give a bottom crop of 4.
    if (((iWidth | iHeight) & 15) != 0 && pParam->bEnableFrameCropping) {
      pSps->bFrameCroppingFlag = true;
      pSps->iFrameCropRight = static_cast<int16_t>((kiCodedW - iWidth) / 2);
      pSps->iFrameCropBottom = static_cast<int16_t>((kiCodedH - iHeight) / 2);
    }
  }

  // The thread and slice settings follow the new size; their outputs stay unused.
  int16_t iSliceNum = 1;
  int32_t iCacheLineSize = 16;
  uint32_t uiCpuFeatureFlags = 0;
  GetMultipleThreadIdc(&pCtx->sLogCtx, pParam, iSliceNum, iCacheLineSize, uiCpuFeatureFlags);

  FreeMemorySvcForResolutionChange(&pCtx);
  if (RequestMemorySvcForResolutionChange(&pCtx) != 0) {
    pCtx->bNeedsNewContext = true;
    return 1;
  }

  // The rate control starts again with each temporal level's history of layer 0.
  const int32_t kiTop = pParam->sDependencyLayers[0].iHighestTemporalId;
  // A copy is needed because the rate-control memory is freed before the module is initialised
  // again. With a highest temporal id of 2, up to three levels are saved.
  std::vector<SRcTemporalLayer> saved;
  if (pCtx->pVaroSvcRc != nullptr && pCtx->pVaroSvcRc[0].pTemporalOverRc != nullptr) {
    const int32_t kiCount = std::min<int32_t>(kiTop + 1, pCtx->pVaroSvcRc[0].iTemporalLayerCount);
    saved.assign(pCtx->pVaroSvcRc[0].pTemporalOverRc, pCtx->pVaroSvcRc[0].pTemporalOverRc + std::max(kiCount, 0));
  }
  VaroRcFreeMemory(pCtx);
  if (VaroRcInitModule(pCtx, pParam->iRCMode) != 0) {
    pCtx->bNeedsNewContext = true;
    return 1;
  }
  if (!saved.empty() && pCtx->pVaroSvcRc[0].pTemporalOverRc != nullptr) {
    // The rebuilt module's own level count also bounds the copy, so it cannot run past the new
    // array.
    const size_t kuiCount = std::min<size_t>(saved.size(), static_cast<size_t>(pCtx->pVaroSvcRc[0].iTemporalLayerCount));
    std::memcpy(pCtx->pVaroSvcRc[0].pTemporalOverRc, saved.data(), kuiCount * sizeof(SRcTemporalLayer));
  }

  // References in use get their borders and half-sample planes again, at
  // the new size: motion vectors may point past the picture's edges.
  SRefList* pRefList = pCtx->ppRefPicListExt != nullptr ? pCtx->ppRefPicListExt[pCtx->uiDependencyId] : nullptr;
  // The bound is inclusive because the pool holds one picture more than the maximum number of
  // references.
  for (int32_t i = 0; pRefList != nullptr && i <= pParam->iMaxNumRefFrame && i < MAX_REF_PIC_POOL; ++i) {
    SPicture* pPic = pRefList->pRef[i];
    if (pPic == nullptr || !pPic->bUsedAsRef) continue;
    ExpandReferencingPicture(pPic->pData, kiCodedW, kiCodedH, pPic->iLineSize, pCtx->pFuncList->pfExpandLuma,
                             pCtx->pFuncList->pfExpandChroma);
    // Below refinement level 2, or without the buffers, a picture gets only its borders.
    if (pParam->iSubPelRefine < 2 || pPic->pSubPelBuf == nullptr || pCtx->pScratchBuf == nullptr) continue;
    BuildSubPelPlanes(pPic, pCtx->pFuncList->sMcFuncList.pfHalfSamplePlanes,
                      reinterpret_cast<int16_t*>(pCtx->pScratchBuf));
    pPic->bSubPelReady = true;
  }
  return 0;
}

}  // namespace VaroEnc
