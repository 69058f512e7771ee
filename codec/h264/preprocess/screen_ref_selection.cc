// Screen content: the choice of the reference a picture is coded against,
// among the earlier source pictures of the window, and the rotation of the
// window after each coded picture.
#include <algorithm>
#include <cstring>

#include "codec/h264/encoder/feature_search.h"
#include "codec/h264/encoder/slice.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/encoder_loop.h"
#include "codec/h264/ltr.h"
#include "codec/h264/picture.h"
#include "codec/h264/preprocess/encoder_preprocess.h"

namespace VaroEnc {

namespace {

// Picks the earlier source picture that a screen picture is coded against and afterwards rotates
// the window of source pictures. SceneChangeDetect gathers candidates from the window, compares
// them with the current picture, lets SScreenRefSelection weigh cost against QP, and leaves the
// choice in the context's pVaa record, where GetRefFrameInfo looks it up. The two UpdateSrcList
// methods then move or release pictures and set m_iAvailRefNum, which bounds the next search. A
// choice is kept as a window index, so it must be looked up before the window is rotated.
constexpr int32_t kMaxCandidates = 16;

// A source picture no longer holding a reference.
void ReleaseSourcePicture(SPicture* pPic) {
  if (pPic == nullptr) return;
  pPic->iFramePoc = -1;
  pPic->iFrameNum = -1;
  pPic->iMarkFrameNum = -1;
  pPic->iLongTermPicNum = -1;
  pPic->uiRecieveConfirmed = 2;
  pPic->uiTemporalId = 0xFF;
  pPic->uiSpatialId = 0xFF;
  // With this flag cleared, both ways of collecting candidates pass over the picture. It stays in
  // its window slot and keeps its buffers, ready to be filled again.
  pPic->bUsedAsRef = false;
  pPic->bIsLongRef = false;
  pPic->bSubPelReady = false;
  if (pPic->pScreenBlockFeatureStorage != nullptr) pPic->pScreenBlockFeatureStorage->bIndexValid = false;
}

// Screen comparisons cover whole macroblocks, so that the static map holds
// two entries per macroblock in each direction; the rows and columns past
// the picture lie in the picture's margins.
VaroVP::SPixelMap MacroblockPixelMap(const SPicture* kpPic) {
  // Rounds up to a multiple of 16: a height of 1080 becomes 1088, which gives 136 rows of 8x8
  // blocks, two for each of the 68 macroblock rows.
  return PixelMapOf(kpPic, (kpPic->iWidthInPixel + 15) & ~15, (kpPic->iHeightInPixel + 15) & ~15, false);
}

// No reference chosen: nothing for the analysis or the skip decisions.
void ClearChoice(SVAAFrameInfoExt* pExt) {
  pExt->iAvailableRefCount = 0;
  pExt->sBestRef[0] = SScreenRefCandidate{nullptr, 0, nullptr};
  pExt->sBestSceneLtrRef[0] = SScreenRefCandidate{nullptr, 0, nullptr};
  pExt->pVaaCurBlockStaticIdc = nullptr;
  pExt->sScrollDetectInfo = VaroVP::SVpScrollParam{};
}

}  // namespace

int32_t ScreenSelectionStopCount(int32_t iWidth, int32_t iHeight) {
  // One percent of the whole 8x8 blocks, cut to an integer. 1920x1080 has 240 * 135 = 32400
  // blocks, giving 324. The arithmetic must stay in float: 0.01f lies slightly below 0.01, and
  // only float rounding brings the product back to 324, where double would give 323.
  return static_cast<int32_t>(static_cast<float>((iHeight >> 3) * (iWidth >> 3)) * 0.01f);
}

bool SScreenRefSelection::Consider(int64_t iCost, int32_t iQp, bool bPreferred) {
  // After a cost of 1000 at QP 30 the bounds are 800 and 1100. An ordinary candidate then wins
  // below 800 at any QP, or up to 1100 with a QP under 30; a preferred one wins with any cost
  // below 1100. After a cost of 0 both bounds are 0, so only an ordinary candidate that also costs
  // 0 and has a lower QP can still win.
  const bool kbTake = bPreferred ? iCost < iUpperBound
                                 : (iCost < iLowerBound || (iCost <= iUpperBound && iQp < iBestQp));
  if (!kbTake) return false;
  // The bounds follow the cost taken last, not the lowest one seen, so the order of the candidates
  // matters: taking 1050 after 1000 raises the upper bound from 1100 to 1155.
  iLowerBound = static_cast<int64_t>(static_cast<double>(iCost) * 0.8);
  iUpperBound = static_cast<int64_t>(static_cast<double>(iCost) * 1.1);
  iBestQp = iQp;
  bChosen = true;
  return true;
}

// Collects long-term pictures from window slots n down to 1, with the one numbered L placed first
// so that it is compared first. pCandidates must have room for kMaxCandidates entries. With n
// below 1 both counts are 0 and the array is left untouched.
void GetAvailableLtrRefs(SPicture* const* ppWindow, int32_t n, bool bCurPicIsLtr, int32_t t, int32_t L,
                         SScreenRefCandidate* pCandidates, int32_t* pCount, int32_t* pSceneCount) {
  *pCount = 0;
  *pSceneCount = 0;
  if (n < 1) return;
  int32_t iCount = 1;  // position 0 waits for the preferred picture
  bool bPreferredFound = false;
  pCandidates[0] = SScreenRefCandidate{nullptr, 0, nullptr};
  for (int32_t j = std::min(n, kMaxCandidates); j >= 1; --j) {
    SPicture* pPic = ppWindow[j];
    if (pPic == nullptr || !pPic->bUsedAsRef || !pPic->bIsLongRef) continue;
    // A long-term current picture may use scene pictures only. Otherwise a lower temporal layer
    // also qualifies; layer 0 has none below it, so there an equal layer is accepted. For t = 2
    // that means layers 0 and 1, for t = 0 layer 0.
    const bool kbPass = bCurPicIsLtr ? pPic->bIsSceneLTR
                                     : (pPic->bIsSceneLTR || pPic->uiTemporalId < t ||
                                        (pPic->uiTemporalId == 0 && t == 0));
    if (!kbPass) continue;
    if (pPic->iLongTermPicNum == L) {
      pCandidates[0] = SScreenRefCandidate{pPic, j, nullptr};
      bPreferredFound = true;
    } else if (iCount < kMaxCandidates) {
      pCandidates[iCount++] = SScreenRefCandidate{pPic, j, nullptr};
    }
    if (pPic->bIsSceneLTR) ++*pSceneCount;
  }
  if (!bPreferredFound) {
    // Closes the gap at position 0. Two pictures at positions 1 and 2 move to 0 and 1, and the
    // count drops from 3 to 2. When nothing qualified, the loop does not run and the count becomes
    // 0.
    for (int32_t i = 1; i < iCount; ++i) pCandidates[i - 1] = pCandidates[i];
    pCandidates[iCount - 1] = SScreenRefCandidate{nullptr, 0, nullptr};
    --iCount;
  }
  *pCount = iCount;
}

int32_t CVaroPreProcessScreen::SceneChangeDetect(SPicture* pCur, SPicture*) {
  sVaroEncCtx* pCtx = m_pEncCtx;
  if (pCur == nullptr || pCtx == nullptr || pCtx->pVaa == nullptr || m_pVpInterface == nullptr) {
    return LARGE_CHANGED_SCENE;
  }
  SVaroSvcCodingParam* pParam = pCtx->pSvcParam;
  SVAAFrameInfoExt* pExt = static_cast<SVAAFrameInfoExt*>(pCtx->pVaa);
  // Comes before the remaining early returns, so that they do not leave the previous picture's
  // reference behind.
  ClearChoice(pExt);
  if (pParam->iSpatialLayerNum != 1) return LARGE_CHANGED_SCENE;
  const SSpatialLayerInternal& kTop = pParam->sDependencyLayers[0];
  const int32_t t =
      GetTemporalLevel(&kTop, kTop.iCodingIndex, std::max(static_cast<int32_t>(pParam->uiGopSize), 1));
  // t indexes iLastLtrIdx below, so a level outside the array has to be turned away first.
  if (t == 0xFF || t < 0 || t >= MAX_TEMPORAL_LAYER_NUM) return LARGE_CHANGED_SCENE;
  const int32_t L = pCtx->pLtr != nullptr ? pCtx->pLtr[0].iLastLtrIdx[t] : -1;

  // One static map exists per candidate position.
  const int32_t kiMaps = std::min(std::max(pParam->iMaxNumRefFrame, 1), kMaxCandidates);
  SScreenRefCandidate sCand[kMaxCandidates] = {};
  int32_t iCount = 0, iSceneCount = 0;
  const int32_t kiWindow = std::min(m_iAvailRefNum, kMaxSourcePictures - 1);
  if (pParam->bEnableLongTermReference && pParam->bIsLosslessLink && !pParam->bEncInitiativeLTR) {
    GetAvailableLtrRefs(m_pSrcPic[0], kiWindow, pCtx->bCurPicIsLtr, t, L, sCand, &iCount, &iSceneCount);
  } else {
    for (int32_t j = kiWindow; j >= 1 && iCount < kMaxCandidates; --j) {
      SPicture* pPic = m_pSrcPic[0][j];
      if (pPic != nullptr && pPic->bUsedAsRef && pPic->uiTemporalId <= t) {
        sCand[iCount++] = SScreenRefCandidate{pPic, j, nullptr};
      }
    }
  }
  // Candidate i writes its own static map at index i, so there may be no more candidates than
  // maps. The ones cut off are the last collected, from the lowest window slots.
  iCount = std::min(iCount, kiMaps);
  if (iCount == 0) {
    VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR, "SceneChangeDetect() iAvailableRefNum=0 but not I.");
    return LARGE_CHANGED_SCENE;
  }

  const int32_t kiStopCount = ScreenSelectionStopCount(pCur->iWidthInPixel, pCur->iHeightInPixel);
  SScreenRefSelection sGeneral, sScene;
  SScreenRefCandidate sGeneralChoice{}, sSceneChoice{};
  VaroVP::SPixelMap sCurMap = MacroblockPixelMap(pCur);
  for (int32_t i = 0; i < iCount; ++i) {
    SPicture* pRef = sCand[i].pRefPicture;
    VaroVP::SPixelMap sRefMap = MacroblockPixelMap(pRef);
    VaroVP::SVpSceneChangeParam sParam{};
    sParam.pBlockStaticMap = pExt->pVaaBlockStaticIdc[i];
    if (i == 0) {
      // The record is cleared first and replaced only if the search succeeds, so a failed search
      // leaves no scroll from an earlier picture.
      pExt->sScrollDetectInfo = VaroVP::SVpScrollParam{};
      m_pVpInterface->Set(VaroVP::VP_METHOD_SCROLL, &pExt->sScrollDetectInfo);
      if (m_pVpInterface->Process(VaroVP::VP_METHOD_SCROLL, &sCurMap, &sRefMap) == VaroVP::VP_RESULT_SUCCESS) {
        m_pVpInterface->Get(VaroVP::VP_METHOD_SCROLL, &pExt->sScrollDetectInfo);
      }
      sParam.sScroll = pExt->sScrollDetectInfo;
    } else {
      sParam.sScroll = pExt->sScrollDetectInfo;
      // The vector was measured against candidate 0. With the flag off, blocks of another
      // reference cannot be marked as matching after a scroll that does not belong to it.
      sParam.sScroll.bScrollFound = false;
    }
    m_pVpInterface->Set(VaroVP::VP_METHOD_SCENE_CHANGE_SCREEN, &sParam);
    if (m_pVpInterface->Process(VaroVP::VP_METHOD_SCENE_CHANGE_SCREEN, &sCurMap, &sRefMap) !=
        VaroVP::VP_RESULT_SUCCESS) {
      continue;
    }
    m_pVpInterface->Get(VaroVP::VP_METHOD_SCENE_CHANGE_SCREEN, &sParam);
    const int64_t kiCost = sParam.iChangedSadSum;
    const int32_t kiQp = pRef->iFrameAverageQp;
    // L is -1 when there is no long-term state, and a picture whose long-term number is -1 then
    // counts as preferred too. Such a candidate replaces the held one with any cost below the
    // upper bound, whatever its QP.
    const bool kbPreferred = pRef->iLongTermPicNum == L;
    const SScreenRefCandidate kChoice{pRef, sCand[i].iSrcIdx, pExt->pVaaBlockStaticIdc[i]};
    if (sGeneral.Consider(kiCost, kiQp, kbPreferred)) sGeneralChoice = kChoice;
    // The scene pictures compete among themselves as well, so one that loses the general choice
    // can still be the best of its kind.
    if (pRef->bIsSceneLTR && sScene.Consider(kiCost, kiQp, kbPreferred)) sSceneChoice = kChoice;
    // Few enough blocks changed for the search to end. The test comes after both Consider calls,
    // so the candidate that stops the search has already been weighed.
    if (sParam.iChangedBlockCount <= kiStopCount) break;
  }
  VaroLog(&pCtx->sLogCtx, VARO_LOG_DEBUG, "iVaaFrameSceneChangeIdc = %d,codingIdx = %d", 0, kTop.iCodingIndex);

  if (!sGeneral.bChosen) {
    // No comparison succeeded: the first candidate with every block changed,
    // so that no skip rests on a map the method did not write.
    const size_t kuiBlocks =
        4 * static_cast<size_t>((pCur->iHeightInPixel + 15) >> 4) * static_cast<size_t>((pCur->iWidthInPixel + 15) >> 4);
    // Four entries per macroblock, the same layout the comparison writes: 1920x1080 takes 4 * 68 *
    // 120 = 32640 bytes.
    std::memset(pExt->pVaaBlockStaticIdc[0], 0, kuiBlocks);
    sGeneralChoice = SScreenRefCandidate{sCand[0].pRefPicture, sCand[0].iSrcIdx, pExt->pVaaBlockStaticIdc[0]};
    pExt->sScrollDetectInfo.bScrollFound = false;
    VaroLog(&pCtx->sLogCtx, VARO_LOG_WARNING,
            "SceneChangeDetect() no reference could be compared, keeping the first of %d", iCount);
  }
  pExt->sBestRef[0] = sGeneralChoice;
  pExt->iBestRefFrameNum = sGeneralChoice.pRefPicture->iFrameNum;
  pExt->pVaaCurBlockStaticIdc = sGeneralChoice.pStaticIdcMap;
  // Only GetAvailableLtrRefs raises iSceneCount, so a scene reference is published only when the
  // candidates came from there.
  if (iSceneCount > 0 && sScene.bChosen) pExt->sBestSceneLtrRef[0] = sSceneChoice;
  pExt->iAvailableRefCount = 1;
  return SIMILAR_SCENE;
}

// Looks the picture up in the window of the highest spatial layer by its stored index and returns
// its long-term number. -1 stands for a refused request or an empty slot, but also for a picture
// whose number is -1; *ppRef tells these apart.
int32_t CVaroPreProcess::GetRefFrameInfo(int32_t i, bool bScene, SPicture** ppRef) {
  *ppRef = nullptr;
  if (m_pEncCtx == nullptr || m_pEncCtx->pVaa == nullptr || !IsScreen() || i < 0 || i >= kMaxCandidates) return -1;
  const SVAAFrameInfoExt* kpExt = static_cast<const SVAAFrameInfoExt*>(m_pEncCtx->pVaa);
  const SScreenRefCandidate& kEntry = bScene ? kpExt->sBestSceneLtrRef[i] : kpExt->sBestRef[i];
  const int32_t d = std::clamp(m_pEncCtx->pSvcParam->iSpatialLayerNum - 1, 0, MAX_SPATIAL_LAYER_NUM - 1);
  if (kEntry.iSrcIdx < 0 || kEntry.iSrcIdx >= kMaxSourcePictures) return -1;
  *ppRef = m_pSrcPic[d][kEntry.iSrcIdx];
  return *ppRef != nullptr ? (*ppRef)->iLongTermPicNum : -1;
}

// Compares a single pair outside the reference choice. No scroll is passed in, so the map tells
// only changed from identical blocks. pStaticMap needs four entries per macroblock, with the
// picture size rounded up to whole macroblocks.
int32_t CVaroPreProcess::DetectSceneChange(uint8_t* pStaticMap, SPicture* pRef, SPicture* pCur) {
  if (m_pVpInterface == nullptr || pRef == nullptr || pCur == nullptr) return VaroVP::VP_RESULT_INVALID_PARAM;
  VaroVP::SVpSceneChangeParam sParam{};
  sParam.pBlockStaticMap = pStaticMap;
  m_pVpInterface->Set(VaroVP::VP_METHOD_SCENE_CHANGE_SCREEN, &sParam);
  VaroVP::SPixelMap sCur = MacroblockPixelMap(pCur);
  VaroVP::SPixelMap sRef = MacroblockPixelMap(pRef);
  const VaroVP::EVpResult kResult = m_pVpInterface->Process(VaroVP::VP_METHOD_SCENE_CHANGE_SCREEN, &sCur, &sRef);
  if (kResult != VaroVP::VP_RESULT_SUCCESS) return kResult;
  m_pVpInterface->Get(VaroVP::VP_METHOD_SCENE_CHANGE_SCREEN, &sParam);
  return 0;
}

void CVaroPreProcess::UpdateSrcList(SPicture* pCodedSrc, int32_t iDid, int32_t n) {
  SPicture** ppWindow = m_pSrcPic[iDid];
  // Only slots holding pictures move: slot 0 must always hold one.
  n = std::clamp(n, 0, kMaxSourcePictures - 1);
  int32_t iFilled = 0;
  while (iFilled < n && ppWindow[iFilled + 1] != nullptr) ++iFilled;
  // Ends the range at the first empty slot: with n = 4 and slot 3 empty, n becomes 2, and no null
  // pointer is rotated into slot 0.
  n = iFilled;
  if (pCodedSrc != nullptr && (pCodedSrc->bUsedAsRef || pCodedSrc->bIsLongRef)) {
    if (pCodedSrc->iPictureType == P_SLICE && pCodedSrc->uiTemporalId != 0) {
      // Moves the coded picture to slot 1 and the one from slot n to slot 0 for reuse: A, B, C
      // with n = 2 becomes A, C, B and then C, A, B.
      for (int32_t i = n; i > 0; --i) std::swap(ppWindow[i], ppWindow[i - 1]);
      m_iAvailRefNum = n;
    } else {
      // A picture that is not a P slice, or that lies in temporal layer 0, restarts the window: it
      // goes to slot 1 and remains the only available reference.
      if (ppWindow[1] != nullptr) std::swap(ppWindow[0], ppWindow[1]);
      for (int32_t i = 4; i >= 2; --i) ReleaseSourcePicture(ppWindow[i]);
      m_iAvailRefNum = 1;
    }
  }
  // Must come after the rotation; before it, this could wipe the picture just coded, which the
  // window is meant to keep.
  ReleaseSourcePicture(GetCurrentSourcePic(iDid));
}

void CVaroPreProcess::UpdateSrcListLosslessScreenRefSelectionWithLtr(SPicture*, int32_t iDid, int32_t iMarkIdx,
                                                                     SPicture* const* ppLongRefList) {
  SPicture** ppWindow = m_pSrcPic[iDid];
  for (int32_t j = 0; j < kMaxCandidates; ++j) {
    const SPicture* kpLong = ppLongRefList[j];
    // Window slot j + 1 belongs to long-term entry j, so a source picture is released once its
    // entry no longer holds a used long-term reference. ppLongRefList must have kMaxCandidates
    // readable entries.
    if (kpLong == nullptr || !kpLong->bUsedAsRef || !kpLong->bIsLongRef) ReleaseSourcePicture(ppWindow[j + 1]);
  }
  if (iMarkIdx >= 0 && iMarkIdx + 1 < kMaxSourcePictures && ppWindow[iMarkIdx + 1] != nullptr) {
    // Puts the coded source into the slot of its long-term entry: iMarkIdx 2 fills slot 3, and the
    // picture that was there comes to slot 0 and is released below. Without a valid mark nothing
    // is swapped, and the coded source itself is released.
    std::swap(ppWindow[0], ppWindow[iMarkIdx + 1]);
  }
  // A fixed count, since used slots may lie anywhere among the sixteen; GetAvailableLtrRefs skips
  // the empty and released ones.
  m_iAvailRefNum = kMaxCandidates;
  ReleaseSourcePicture(ppWindow[0]);
}

}  // namespace VaroEnc
