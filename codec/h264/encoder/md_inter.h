#pragma once
// Inter mode decision of a P-slice macroblock.
#include <cstdint>

#include "codec/h264/encoder/md.h"

namespace VaroEnc {

struct SVAAFrameInfo;

// Skip-threshold factor by the temporal-id distance to the reference.
extern const float g_kfSkipThresholdFactor[4];

void VaroMdInterMb(sVaroEncCtx* pCtx, SVaroMD* pMd, SSlice* pSlice, SMB* pCurMb, SMbCache* pMbCache);
void VaroMdInterMbFinish(sVaroEncCtx* pCtx, SVaroMD* pMd, SSlice* pSlice, SMB* pCurMb, SMbCache* pMbCache,
                         bool bSkipFirst);
// True when the macroblock is accepted as P-skip (its skip prediction in
// pSkipMb); bForced accepts without the tests.
// The skip vector of a block copying from the current picture (quarter
// samples): false when the block it names may not be reconstructed yet,
// else rounded down to whole samples.
bool VaroIbcSkipVector(SMVUnitXY* pMv);
bool VaroMdPSkipEnc(sVaroEncCtx* pCtx, SVaroMD* pMd, SMB* pCurMb, SMbCache* pMbCache, bool bForced);
void VaroMdCodeAsSkip(sVaroEncCtx* pCtx, SSlice* pSlice, SMB* pCurMb, SMbCache* pMbCache);
int32_t VaroMdP16x16(sVaroEncCtx* pCtx, SVaroFuncPtrList* pFunc, SDqLayer* pLayer, SVaroMD* pMd, SSlice* pSlice,
                     SMB* pCurMb);
int32_t VaroMdP16x8(sVaroEncCtx* pCtx, SVaroFuncPtrList* pFunc, SDqLayer* pLayer, SVaroMD* pMd, SSlice* pSlice);
int32_t VaroMdP8x16(sVaroEncCtx* pCtx, SVaroFuncPtrList* pFunc, SDqLayer* pLayer, SVaroMD* pMd, SSlice* pSlice);
int32_t VaroMdP8x8(sVaroEncCtx* pCtx, SVaroFuncPtrList* pFunc, SDqLayer* pLayer, SVaroMD* pMd, SSlice* pSlice);
// Sub-8x8 refinement of 8x8 block i (its cost in sMe8x8[i]): 4x4 when it
// beats 8x8 by more than a tenth, then 8x4 and 4x8 when no dearer. Sets the
// block's sub-type and returns its cost.
int32_t VaroMdRefineSubBlock(sVaroEncCtx* pCtx, SVaroFuncPtrList* f, SDqLayer* pLayer, SVaroMD* pMd, SSlice* pSlice,
                             SMB* pCurMb, int32_t i);
int32_t VaroMdP4x4(sVaroEncCtx* pCtx, SVaroFuncPtrList* pFunc, SDqLayer* pLayer, SVaroMD* pMd, SSlice* pSlice,
                   int32_t i8x8);
int32_t VaroMdP8x4(sVaroEncCtx* pCtx, SVaroFuncPtrList* pFunc, SDqLayer* pLayer, SVaroMD* pMd, SSlice* pSlice,
                   int32_t i8x8);
int32_t VaroMdP4x8(sVaroEncCtx* pCtx, SVaroFuncPtrList* pFunc, SDqLayer* pLayer, SVaroMD* pMd, SSlice* pSlice,
                   int32_t i8x8);
void VaroMdInterFinePartition(sVaroEncCtx* pCtx, SVaroMD* pMd, SSlice* pSlice, SMB* pCurMb, int32_t iBestCost);
void VaroMdInterFinePartitionVaa(sVaroEncCtx* pCtx, SVaroMD* pMd, SSlice* pSlice, SMB* pCurMb, int32_t iBestCost);
// The partition hint: the pre-processing's 8x8 SADs, or without them those
// of the 16x16 search's block.
uint8_t VaroMdInterPartitionHint(sVaroEncCtx* pCtx, SVaroMD* pMd, SSlice* pSlice, SMB* pCurMb);
void VaroMdInterMbRefinement(sVaroEncCtx* pCtx, SSlice* pSlice, SVaroMD* pMd, SMB* pCurMb, SMbCache* pMbCache);
bool VaroMdBackgroundDecisionOff(sVaroEncCtx* pCtx, SVaroMD* pMd, SSlice* pSlice, SMB* pCurMb, SMbCache* pMbCache,
                                 bool* pKeepPskip);
// A macroblock the pre-processing flags as background, coded with the zero
// vector (as a skip when the skip prediction is zero too); true when taken.
bool VaroMdBackgroundDecision(sVaroEncCtx* pCtx, SVaroMD* pMd, SSlice* pSlice, SMB* pCurMb, SMbCache* pMbCache,
                              bool* pKeepPskip);
// A macroblock coded as background takes, in the picture background
// detection keeps for later comparisons, the samples of the picture it was
// compared with (16x16 luma, 8x8 chroma, clipped to the picture).
void VaroCopyBackgroundMb(const SVAAFrameInfo* kpVaa, int32_t iMbX, int32_t iMbY);
void VaroMdBackgroundMbEnc(sVaroEncCtx* pCtx, SVaroMD* pMd, SMB* pCurMb, SMbCache* pMbCache, SSlice* pSlice,
                           bool bZeroPred);
// Skip of a higher-layer macroblock, tried when a neighbour is skipped or
// the reference's co-located macroblock was skip or background; true when
// accepted.
bool VaroMdTrySkip(sVaroEncCtx* pCtx, SVaroMD* pMd, SSlice* pSlice, SMB* pCurMb, SMbCache* pMbCache, bool bAnySkip);
// The decision of the top spatial layer: the lower layer's co-located
// vector, doubled, seeds the 16x16, 16x8, 8x16 and 8x8 searches; an intra
// macroblock below makes the choice one between Intra16x16 and skip.
void VaroMdInterMbEnhLayer(sVaroEncCtx* pCtx, SVaroMD* pMd, SSlice* pSlice, SMB* pCurMb, SMbCache* pMbCache);
void VaroMdInterMbEnhLayerDecision(sVaroEncCtx* pCtx, SVaroMD* pMd, SSlice* pSlice, SMB* pCurMb, SMbCache* pMbCache,
                                   uint32_t uiLowerMbType);
// Search entries, background and partition decisions of a P picture.
void VaroInitInterMdFuncs(sVaroEncCtx* pCtx);

}  // namespace VaroEnc
