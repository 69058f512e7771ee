// The screen-content reference strategy: temporal-layer lists plus the
// bookkeeping of the pre-processor's source window.
#include <algorithm>
#include <cstring>

#include "codec/h264/common/expand_picture.h"
#include "codec/h264/encoder/slice.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/ltr.h"
#include "codec/h264/picture.h"
#include "codec/h264/preprocess/encoder_preprocess.h"
#include "codec/h264/ref_list.h"
#include "codec/h264/ref_strategy.h"

namespace VaroEnc {

namespace {

// Returns the list of the current dependency layer, or null while no lists exist. Callers must
// test the result before they read a place from it.
SRefList* LayerList(sVaroEncCtx* pCtx) {
  return pCtx->ppRefPicListExt != nullptr ? pCtx->ppRefPicListExt[pCtx->uiDependencyId] : nullptr;
}

// The downcast is valid only for the extended record of screen content, so the usage type is
// tested before it. Null means there is no screen record, and callers then do without candidates
// or a recorded place.
SVAAFrameInfoExt* ScreenRecord(sVaroEncCtx* pCtx) {
  return pCtx->pVaa != nullptr && pCtx->pSvcParam->iUsageType == SCREEN_CONTENT_REAL_TIME
             ? static_cast<SVAAFrameInfoExt*>(pCtx->pVaa)
             : nullptr;
}

// Long-term places of the lossless strategy: 0 .. iNumRefFrame - 1.
int32_t LongTermPlaces(const SVaroSvcCodingParam* kpParam) {
  // Clamping keeps a negative or large iNumRefFrame from indexing outside pLongRefList.
  return std::clamp(kpParam->iNumRefFrame, 0, MAX_LONG_REF_COUNT);
}

// Gives the source picture the reference identity of its reconstruction, so that the source window
// can be matched with the reference lists. Samples are not copied. The reconstruction must already
// carry its final state, which VaroUpdateRefListScreen writes before it calls FinishUpdateRefList.
void CopyReferenceState(SPicture* pEnc, const SPicture* kpDec) {
  pEnc->iPictureType = kpDec->iPictureType;
  pEnc->iFramePoc = kpDec->iFramePoc;
  pEnc->iFrameNum = kpDec->iFrameNum;
  pEnc->uiSpatialId = kpDec->uiSpatialId;
  pEnc->uiTemporalId = kpDec->uiTemporalId;
  pEnc->iLongTermPicNum = kpDec->iLongTermPicNum;
  pEnc->bUsedAsRef = kpDec->bUsedAsRef;
  pEnc->bIsLongRef = kpDec->bIsLongRef;
  pEnc->bIsSceneLTR = kpDec->bIsSceneLTR;
  pEnc->iFrameAverageQp = kpDec->iFrameAverageQp;
}

}  // namespace

void CVaroReference_Screen::AfterBuildRefList() {
  sVaroEncCtx* pCtx = m_pEncoderCtx;
  if (pCtx->pVaa == nullptr || pCtx->pVpp == nullptr || pCtx->pEncPic == nullptr) return;
  SVAAFrameInfoExt* pExt = static_cast<SVAAFrameInfoExt*>(pCtx->pVaa);
  if (pExt->pVaaCurBlockStaticIdc == nullptr) return;
  for (int32_t i = 0; i < pCtx->iNumRef0; ++i) {
    SPicture* pRef = pCtx->pRefList0[i];
    // With intra block copy the list can hold the picture being reconstructed. It has no finished
    // samples to compare with the source, so it is passed over.
    if (pRef == nullptr || (pCtx->pSvcParam->bEnableIBC && pRef == pCtx->pDecPic)) continue;
    // References are told apart by frame number. The one equal to iBestRefFrameNum keeps the
    // existing map, and a different one triggers a new detection against the source picture.
    if (pExt->iBestRefFrameNum != pRef->iFrameNum) {
      pCtx->pVpp->DetectSceneChange(pExt->pVaaCurBlockStaticIdc, pRef, pCtx->pEncPic);
    }
  }
}

void CVaroReference_Screen::FinishUpdateRefList() {
  sVaroEncCtx* pCtx = m_pEncoderCtx;
  SPicture* pEnc = pCtx->pEncPic;
  const SPicture* kpDec = pCtx->pDecPic;
  // The copy comes before the base call, because that call picks the picture for the next
  // reconstruction and the state must come from the one just coded.
  if (pEnc != nullptr && kpDec != nullptr && pEnc != kpDec) CopyReferenceState(pEnc, kpDec);
  CVaroReference_TemporalLayer::FinishUpdateRefList();
  const SRefList* kpList =
      pCtx->ppRefPicListExt != nullptr ? pCtx->ppRefPicListExt[pCtx->uiDependencyId] : nullptr;
  // The short-term count is read after the base call, so the source window follows the list as it
  // stands after the update.
  if (pEnc != nullptr && pCtx->pVpp != nullptr && kpList != nullptr) {
    pCtx->pVpp->UpdateSrcList(pEnc, pCtx->uiDependencyId, kpList->uiShortRefCount);
  }
}

// Halves the GOP size once, then counts shifts until nothing is left. For 8 the values 4, 2, 1
// give 3 levels, for 6 the values 3, 1 give 2, and for 0 or 1 the result is 0.
int32_t VaroScreenTemporalLevels(uint32_t uiGopSize) {
  int32_t iBits = 0;
  for (uint32_t v = uiGopSize / 2; v != 0; v >>= 1) ++iBits;
  return iBits;
}

bool VaroBuildRefListScreen(sVaroEncCtx* pCtx, const int32_t /*kiPoc*/) {
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  SRefList* pRefList = LayerList(pCtx);
  pCtx->iNumRef0 = 0;
  if (pRefList == nullptr) return false;
  if (pCtx->eSliceType == I_SLICE) {
    VaroResetRefListsForIntra(pCtx, false);
    return true;
  }
  const SVAAFrameInfoExt* kpExt = ScreenRecord(pCtx);
  const int32_t kiPlaces = LongTermPlaces(kpParam);
  const int32_t kiCurFrameNum = kpParam->sDependencyLayers[pCtx->uiDependencyId].iFrameNum;
  const bool kbScene = pCtx->bCurFrameMarkedAsSceneLtr;
  const int32_t kiCandidates =
      kpExt != nullptr && pCtx->pVpp != nullptr ? std::clamp(kpExt->iAvailableRefCount, 0, MAX_REF_PIC_COUNT) : 0;
  for (int32_t i = 0; i < kiCandidates && pCtx->iNumRef0 < MAX_REF_PIC_COUNT; ++i) {
    SPicture* pOri = nullptr;
    const int32_t x = pCtx->pVpp->GetRefFrameInfo(i, kbScene, &pOri);
    // The place must pass both limits, iLTRRefNum and the number of places. With iLTRRefNum 4 and
    // five places, 0 to 4 are accepted, while -1 and 5 go to the search below.
    if (x < 0 || x > kpParam->iLTRRefNum || x >= kiPlaces) {
      // No usable place named: the newest acceptable lower-layer picture.
      for (int32_t j = std::min(kiPlaces, MAX_LONG_REF_COUNT); j >= 0; --j) {
        SPicture* pRef = pRefList->pLongRefList[j];
        if (pRef == nullptr || !pRef->bUsedAsRef || !pRef->bIsLongRef) continue;
        // Base-layer pictures always pass, and others must be of a strictly lower layer. With
        // layers 0, 1, 2 in places 0, 1, 2, a picture of layer 2 gets place 1 and a picture of
        // layer 1 gets place 0.
        if (pRef->uiTemporalId != 0 && pRef->uiTemporalId >= pCtx->uiTemporalId) continue;
        // pRefOri is written at the same index before the count moves on, so each reference stays
        // paired with its candidate's source picture.
        pCtx->pCurDqLayer->pRefOri[pCtx->iNumRef0] = pOri;
        pCtx->pRefList0[pCtx->iNumRef0++] = pRef;
        VaroLog(&pCtx->sLogCtx, VARO_LOG_DEBUG,
                "VaroBuildRefListScreen(), ref !current iFrameNum = %d, ref iFrameNum = %d,LTR number = %d",
                kiCurFrameNum, pRef->iFrameNum, pRefList->uiLongRefCount);
        break;
      }
      continue;
    }
    SPicture* pRef = pRefList->pLongRefList[x];
    // Here the same layer is allowed as well, unlike in the search above. A valid place whose
    // picture does not qualify drops the candidate; it does not start the search. A scene picture
    // accepts only scene pictures by this path.
    if (pRef == nullptr || !pRef->bUsedAsRef || !pRef->bIsLongRef || pRef->uiTemporalId > pCtx->uiTemporalId ||
        (kbScene && !pRef->bIsSceneLTR)) {
      continue;
    }
    pCtx->pCurDqLayer->pRefOri[pCtx->iNumRef0] = pOri;
    pCtx->pRefList0[pCtx->iNumRef0++] = pRef;
    VaroLog(&pCtx->sLogCtx, VARO_LOG_DEBUG,
            "VaroBuildRefListScreen(), current iFrameNum = %d, current Tid = %d, ref iFrameNum = %d, ref uiTemporalId "
            "= %d, ref is Scene LTR = %d, LTR count = %d,iNumRef = %d",
            kiCurFrameNum, pCtx->uiTemporalId, pRef->iFrameNum, pRef->uiTemporalId, pRef->bIsSceneLTR,
            pRefList->uiLongRefCount, pCtx->iNumRef0);
  }
  VaroLog(&pCtx->sLogCtx, VARO_LOG_DEBUG, "VaroBuildRefListScreen(), CurrentFramePoc=%d, isLTR=%d",
          kpParam->sDependencyLayers[pCtx->uiDependencyId].iPoc, kbScene);
  for (int32_t j = 0; j < kiPlaces; ++j) {
    const SPicture* kpPic = pRefList->pLongRefList[j];
    if (kpPic == nullptr) {
      VaroLog(&pCtx->sLogCtx, VARO_LOG_DEBUG, "VaroBuildRefListScreen()\tRefLot[%d]: NULL", j);
      continue;
    }
    VaroLog(&pCtx->sLogCtx, VARO_LOG_DEBUG,
            "VaroBuildRefListScreen()\tRefLot[%d]: iPoc=%d, iPictureType=%d, bUsedAsRef=%d, bIsLongRef=%d, "
            "bIsSceneLTR=%d, uiTemporalId=%d, iFrameNum=%d, iMarkFrameNum=%d, iLongTermPicNum=%d, "
            "uiRecieveConfirmed=%d",
            j, kpPic->iFramePoc, kpPic->iPictureType, kpPic->bUsedAsRef, kpPic->bIsLongRef, kpPic->bIsSceneLTR,
            kpPic->uiTemporalId, kpPic->iFrameNum, kpPic->iMarkFrameNum, kpPic->iLongTermPicNum,
            kpPic->uiRecieveConfirmed);
  }
  // Only the count is cut to iNumRefFrame, so the earliest candidates are the ones kept.
  pCtx->iNumRef0 = static_cast<uint8_t>(std::min<int32_t>(pCtx->iNumRef0, kpParam->iNumRefFrame));
  return pCtx->iNumRef0 > 0;
}

// Chooses the long-term place of the current picture and writes the matching marking commands to
// the slices. The place stays in iCurLtrIdx, from which VaroUpdateRefListScreen later stores the
// reconstruction, so marking has to run before the update.
void VaroMarkPicScreen(sVaroEncCtx* pCtx) {
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  const int32_t d = pCtx->uiDependencyId;
  SRefList* pRefList = LayerList(pCtx);
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  if (pCtx->pLtr == nullptr || pRefList == nullptr) return;
  SLTRState* pLtr = &pCtx->pLtr[d];
  const bool kbLtr = kpParam->bEnableLongTermReference;
  const int32_t T = VaroScreenTemporalLevels(kpParam->uiGopSize);
  const int32_t kiTid = pCtx->uiTemporalId;
  bool bWriteMarking = kbLtr;

  if (!kbLtr) {
    // Without long-term marking each temporal layer has its own place, the one with its number,
    // and no commands are written.
    pLtr->iCurLtrIdx = kiTid;
  } else {
    // Scene pictures rotate through r - 1 places, which leaves max(T, 1) of the iNumRefFrame - 1
    // places to other pictures. With 7 reference frames and a GOP of 8, T is 3 and r is 4: scene
    // places are 0 to 2 and three more remain. Requiring r above 1 also keeps the modulus from
    // being zero.
    const int32_t r = kpParam->iNumRefFrame - std::max(T, 1);
    if (r > 1 && kiTid == 0 && pCtx->bCurFrameMarkedAsSceneLtr) {
      pLtr->bLTRMarkingFlag = true;
      pLtr->uiLtrMarkInterval = 0;
      pLtr->iCurLtrIdx = pLtr->iSceneLtrIdx % (r - 1);
      ++pLtr->iSceneLtrIdx;
    } else {
      pLtr->bLTRMarkingFlag = false;
      const int32_t L = std::clamp(kpParam->iNumRefFrame - 1, 1, MAX_LONG_REF_COUNT);
      int32_t iLongCount = 0;
      int32_t iFirstEmpty = -1;
      for (int32_t j = 0; j < L; ++j) {
        const SPicture* kpPic = pRefList->pLongRefList[j];
        if (kpPic != nullptr && kpPic->bUsedAsRef && kpPic->bIsLongRef) {
          ++iLongCount;
        } else if (iFirstEmpty < 0) {
          iFirstEmpty = j;
        }
      }
      // An empty place is used before any picture is replaced, and the lowest one goes first.
      if (iLongCount < L && iFirstEmpty >= 0) {
        pLtr->iCurLtrIdx = iFirstEmpty;
      } else {
        const int32_t kiCurFrameNum = kpParam->sDependencyLayers[d].iFrameNum;
        const uint32_t kuiLog2MaxFrameNum = pCtx->pSps != nullptr ? pCtx->pSps->uiLog2MaxFrameNum : 15;
        int32_t iLayerCount[MAX_TEMPORAL_LAYER_NUM] = {};
        bool bInvalid = false;
        for (int32_t j = 0; j < L; ++j) {
          const SPicture* kpPic = pRefList->pLongRefList[j];
          if (kpPic == nullptr || !kpPic->bUsedAsRef || !kpPic->bIsLongRef || kpPic->bIsSceneLTR) continue;
          if (kpPic->iFrameNum > 1073741823) bInvalid = true;
          if (kpPic->uiTemporalId < MAX_TEMPORAL_LAYER_NUM) ++iLayerCount[kpPic->uiTemporalId];
        }
        if (bInvalid) {
          VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR, "VaroMarkPicScreen, Invalid Frame Number");
          // No commands are written in this case, and iCurLtrIdx and iLastLtrIdx keep their
          // earlier values.
          bWriteMarking = false;
        } else {
          // The highest layer holding more than one non-scene picture gives one up, so layers with
          // a single picture keep it. With counts of 2 in layer 0 and 1 in layer 1 the target is
          // layer 0; with 1 and 1 it stays at the default T - 1.
          int32_t iTarget = T > 0 ? std::min(T - 1, MAX_TEMPORAL_LAYER_NUM - 1) : 0;
          for (int32_t t = MAX_TEMPORAL_LAYER_NUM - 1; t >= 0; --t) {
            if (iLayerCount[t] > 1) {
              iTarget = t;
              break;
            }
          }
          // The oldest picture of the target layer; with none there, the
          // oldest of any layer, so that no scene place is overwritten by
          // an index left from an earlier picture.
          for (int32_t iPass = 0; iPass < 2; ++iPass) {
            int32_t iBest = -1, iBestDist = -1;
            for (int32_t j = 0; j < L; ++j) {
              const SPicture* kpPic = pRefList->pLongRefList[j];
              if (kpPic == nullptr || !kpPic->bUsedAsRef || !kpPic->bIsLongRef || kpPic->bIsSceneLTR) continue;
              if (iPass == 0 && kpPic->uiTemporalId != iTarget) continue;
              int32_t iDist = kiCurFrameNum - kpPic->iFrameNum;
              // Frame numbers wrap, so a negative distance gets one full period added. With 15
              // bits, current 2 and reference 32766 give -32764 + 32768 = 4. The strict comparison
              // below leaves a tie with the lower place.
              if (iDist < 0) iDist += 1 << kuiLog2MaxFrameNum;
              if (iDist > iBestDist) {
                iBestDist = iDist;
                iBest = kpPic->iLongTermPicNum;
              }
            }
            if (iBest >= 0) {
              pLtr->iCurLtrIdx = iBest;
              break;
            }
          }
        }
      }
    }
  }
  if (bWriteMarking) {
    // A marked picture updates the entries of the layers above its own, and layer 0 updates all
    // entries. Entries 1 to 3 therefore hold the last place marked by a lower layer.
    if (kiTid == 0) {
      for (int32_t& iIdx : pLtr->iLastLtrIdx) iIdx = pLtr->iCurLtrIdx;
    } else if (kiTid == 1) {
      pLtr->iLastLtrIdx[2] = pLtr->iLastLtrIdx[3] = pLtr->iCurLtrIdx;
    } else if (kiTid == 2) {
      pLtr->iLastLtrIdx[3] = pLtr->iCurLtrIdx;
    }
  }

  if (pLayer == nullptr || pLayer->ppSliceInLayer == nullptr) return;
  SRefPicMarking sMarking;
  // Zeroed entries have type 0, which ends the command list in H.264. Without marking, the copy
  // below also clears commands left from an earlier picture.
  std::memset(&sMarking, 0, sizeof(sMarking));
  if (bWriteMarking) {
    SMmco& max = sMarking.sMmcoRef[sMarking.uiMmcoCount++];
    max.iMmcoType = 4;
    // Command 4 sets the highest long-term index and command 6 gives the current picture its own.
    // Five reference frames make the highest index 3, matching the four places 0 to 3 searched
    // above.
    max.iMaxLongTermFrameIdx = kpParam->iNumRefFrame - 2;
    SMmco& cur = sMarking.sMmcoRef[sMarking.uiMmcoCount++];
    cur.iMmcoType = 6;
    cur.iLongTermFrameIdx = pLtr->iCurLtrIdx;
  }
  for (int32_t i = 0; i < pLayer->iMaxSliceNum; ++i) {
    SSlice* pSlice = pLayer->ppSliceInLayer[i];
    if (pSlice == nullptr) continue;
    SRefPicMarking& m = pSlice->sSliceHeader.sRefMarking;
    std::memcpy(m.sMmcoRef, sMarking.sMmcoRef, sizeof(m.sMmcoRef));
    m.uiMmcoCount = sMarking.uiMmcoCount;
  }
}

// Stores the finished reconstruction in its place, advances the marking state and has pStrategy
// pick the next picture. It needs a list with at least one pool picture and a current layer,
// otherwise it returns false with nothing changed.
bool VaroUpdateRefListScreen(sVaroEncCtx* pCtx, IVaroReferenceStrategy* pStrategy) {
  SRefList* pRefList = LayerList(pCtx);
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  if (pRefList == nullptr || pLayer == nullptr || pRefList->pRef[0] == nullptr) return false;
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  const int32_t d = pCtx->uiDependencyId;
  const SSpatialLayerInternal& kState = kpParam->sDependencyLayers[d];
  const bool kbReferenced = kpParam->iTemporalLayerNum == 1 || pCtx->uiTemporalId < kState.iHighestTemporalId;
  SLTRState* pLtr = pCtx->pLtr != nullptr ? &pCtx->pLtr[d] : nullptr;
  SVAAFrameInfoExt* pExt = ScreenRecord(pCtx);
  const bool kbIntra = pCtx->eSliceType != P_SLICE;

  SPicture* pDec = pCtx->pDecPic;
  if (pDec != nullptr && pLtr != nullptr) {
    if (kpParam->bDumpRecFrame || kbReferenced) {
      const int32_t kiStride[3] = {pDec->iLineSize[0], pDec->iLineSize[1], pDec->iLineSize[2]};
      ExpandReferencingPicture(pDec->pData, pLayer->iMbWidth * 16, pLayer->iMbHeight * 16, kiStride,
                               pCtx->pFuncList->pfExpandLuma, pCtx->pFuncList->pfExpandChroma);
    }
    pDec->uiTemporalId = pCtx->uiTemporalId;
    pDec->uiSpatialId = static_cast<uint8_t>(d);
    pDec->iFrameNum = kState.iFrameNum;
    pDec->iFramePoc = kState.iPoc;
    pDec->bUsedAsRef = true;
    pDec->bIsLongRef = true;
    // With long-term references on, an intra picture also counts as a scene picture, so the
    // replacement search in VaroMarkPicScreen passes over it. bLTRMarkingFlag must be read here,
    // before it is cleared further down.
    pDec->bIsSceneLTR = pLtr->bLTRMarkingFlag || (kpParam->bEnableLongTermReference && kbIntra);
    pDec->iLongTermPicNum = pLtr->iCurLtrIdx;
    if (kpParam->iSubPelRefine >= 2 && kbReferenced && pDec->pSubPelBuf != nullptr && pCtx->pScratchBuf != nullptr) {
      BuildSubPelPlanes(pDec, pCtx->pFuncList->sMcFuncList.pfHalfSamplePlanes,
                        reinterpret_cast<int16_t*>(pCtx->pScratchBuf));
      pDec->bSubPelReady = true;
    }
    const int32_t kiPlace = pDec->iLongTermPicNum;
    // Passes the place on to FinishUpdateRefList, which files the source picture under the same
    // number.
    if (pExt != nullptr) pExt->uiMarkLongTermPicIdx = static_cast<uint32_t>(kiPlace);
    if (kiPlace >= 0 && kiPlace <= MAX_LONG_REF_COUNT) {
      SPicture* pOld = pRefList->pLongRefList[kiPlace];
      // The count grows only when an empty place is filled. A replaced picture is released
      // instead, and storing the same picture again changes nothing.
      if (pOld == nullptr) {
        ++pRefList->uiLongRefCount;
      } else if (pOld != pDec) {
        UnrefPicture(pOld);
      }
      pRefList->pLongRefList[kiPlace] = pDec;
    }
  }
  if (pLtr != nullptr) {
    if (!kbIntra) {
      pLtr->bLTRMarkingFlag = false;
      ++pLtr->uiLtrMarkInterval;
    } else {
      pLtr->iCurLtrIdx = 1;
      // The scene rotation continues from 1 after an intra picture: with r equal to 4 the next
      // scene picture takes 1 % 3, place 1.
      pLtr->iSceneLtrIdx = 1;
      pLtr->uiLtrMarkInterval = 0;
      if (pExt != nullptr) pExt->uiValidLongTermPicIdx = 0;
    }
  }
  // This follows the list change, so a picture released above can already be considered for the
  // next reconstruction.
  pStrategy->FinishUpdateRefList();
  if (pRefList->pNextBuffer == nullptr) {
    VaroLog(&pCtx->sLogCtx, VARO_LOG_WARNING, "FinishUpdateRefList(), no free picture to reconstruct into");
    // pRef[0] was checked on entry, so the next reconstruction still has a buffer, while false
    // reports the shortage to the caller.
    pRefList->pNextBuffer = pRefList->pRef[0];
    pCtx->pDecPic = pRefList->pNextBuffer;
    return false;
  }
  return true;
}

bool CVaroReference_LosslessWithLtr::BuildRefList(const int32_t kiPoc) {
  return VaroBuildRefListScreen(m_pEncoderCtx, kiPoc);
}

void CVaroReference_LosslessWithLtr::MarkPic() { VaroMarkPicScreen(m_pEncoderCtx); }

// Passing this makes the update end in the FinishUpdateRefList of this class through the virtual
// call.
bool CVaroReference_LosslessWithLtr::UpdateRefList() { return VaroUpdateRefListScreen(m_pEncoderCtx, this); }

void CVaroReference_LosslessWithLtr::FinishUpdateRefList() {
  sVaroEncCtx* pCtx = m_pEncoderCtx;
  SPicture* pEnc = pCtx->pEncPic;
  const SPicture* kpDec = pCtx->pDecPic;
  if (pEnc != nullptr && kpDec != nullptr && pEnc != kpDec) CopyReferenceState(pEnc, kpDec);
  // The temporal-layer version is called directly. The one in CVaroReference_Screen would also
  // rotate the source window by the short-term count, whereas here the window follows the
  // long-term places.
  CVaroReference_TemporalLayer::FinishUpdateRefList();
  SRefList* pList = LayerList(pCtx);
  const SVAAFrameInfoExt* kpExt = ScreenRecord(pCtx);
  if (pEnc != nullptr && pCtx->pVpp != nullptr && pList != nullptr && kpExt != nullptr) {
    pCtx->pVpp->UpdateSrcListLosslessScreenRefSelectionWithLtr(
        pEnc, pCtx->uiDependencyId, static_cast<int32_t>(kpExt->uiMarkLongTermPicIdx), pList->pLongRefList);
  }
}

}  // namespace VaroEnc
