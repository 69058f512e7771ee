#include "codec/h264/encoder/entropy_dispatch.h"

#include "codec/h264/common/dispatch_registry.h"
#include "codec/h264/encoder/cavlc_writer.h"
#include "codec/h264/encoder/slice.h"
#include "codec/h264/encoder/slice_segment.h"
#include "codec/h264/encoder_context.h"

namespace VaroEnc {

void InitCoeffFunc(SVaroFuncPtrList* pFuncList, uint32_t uiCpuFlag, int32_t iEntropyCodingModeFlag) {
  (void)uiCpuFlag;  // the vector run and level extraction comes with its kernel
  VARO_INSTALL(pFuncList->pfCavlcParamCal, "pfCavlcParamCal", CavlcParamCal_c);
  if (iEntropyCodingModeFlag == 0) {
    VARO_INSTALL(pFuncList->pfWriteMbSyntax, "pfWriteMbSyntax", VaroWriteMbSyntaxCavlc);
    VARO_INSTALL(pFuncList->pfGetWriterBitPos, "pfGetWriterBitPos", VaroCavlcGetBitPos);
    VARO_INSTALL(pFuncList->pfSaveMbWriterState, "pfSaveMbWriterState", VaroCavlcSaveMbState);
    VARO_INSTALL(pFuncList->pfRestoreMbWriterState, "pfRestoreMbWriterState", VaroCavlcRestoreMbState);
  } else {
    // The CABAC writer comes with its engine.
    VARO_INSTALL(pFuncList->pfWriteMbSyntax, "pfWriteMbSyntax", nullptr);
    VARO_INSTALL(pFuncList->pfGetWriterBitPos, "pfGetWriterBitPos", nullptr);
    VARO_INSTALL(pFuncList->pfSaveMbWriterState, "pfSaveMbWriterState", nullptr);
    VARO_INSTALL(pFuncList->pfRestoreMbWriterState, "pfRestoreMbWriterState", nullptr);
  }
}

int32_t VaroCavlcGetBitPos(SSlice* pSlice) { return BsGetBitsPos(pSlice->pBsWriter); }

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

void VaroWriteSliceEndSyn(SSlice* pSlice, bool bEntropyCodingModeFlag) {
  // CABAC slices are refused at creation until the CABAC engine exists.
  if (bEntropyCodingModeFlag) return;
  BsRbspTrailingBits(pSlice->pBsWriter);
}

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
