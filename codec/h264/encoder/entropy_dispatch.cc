/*
 * Binds the encoder to CAVLC or CABAC through function pointers and supplies the writer-state
 * functions behind them. A caller saves the state before a macroblock is written and restores it
 * to write that macroblock again. For CABAC, VaroCabacInit fills the context tables first,
 * VaroCabacSliceDataStart then hands the output buffer from the bit writer to the arithmetic
 * coder, and VaroWriteSliceEndSyn hands it back.
 */
#include "codec/h264/encoder/entropy_dispatch.h"

#include <cstring>

#include "codec/h264/common/cpu.h"
#include "codec/h264/common/dispatch_registry.h"
#if !defined(LUMEN_H264_PORTABLE_ONLY)
#include "codec/h264/common/x86/cavlc_kernels.h"
#endif

#include "codec/h264/encoder/cabac_writer.h"
#include "codec/h264/encoder/cavlc_writer.h"
#include "codec/h264/encoder/slice.h"
#include "codec/h264/encoder/slice_segment.h"
#include "codec/h264/encoder_context.h"

namespace VaroEnc {

void InitCoeffFunc(SVaroFuncPtrList* pFuncList, uint32_t uiCpuFlag, int32_t iEntropyCodingModeFlag) {
  VARO_INSTALL(pFuncList->pfCavlcParamCal, "pfCavlcParamCal", CavlcParamCal_c);
#if !defined(LUMEN_H264_PORTABLE_ONLY)
  // Has to follow the portable install, which it replaces when the CPU reports SSE4.2.
  if (uiCpuFlag & CPU_FLAG_SSE42) VARO_INSTALL(pFuncList->pfCavlcParamCal, "pfCavlcParamCal", CavlcParamCal_sse42);
#else
  (void)uiCpuFlag;
#endif
  // The four pointers are switched together because a stash filled by one coder's save can be read
  // back just by the same coder's restore.
  if (iEntropyCodingModeFlag == 0) {
    VARO_INSTALL(pFuncList->pfWriteMbSyntax, "pfWriteMbSyntax", VaroWriteMbSyntaxCavlc);
    VARO_INSTALL(pFuncList->pfGetWriterBitPos, "pfGetWriterBitPos", VaroCavlcGetBitPos);
    VARO_INSTALL(pFuncList->pfSaveMbWriterState, "pfSaveMbWriterState", VaroCavlcSaveMbState);
    VARO_INSTALL(pFuncList->pfRestoreMbWriterState, "pfRestoreMbWriterState", VaroCavlcRestoreMbState);
  } else {
    VARO_INSTALL(pFuncList->pfWriteMbSyntax, "pfWriteMbSyntax", VaroWriteMbSyntaxCabac);
    VARO_INSTALL(pFuncList->pfGetWriterBitPos, "pfGetWriterBitPos", VaroCabacGetBitPos);
    VARO_INSTALL(pFuncList->pfSaveMbWriterState, "pfSaveMbWriterState", VaroCabacSaveMbState);
    VARO_INSTALL(pFuncList->pfRestoreMbWriterState, "pfRestoreMbWriterState", VaroCabacRestoreMbState);
  }
}

int32_t VaroCavlcGetBitPos(SSlice* pSlice) { return BsGetBitsPos(pSlice->pBsWriter); }

// Bits not yet in the buffer live in the cache, so cursor, cache and free-bit count are enough to
// rewind. The skip run belongs to the caller and comes back as the restore's return value.
void VaroCavlcSaveMbState(SMbStash* pStash, SSlice* pSlice, int32_t iMbSkipRun) {
  const SBitWriter* kpBs = pSlice->pBsWriter;
  pStash->pSavedBufCur = kpBs->pBufCur;
  pStash->uiSavedBitCache = kpBs->uiBitCache;
  pStash->iSavedFreeBits = kpBs->iFreeBits;
  pStash->uiSavedLastQp = pSlice->uiLastMbQp;
  pStash->iSavedSkipRun = iMbSkipRun;
}

int32_t VaroCavlcRestoreMbState(SMbStash* pStash, SSlice* pSlice) {
  SBitWriter* pBs = pSlice->pBsWriter;
  pBs->pBufCur = pStash->pSavedBufCur;
  pBs->uiBitCache = pStash->uiSavedBitCache;
  pBs->iFreeBits = pStash->iSavedFreeBits;
  pSlice->uiLastMbQp = pStash->uiSavedLastQp;
  return pStash->iSavedSkipRun;
}

void VaroCabacInit(sVaroEncCtx* pCtx) { VaroCabacInitTable(&pCtx->sVaroCabacContexts); }

// Reads the tables filled by VaroCabacInit, so that call must come first.
void VaroCabacContextInit(sVaroEncCtx* pCtx, SCabacCtx* pCbCtx, int32_t iCabacInitIdc) {
  VaroCabacContextInitFrom(&pCtx->sVaroCabacContexts, pCbCtx, pCtx->eSliceType == I_SLICE, iCabacInitIdc,
                           pCtx->iGlobalQp);
}

void VaroCabacSliceDataStart(sVaroEncCtx* pCtx, SSlice* pSlice) {
  SBitWriter* pBs = pSlice->pBsWriter;
  // Slice data must start on a byte boundary, and the gap is filled with ones: 13 free bits give
  // 13 & 7 = 5 and the value 31.
  const int32_t kiPad = pBs->iFreeBits & 7;
  if (kiPad != 0) BsWriteBits(pBs, kiPad, (1u << kiPad) - 1);
  // The coder starts at pBufCur, so the cached header bits must reach the buffer before that
  // pointer is read.
  BsFlush(pBs);
  VaroCabacContextInit(pCtx, &pSlice->sCabacCtx, pSlice->iCabacInitIdc);
  VaroCabacEncodeInit(&pSlice->sCabacCtx, pBs->pBufCur, pBs->pBufEnd);
}

int32_t VaroCabacGetBitPos(SSlice* pSlice) { return VaroCabacBitPos(&pSlice->sCabacCtx); }

namespace {

// Bytes of the slice's CABAC data that a carry may still change.
int32_t CabacBytesSoFar(SMbStash* pStash, SSlice* pSlice) {
  // Rounds up to whole bytes: 17 bits since iStartPos give (17 + 7) >> 3 = 3.
  const int32_t kiBits = VaroCabacGetBitPos(pSlice) - pStash->iStartPos;
  return kiBits <= 0 ? 0 : (kiBits + 7) >> 3;
}

}  // namespace

// A carry in the arithmetic coder can change bytes already written, so the coder state alone
// cannot undo a macroblock. The bytes are copied too if the stash has a buffer for them.
void VaroCabacSaveMbState(SMbStash* pStash, SSlice* pSlice, int32_t iMbSkipRun) {
  pStash->sSavedCabac = pSlice->sCabacCtx;
  pStash->iSavedCabacByteCount = 0;
  if (pStash->pSavedCabacBytes != nullptr) {
    const SCabacCtx& kCb = pSlice->sCabacCtx;
    int32_t n = CabacBytesSoFar(pStash, pSlice);
    // Never past what was written nor past the copy buffer.
    const int32_t kiWritten = static_cast<int32_t>(kCb.pBufCur - kCb.pBufStart);
    if (n > kiWritten) n = kiWritten;
    if (n > pStash->iSavedCabacBytesSize) {
      n = pStash->iSavedCabacBytesSize;
      pSlice->sCabacCtx.bOverflow = 1;
    }
    std::memcpy(pStash->pSavedCabacBytes, kCb.pBufStart, static_cast<size_t>(n));
    pStash->iSavedCabacByteCount = n;
  }
  pStash->uiSavedLastQp = pSlice->uiLastMbQp;
  pStash->iSavedSkipRun = iMbSkipRun;
}

int32_t VaroCabacRestoreMbState(SMbStash* pStash, SSlice* pSlice) {
  // Comes first, because the copy below writes to the restored pBufStart.
  pSlice->sCabacCtx = pStash->sSavedCabac;
  if (pStash->pSavedCabacBytes != nullptr) {
    std::memcpy(pSlice->sCabacCtx.pBufStart, pStash->pSavedCabacBytes,
                static_cast<size_t>(pStash->iSavedCabacByteCount));
  }
  pSlice->uiLastMbQp = pStash->uiSavedLastQp;
  return pStash->iSavedSkipRun;
}

void VaroWriteSliceEndSyn(SSlice* pSlice, bool bEntropyCodingModeFlag) {
  if (bEntropyCodingModeFlag) {
    VaroCabacEncodeFlush(&pSlice->sCabacCtx);
    // The arithmetic coder wrote to the buffer directly, so the bit writer's cursor has to be
    // moved past that data.
    pSlice->pBsWriter->pBufCur = VaroCabacEncodeGetPtr(&pSlice->sCabacCtx);
    if (pSlice->sCabacCtx.bOverflow) pSlice->pBsWriter->bOverflow = true;
    return;
  }
  BsRbspTrailingBits(pSlice->pBsWriter);
}

// The slice is one run of consecutive macroblocks: first 80 and count 40 cover 80 to 119. The loop
// tests at its end, so it expects a slice with at least one macroblock.
void VaroUpdateSliceMbNeighborAvail(SDqLayer* pCurDq, SMB* pMbList, int32_t iSliceIdx) {
  const int32_t kiFirst = pCurDq->pFirstMbIdxOfSlice[iSliceIdx];
  const int32_t kiEnd = kiFirst + pCurDq->pCountMbNumInSlice[iSliceIdx];
  const int32_t kiMbWidth = pCurDq->iMbWidth;
  int32_t i = kiFirst;
  do {
    VaroUpdateMbNeighborAvail(pCurDq, &pMbList[i], kiMbWidth, static_cast<uint16_t>(iSliceIdx));
    ++i;
  } while (i < kiEnd);
}

}  // namespace VaroEnc
