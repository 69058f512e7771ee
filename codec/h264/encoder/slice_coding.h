#pragma once
// Coding of one slice: the slice header, the macroblock loops of I and P
// pictures with fixed or size-limited slices, the retry of a macroblock the
// writer refuses, and the slice boundaries of size-limited slicing.
#include <cstdint>

#include "codec/h264/common/func_list.h"
#include "codec/h264/encoder/macroblock.h"

namespace VaroEnc {

struct sVaroEncCtx;
struct SSlice;
struct SSliceSeg;
struct SVaroMD;
struct SMbStash;

// 0, or the first failure of the loop: 64 when a macroblock could not be
// written at any QP up to 51, 32 when the slice buffer ran out.
int32_t VaroCodeOneSlice(sVaroEncCtx* pCtx, SSlice* pSlice, int32_t iNalType);

int32_t VaroISliceCode(sVaroEncCtx* pCtx, SSlice* pSlice);
int32_t VaroISliceCodeSizeLimited(sVaroEncCtx* pCtx, SSlice* pSlice);
// The P decision of the layer being coded: the one with the lower layer's
// vectors for the top spatial layer when a layer below was coded in this
// picture, else the plain one. Installed before the slices start, so that
// slices running together only read it.
PInterMdFunc VaroSelectInterMd(const sVaroEncCtx* pCtx);
int32_t VaroPSliceCode(sVaroEncCtx* pCtx, SSlice* pSlice);
int32_t VaroPSliceCodeSizeLimited(sVaroEncCtx* pCtx, SSlice* pSlice);
int32_t VaroPSliceMbLoop(sVaroEncCtx* pCtx, SSlice* pSlice, SVaroMD* pMd, int32_t iFirstMb);
int32_t VaroPSliceMbLoopSizeLimited(sVaroEncCtx* pCtx, SSlice* pSlice, SVaroMD* pMd, int32_t iFirstMb);

// True when a slice boundary was added at iCurMbIdx: the slice would grow
// past its size constraint (less 100 bytes) with this macroblock.
bool DynSlcJudgeSliceBoundaryStepBack(sVaroEncCtx* pCtx, SSlice* pSlice, SSliceSeg* pSliceSeg, int32_t iCurMbIdx,
                                      SMbStash* pStash);
void AddSliceBoundary(sVaroEncCtx* pCtx, SSlice* pCurSlice, SSliceSeg* pSliceSeg, int32_t iCurMbIdx,
                      int32_t iFirstMbIdxOfNextSlice, int32_t iLastMbIdxInPartition);

void VaroUpdateMbRefType(uint32_t* pRefMbType, SSlice* pSlice, SMB* pCurMb, SVaroMD* pMd);
// The four 4x4 blocks of an 8x8 block's levels for CAVLC; pFlags[0, 1, 4, 5]
// tell which have a non-zero level.
void VaroRegroup8x8Levels(int16_t* pDst, const int16_t* pSrc, uint8_t* pFlags);

// The intra-block-copy state of a slice from the counts of its previous use.
// Returns true when the early-stop thresholds must be set again.
bool VaroDecideIbcState(SSlice* pSlice, int32_t iEncSpeedupIdx, bool bFMESwitchFlag, uint32_t* pFMEGoodFrameCount,
                        bool bOneSliceInPicture);

}  // namespace VaroEnc
