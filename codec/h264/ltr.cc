/*
 * Keeps the long-term reference pictures of each spatial layer in step with what the receiver
 * reports. The two filter functions take in reports and leave their outcome in pLtr[layer] or as a
 * pending IDR or PPS request; ApplyLtrMarkFeedback and RemoveUntrustedLtr then act on the stored
 * state for the current uiDependencyId. VaroMarkPic decides whether a picture is marked and writes
 * the commands into the slice headers, and ProcessLtrMarking reads the resulting bLTRMarkingFlag
 * to change the encoder's own lists. Long-term indices alternate between 0 and 1.
 */
#include "codec/h264/ltr.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "codec/h264/encoder/slice.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/parameter_sets.h"
#include "codec/h264/ref_list.h"

namespace VaroEnc {

namespace {

constexpr int32_t kMaxLtrMarkSuccess = 7;

// The layer's own SPS wins over the context's. With neither, 4 bits are assumed, the smallest
// H.264 allows, which gives 16.
int32_t MaxFrameNum(const sVaroEncCtx* kpCtx, int32_t d) {
  const SDqLayer* kpLayer = kpCtx->ppDqLayerList != nullptr ? kpCtx->ppDqLayerList[d] : nullptr;
  const SVaroSeqParamSet* kpSps = kpLayer != nullptr && kpLayer->pSps != nullptr ? kpLayer->pSps : kpCtx->pSps;
  return 1 << (kpSps != nullptr ? kpSps->uiLog2MaxFrameNum : 4);
}

// Covers a single wrap of frame_num: 2 - 14 = -12, plus 16, is a distance of 4.
int32_t FrameDistance(int32_t iCur, int32_t iPast, int32_t iMax) {
  const int32_t kiDelay = iCur - iPast;
  return kiDelay < 0 ? kiDelay + iMax : kiDelay;
}

SRefList* RefListOf(sVaroEncCtx* pCtx, int32_t d) {
  return pCtx->ppRefPicListExt != nullptr ? pCtx->ppRefPicListExt[d] : nullptr;
}

// Releases and removes long-term entry i.
void RemoveLongRef(SRefList* pRefList, int32_t i) {
  if (i < 0 || i >= pRefList->uiLongRefCount) return;
  SPicture* pPic = pRefList->pLongRefList[i];
  if (pPic != nullptr) {
    // The flags are cleared while the list still holds its reference; after UnrefPicture the
    // picture may be reused.
    pPic->bIsLongRef = false;
    pPic->uiRecieveConfirmed = 0;
    UnrefPicture(pPic);
  }
  for (int32_t k = i; k + 1 < pRefList->uiLongRefCount; ++k) pRefList->pLongRefList[k] = pRefList->pLongRefList[k + 1];
  pRefList->pLongRefList[pRefList->uiLongRefCount - 1] = nullptr;
  --pRefList->uiLongRefCount;
}

// Asks for an IDR picture when bIdr is set; a request already pending (the
// caller's, or the encoder's own after a lost picture) is never withdrawn.
void ForceIdr(sVaroEncCtx* pCtx, int32_t d, bool bIdr) {
  if (bIdr) pCtx->pSvcParam->sDependencyLayers[d].bEncCurFrmAsIdrFlag = true;
}

// Marks a short-term picture as long-term with the current index.
void MarkAsLongTerm(sVaroEncCtx* pCtx, SLTRState* pLtr, SPicture* pPic, int32_t iShortIdx) {
  const int32_t kiCurFrameNum = pCtx->pSvcParam->sDependencyLayers[pCtx->uiDependencyId].iFrameNum;
  pPic->bIsLongRef = true;
  pPic->iLongTermPicNum = pLtr->iCurLtrIdx;
  // This is the number of the picture doing the marking. In delayed mode it differs from the
  // marked picture's own iFrameNum, and RemoveUntrustedLtr measures the waiting time from it.
  pPic->iMarkFrameNum = kiCurFrameNum;
  VaroLog(&pCtx->sLogCtx, VARO_LOG_INFO, "encoder LTR mark mode =%d, Mark STR index %d as LTR (FrameNum=%d, MarkFrameNum=%d)",
          pLtr->iLTRMarkMode, iShortIdx, pPic->iFrameNum, pPic->iMarkFrameNum);
}

// Moves short-term entry i to the head of the long-term list.
void MoveToLongTerm(sVaroEncCtx* pCtx, SRefList* pRefList, int32_t i) {
  SPicture* pPic = pRefList->pShortRefList[i];
  const int32_t d = pCtx->uiDependencyId;
  if (pPic->uiTemporalId < MAX_TEMPORAL_LAYER_NUM) pCtx->bRefOfCurTidIsLtr[d][pPic->uiTemporalId] = true;
  // New entries go to the head, so the tail is the oldest. The array needs room for iLTRRefNum + 1
  // entries, because the new one is inserted before the excess one is released.
  for (int32_t k = pRefList->uiLongRefCount; k > 0; --k) pRefList->pLongRefList[k] = pRefList->pLongRefList[k - 1];
  pRefList->pLongRefList[0] = pPic;
  ++pRefList->uiLongRefCount;
  if (pRefList->uiLongRefCount > pCtx->pSvcParam->iLTRRefNum) RemoveLongRef(pRefList, pRefList->uiLongRefCount - 1);
  // Out of the short-term list without releasing it.
  for (int32_t k = i; k + 1 < pRefList->uiShortRefCount; ++k) pRefList->pShortRefList[k] = pRefList->pShortRefList[k + 1];
  pRefList->pShortRefList[pRefList->uiShortRefCount - 1] = nullptr;
  --pRefList->uiShortRefCount;
}

}  // namespace

// A frame number of -1 stands for none reported yet. bLTRMarkEnable starts false, so no picture is
// marked until a later step, such as LtrIdrSteps, turns it on.
void ResetLtrState(SLTRState* pLtr) {
  pLtr->uiLtrMarkState = NO_LTR_MARKING_FEEDBACK;
  pLtr->iLtrMarkFbFrameNum = -1;
  pLtr->iLastRecoverFrameNum = 0;
  pLtr->iLastCorFrameNumDec = -1;
  pLtr->iCurFrameNumInDec = -1;
  pLtr->iLTRMarkMode = LTR_DIRECT_MARK;
  pLtr->iLTRMarkSuccessNum = 0;
  pLtr->iCurLtrIdx = 0;
  for (int32_t& iIdx : pLtr->iLastLtrIdx) iIdx = 0;
  pLtr->uiLtrMarkInterval = 0;
  pLtr->bLTRMarkingFlag = false;
  pLtr->bLTRMarkEnable = false;
  pLtr->bReceivedT0LostFlag = false;
}

// Orders two frame numbers on a circle of iMaxFrameNum by the shortest way round. With 16, a = 1
// and b = 15 are 14 apart directly but 2 apart once a is moved up a period, so a is the bigger.
// Values above iMaxFrameNum give FRAME_NUM_INVALID.
int32_t CompareFrameNumWrapped(int32_t a, int32_t b, int32_t iMaxFrameNum) {
  if (a > iMaxFrameNum || b > iMaxFrameNum) return FRAME_NUM_INVALID;
  const int64_t kiDiff = std::llabs(static_cast<int64_t>(a) - b);
  const int64_t kiUp = std::llabs(static_cast<int64_t>(a) + iMaxFrameNum - b);
  const int64_t kiDown = std::llabs(static_cast<int64_t>(a) - (static_cast<int64_t>(b) + iMaxFrameNum));
  if (kiDiff == 0 || kiUp == 0 || kiDown == 0) return FRAME_NUM_EQUAL;
  if (kiDiff > kiUp) return FRAME_NUM_BIGGER;
  if (kiDiff > kiDown) return FRAME_NUM_SMALLER;
  return a > b ? FRAME_NUM_BIGGER : FRAME_NUM_SMALLER;
}

// GOP sizes 1 and 2 give 1, 4 gives 2 and 8 gives 4. The marking commands and the list search must
// use the same offset, or encoder and decoder would mark different pictures.
int32_t LtrGopOffset(uint32_t uiGopSize) { return uiGopSize < 4 ? 1 : static_cast<int32_t>(uiGopSize / 2); }

// Only records the report; ApplyLtrMarkFeedback acts on it later. There is one slot per layer, so
// a second report before that replaces the first.
void FilterLTRMarkingFeedback(sVaroEncCtx* pCtx, const SLTRMarkingFeedback* kpFeedback) {
  if (pCtx == nullptr || kpFeedback == nullptr || pCtx->pLtr == nullptr) return;
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  const int32_t d = kpFeedback->iLayerId;
  if (d < 0 || d >= kpParam->iSpatialLayerNum || d >= MAX_SPATIAL_LAYER_NUM || !kpParam->bEnableLongTermReference) {
    return;
  }
  SLTRState* pLtr = &pCtx->pLtr[d];
  const SSpatialLayerInternal& kState = kpParam->sDependencyLayers[d];
  // Frame numbers start again at an IDR picture, so a report from another IDR period could match
  // the wrong picture and is only logged.
  if (kpFeedback->uiIDRPicId == kState.uiIdrPicId &&
      (kpFeedback->uiFeedbackType == LTR_MARKING_SUCCESS || kpFeedback->uiFeedbackType == LTR_MARKING_FAILED)) {
    pLtr->uiLtrMarkState = kpFeedback->uiFeedbackType;
    pLtr->iLtrMarkFbFrameNum = kpFeedback->iLTRFrameNum;
    pLtr->iLtrMarkFbDelay = FrameDistance(kState.iFrameNum, kpFeedback->iLTRFrameNum, MaxFrameNum(pCtx, d));
    VaroLog(&pCtx->sLogCtx, VARO_LOG_INFO,
            "Receive valid LTR marking feedback, feedback_type = %d , uiIdrPicId = %d , LTR_frame_num = %d , "
            "cur_idr_pic_id = %d, pLtr->iLtrMarkFbDelay=%d",
            kpFeedback->uiFeedbackType, kpFeedback->uiIDRPicId, kpFeedback->iLTRFrameNum, kState.uiIdrPicId,
            pLtr->iLtrMarkFbDelay);
  } else {
    VaroLog(&pCtx->sLogCtx, VARO_LOG_INFO,
            "Receive LTR marking feedback, feedback_type = %d , uiIdrPicId = %d , LTR_frame_num = %d , cur_idr_pic_id = "
            "%d",
            kpFeedback->uiFeedbackType, kpFeedback->uiIDRPicId, kpFeedback->iLTRFrameNum, kState.uiIdrPicId);
  }
}

// False is returned only for null arguments or a layer out of range; a request that is ignored or
// only logged still returns true.
bool FilterLTRRecoveryRequest(sVaroEncCtx* pCtx, const SLTRRecoverRequest* kpRequest) {
  if (pCtx == nullptr || kpRequest == nullptr) return false;
  SVaroSvcCodingParam* pParam = pCtx->pSvcParam;
  const bool kbIdrAllowed = kpRequest->bIDRFrameAllowed;
  VaroLog(&pCtx->sLogCtx, VARO_LOG_DEBUG, "FilterLTRRecoveryRequest(), pLTRRecoverRequest->bIDRFrameAllowed=%d",
          kbIdrAllowed);
  if (!pParam->bEnableLongTermReference) {
    // Without long-term pictures an IDR is the remaining way to recover. It is asked for in each
    // layer, before iLayerId is looked at.
    for (int32_t d = 0; d < pParam->iSpatialLayerNum && d < MAX_SPATIAL_LAYER_NUM; ++d) ForceIdr(pCtx, d, kbIdrAllowed);
    return true;
  }
  const int32_t d = kpRequest->iLayerId;
  if (d < 0 || d >= pParam->iSpatialLayerNum || d >= MAX_SPATIAL_LAYER_NUM) return false;
  if (kpRequest->uiFeedbackType != 1) return true;
  const SSpatialLayerInternal& kState = pParam->sDependencyLayers[d];
  if (kpRequest->uiIDRPicId != kState.uiIdrPicId) {
    VaroLog(&pCtx->sLogCtx, VARO_LOG_WARNING,
            "pRequest->uiIDRPicId != pParamInternal->uiIdrPicId, pRequest->uiIDRPicId=%d, "
            "pParamInternal->uiIdrPicId=%d, force to encode IDR frame?=%d",
            kpRequest->uiIDRPicId, kState.uiIdrPicId, kbIdrAllowed);
    ForceIdr(pCtx, d, kbIdrAllowed);
    return true;
  }
  if (kpRequest->iLastCorrectFrameNum == -1) {
    ForceIdr(pCtx, d, kbIdrAllowed);
    VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR,
            "Receive LTR recovery pRequest, pRequest->iLastCorrectFrameNum == -1, but pRequest->uiIDRPicId == "
            "pParamInternal->uiIdrPicId, force to encode I frame");
    return true;
  }
  if (kpRequest->iLastCorrectFrameNum == 1 && kpRequest->iCurrentFrameNum == 0) {
    if (pParam->bEnableRCC) {
      // The remainder lets the last id count as one behind id 0. One behind asks for a PPS
      // insertion, equal ids need nothing, and a larger gap falls back to an IDR if the request
      // allows it.
      if (static_cast<uint32_t>(pCtx->iCurPpsId) == (kpRequest->uiPPSId + 1) % MAX_PPS_COUNT) {
        VaroLog(&pCtx->sLogCtx, VARO_LOG_WARNING,
                "pCtx->iCurPpsId == (pRequest->uiPPSId + 1)%%MAX_PPS_COUNT, pRequest->uiPPSId=%d, "
                "pCtx->iCurPpsId=%d, insert pps!",
                kpRequest->uiPPSId, pCtx->iCurPpsId);
        pCtx->iInsertPPS = 2;
      } else if (static_cast<uint32_t>(pCtx->iCurPpsId) != kpRequest->uiPPSId) {
        ForceIdr(pCtx, d, kbIdrAllowed);
        VaroLog(&pCtx->sLogCtx, VARO_LOG_WARNING,
                "pCtx->iCurPpsId != (pRequest->uiPPSId + 1)%%MAX_PPS_COUNT, pRequest->uiPPSId=%d, "
                "pCtx->iCurPpsId=%d, force to encode idr?=%d!",
                kpRequest->uiPPSId, pCtx->iCurPpsId, kbIdrAllowed);
        return true;
      }
    }
    VaroLog(&pCtx->sLogCtx, VARO_LOG_INFO,
            "Receive valid LTR recovery pRequest, pRequest->iCurrentFrameNum==0 && "
            "pRequest->iLastCorrectFrameNum==1: indicate long time no decodable frame in decoder!");
    const SRefList* kpRefList = RefListOf(pCtx, d);
    if (kpRefList == nullptr || kpRefList->uiLongRefCount == 0) {
      VaroLog(&pCtx->sLogCtx, VARO_LOG_WARNING,
              "Receive valid LTR recovery pRequest, but pRefList->uiLongRefCount==0, force to encode IDR=%d",
              kbIdrAllowed);
      ForceIdr(pCtx, d, kbIdrAllowed);
      pCtx->iInsertPPS = 0;
    } else {
      pCtx->pLtr[d].bReceivedT0LostFlag = true;
    }
    return true;
  }
  VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR,
          "Receive invalid LTR recovery pRequest, pRequest->iLastCorrectFrameNum=%d, pRequest->iCurrentFrameNum=%d, "
          "ignored! ",
          kpRequest->iLastCorrectFrameNum, kpRequest->iCurrentFrameNum);
  VaroLog(&pCtx->sLogCtx, VARO_LOG_INFO,
          "Receive LTR recovery pRequest,feedback_type = %d ,uiIdrPicId = %d , current_frame_num = %d , last correct "
          "frame num = %d",
          kpRequest->uiFeedbackType, kpRequest->uiIDRPicId, kpRequest->iCurrentFrameNum,
          kpRequest->iLastCorrectFrameNum);
  return true;
}

// Feedback names a picture by iFrameNum alone and ApplyLtrMarkFeedback stops at the first match,
// so a second entry with the same number could not be confirmed on its own.
bool IsMarkFrameNumFree(sVaroEncCtx* pCtx) {
  const int32_t d = pCtx->uiDependencyId;
  const SRefList* kpRefList = RefListOf(pCtx, d);
  if (kpRefList == nullptr) return true;
  const SLTRState& kLtr = pCtx->pLtr[d];
  const int32_t kiCur = pCtx->pSvcParam->sDependencyLayers[d].iFrameNum;
  const int32_t kiG = LtrGopOffset(pCtx->pSvcParam->uiGopSize);
  const int32_t kiMax = MaxFrameNum(pCtx, d);
  for (int32_t i = 0; i < kpRefList->uiLongRefCount; ++i) {
    const SPicture* kpPic = kpRefList->pLongRefList[i];
    if (kpPic == nullptr) continue;
    if (kLtr.iLTRMarkMode == LTR_DIRECT_MARK && kpPic->iFrameNum == kiCur) return false;
    if (kLtr.iLTRMarkMode == LTR_DELAY_MARK && CompareFrameNumWrapped(kiCur + kiG, kpPic->iFrameNum, kiMax) == FRAME_NUM_EQUAL) {
      return false;
    }
  }
  return true;
}

// Works in three steps: after a reported loss a mark may be brought forward, the interval test
// then settles bLTRMarkingFlag, and the resulting commands are copied to the slices.
void VaroMarkPic(sVaroEncCtx* pCtx) {
  const int32_t d = pCtx->uiDependencyId;
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  SRefList* pRefList = RefListOf(pCtx, d);
  const bool kbLtr = kpParam->bEnableLongTermReference && pCtx->pLtr != nullptr && pRefList != nullptr;
  SLTRState* pLtr = kbLtr ? &pCtx->pLtr[d] : nullptr;
  const int32_t kiCur = kpParam->sDependencyLayers[d].iFrameNum;
  const int32_t kiMarkPeriod = kpParam->iLtrMarkPeriod;

  if (kbLtr && pLtr->iLTRMarkSuccessNum < 2 &&
      (!pLtr->bLTRMarkEnable || pLtr->uiLtrMarkInterval <= static_cast<uint32_t>(kiMarkPeriod)) &&
      pCtx->eSliceType != I_SLICE && pLtr->bReceivedT0LostFlag && pCtx->uiTemporalId == 0) {
    bool bConfirmed = false;
    for (int32_t i = 0; i < pRefList->uiLongRefCount; ++i) {
      bConfirmed = bConfirmed || (pRefList->pLongRefList[i] != nullptr && pRefList->pLongRefList[i]->uiRecieveConfirmed == 1);
    }
    // Unconfirmed pictures are dropped only if a confirmed one remains, which leaves the list with
    // something the decoder is known to hold.
    if (bConfirmed) {
      for (int32_t i = pRefList->uiLongRefCount - 1; i >= 0; --i) {
        const SPicture* kpPic = pRefList->pLongRefList[i];
        if (kpPic != nullptr && kpPic->uiRecieveConfirmed == 1) continue;
        VaroLog(&pCtx->sLogCtx, VARO_LOG_WARNING,
                "LTR ,delete the previous non-confirmed ltr to mark current ltr-rec frame as ltr, invalid LTR delete "
                ",ltrPOC=%d, ltrFrameNum =%d, pLtr->iLtrMarkFbDelay=%d, curFn=%d",
                kpPic != nullptr ? kpPic->iFramePoc : -1, kpPic != nullptr ? kpPic->iFrameNum : -1,
                pLtr->iLtrMarkFbDelay, kiCur);
        RemoveLongRef(pRefList, i);
      }
      VaroLog(&pCtx->sLogCtx, VARO_LOG_WARNING,
              "current frame is ltr-rec frame, iLTRMarkSuccessNum=%d, current frame must be marked as ltr",
              pLtr->iLTRMarkSuccessNum);
      pLtr->bLTRMarkEnable = true;
      // One more than the period, so the interval test below passes in this same call.
      pLtr->uiLtrMarkInterval = static_cast<uint32_t>(kiMarkPeriod) + 1;
    }
  }
  if (kbLtr && pLtr->bLTRMarkEnable && pCtx->uiTemporalId == 0) {
    // With a period of 30 the interval must reach 31. bLTRMarkEnable is then cleared, so the next
    // mark waits until it is set again, for example by feedback.
    if (pLtr->uiLtrMarkInterval > static_cast<uint32_t>(kiMarkPeriod) && IsMarkFrameNumFree(pCtx)) {
      pLtr->bLTRMarkingFlag = true;
      pLtr->bLTRMarkEnable = false;
      pLtr->uiLtrMarkInterval = 0;
      for (int32_t& iIdx : pLtr->iLastLtrIdx) iIdx = pLtr->iCurLtrIdx;
    } else {
      pLtr->bLTRMarkingFlag = false;
    }
  }

  if (pLayer == nullptr || pLayer->ppSliceInLayer == nullptr) return;
  SRefPicMarking sMarking;
  std::memset(&sMarking, 0, sizeof(sMarking));
  if (kbLtr && pLtr->bLTRMarkingFlag) {
    const int32_t kiG = LtrGopOffset(kpParam->uiGopSize);
    if (pLtr->iLTRMarkMode == LTR_DELAY_MARK) {
      SMmco& op = sMarking.sMmcoRef[sMarking.uiMmcoCount++];
      // Command 3 turns a short-term picture the decoder already has into a long-term one. With
      // frame number 10 and an offset of 2 it is picture 8.
      op.iMmcoType = 3;
      op.iDiffOfPicNum = kiG;
      op.iLongTermFrameIdx = pLtr->iCurLtrIdx;
      VaroLog(&pCtx->sLogCtx, VARO_LOG_INFO, "mmco 3: Mark a STR as LTR, ltrIdx=%d, curFn=%d, diffFn=%d, so the ltrFn=%d",
              pLtr->iCurLtrIdx, kiCur, kiG, kiCur - kiG);
    } else {
      // The decoder runs the commands in this order: limit the long-term indices, drop the
      // short-term picture kiG back, then give the current picture iCurLtrIdx. The limit of 1 is
      // the highest value iCurLtrIdx reaches.
      SMmco& max = sMarking.sMmcoRef[sMarking.uiMmcoCount++];
      max.iMmcoType = 4;
      max.iMaxLongTermFrameIdx = 1;
      SMmco& drop = sMarking.sMmcoRef[sMarking.uiMmcoCount++];
      drop.iMmcoType = 1;
      drop.iDiffOfPicNum = kiG;
      SMmco& cur = sMarking.sMmcoRef[sMarking.uiMmcoCount++];
      cur.iMmcoType = 6;
      cur.iLongTermFrameIdx = pLtr->iCurLtrIdx;
      VaroLog(&pCtx->sLogCtx, VARO_LOG_INFO, "mmco 6: Mark a cur pic as LTR, ltrIdx=%d, curFn=%d, curPoc=%d",
              pLtr->iCurLtrIdx, kiCur, kpParam->sDependencyLayers[d].iPoc);
    }
  }
  // H.264 requires the same marking in each slice header of a picture. The whole array is copied
  // even with a count of 0, so commands of the previous picture do not stay behind.
  for (int32_t i = 0; i < pLayer->iMaxSliceNum; ++i) {
    SSlice* pSlice = pLayer->ppSliceInLayer[i];
    if (pSlice == nullptr) continue;
    SRefPicMarking& m = pSlice->sSliceHeader.sRefMarking;
    std::memcpy(m.sMmcoRef, sMarking.sMmcoRef, sizeof(m.sMmcoRef));
    m.uiMmcoCount = sMarking.uiMmcoCount;
  }
}

// Repeats in the encoder's lists what the slice headers tell the decoder, so both must use the
// same mode, offset and index. It relies on the picture just coded being at the head of the
// short-term list.
void ProcessLtrMarking(sVaroEncCtx* pCtx) {
  const int32_t d = pCtx->uiDependencyId;
  SRefList* pRefList = RefListOf(pCtx, d);
  if (pRefList == nullptr || pCtx->pLtr == nullptr || pRefList->uiShortRefCount == 0) return;
  SLTRState* pLtr = &pCtx->pLtr[d];
  const int32_t kiCur = pCtx->pSvcParam->sDependencyLayers[d].iFrameNum;
  const bool kbDelayed = pLtr->iLTRMarkMode == LTR_DELAY_MARK;
  int32_t iMarked = -1;
  if (pCtx->eSliceType == I_SLICE) {
    pRefList->pShortRefList[0]->uiRecieveConfirmed = 1;
    iMarked = 0;
  } else if (pLtr->bLTRMarkingFlag) {
    if (!kbDelayed) {
      iMarked = 0;
    } else {
      // No matching short-term picture marks nothing.
      const int32_t kiG = LtrGopOffset(pCtx->pSvcParam->uiGopSize);
      const int32_t kiMax = MaxFrameNum(pCtx, d);
      for (int32_t i = 0; i < pRefList->uiShortRefCount; ++i) {
        const SPicture* kpPic = pRefList->pShortRefList[i];
        if (kpPic != nullptr && CompareFrameNumWrapped(kpPic->iFrameNum + kiG, kiCur, kiMax) == FRAME_NUM_EQUAL) {
          iMarked = i;
          break;
        }
      }
    }
  }
  if (iMarked >= 0 && pRefList->pShortRefList[iMarked] != nullptr) {
    MarkAsLongTerm(pCtx, pLtr, pRefList->pShortRefList[iMarked], iMarked);
  }

  // A delayed mark moves its picture at once. A direct mark leaves the picture in the short-term
  // list, and a later P picture that is not itself marked moves it, one per call.
  if (kbDelayed) {
    if (pLtr->bLTRMarkingFlag && iMarked >= 0) MoveToLongTerm(pCtx, pRefList, iMarked);
  } else if (pCtx->eSliceType == P_SLICE && !pLtr->bLTRMarkingFlag) {
    for (int32_t i = 0; i < pRefList->uiShortRefCount; ++i) {
      if (pRefList->pShortRefList[i] != nullptr && pRefList->pShortRefList[i]->bIsLongRef) {
        MoveToLongTerm(pCtx, pRefList, i);
        break;
      }
    }
  }
}

// ProcessLtrMarking must run before the index changes, because it stamps the IDR picture with
// iCurLtrIdx; if that was 0, the next mark gets 1.
void LtrIdrSteps(sVaroEncCtx* pCtx) {
  const int32_t d = pCtx->uiDependencyId;
  if (pCtx->pLtr == nullptr) return;
  ProcessLtrMarking(pCtx);
  SLTRState* pLtr = &pCtx->pLtr[d];
  pLtr->iCurLtrIdx = (pLtr->iCurLtrIdx + 1) % 2;
  // Counting the IDR as a success keeps a later failed mark from asking for another IDR, which
  // happens only at 0.
  pLtr->iLTRMarkSuccessNum = 1;
  pLtr->bLTRMarkEnable = true;
  pLtr->uiLtrMarkInterval = 0;
  pLtr->iLtrMarkFbDelay = 15;
}

// Uses up the stored report once. Success confirms the named picture, switches to the other index
// and allows the next mark; failure removes the picture. With bEncInitiativeLTR no report is
// needed and the first picture in the list is taken.
void ApplyLtrMarkFeedback(sVaroEncCtx* pCtx) {
  const int32_t d = pCtx->uiDependencyId;
  SRefList* pRefList = RefListOf(pCtx, d);
  if (pRefList == nullptr || pCtx->pLtr == nullptr) return;
  SLTRState* pLtr = &pCtx->pLtr[d];
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  const int32_t kiCur = kpParam->sDependencyLayers[d].iFrameNum;
  const bool kbInitiative = kpParam->bEncInitiativeLTR;
  if (pLtr->uiLtrMarkState == LTR_MARKING_SUCCESS || kbInitiative) {
    VaroLog(&pCtx->sLogCtx, VARO_LOG_INFO,
            "pLtr->uiLtrMarkState = %d, pLtr.iCurLtrIdx = %d , pLtr->iLtrMarkFbFrameNum = %d ,pCtx->iFrameNum = %d ",
            pLtr->uiLtrMarkState, pLtr->iCurLtrIdx, pLtr->iLtrMarkFbFrameNum, kiCur);
    bool bMatched = false;
    for (int32_t i = 0; i < pRefList->uiLongRefCount; ++i) {
      SPicture* pPic = pRefList->pLongRefList[i];
      if (pPic == nullptr) continue;
      VaroLog(&pCtx->sLogCtx, VARO_LOG_INFO, "pLongRefList[%d]->iFrameNum=%d, pLongRefList[%d]->uiRecieveConfirmed=%d",
              i, pPic->iFrameNum, i, pPic->uiRecieveConfirmed);
      if (pPic->iFrameNum != pLtr->iLtrMarkFbFrameNum && !kbInitiative) continue;
      bMatched = true;
      if (pPic->uiRecieveConfirmed == 0) {
        pPic->uiRecieveConfirmed = 1;
        // The decoder is known to have this frame, so both ends of the range that
        // RemoveUntrustedLtr tests are set to it, which makes the range empty.
        pLtr->iLastCorFrameNumDec = pLtr->iLastRecoverFrameNum = pLtr->iCurFrameNumInDec = pLtr->iLtrMarkFbFrameNum;
        // Entries with the current index are kept, so iCurLtrIdx must not change before this loop
        // is done. Going backwards keeps the remaining indices valid after a removal.
        for (int32_t k = pRefList->uiLongRefCount - 1; k >= 0; --k) {
          const SPicture* kpOther = pRefList->pLongRefList[k];
          if (kpOther == nullptr || kpOther == pPic || kpOther->iLongTermPicNum == pLtr->iCurLtrIdx) continue;
          VaroLog(&pCtx->sLogCtx, VARO_LOG_INFO,
                  "LTR poc=%d confirmed; remove other LTR after confirmed one! LTR poc=%d removed ", pPic->iFramePoc,
                  kpOther->iFramePoc);
          RemoveLongRef(pRefList, k);
        }
        pLtr->iLTRMarkSuccessNum = std::min(pLtr->iLTRMarkSuccessNum + 1, kMaxLtrMarkSuccess);
        pLtr->iCurLtrIdx = (pLtr->iCurLtrIdx + 1) % 2;
        pLtr->iLTRMarkMode = LTR_DIRECT_MARK;
        pLtr->bLTRMarkEnable = true;
      } else {
        VaroLog(&pCtx->sLogCtx, VARO_LOG_WARNING, "iLtrMarkFbFrameNum=%d is confirmed before!",
                pLtr->iLtrMarkFbFrameNum);
      }
      break;
    }
    // The report came after the picture was removed. The delay is measured anew for the time limit
    // of later pictures: number 3 against 14 with 16 frame numbers is 5.
    if (!bMatched && !kbInitiative) {
      const int32_t kiDelay = FrameDistance(kiCur, pLtr->iLtrMarkFbFrameNum, MaxFrameNum(pCtx, d));
      const int32_t kiSuccess = std::min(pLtr->iLTRMarkSuccessNum + 1, kMaxLtrMarkSuccess);
      VaroLog(&pCtx->sLogCtx, VARO_LOG_WARNING,
              "iLtrMarkFbFrameNum=%d is deleted too early, currently frameNum=%d, pLtr->iLtrMarkFbDelay=%d, "
              "iLTRMarkSuccessNum=%d, so update iLtrMarkFbDelay=%d, iLTRMarkSuccessNum=%d",
              pLtr->iLtrMarkFbFrameNum, kiCur, pLtr->iLtrMarkFbDelay, pLtr->iLTRMarkSuccessNum, kiDelay, kiSuccess);
      pLtr->iLtrMarkFbDelay = kiDelay;
      pLtr->iLTRMarkSuccessNum = kiSuccess;
    }
    pLtr->uiLtrMarkState = NO_LTR_MARKING_FEEDBACK;
  } else if (pLtr->uiLtrMarkState == LTR_MARKING_FAILED) {
    for (int32_t i = 0; i < pRefList->uiLongRefCount; ++i) {
      if (pRefList->pLongRefList[i] != nullptr && pRefList->pLongRefList[i]->iFrameNum == pLtr->iLtrMarkFbFrameNum) {
        RemoveLongRef(pRefList, i);
        break;
      }
    }
    pLtr->uiLtrMarkState = NO_LTR_MARKING_FEEDBACK;
    pLtr->bLTRMarkEnable = true;
    // With no successful mark so far there is no confirmed picture to fall back on, so an IDR is
    // asked for unconditionally.
    if (pLtr->iLTRMarkSuccessNum == 0) ForceIdr(pCtx, d, true);
  }
}

// Drops long-term pictures the decoder may not have, for one of three reasons: the picture was
// lost, the picture that carried its mark was lost, or no confirmation came in time.
void RemoveUntrustedLtr(sVaroEncCtx* pCtx) {
  const int32_t d = pCtx->uiDependencyId;
  SRefList* pRefList = RefListOf(pCtx, d);
  if (pRefList == nullptr || pCtx->pLtr == nullptr) return;
  SLTRState* pLtr = &pCtx->pLtr[d];
  const int32_t kiCur = pCtx->pSvcParam->sDependencyLayers[d].iFrameNum;
  const int32_t kiMax = MaxFrameNum(pCtx, d);
  bool bRemoved = false;
  // Each of the (at most two) pictures once; a removal shifts the next one down.
  int32_t i = 0;
  for (int32_t n = 0; n < 2 && i < pRefList->uiLongRefCount; ++n) {
    SPicture* pPic = pRefList->pLongRefList[i];
    if (pPic == nullptr) {
      ++i;
      continue;
    }
    // True for numbers after the last correct one up to the decoder's current one. With 4 and 9,
    // numbers 5 to 9 are lost while 4 and 10 are not. Equal ends, such as -1 and -1 after a reset,
    // give false.
    auto lostAfter = [&](int32_t iFrameNum) {
      return CompareFrameNumWrapped(iFrameNum, pLtr->iLastCorFrameNumDec, kiMax) == FRAME_NUM_BIGGER &&
             CompareFrameNumWrapped(iFrameNum, pLtr->iCurFrameNumInDec, kiMax) != FRAME_NUM_BIGGER;
    };
    bool bRemove = false;
    if (lostAfter(pPic->iFrameNum)) {
      if (pPic->uiRecieveConfirmed == 1) VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR, "is uiRecieveConfirmed LTR invalid ???");
      VaroLog(&pCtx->sLogCtx, VARO_LOG_WARNING,
              "LTR ,invalid LTR delete ,long_term_idx = %d , iFrameNum =%d, pLtr->iLastCorFrameNumDec=%d, "
              "pLtr->iCurFrameNumInDec=%d ",
              pPic->iLongTermPicNum, pPic->iFrameNum, pLtr->iLastCorFrameNumDec, pLtr->iCurFrameNumInDec);
      bRemove = true;
    } else if (pLtr->iLTRMarkMode == LTR_DELAY_MARK && lostAfter(pPic->iMarkFrameNum)) {
      if (pPic->uiRecieveConfirmed == 1) VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR, "is uiRecieveConfirmed LTR invalid ???");
      VaroLog(&pCtx->sLogCtx, VARO_LOG_WARNING,
              "LTR ,iMarkFrameNum invalid LTR delete ,long_term_idx = %d , iMarkFrameNum =%d, iLastCorFrameNumDec=%d, "
              "iCurFrameNumInDec=%d ",
              pPic->iLongTermPicNum, pPic->iMarkFrameNum, pLtr->iLastCorFrameNumDec, pLtr->iCurFrameNumInDec);
      bRemove = true;
    } else if (pPic->uiRecieveConfirmed == 0 &&
               CompareFrameNumWrapped((pPic->iMarkFrameNum + 2 * pLtr->iLtrMarkFbDelay) % kiMax, kiCur, kiMax) ==
                   FRAME_NUM_SMALLER) {
      // Twice the measured delay has passed since the mark. Marked at 10 with a delay of 3, the
      // limit is 16, which wraps to 0 with 16 frame numbers: at 0 the picture stays, at 1 it goes.
      VaroLog(&pCtx->sLogCtx, VARO_LOG_INFO,
              "LTR ,too long not confirmed, invalid LTR delete ,ltrPOC=%d, long_term_idx = %d , iMarkFrameNum =%d, "
              "pLtr->iLtrMarkFbDelay=%d, iLastCorFrameNumDec=%d, iCurFrameNumInDec=%d ",
              pPic->iFramePoc, pPic->iLongTermPicNum, pPic->iMarkFrameNum, pLtr->iLtrMarkFbDelay,
              pLtr->iLastCorFrameNumDec, pLtr->iCurFrameNumInDec);
      bRemove = true;
    }
    if (bRemove) {
      RemoveLongRef(pRefList, i);
      bRemoved = true;
    } else {
      ++i;
    }
  }
  if (bRemoved) {
    // The freed place may be filled by a new mark. With no long-term picture left, recovery would
    // have nothing to refer to, hence the IDR.
    pLtr->bLTRMarkEnable = true;
    if (pRefList->uiLongRefCount == 0) ForceIdr(pCtx, d, true);
  }
}

}  // namespace VaroEnc
