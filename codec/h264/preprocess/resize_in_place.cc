// The pre-processor's part of a size change without re-initialisation.
#include <algorithm>
#include <cstring>

#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder/feature_search.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/preprocess/encoder_preprocess.h"

namespace VaroEnc {

namespace {

// Zeroes the bytes right of each plane's width up to its line size.
void ClearRowTails(SPicture* pPic, int32_t iWidth, int32_t iHeight) {
  for (int32_t c = 0; c < 3; ++c) {
    const int32_t kiW = c == 0 ? iWidth : iWidth / 2;
    const int32_t kiH = c == 0 ? iHeight : iHeight / 2;
    const int32_t kiStride = pPic->iLineSize[c];
    // Without this test a line size below the width would give memset a negative length, which
    // turns into a huge one.
    if (kiStride <= kiW) continue;
    for (int32_t y = 0; y < kiH; ++y) std::memset(pPic->pData[c] + y * kiStride + kiW, 0, kiStride - kiW);
  }
}

}  // namespace

// Moves the source pictures and the current layer's reference pool to a new coded size, keeping
// the content by scaling it. Returns 0 when done, 1 when nothing in the pools was touched (not
// initialised, or no scratch picture), and 2 when an allocation failed midway, with some pictures
// already at the new size and others not.
int32_t CVaroPreProcess::ResizeInPlace(sVaroEncCtx* pCtx, int32_t iWidth, int32_t iHeight, int32_t iCodedWidth,
                                       int32_t iCodedHeight) {
  if (!m_bInitDone) return 1;
  VaroCommon::CMemoryAlign* pMa = pCtx->pMemAlign;
  if (m_pFullSizePic == nullptr || m_pFullSizePic->iWidthInPixel != iWidth ||
      m_pFullSizePic->iHeightInPixel != iHeight) {
    if (m_pFullSizePic != nullptr) FreePicture(pMa, &m_pFullSizePic);
    m_pFullSizePic = AllocPicture(pMa, iWidth, iHeight, false, 0, false);
    if (m_pFullSizePic == nullptr) return 1;
    ClearRowTails(m_pFullSizePic, iWidth, iHeight);
  }
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  // Content is scaled from the layer's picture size, not from the coded
  // size: rows and columns padded to whole macroblocks are not picture.
  auto resize = [&](SPicture*& pPic, int32_t d, bool bKeep, bool bMbInfo, int32_t iFeature, bool bSubPel) {
    // The layer's actual size is read as the size of the old content, so it must still be the old
    // one during this call. For 180 picture rows coded as 192, only the 180 are scaled.
    const SSpatialLayerInternal& kLayer = kpParam->sDependencyLayers[d];
    const int32_t kiSrcW = kLayer.iActualWidth > 0 ? std::min(kLayer.iActualWidth, pPic->iWidthInPixel)
                                                   : pPic->iWidthInPixel;
    const int32_t kiSrcH = kLayer.iActualHeight > 0 ? std::min(kLayer.iActualHeight, pPic->iHeightInPixel)
                                                    : pPic->iHeightInPixel;
    // The content is parked in the full-size picture before its buffers are freed, and copied back
    // once the new ones exist. Changing this order would lose it.
    if (bKeep) ScaleAndPad(pPic, m_pFullSizePic, kiSrcW, kiSrcH, iWidth, iHeight, iCodedWidth, iCodedHeight, false);
    FreePictureBuffers(pMa, pPic);
    // A failed allocation releases the record too.
    pPic = AllocPictureBuffers(pMa, pPic, iCodedWidth, iCodedHeight, bMbInfo, iFeature, bSubPel);
    if (pPic == nullptr) return false;
    if (bKeep) ScaleAndPad(m_pFullSizePic, pPic, iWidth, iHeight, iWidth, iHeight, iCodedWidth, iCodedHeight, true);
    return true;
  };
  bool bOk = true;
  for (int32_t d = 0; d < MAX_SPATIAL_LAYER_NUM && bOk; ++d) {
    for (int32_t i = 0; i < kMaxSourcePictures && bOk; ++i) {
      SPicture*& pPic = m_pSrcPic[d][i];
      if (pPic == nullptr || (pPic->iWidthInPixel == iCodedWidth && pPic->iHeightInPixel == iCodedHeight)) continue;
      bOk = resize(pPic, d, true, false, 0, false);
    }
  }
  SRefList* pRefList = pCtx->ppRefPicListExt != nullptr ? pCtx->ppRefPicListExt[pCtx->uiDependencyId] : nullptr;
  // The same feature store as the pool was created with.
  const int32_t kiFeature = kpParam->iUsageType == SCREEN_CONTENT_REAL_TIME ? kScreenFeatureStorageFlags : 0;
  const bool kbSubPel = kpParam->iSubPelRefine >= 2;
  // The bound is inclusive: with iMaxNumRefFrame 1, slots 0 and 1 are visited.
  for (int32_t i = 0; bOk && pRefList != nullptr && i <= kpParam->iMaxNumRefFrame && i < MAX_REF_PIC_POOL; ++i) {
    SPicture*& pPic = pRefList->pRef[i];
    if (pPic == nullptr || (pPic->iWidthInPixel == iCodedWidth && pPic->iHeightInPixel == iCodedHeight)) continue;
    // The address is saved because resize sets the slot itself to null on failure, and the lists
    // are searched for it below.
    SPicture* const kpOld = pPic;
    // A picture not in use as a reference gets new buffers without its old content.
    bOk = resize(pPic, pCtx->uiDependencyId, pPic->bUsedAsRef, true, kiFeature, kbSubPel);
    if (!bOk) {
      // Nothing may keep pointing at the released record.
      for (SPicture*& p : pRefList->pShortRefList) p = p == kpOld ? nullptr : p;
      for (SPicture*& p : pRefList->pLongRefList) p = p == kpOld ? nullptr : p;
      if (pRefList->pNextBuffer == kpOld) pRefList->pNextBuffer = nullptr;
      if (pCtx->pDecPic == kpOld) pCtx->pDecPic = nullptr;
    }
  }
  // The scratch picture is released on success and failure alike.
  FreePicture(pMa, &m_pFullSizePic);
  return bOk ? 0 : 2;
}

}  // namespace VaroEnc
