#pragma once
// Motion estimation of one block: start point among the prediction and the
// candidates, integer search (diamond or hexagon), cost hook and sub-sample
// refinement.
#include <cstdint>

#include "codec/h264/common/func_list.h"

namespace VaroEnc {

struct sVaroEncCtx;
struct SDqLayer;
struct SBlockMe;
struct SSlice;

constexpr uint32_t kMeInfiniteCost = 0x7FFFFFFF;

void VaroMeSearch(sVaroEncCtx* pCtx, SVaroFuncPtrList* pFuncList, SDqLayer* pCurLayer, SBlockMe* pMe,
                  SSlice* pSlice);
void VaroMeZeroMvSearch(sVaroEncCtx* pCtx, SVaroFuncPtrList* pFuncList, SDqLayer* pCurLayer, SBlockMe* pMe,
                        SSlice* pSlice);
void VaroMeCandidateMvSearch(sVaroEncCtx* pCtx, SVaroFuncPtrList* pFuncList, SDqLayer* pCurLayer, SBlockMe* pMe,
                             SSlice* pSlice);
void VaroMeDiamondSearch(SVaroFuncPtrList* pFuncList, SBlockMe* pMe, SSlice* pSlice, int32_t iEncStride,
                         int32_t iRefStride);
void VaroMeHexagonSearch(SVaroFuncPtrList* pFuncList, SBlockMe* pMe, SSlice* pSlice, int32_t iEncStride,
                         int32_t iRefStride);
bool VaroMeCheckCandidateMvOff(PSampleSadSatdCostFunc pfSad, SBlockMe* pMe, uint32_t uiMvMin, uint32_t uiMvMax,
                               int32_t iEncStride, int32_t iRefStride, int32_t* pBestCost);
void VaroMeSatdCost(PSampleSadSatdCostFunc pfSatd, SBlockMe* pMe, int32_t iEncStride, int32_t iRefStride);
void VaroMeSadOnlyCost(PSampleSadSatdCostFunc pfSatd, SBlockMe* pMe, int32_t iEncStride, int32_t iRefStride);

// Sixteen times the quantiser step by QP.
extern const uint32_t g_kiQpToQstep16[52];
// Early-stop thresholds of the seven block sizes from a picture QP, and their
// reset (every cost good enough).
void VaroInitMeThresholds(int32_t iPicQp, uint32_t* pEarlyStopCost);
void VaroResetMeThresholds(uint32_t* pEarlyStopCost);

// The per-frame search entries; screen content adds its own.
void VaroSetupFrameSearchFuncs(sVaroEncCtx* pCtx);
// The motion-search slots of the function table, once per encoder: the
// candidate check, the line search and the feature kernels.
void VaroInitMeFunc(SVaroFuncPtrList* pFuncList, uint32_t uiCpuFlag, bool bScreenContent);

}  // namespace VaroEnc
