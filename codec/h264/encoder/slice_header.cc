/*
 * Turns the encoder's per-layer state into slice header fields and writes them as H.264 bits.
 * VaroPrepareSliceHeader fills the frame number, picture order count, QP delta and deblocking
 * settings, then one of two writers, picked through g_kpfWriteSliceHeader, emits them. The writers
 * share the opening fields and the marking, but differ in which SPS gives the field widths and in
 * what follows. Parameter set pointers, first macroblock, reordering entries and marking commands
 * must already be in the header, since nothing here sets them.
 */
#include "codec/h264/encoder/slice_header.h"

#include "codec/h264/paraset_strategy.h"

namespace VaroEnc {
namespace {

// The limits fit an initial QP of 26: 26 - 26 = 0 and 26 + 25 = 51, the ends of the QP range.
constexpr int32_t kMinSliceQpDelta = -26;
constexpr int32_t kMaxSliceQpDelta = 25;
constexpr int32_t kMaxQp = 51;

// Reduces a value modulo 2^uiBits, as frame_num and the POC lsb need: 17 in 4 bits gives 1, -2 in
// 16 bits gives 65534. Widths from 32 up take the full mask because shifting a 32-bit value by 32
// is undefined.
uint32_t LowBits(int32_t iValue, uint32_t uiBits) {
  return static_cast<uint32_t>(iValue) & (uiBits >= 32 ? 0xFFFFFFFFu : ((1u << uiBits) - 1));
}

// Steps shared by both headers up to and including the list modification.
void WriteHeaderStart(SBitWriter* pBs, const SDqLayer* pLayer, const SSlice* pSlice, const SVaroSeqParamSet* pSps,
                      IVaroParametersetStrategy* pStrategy) {
  const SSliceHeader* pHeader = &pSlice->sSliceHeader;
  BsWriteUE(pBs, static_cast<uint32_t>(pHeader->iFirstMbInSlice));
  BsWriteUE(pBs, static_cast<uint32_t>(pHeader->eSliceType));
  const uint32_t kuiPpsId = pHeader->pPps->iPpsId;
  // The offset must match the one the PPS itself was written with, or the decoder looks up a
  // different PPS. Without a strategy the stored id goes out unchanged.
  const uint32_t kuiOffset = pStrategy ? pStrategy->PpsIdOffset(static_cast<int32_t>(kuiPpsId)) : 0;
  BsWriteUE(pBs, kuiPpsId + kuiOffset);
  BsWriteBits(pBs, static_cast<int32_t>(pSps->uiLog2MaxFrameNum), LowBits(pHeader->iFrameNum, pSps->uiLog2MaxFrameNum));
  if (pLayer->sLayerInfo.bIdrFlag) BsWriteUE(pBs, pHeader->uiIdrPicId);
  BsWriteBits(pBs, static_cast<int32_t>(pSps->iLog2MaxPocLsb), LowBits(pHeader->iPicOrderCntLsb, pSps->iLog2MaxPocLsb));
  if (pHeader->eSliceType == P_SLICE) {
    BsWriteOneBit(pBs, pHeader->bNumRefIdxActiveOverride);
    if (pHeader->bNumRefIdxActiveOverride) {
      uint32_t c = pHeader->uiNumRefIdxL0Active;
      if (c > 17) c = 17;
      // The syntax carries the count minus one; a count of 0 is written as 0 instead of wrapping
      // to 0xFFFFFFFF.
      BsWriteUE(pBs, c == 0 ? 0 : c - 1);
    }
  }
  if (!pLayer->sLayerInfo.bIdrFlag) VaroWriteListModification(pBs, pHeader);
}

// The stream holds halved offsets, so -4 goes out as -2 and 6 as 3; an odd offset loses its lowest
// bit.
void WriteDeblockingOffsets(SBitWriter* pBs, const SSliceHeader* pHeader) {
  BsWriteSE(pBs, pHeader->iSliceAlphaC0Offset >> 1);
  BsWriteSE(pBs, pHeader->iSliceBetaOffset >> 1);
}

}  // namespace

// The scalable header can carry all seven modes as they are, while the AVC header knows just 0 to
// 2, so the AVC writer alone folds the mode through here.
uint32_t VaroAvcDeblockingIdc(uint32_t uiMode) {
  switch (uiMode) {
    case 1:
      return 1;
    case 2:
    case 5:
      return 2;
    default:
      return 0;
  }
}

void VaroPrepareSliceHeader(sVaroEncCtx* pCtx, SDqLayer* pLayer, SSlice* pSlice) {
  SSliceHeader* pHeader = &pSlice->sSliceHeader;
  SVaroSvcCodingParam* pParam = pCtx->pSvcParam;
  const SSpatialLayerInternal& kInternal = pParam->sDependencyLayers[pLayer->sLayerInfo.uiDependencyId];

  pHeader->eSliceType = pCtx->eSliceType;
  pHeader->bStoreRefBasePicFlag = 0;
  pHeader->iFrameNum = kInternal.iFrameNum;
  pHeader->uiIdrPicId = kInternal.uiIdrPicId;
  const uint32_t kuiPocBits = pHeader->pSps ? pHeader->pSps->iLog2MaxPocLsb : LOG2_MAX_POC_LSB;
  pHeader->iPicOrderCntLsb = static_cast<int32_t>(LowBits(kInternal.iPoc, kuiPocBits));

  if (pHeader->eSliceType == P_SLICE || (pHeader->eSliceType == I_SLICE && pParam->bEnableIBC)) {
    pHeader->uiNumRefIdxL0Active = 1;
    const uint32_t kuiRequest = pHeader->uiRefCountRequest;
    const uint32_t kuiMaxRefs = pHeader->pSps ? static_cast<uint32_t>(pHeader->pSps->iNumRefFrames) : 1;
    // With 4 reference frames in the SPS, a request of 2 sets the override with 2 active. Requests
    // of 0, 4 or 5 leave the flag clear, and the decoder takes its count from the PPS.
    if (kuiRequest != 0 && kuiRequest < kuiMaxRefs) {
      pHeader->bNumRefIdxActiveOverride = 1;
      pHeader->uiNumRefIdxL0Active = static_cast<uint8_t>(kuiRequest);
    } else {
      pHeader->bNumRefIdxActiveOverride = 0;
    }
  }

  // A QP the retry path pushed out of range is clamped: slice_qp_delta must
  // give a QP of 0..51 or strict decoders drop the slice.
  const int32_t kiInitQp = pHeader->pPps ? pHeader->pPps->iPicInitQp : 26;
  // An out-of-range QP is logged with its unclamped delta and coding goes on: QP 55 against an
  // initial 26 logs 29, is cut to 51 and stored as 25.
  const int32_t kiDelta = pCtx->iGlobalQp - kiInitQp;
  if (pCtx->iGlobalQp > kMaxQp || kiDelta < kMinSliceQpDelta || kiDelta > kMaxSliceQpDelta) {
    VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR,
            "pEncCtx->iGlobalQp = %d, pCurSliceHeader->iSliceQpDelta = %d, slice_qp_delta must be in range [-26, 25]\n",
            pCtx->iGlobalQp, kiDelta);
  }
  int32_t iQp = pCtx->iGlobalQp;
  if (iQp < 0) iQp = 0;
  if (iQp > kMaxQp) iQp = kMaxQp;
  pHeader->iSliceQpDelta = static_cast<int8_t>(iQp - kiInitQp);

  pHeader->uiDisableDeblockingFilterIdc = pLayer->iLoopFilterDisableIdc;
  pHeader->iSliceAlphaC0Offset = pLayer->iLoopFilterAlphaC0Offset;
  pHeader->iSliceBetaOffset = pLayer->iLoopFilterBetaOffset;
}

void VaroWriteListModification(SBitWriter* pBs, const SSliceHeader* pHeader) {
  if (pHeader->eSliceType % 5 == I_SLICE || pHeader->eSliceType % 5 == SI_SLICE) return;
  BsWriteOneBit(pBs, 1);  // ref_pic_list_modification_flag_l0
  for (const SRefPicListReorderSyntax& e : pHeader->sRefReordering) {
    const uint32_t kuiIdc = e.uiReorderingOfPicNumsIdc;
    BsWriteUE(pBs, kuiIdc);
    // Entries behind the end mark are not looked at, so leftovers from an earlier picture do not
    // reach the stream.
    if (kuiIdc == 3) return;
    if (kuiIdc == 0 || kuiIdc == 1) {
      BsWriteUE(pBs, e.uiAbsDiffPicNumMinus1);
    } else if (kuiIdc == 2) {
      BsWriteUE(pBs, e.iLongTermPicNum);
    }
  }
  BsWriteUE(pBs, 3);  // a list without its end mark still ends
}

void VaroWriteMarking(SBitWriter* pBs, const SSliceHeader* pHeader, const SDqLayer* pLayer) {
  const SRefPicMarking& m = pHeader->sRefMarking;
  if (pLayer->sLayerInfo.bIdrFlag) {
    BsWriteOneBit(pBs, m.bNoOutputOfPriorPics);
    BsWriteOneBit(pBs, m.bLongTermRefFlag);
    return;
  }
  BsWriteOneBit(pBs, m.bAdaptiveRefPicMarkingModeFlag);
  if (!m.bAdaptiveRefPicMarkingModeFlag) return;
  for (const SMmco& op : m.sMmcoRef) {
    const int32_t kiType = op.iMmcoType;
    BsWriteUE(pBs, static_cast<uint32_t>(kiType));
    if (kiType == 0) return;
    // Operand order matters: type 3 writes its difference before its frame index, so difference 5
    // with index 1 becomes 3, 4, 1. The difference must be at least 1, because 0 would wrap.
    if (kiType == 1 || kiType == 3) BsWriteUE(pBs, static_cast<uint32_t>(op.iDiffOfPicNum - 1));
    if (kiType == 2) BsWriteUE(pBs, static_cast<uint32_t>(op.iLongTermPicNum));
    if (kiType == 3 || kiType == 6) BsWriteUE(pBs, static_cast<uint32_t>(op.iLongTermFrameIdx));
    if (kiType == 4) BsWriteUE(pBs, static_cast<uint32_t>(op.iMaxLongTermFrameIdx + 1));
  }
  BsWriteUE(pBs, 0);  // a list without its end mark still ends
}

void VaroWriteAvcSliceHeader(sVaroEncCtx* pCtx, SBitWriter* pBs, SDqLayer* pLayer, SSlice* pSlice,
                             IVaroParametersetStrategy* pStrategy) {
  SSliceHeader* pHeader = &pSlice->sSliceHeader;
  const SVaroPicParamSet* pPps = pHeader->pPps;
  // The start is an absolute position in the writer; the marking and end positions below are
  // stored relative to it.
  pSlice->iHeaderStartBitPos = BsGetBitsPos(pBs);
  WriteHeaderStart(pBs, pLayer, pSlice, pHeader->pSps, pStrategy);
  pSlice->iRefMarkBitPos = BsGetBitsPos(pBs) - pSlice->iHeaderStartBitPos;
  if (pLayer->uiNalRefIdc != 0) VaroWriteMarking(pBs, pHeader, pLayer);
  if (pPps->bEntropyCodingModeFlag && pHeader->eSliceType != I_SLICE) {
    BsWriteUE(pBs, static_cast<uint32_t>(pSlice->iCabacInitIdc));
  }
  BsWriteSE(pBs, pHeader->iSliceQpDelta);
  if (pPps->bDeblockingFilterControlPresentFlag) {
    const uint32_t kuiMode = pHeader->uiDisableDeblockingFilterIdc;
    if (kuiMode > 6) {
      VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR, "Invalid uiDisableDeblockingFilterIdc %d", kuiMode);
    } else {
      BsWriteUE(pBs, VaroAvcDeblockingIdc(kuiMode));
    }
    if (kuiMode != 1) WriteDeblockingOffsets(pBs, pHeader);
  }
  if (pPps->bEntropyCodingModeFlag) pSlice->iHeaderEndBitPos = BsGetBitsPos(pBs) - pSlice->iHeaderStartBitPos;
}

void VaroWriteExtSliceHeader(sVaroEncCtx*, SBitWriter* pBs, SDqLayer* pLayer, SSlice* pSlice,
                             IVaroParametersetStrategy* pStrategy) {
  SSliceHeader* pHeader = &pSlice->sSliceHeader;
  const SVaroPicParamSet* pPps = pHeader->pPps;
  const SVaroSubsetSeqParamSet* pSubset = pLayer->pSubsetSps;
  // The decoder reads the same flag to know that the store flag and the scan range are absent, so
  // both places below must obey it or later bits shift. No subset SPS counts as unrestricted.
  const bool kbRestricted = pSubset != nullptr && pSubset->bSliceHeaderRestrictionFlag;
  WriteHeaderStart(pBs, pLayer, pSlice, pSubset != nullptr ? &pSubset->sSps : pHeader->pSps, pStrategy);
  if (pLayer->uiNalRefIdc != 0) {
    VaroWriteMarking(pBs, pHeader, pLayer);
    if (!kbRestricted) BsWriteOneBit(pBs, pHeader->bStoreRefBasePicFlag);
  }
  if (pPps->bEntropyCodingModeFlag && pHeader->eSliceType != I_SLICE) {
    BsWriteUE(pBs, static_cast<uint32_t>(pSlice->iCabacInitIdc));
  }
  BsWriteSE(pBs, pHeader->iSliceQpDelta);
  if (pPps->bDeblockingFilterControlPresentFlag) {
    BsWriteUE(pBs, pHeader->uiDisableDeblockingFilterIdc);
    if (pHeader->uiDisableDeblockingFilterIdc != 1) WriteDeblockingOffsets(pBs, pHeader);
  }
  if (!kbRestricted) {
    BsWriteBits(pBs, 4, 0);   // scan_idx_start
    BsWriteBits(pBs, 4, 15);  // scan_idx_end
  }
}

// Indexed with 0 or 1. Both writers keep one signature for this table, which is why the scalable
// one takes a context it does not use.
const PWriteSliceHeaderFunc g_kpfWriteSliceHeader[2] = {VaroWriteAvcSliceHeader, VaroWriteExtSliceHeader};

}  // namespace VaroEnc
