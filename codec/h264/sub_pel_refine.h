#pragma once
// Half- and quarter-sample refinement of motion vectors.
#include <cstdint>

#include "codec/h264/common/func_list.h"

namespace VaroEnc {

struct sVaroEncCtx;
struct SBlockMe;
struct SMbCache;
struct SSlice;
struct SDqLayer;

// Refinement buffers inside the macroblock cache: 640-byte areas used as
// 20 rows of 32 bytes.
struct SMeRefinePointer {
  uint8_t* pHalfPixH;
  uint8_t* pHalfPixV;
  uint8_t* pHalfPixHV;
  uint8_t* pQuarPixBest;
  uint8_t* pQuarPixTmp;
  PCopyFunc pfCopyBlockByMode;
};

// Iteration counts by iSubPelRefine: mode decision half, quarter; motion
// search half, quarter.
extern const uint8_t g_kuiSubPelRefineLevels[12][4];

void InitMeRefinePointer(SMeRefinePointer* pRefine, SMbCache* pMbCache, int32_t iOffset);

// Prediction of a block at a quarter-sample vector from the block's
// co-located reference: from the reference's half-sample planes when the
// record has them, else interpolated. Returns the block and its stride;
// pScratch (stride 16) receives what is not in a plane.
uint8_t* VaroFetchRefBlock(SVaroFuncPtrList* pFunc, const SBlockMe* pMe, int32_t iRefStride, int32_t iMvX,
                           int32_t iMvY, int32_t iWidth, int32_t iHeight, uint8_t* pScratch, int32_t* pStride);

// Half then quarter samples around the whole-sample vector; the best
// prediction goes to pMemPred (stride 16). uiSatdCost is the total cost.
void MeRefineFracPixel(sVaroEncCtx* pCtx, uint8_t* pMemPred, SBlockMe* pMe, SMeRefinePointer* pMeRefine,
                       int32_t iWidth, int32_t iHeight);
// Iterated half- then quarter-sample steps. Costs: uiSadCost the whole-sample
// search's, uiSatdCost the total after refinement, uiSadPred the distortion
// without vector cost.
void MeRefineFracPixelExt(SSlice* pSlice, SVaroFuncPtrList* pFunc, SDqLayer* pCurLayer, SBlockMe* pMe,
                          uint8_t* pMemPred, SMeRefinePointer* pMeRefine, int32_t iWidth, int32_t iHeight,
                          int32_t iHalfIterations, int32_t iQuarterIterations, bool bQuarterSatd);

}  // namespace VaroEnc
