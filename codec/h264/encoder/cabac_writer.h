#pragma once
// CABAC macroblock layer: binarisation and context selection of every
// syntax element of a macroblock, driving the CABAC engine bin by bin.
#include <cstdint>

#include "codec/h264/common/func_list.h"
#include "codec/h264/encoder/cabac_engine.h"
#include "codec/h264/encoder/slice.h"

struct SMB;

namespace VaroEnc {

struct sVaroEncCtx;

// Residual block categories.
enum ECabacBlockCat : int32_t {
  CABAC_LUMA_DC = 0,
  CABAC_LUMA_AC = 1,
  CABAC_LUMA_4x4 = 2,
  CABAC_CHROMA_DC = 3,
  CABAC_CHROMA_AC = 4,
  CABAC_LUMA_8x8 = 5,
};

// Context offsets by block category: coded_block_flag, significance,
// last significance, level.
extern const uint8_t g_kuiCabacCbfCatOffset[6];
extern const uint8_t g_kuiCabacSigCatOffset[6];
extern const uint8_t g_kuiCabacAbsCatOffset[6];
// ctxIdxInc of the significance and last flags of an 8x8 block by position.
extern const uint8_t g_kuiCabacSig8x8Inc[64];
extern const uint8_t g_kuiCabacLast8x8Inc[64];
extern const uint8_t g_kuiTsSigNeighbour[16][2];

int32_t VaroWriteMbSyntaxCabac(sVaroEncCtx* pCtx, SSlice* pSlice, SMB* pCurMb);

void VaroCabacMbSkip(SCabacCtx* pCabacCtx, SMB* pCurMb, int32_t iMbWidth, int32_t iSliceType, int32_t bSkipFlag);
void VaroCabacMbIntra4x4PredMode(SCabacCtx* pCabacCtx, SSlice* pSlice);
void VaroCabacMbIntraChromaPredMode(SCabacCtx* pCabacCtx, SMB* pCurMb, SSlice* pSlice, int32_t iMbWidth);
void VaroCabacMbCbp(SMB* pCurMb, int32_t iMbWidth, SCabacCtx* pCabacCtx);
void VaroCabacMbRef(SCabacCtx* pCabacCtx, SSlice* pSlice, const SMB* kpCurMb, int32_t iRefCachePos, int8_t iRef);
uint32_t VaroCabacMbMvd(SCabacCtx* pCabacCtx, SMB* pCurMb, int32_t iMbWidth, SMVUnitXY sMv, SMVUnitXY sMvp,
                        int32_t iRasterIdx, bool bIbc);
void VaroCabacMvdComponent(SCabacCtx* pCabacCtx, int32_t iValue, int32_t iCtxBase, int32_t iAbsSum);
void VaroCabacMbDeltaQp(SMB* pCurMb, SCabacCtx* pCabacCtx, bool bFirstMbInSlice, int32_t iMbWidth);
int32_t VaroCabacMbResidual(SVaroFuncPtrList* pFuncList, SSlice* pSlice, SMB* pCurMb, SCabacCtx* pCabacCtx,
                            int32_t iMbWidth, int32_t iChromaQpOffset);
void VaroCabacWriteResidualBlock(SSlice* pSlice, SMB* pCurMb, int32_t iMbWidth, SCabacCtx* pCabacCtx,
                                 int32_t iBlockCat, int32_t iCachePos, int32_t iNonZeroCount,
                                 const int16_t* pLevels, int32_t iBlockIdx, int32_t iLastIdx);
void VaroCabacWriteTsResidualBlock(SSlice* pSlice, SMB* pCurMb, int32_t iMbWidth, SCabacCtx* pCabacCtx,
                                   int32_t iBlockCat, int32_t iCachePos, int32_t iNonZeroCount,
                                   const int16_t* pLevels, int32_t iBlockIdx);

// The CABAC writer position, counted from the macroblock's start, after one
// luma 4x4 block's levels with the transform (pass 0) or transform skip
// (pass 1), coded on a snapshot of the slice's engine that is restored
// afterwards. 0 with CAVLC.
int32_t VaroTrialResidualBits(sVaroEncCtx* pCtx, SSlice* pSlice, SMB* pCurMb, int32_t iBlock, int32_t iPass);

}  // namespace VaroEnc
