#pragma once
// The mode-decision record of one macroblock, the motion-search record of
// one block, the per-macroblock cache set-up and the intra mode decision.
#include <cstdint>

#include "codec/h264/encoder/macroblock.h"
#include "codec/h264/encoder/slice.h"

struct SVaroFuncPtrList;
struct SScreenBlockFeatureStorage;

namespace VaroEnc {

struct sVaroEncCtx;
struct SDqLayer;
struct SVaroSvcCodingParam;

// Motion search of one block (partition or sub-partition).
struct SBlockMe {
  SVaroSvcCodingParam* pSvcParam;
  uint16_t* pMvdCostTable;  // centred: cost of a component difference d at [d]
  uint32_t uiSadPred;
  uint32_t uiSadCost;
  uint32_t uiSatdCost;
  uint32_t uiEarlyStopCost;
  int32_t iBlockPixX;
  int32_t iBlockPixY;
  uint8_t uiBlockSize;  // BLOCK_*
  uint8_t* pEncMb;
  uint8_t* pEncMbCopy;
  uint8_t* pRefMb;
  uint8_t* pRefMbAtZero;
  uint8_t* pRefMbPlanes[4];
  bool bIbcRef;
  SMVUnitXY sMvp;
  SMVUnitXY sMvSeed;
  SMVUnitXY sCandidateMv;  // whole samples
  SScreenBlockFeatureStorage* pRefFeatureIndex;
  SMVUnitXY sMv;
  uint8_t bSearchLimitFlag;
  uint8_t bSubPelAllowed;
};

// The decision of one macroblock, owned by the slice's macroblock loop.
struct SVaroMD {
  SVaroSvcCodingParam* pSvcParam;
  int32_t iLambda;
  uint16_t* pMvdCostTable;
  int32_t iCostLuma;
  int32_t iCostChroma;
  int32_t iSadPredMb;
  int8_t uiRef;
  uint8_t bMdUsingSad;
  int32_t iSadTotal;
  int32_t iPredSkipSad;
  int32_t iSkipLumaCost;
  int32_t iMbPixX;
  int32_t iMbPixY;
  int32_t iBlock8x8SearchMethod[4];
  uint8_t bSearchLimitFlag;
  uint8_t bCheckTransform8x8;
  uint8_t bSkipCostKnown;
  uint8_t bSubPelAllowed;
  SBlockMe sMe16x16;
  SBlockMe sMe8x8[4];
  SBlockMe sMe16x8[2];
  SBlockMe sMe8x16[2];
  SBlockMe sMe4x4[4][4];
  SBlockMe sMe8x4[4][2];
  SBlockMe sMe4x8[4][2];
};

// Mode-decision multiplier by QP.
extern const uint32_t g_kuiLambdaByQp[52];

// ---- per-macroblock set-up ----

// Prepares the cache for a macroblock of an intra slice: plane pointers,
// intra neighbour caches, prediction buffers.
void VaroInitMbCacheIntra(sVaroEncCtx* pCtx, SMB* pCurMb, SSlice* pSlice, int32_t iFirstMbIdxOfSlice);
// The inter part: neighbour caches, reference, vector windows.
void VaroInitMbCacheInter(sVaroEncCtx* pCtx, SSlice* pSlice, SMB* pCurMb, int32_t iMbXY);
// The slice's QP (chroma through the PPS offset); CBP cleared.
void VaroInitMbQp(SDqLayer* pCurLayer, SSlice* pSlice, SMB* pCurMb, SMbCache* pMbCache);
// Records the QP of the macroblock for later pictures; returns it.
uint8_t VaroUpdateRefMbQp(SDqLayer* pCurLayer, SMB* pCurMb, bool bCollocatedPredFlag, int32_t iMode);
uint8_t VaroUpdateRefMbQpBgd(SDqLayer* pCurLayer, SMB* pCurMb, bool bCollocatedPredFlag, int32_t iMode);
// pfUpdateRefMbQp by background detection.
void InitBackgroundFuncs(SVaroFuncPtrList* pFuncList, bool bEnableBackgroundDetection);

// ---- intra mode decision ----

// Best 16x16 (chroma) prediction and its cost.
int32_t VaroMdI16x16(SVaroFuncPtrList* pFunc, SDqLayer* pCurLayer, SMbCache* pMbCache, int32_t iLambda);
int32_t VaroMdIntraChroma(SVaroFuncPtrList* pFunc, SDqLayer* pCurLayer, SMbCache* pMbCache, int32_t iLambda);
// Intra4x4 decision and coding of the blocks; broken off once the running
// cost reaches pMd->iCostLuma.
int32_t VaroMdI4x4(sVaroEncCtx* pCtx, SVaroMD* pMd, SMB* pCurMb, SMbCache* pMbCache);
int32_t VaroMdI4x4Fast(sVaroEncCtx* pCtx, SVaroMD* pMd, SMB* pCurMb, SMbCache* pMbCache);
int32_t VaroMdIntraFinePartition(sVaroEncCtx* pCtx, SVaroMD* pMd, SMB* pCurMb, SMbCache* pMbCache);
int32_t VaroMdIntraFinePartitionVaa(sVaroEncCtx* pCtx, SVaroMD* pMd, SMB* pCurMb, SMbCache* pMbCache);
// Decides and codes a macroblock of an intra slice.
void VaroMdIntraMb(sVaroEncCtx* pCtx, SVaroMD* pMd, SMB* pCurMb, SMbCache* pMbCache);
void VaroMdIntraMbAfterI16x16(sVaroEncCtx* pCtx, SVaroMD* pMd, SMB* pCurMb, SMbCache* pMbCache);
// Intra inside inter slices: true when the macroblock was coded intra.
bool VaroMdInterIntraCheck(sVaroEncCtx* pCtx, SVaroMD* pMd, SMB* pCurMb, SMbCache* pMbCache, SSlice* pSlice,
                           int32_t iUnused);
bool VaroMdInterIntraCheckVaa(sVaroEncCtx* pCtx, SVaroMD* pMd, SMB* pCurMb, SMbCache* pMbCache, int32_t* pCost16x16);
bool VaroMdInterIntraCheckFinal(sVaroEncCtx* pCtx, SVaroMD* pMd, SMB* pCurMb, SMbCache* pMbCache, int32_t iUnused,
                                int32_t iCost16x16);

// Candidate tables of the 4x4 decision, exposed for tests: the class of
// block b (coding order) under the macroblock's availability a, and the
// predictor list of a class, terminated by -1.
int32_t VaroIntra4x4BlockClass(uint8_t uiAvail, int32_t iBlock);
const int8_t* VaroIntra4x4CandidateModes(int32_t iClass);

}  // namespace VaroEnc
