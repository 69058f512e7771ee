#pragma once
// Motion searches of screen content: the candidate check, the line and
// cross searches, the diamond and hexagon searches followed by the cross and
// feature stages, and their per-frame set-up.
#include <cstdint>

#include "codec/h264/common/func_list.h"

namespace VaroEnc {

struct sVaroEncCtx;
struct SBlockMe;
struct SSlice;

// Windows packed as x in the low half, y in the high half; upper bound
// exclusive. True with the cost when sCandidateMv beats uiSadCost.
bool VaroMeCheckCandidateMv(PSampleSadSatdCostFunc pfSad, SBlockMe* pMe, uint32_t uiMvMin, uint32_t uiMvMax,
                            int32_t iEncStride, int32_t iRefStride, int32_t* pBestCost);
// Portable line search over [iMinPos, iMaxPos) through the co-located block
// (through the current vector for small blocks under bSearchLimitFlag).
void VaroMeLineSearch(SVaroFuncPtrList* pFuncList, SBlockMe* pMe, uint16_t* pMvdTable, int32_t iEncStride,
                      int32_t iRefStride, int32_t iMinPos, int16_t iMaxPos, bool bVerticalSearch);
// Vertical then, unless the cost is already good enough, horizontal line
// search through pfLineSearch.
void VaroMeCrossSearch(SVaroFuncPtrList* pFuncList, SBlockMe* pMe, SSlice* pSlice, int32_t iEncStride,
                       int32_t iRefStride);
void VaroMeScreenDiamondCross(SVaroFuncPtrList* pFuncList, SBlockMe* pMe, SSlice* pSlice, int32_t iEncStride,
                              int32_t iRefStride);
void VaroMeScreenHexagonCross(SVaroFuncPtrList* pFuncList, SBlockMe* pMe, SSlice* pSlice, int32_t iEncStride,
                              int32_t iRefStride);
void VaroMeScreenDiamondCrossFeature(SVaroFuncPtrList* pFuncList, SBlockMe* pMe, SSlice* pSlice,
                                     int32_t iEncStride, int32_t iRefStride);
void VaroMeScreenHexagonCrossFeature(SVaroFuncPtrList* pFuncList, SBlockMe* pMe, SSlice* pSlice,
                                     int32_t iEncStride, int32_t iRefStride);

// The screen slots of the motion-search table at creation: the candidate
// check and the line searches, with SSE4.1 the kernel forms and their
// eight-position kernels.
void VaroInitScreenMeFuncs(SVaroFuncPtrList* pFuncList, uint32_t uiCpuFlag);

// Per picture, after the camera entries: the screen entry points and
// integer searches, the feature-search switch, the reference's feature
// index (built when missing) and the frame-end hook.
void VaroSetupScreenFrameSearch(sVaroEncCtx* pCtx);
// Sets the early-stop thresholds again when a slice turns intra block copy
// on while the feature search is off: those of the reference's storage in
// a P picture and those of the current picture's storage.
void VaroSetIbcThresholds(sVaroEncCtx* pCtx);

}  // namespace VaroEnc
