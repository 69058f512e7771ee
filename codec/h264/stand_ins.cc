#include "codec/h264/stand_ins.h"

#include <algorithm>
#include <new>

#include "codec/h264/common/dispatch_registry.h"
#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder/md.h"
#include "codec/h264/encoder/motion_search.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/preprocess/encoder_preprocess.h"

namespace VaroEnc {

// ---- screen reference selection ----

int32_t CVaroPreProcessScreen::SceneChangeDetect(SPicture*, SPicture*) {
  SVAAFrameInfoExt* pExt = static_cast<SVAAFrameInfoExt*>(m_pEncCtx->pVaa);
  pExt->iAvailableRefCount = 0;
  pExt->sBestRef[0] = SScreenRefCandidate{nullptr, 0, nullptr};
  pExt->sBestSceneLtrRef[0] = SScreenRefCandidate{nullptr, 0, nullptr};
  VaroLog(&m_pEncCtx->sLogCtx, VARO_LOG_WARNING, "SceneChangeDetect() iAvailableRefNum=0 but not I.");
  return LARGE_CHANGED_SCENE;
}

// ---- screen feature search ----

bool VaroFmeSwitchFlag(const SDqLayer*) { return false; }

uint8_t* VaroFmeGoodFrameCount(SDqLayer*) { return nullptr; }

void VaroResetMeThresholdsForIbc(sVaroEncCtx*) {}

// ---- dispatch initialisers of the coding layer ----

void VaroInitMeFunc(SVaroFuncPtrList* pFuncList, uint32_t, bool bScreenContent) {
  VARO_INSTALL(pFuncList->pfMeFrameEndHook, "pfMeFrameEndHook", nullptr);
  // Camera content: the candidate check never takes the candidate.
  VARO_INSTALL(pFuncList->pfCheckCandidateMv, "pfCheckCandidateMv", VaroMeCheckCandidateMvOff);
  // Camera content: no search installed uses the line-search and feature
  // kernels, so they stay empty; screen content gets them with its search.
  (void)bScreenContent;
  VARO_INSTALL(pFuncList->pfLineSearch[0], "pfLineSearch[0]", nullptr);
  VARO_INSTALL(pFuncList->pfLineSearch[1], "pfLineSearch[1]", nullptr);
  VARO_INSTALL(pFuncList->pfLineSadOf8Positions[0], "pfLineSadOf8Positions[0]", nullptr);
  VARO_INSTALL(pFuncList->pfLineSadOf8Positions[1], "pfLineSadOf8Positions[1]", nullptr);
  VARO_INSTALL(pFuncList->pfSumOfBlockOfFrame[0], "pfSumOfBlockOfFrame[0]", nullptr);
  VARO_INSTALL(pFuncList->pfSumOfBlockOfFrame[1], "pfSumOfBlockOfFrame[1]", nullptr);
  VARO_INSTALL(pFuncList->pfSumOfSingleBlock[0], "pfSumOfSingleBlock[0]", nullptr);
  VARO_INSTALL(pFuncList->pfSumOfSingleBlock[1], "pfSumOfSingleBlock[1]", nullptr);
  VARO_INSTALL(pFuncList->pfInitializeHashforFeature, "pfInitializeHashforFeature", nullptr);
  VARO_INSTALL(pFuncList->pfFillQpelLocationByFeatureValue, "pfFillQpelLocationByFeatureValue", nullptr);
}

void VaroInitSCDPskipFunc(SVaroFuncPtrList* pFuncList, bool) {
  VARO_INSTALL(pFuncList->pfStaticSkipDecision, "pfStaticSkipDecision", nullptr);
}

}  // namespace VaroEnc
