#pragma once
// What the slice loops use to stay independent of the entropy coder: the
// writer slots, the end of slice data, and saving and restoring the writer
// state around a macroblock that may be taken back.
#include <cstdint>

#include "codec/h264/common/func_list.h"
#include "codec/h264/encoder/cabac_engine.h"

namespace VaroEnc {

struct SSlice;
struct SDqLayer;

// The writer state before a macroblock. The loop sets the first two fields.
struct SMbStash {
  int32_t iStartPos;    // bit position where the slice's data begins
  int32_t iCurrentPos;  // bit position after the last macroblock accepted
  uint8_t* pSavedBufCur;
  uint32_t uiSavedBitCache;
  int32_t iSavedFreeBits;
  SCabacCtx sSavedCabac;
  int32_t iSavedSkipRun;
  uint8_t uiSavedLastQp;
  uint8_t* pSavedCabacBytes;  // CABAC: copy of the slice's bytes, or null
  int32_t iSavedCabacBytesSize;  // its size
  int32_t iSavedCabacByteCount;  // bytes copied by the last save
};

// Fills the entropy slots of the table for the entropy mode.
void InitCoeffFunc(SVaroFuncPtrList* pFuncList, uint32_t uiCpuFlag, int32_t iEntropyCodingModeFlag);

struct sVaroEncCtx;

// Fills the initial CABAC states of every model and QP.
void VaroCabacInit(sVaroEncCtx* pCtx);
// Loads the slice's contexts for the picture's QP.
void VaroCabacContextInit(sVaroEncCtx* pCtx, SCabacCtx* pCbCtx, int32_t iCabacInitIdc);
// Pads the slice header with one bits to a byte boundary and starts the
// CABAC engine there.
void VaroCabacSliceDataStart(sVaroEncCtx* pCtx, SSlice* pSlice);

int32_t VaroCabacGetBitPos(SSlice* pSlice);
void VaroCabacSaveMbState(SMbStash* pStash, SSlice* pSlice, int32_t iMbSkipRun);
int32_t VaroCabacRestoreMbState(SMbStash* pStash, SSlice* pSlice);

int32_t VaroCavlcGetBitPos(SSlice* pSlice);
void VaroCavlcSaveMbState(SMbStash* pStash, SSlice* pSlice, int32_t iMbSkipRun);
int32_t VaroCavlcRestoreMbState(SMbStash* pStash, SSlice* pSlice);

// rbsp_slice_trailing_bits() (CAVLC) or the end of the CABAC engine.
void VaroWriteSliceEndSyn(SSlice* pSlice, bool bEntropyCodingModeFlag);

// Neighbour flags of every macroblock of a slice.
void VaroUpdateSliceMbNeighborAvail(SDqLayer* pCurDq, SMB* pMbList, int32_t iSliceIdx);

}  // namespace VaroEnc
