/*
 * Picks the picture that each new picture is predicted from, writes that choice into the slice
 * headers, and afterwards files the reconstruction and finds a free pool picture for the next one.
 * The per-layer list record, the encoder context and the long-term state carry everything between
 * these steps. BuildRefList has to run before VaroUpdateRefSyntax, which reads the chosen
 * reference and its count from the context. UpdateRefList belongs after both, because it clears
 * the long-term flags they read and moves the context on to another reconstruction picture.
 */
#include "codec/h264/ref_strategy.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/h264/common/expand_picture.h"
#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder/slice.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/ltr.h"
#include "codec/h264/picture.h"

namespace VaroEnc {

namespace {

// One place more than the short-term maximum, 4 + 1 = 5, matching the size of pShortRefList.
constexpr int32_t kShortRefPlaces = MAX_SHORT_REF_COUNT + 1;

// Long-term references of the temporal-layer lists; the lossless screen
// configuration keeps its pictures its own way and marks nothing here.
bool LtrActive(const SVaroSvcCodingParam* kpParam) {
  if (!kpParam->bEnableLongTermReference) return false;
  return !(kpParam->iUsageType == SCREEN_CONTENT_REAL_TIME && kpParam->bIsLosslessLink && !kpParam->bEncInitiativeLTR);
}

// Does not test bEnableLongTermReference, so a caller that needs long-term references switched on
// must check that as well.
bool LosslessScreenLtr(const SVaroSvcCodingParam* kpParam) {
  return kpParam->iUsageType == SCREEN_CONTENT_REAL_TIME && kpParam->bIsLosslessLink && !kpParam->bEncInitiativeLTR;
}

// Null when the context has no list records; callers test the result before touching a list.
SRefList* LayerList(sVaroEncCtx* pCtx) {
  return pCtx->ppRefPicListExt != nullptr ? pCtx->ppRefPicListExt[pCtx->uiDependencyId] : nullptr;
}

SSpatialLayerInternal& LayerState(sVaroEncCtx* pCtx) {
  return pCtx->pSvcParam->sDependencyLayers[pCtx->uiDependencyId];
}

// The layer and the context each hold the reference, so both are set together. The count is 1
// because no more than one reference is ever chosen.
void ChooseReference(sVaroEncCtx* pCtx, SPicture* pRef) {
  pCtx->pCurDqLayer->pRefOri[0] = pRef;
  pCtx->pRefList0[0] = pRef;
  pCtx->iNumRef0 = 1;
}

}  // namespace

// With IBC on, the picture being coded needs its numbers before coding starts, whereas
// UpdateRefList stamps them only once it is done. Both exits of BuildRefList that yield a codable
// picture come through here.
void PrepareSelfReference(sVaroEncCtx* pCtx) {
  if (!pCtx->pSvcParam->bEnableIBC) return;
  SPicture* pDec = pCtx->pDecPic;
  if (pDec == nullptr) return;
  const SSpatialLayerInternal& kLayer = LayerState(pCtx);
  pDec->uiTemporalId = pCtx->uiTemporalId;
  pDec->iFrameNum = kLayer.iFrameNum;
  pDec->iFramePoc = kLayer.iPoc;
  FillPictureBuffer(pDec, 128);
}

// Closes the gap so that entries stay contiguous and most recent first: removing 1 from A, B, C
// leaves A, C and a null. The picture keeps its reference mark, so a caller that wants it back in
// the pool must also call UnrefPicture. An index outside the list is ignored.
void VaroRemoveShortRef(SRefList* pRefList, int32_t i) {
  if (i < 0 || i >= pRefList->uiShortRefCount) return;
  for (int32_t k = i; k + 1 < pRefList->uiShortRefCount; ++k)
    pRefList->pShortRefList[k] = pRefList->pShortRefList[k + 1];
  pRefList->pShortRefList[pRefList->uiShortRefCount - 1] = nullptr;
  --pRefList->uiShortRefCount;
}

void VaroInsertShortRef(SRefList* pRefList, SPicture* pPic) {
  // The list keeps its places: the oldest entry goes as the sliding window
  // would drop it.
  if (pRefList->uiShortRefCount >= kShortRefPlaces) {
    const int32_t kiLast = pRefList->uiShortRefCount - 1;
    // FinishUpdateRefList may have recycled the oldest listed picture as the current
    // reconstruction. It is then the very picture being inserted and already marked as used, so
    // releasing it here would offer a live reference for overwriting.
    if (pRefList->pShortRefList[kiLast] != pPic) UnrefPicture(pRefList->pShortRefList[kiLast]);
    VaroRemoveShortRef(pRefList, kiLast);
  }
  // Shifts from the back so that no entry is overwritten before it is copied. The count is at most
  // 4 by now, so the highest index written is 4, the last place.
  for (int32_t k = pRefList->uiShortRefCount; k > 0; --k) pRefList->pShortRefList[k] = pRefList->pShortRefList[k - 1];
  pRefList->pShortRefList[0] = pPic;
  ++pRefList->uiShortRefCount;
}

// Frame numbers wrap at 2^uiLog2MaxFrameNum, and a negative difference means the counter wrapped
// between the two. With 4 bits, current 1 and reference 15 give 1 - 15 - 1 = -15, then -15 + 16 =
// 1, a distance of two pictures.
int32_t VaroAbsDiffPicNumMinus1(int32_t iCurFrameNum, int32_t iRefFrameNum, uint32_t uiLog2MaxFrameNum) {
  int32_t iDiff = iCurFrameNum - iRefFrameNum - 1;
  if (iDiff < 0) iDiff += 1 << uiLog2MaxFrameNum;
  return iDiff;
}

// Forgets every reference of the layer before an intra picture. The lists hold plain pointers into
// the pool, so clearing them frees no memory; the pool pictures are released separately. The
// context's reference count is left alone, and BuildRefList zeroes it beforehand.
void VaroResetRefListsForIntra(sVaroEncCtx* pCtx, bool bResetTidLtr) {
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  SRefList* pRefList = LayerList(pCtx);
  const int32_t d = pCtx->uiDependencyId;
  if (pRefList == nullptr) return;
  std::memset(pRefList->pShortRefList, 0, sizeof(pRefList->pShortRefList));
  // The lossless strategy keeps its long-term places up to iNumRefFrame.
  const int32_t kiLong = std::min<int32_t>(std::max(kpParam->iLTRRefNum, kpParam->iNumRefFrame) + 1,
                                           MAX_LONG_REF_COUNT + 1);
  for (int32_t i = 0; i < kiLong; ++i) pRefList->pLongRefList[i] = nullptr;
  for (int32_t i = 0; i <= kpParam->iNumRefFrame && i < MAX_REF_PIC_POOL; ++i) UnrefPicture(pRefList->pRef[i]);
  pRefList->uiShortRefCount = 0;
  pRefList->uiLongRefCount = 0;
  // With the whole pool released, reconstruction can start again from its first picture.
  pRefList->pNextBuffer = pRefList->pRef[0];
  if (pCtx->pLtr != nullptr) ResetLtrState(&pCtx->pLtr[d]);
  if (bResetTidLtr) {
    for (bool& b : pCtx->bRefOfCurTidIsLtr[d]) b = false;
  }
  pCtx->pRefList0[0] = nullptr;
}

bool CVaroReference_TemporalLayer::BuildRefList(const int32_t /*kiPoc*/) {
  sVaroEncCtx* pCtx = m_pEncoderCtx;
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  SRefList* pRefList = LayerList(pCtx);
  const int32_t d = pCtx->uiDependencyId;
  // Cleared before any exit, so a search that finds nothing leaves 0 and the function returns
  // false.
  pCtx->iNumRef0 = 0;
  if (pRefList == nullptr) return false;

  if (pCtx->eSliceType == I_SLICE) {
    VaroResetRefListsForIntra(pCtx, true);
    PrepareSelfReference(pCtx);
    return true;
  }

  const SLTRState* kpLtr = pCtx->pLtr != nullptr ? &pCtx->pLtr[d] : nullptr;
  const bool kbLtr = LtrActive(kpParam) && kpLtr != nullptr;
  // Long-term prediction is used in two cases, both on temporal layer 0 with long-term references
  // active: a base picture was reported lost, or marking is under way and bEncInitiativeLTR is
  // off. Higher temporal layers keep to the short-term list even after a loss.
  const bool kbShortTerm = !kbLtr ||
                           (!kpLtr->bReceivedT0LostFlag &&
                            !(!kpParam->bEncInitiativeLTR && pCtx->uiTemporalId == 0 && kpLtr->bLTRMarkingFlag)) ||
                           (kpLtr->bReceivedT0LostFlag && pCtx->uiTemporalId != 0);
  const int32_t kiCurFrameNum = LayerState(pCtx).iFrameNum;
  if (kbShortTerm) {
    for (int32_t i = 0; i < pRefList->uiShortRefCount; ++i) {
      SPicture* pRef = pRefList->pShortRefList[i];
      // The first match is the most recent usable picture. The temporal test keeps a picture from
      // depending on a higher layer: with listed layers 2, 1, 0 and current layer 1, the second
      // entry is taken. The bUsedAsRef test skips a recycled picture that is still listed.
      if (pRef != nullptr && pRef->bUsedAsRef && pRef->iFramePoc >= 0 && pRef->uiTemporalId <= pCtx->uiTemporalId) {
        ChooseReference(pCtx, pRef);
        VaroLog(&pCtx->sLogCtx, VARO_LOG_DETAIL,
                "VaroBuildRefList pCtx->uiTemporalId = %d,pRef->iFrameNum = %d, delta frameNum=%d, pRef->uiTemporalId "
                "= %d",
                pCtx->uiTemporalId, pRef->iFrameNum, kiCurFrameNum - pRef->iFrameNum, pRef->uiTemporalId);
        break;
      }
    }
  } else {
    for (int32_t i = 0; i < pRefList->uiLongRefCount; ++i) {
      SPicture* pRef = pRefList->pLongRefList[i];
      // Just a confirmed picture will do, since UpdateRefList resets the confirmation of each new
      // reconstruction to 0. If none is confirmed, the count stays 0 and the caller gets false.
      if (pRef != nullptr && pRef->uiRecieveConfirmed == 1) {
        ChooseReference(pCtx, pRef);
        pCtx->pLtr[d].iLastRecoverFrameNum = kiCurFrameNum;
        VaroLog(&pCtx->sLogCtx, VARO_LOG_INFO,
                "VaroBuildRefList pRef is LTR! iLastRecoverFrameNum = %d, pRef iFrameNum = %d,LTR number = %d,",
                kiCurFrameNum, pRef->iFrameNum, pRefList->uiLongRefCount);
        break;
      }
    }
  }
  PrepareSelfReference(pCtx);
  // An iNumRefFrame of 0 turns even a found reference into none.
  pCtx->iNumRef0 = static_cast<uint8_t>(std::min<int32_t>(pCtx->iNumRef0, kpParam->iNumRefFrame));
  return pCtx->iNumRef0 > 0;
}

void CVaroReference_TemporalLayer::MarkPic() {
  sVaroEncCtx* pCtx = m_pEncoderCtx;
  if (LtrActive(pCtx->pSvcParam)) {
    VaroMarkPic(pCtx);
    return;
  }
  // Nothing to mark: the layer's slices carry no memory-management operations.
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  if (pLayer == nullptr || pLayer->ppSliceInLayer == nullptr) return;
  for (int32_t i = 0; i < pLayer->iMaxSliceNum; ++i) {
    SSlice* pSlice = pLayer->ppSliceInLayer[i];
    if (pSlice == nullptr) continue;
    SRefPicMarking& m = pSlice->sSliceHeader.sRefMarking;
    // Slice headers persist in the layer, so operations left from an earlier picture would
    // otherwise remain in them.
    std::memset(m.sMmcoRef, 0, sizeof(m.sMmcoRef));
    m.uiMmcoCount = 0;
  }
}

bool CVaroReference_TemporalLayer::UpdateRefList() {
  sVaroEncCtx* pCtx = m_pEncoderCtx;
  SRefList* pRefList = LayerList(pCtx);
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  if (pRefList == nullptr || pLayer == nullptr || pRefList->pRef[0] == nullptr) return false;
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  const SSpatialLayerInternal& kState = LayerState(pCtx);
  const bool kbSingleLayer = kpParam->iTemporalLayerNum == 1;
  // The highest temporal layer is not predicted from, so its border and sub-sample work can be
  // skipped. A single-layer stream needs its own case, as 0 < 0 would call every picture
  // unreferenced.
  const bool kbReferenced = kbSingleLayer || pCtx->uiTemporalId < kState.iHighestTemporalId;

  SPicture* pDec = pCtx->pDecPic;
  if (pDec != nullptr) {
    if (kpParam->bDumpRecFrame || kbReferenced) {
      const int32_t kiStride[3] = {pDec->iLineSize[0], pDec->iLineSize[1], pDec->iLineSize[2]};
      ExpandReferencingPicture(pDec->pData, pLayer->iMbWidth * 16, pLayer->iMbHeight * 16, kiStride,
                               pCtx->pFuncList->pfExpandLuma, pCtx->pFuncList->pfExpandChroma);
    }
    // Runs after the border expansion above, so the planes are built from a picture whose edges
    // are already filled.
    if (kpParam->iSubPelRefine >= 2 && kbReferenced && pDec->pSubPelBuf != nullptr && pCtx->pScratchBuf != nullptr) {
      BuildSubPelPlanes(pDec, pCtx->pFuncList->sMcFuncList.pfHalfSamplePlanes,
                        reinterpret_cast<int16_t*>(pCtx->pScratchBuf));
      pDec->bSubPelReady = true;
    }
    pDec->uiTemporalId = pCtx->uiTemporalId;
    pDec->uiSpatialId = pCtx->uiDependencyId;
    pDec->iFrameNum = kState.iFrameNum;
    pDec->iFramePoc = kState.iPoc;
    pDec->uiRecieveConfirmed = 0;
    pDec->bUsedAsRef = true;
    // Inserted before the trimming below, which relies on the new picture standing at index 0.
    VaroInsertShortRef(pRefList, pDec);
  }

  const bool kbLtr = LtrActive(kpParam) && pCtx->pLtr != nullptr;
  if (pCtx->eSliceType != P_SLICE && kbLtr) LtrIdrSteps(pCtx);
  // A base-layer P picture closes the previous group: long-term marking runs first, while the
  // older pictures are still listed, and then the short-term list shrinks to the picture just
  // coded.
  if (pCtx->eSliceType == P_SLICE && pCtx->uiTemporalId == 0) {
    if (kbLtr) {
      ProcessLtrMarking(pCtx);
      ApplyLtrMarkFeedback(pCtx);
      RemoveUntrustedLtr(pCtx);
      SLTRState& ltr = pCtx->pLtr[pCtx->uiDependencyId];
      // Cleared once marking is done, because the flags steered the reference choice and header
      // syntax of this picture and must not affect the next.
      ltr.bReceivedT0LostFlag = false;
      ltr.bLTRMarkingFlag = false;
      ++ltr.uiLtrMarkInterval;
    }
    // Going backwards means a removal never shifts an entry still to be visited. A list of P, B, A
    // ends as P alone.
    for (int32_t i = pRefList->uiShortRefCount - 1; i >= 1; --i) {
      UnrefPicture(pRefList->pShortRefList[i]);
      VaroRemoveShortRef(pRefList, i);
    }
    SPicture* pFirst = pRefList->pShortRefList[0];
    // If the remaining entry is not this base picture, for example because there was no
    // reconstruction to insert, it is stale and goes too.
    if (pFirst != nullptr && (pFirst->uiTemporalId != 0 || pFirst->iFrameNum != kState.iFrameNum)) {
      UnrefPicture(pFirst);
      VaroRemoveShortRef(pRefList, 0);
    }
  }
  // Comes after the trimming so that pictures released just now can be picked.
  FinishUpdateRefList();
  if (pRefList->pNextBuffer == nullptr) {
    // Every pool picture is long-term: nothing to reconstruct into. The
    // forced IDR empties the pool; until then the first picture stands in.
    VaroLog(&pCtx->sLogCtx, VARO_LOG_WARNING, "FinishUpdateRefList(), no free picture to reconstruct into");
    pRefList->pNextBuffer = pRefList->pRef[0];
    pCtx->pDecPic = pRefList->pNextBuffer;
    return false;
  }
  return true;
}

void CVaroReference_TemporalLayer::FinishUpdateRefList() {
  sVaroEncCtx* pCtx = m_pEncoderCtx;
  SRefList* pRefList = LayerList(pCtx);
  if (pRefList == nullptr) return;
  pRefList->pNextBuffer = nullptr;
  // The pool has one picture more than the reference count, leaving one to reconstruct into. With
  // iNumRefFrame 1, two pictures take turns: one is the reference while the other is written.
  const int32_t kiPool = std::min<int32_t>(pCtx->pSvcParam->iNumRefFrame + 1, MAX_REF_PIC_POOL);
  for (int32_t i = 0; i < kiPool; ++i) {
    SPicture* pPic = pRefList->pRef[i];
    if (pPic != nullptr && !pPic->bUsedAsRef) {
      pRefList->pNextBuffer = pPic;
      break;
    }
  }
  if (pRefList->pNextBuffer == nullptr && pRefList->uiShortRefCount > 0) {
    // The oldest short-term picture is recycled; it stays listed, no longer
    // usable as a reference.
    SPicture* pOldest = pRefList->pShortRefList[pRefList->uiShortRefCount - 1];
    UnrefPicture(pOldest);
    pRefList->pNextBuffer = pOldest;
  }
  pCtx->pDecPic = pRefList->pNextBuffer;
  // The half-sample planes still belong to the old contents; UpdateRefList sets the flag again
  // once they are rebuilt.
  if (pCtx->pDecPic != nullptr) pCtx->pDecPic->bSubPelReady = false;
}

void VaroUpdateRefSyntax(sVaroEncCtx* pCtx, const int32_t /*kiPoc*/, const int32_t kiFrameType) {
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  if (pLayer == nullptr || pLayer->ppSliceInLayer == nullptr) return;
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  const int32_t d = pCtx->uiDependencyId;
  const SSpatialLayerInternal& kState = LayerState(pCtx);
  const SPicture* kpRef = pCtx->iNumRef0 > 0 ? pCtx->pRefList0[0] : nullptr;
  const uint32_t kuiLog2MaxFrameNum = pCtx->pSps != nullptr ? pCtx->pSps->uiLog2MaxFrameNum : 4;
  int32_t iAbsDiffPicNumMinus1 = -1;
  if (kpRef != nullptr) {
    // The syntax codes the distance less one: frame 5 predicted from frame 4 gives 0. A negative
    // result is a wrap of the frame number and is corrected below by one full period.
    iAbsDiffPicNumMinus1 = kState.iFrameNum - kpRef->iFrameNum - 1;
    if (iAbsDiffPicNumMinus1 < 0) {
      VaroLog(&pCtx->sLogCtx, VARO_LOG_INFO, "VaroUpdateRefSyntax():::uiAbsDiffPicNumMinus1:%d", iAbsDiffPicNumMinus1);
      iAbsDiffPicNumMinus1 += 1 << kuiLog2MaxFrameNum;
      VaroLog(&pCtx->sLogCtx, VARO_LOG_INFO, "VaroUpdateRefSyntax():::uiAbsDiffPicNumMinus1< 0, update as:%d",
              iAbsDiffPicNumMinus1);
    }
  }
  // The lossless screen strategy keeps every picture long-term.
  const bool kbLtr = LtrActive(kpParam) || (kpParam->bEnableLongTermReference && LosslessScreenLtr(kpParam));
  const bool kbMarkingFlag = pCtx->pLtr != nullptr && pCtx->pLtr[d].bLTRMarkingFlag;
  for (int32_t i = 0; i < pLayer->iMaxSliceNum; ++i) {
    SSlice* pSlice = pLayer->ppSliceInLayer[i];
    if (pSlice == nullptr) continue;
    SSliceHeader& h = pSlice->sSliceHeader;
    h.uiNumRefIdxL0Active = pCtx->iNumRef0;
    std::memset(h.sRefReordering, 0, sizeof(h.sRefReordering));
    if (kpRef != nullptr) {
      // In H.264 reordering syntax, 2 names a long-term picture by its number, 0 subtracts a
      // short-term distance, and 3 ends the commands. Since one reference is coded, the end mark
      // sits in the second entry, or in the first when there is no reference.
      if (kpRef->bIsLongRef && kbLtr) {
        h.sRefReordering[0].uiReorderingOfPicNumsIdc = 2;
        h.sRefReordering[0].iLongTermPicNum = static_cast<uint16_t>(kpRef->iLongTermPicNum);
      } else {
        h.sRefReordering[0].uiReorderingOfPicNumsIdc = 0;
        h.sRefReordering[0].uiAbsDiffPicNumMinus1 = static_cast<uint32_t>(iAbsDiffPicNumMinus1);
      }
      h.sRefReordering[1].uiReorderingOfPicNumsIdc = 3;
    } else {
      h.sRefReordering[0].uiReorderingOfPicNumsIdc = 3;
    }
    SRefPicMarking& m = h.sRefMarking;
    if (kiFrameType == VIDEO_FRAME_TYPE_IDR) {
      m.bNoOutputOfPriorPics = 0;
      // A set flag makes the IDR picture itself a long-term reference instead of a short-term one.
      m.bLongTermRefFlag = kbLtr ? 1 : 0;
    } else if (kpParam->iUsageType == SCREEN_CONTENT_REAL_TIME && !kpParam->bEncInitiativeLTR &&
               kpParam->bIsLosslessLink) {
      m.bAdaptiveRefPicMarkingModeFlag = kbLtr ? 1 : 0;
    } else {
      // At 0 the decoder applies its sliding window; explicit marking operations are signalled
      // just for a picture that is being marked.
      m.bAdaptiveRefPicMarkingModeFlag = kbLtr && kbMarkingFlag ? 1 : 0;
    }
  }
}


// Returns null when allocation fails, so the caller must test the result, which it then owns. The
// long-term screen case is tested first, as the plain screen test below would also match it.
IVaroReferenceStrategy* CreateReferenceStrategy(sVaroEncCtx* pCtx, int32_t iUsageType, bool bLtrEnabled) {
  if (VaroCommon::CMemoryAlign::TakeInjectedFailureForTesting("IVaroReferenceStrategy")) return nullptr;
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  IVaroReferenceStrategy* pStrategy = nullptr;
  if (iUsageType == SCREEN_CONTENT_REAL_TIME && bLtrEnabled && !kpParam->bEncInitiativeLTR) {
    pStrategy = new (std::nothrow) CVaroReference_LosslessWithLtr();
  } else if (iUsageType == SCREEN_CONTENT_REAL_TIME) {
    pStrategy = new (std::nothrow) CVaroReference_Screen();
  } else {
    pStrategy = new (std::nothrow) CVaroReference_TemporalLayer();
  }
  // The strategy methods use the context pointer without checking it, so it is bound before the
  // object is handed out.
  if (pStrategy != nullptr) pStrategy->Init(pCtx);
  return pStrategy;
}

}  // namespace VaroEnc
