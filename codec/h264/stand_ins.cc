#include "codec/h264/stand_ins.h"

#include <algorithm>
#include <new>

#include "codec/h264/common/dispatch_registry.h"
#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder/feature_search.h"
#include "codec/h264/encoder/md.h"
#include "codec/h264/encoder/motion_search.h"
#include "codec/h264/encoder/screen_search.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/preprocess/encoder_preprocess.h"

namespace VaroEnc {

// ---- dispatch initialisers of the coding layer ----

void VaroInitMeFunc(SVaroFuncPtrList* pFuncList, uint32_t uiCpuFlags, bool bScreenContent) {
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
  VaroInitFeatureSearchFuncs(pFuncList, uiCpuFlags, bScreenContent);
  if (bScreenContent) VaroInitScreenMeFuncs(pFuncList, uiCpuFlags);
}


}  // namespace VaroEnc
