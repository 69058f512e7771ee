/*
 * Codes one source picture at a time into a shared frame buffer, as parameter-set, prefix, slice
 * and filler NAL units grouped into layer records. Each picture passes through preprocessing, the
 * frame type decision, any parameter sets, then reference lists, rate control, slice coding,
 * deblocking and reference update for each spatial layer. The units are built in the context's
 * output writer and packed one after another at iFrameBsPos, so the buffer order is the stream
 * order, and each record's byte and length pointers continue where the previous record ended.
 * Slices are coded on the calling thread or by worker tasks. Failures that break the reference
 * chain end by forcing an IDR picture.
 */
#include "codec/h264/encoder_loop.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "codec/h264/common/cpu.h"
#include "codec/h264/deblocking.h"
#include "codec/h264/encoder/cavlc_writer.h"
#include "codec/h264/encoder/encoder_core.h"
#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder/md.h"
#include "codec/h264/encoder/slice_buffer.h"
#include "codec/h264/encoder/slice_coding.h"
#include "codec/h264/encoder/slice_threading.h"
#include "codec/h264/encoder/task_manager.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/rate_control.h"
#include "codec/h264/function_table.h"
#include "codec/h264/paraset_strategy.h"
#include "codec/h264/preprocess/encoder_preprocess.h"
#include "codec/h264/encoder/md_inter.h"
#include "codec/h264/ref_strategy.h"

namespace VaroEnc {
namespace {

// Closes the open NAL unit and packs it at the write position of pFrameBs.
int32_t PackOutputNal(sVaroEncCtx* pCtx, int32_t* pNalSize) {
  SVaroEncoderOutput* pOut = pCtx->pOut;
  // The unit must be closed first: after this call it is the record just before iNalIndex, which
  // is the one packed below. The overflow test comes before packing so that a truncated payload
  // never reaches the frame buffer.
  VaroUnloadOutputNal(pOut);
  if (pOut->sBsWrite.bOverflow) return kParasetBufferOverflow;
  int32_t iSize = 0;
  const int32_t kiRet = VaroEncodeNal(&pOut->sNalList[pOut->iNalIndex - 1], nullptr,
                                      pCtx->iFrameBsSize - pCtx->iFrameBsPos, pCtx->pFrameBs + pCtx->iFrameBsPos, &iSize);
  if (kiRet != kNalOk) return kiRet;
  // The position moves only after a successful pack, so a failed unit leaves iFrameBsPos where it
  // was and its bytes don't count as output.
  pCtx->iFrameBsPos += iSize;
  *pNalSize = iSize;
  return 0;
}

// Room for one more NAL record.
bool OpenOutputNal(sVaroEncCtx* pCtx, int32_t iNalType) {
  SVaroEncoderOutput* pOut = pCtx->pOut;
  // The test comes before the load, so a full list changes nothing. Parameter sets are loaded at
  // the highest reference priority because pictures depend on them.
  if (pOut->iNalIndex >= pOut->iCountNals) return false;
  VaroLoadOutputNal(pOut, iNalType, NRI_PRI_HIGHEST);
  return true;
}

// Fewest macroblocks a size-limited partition may have (test hook).
std::atomic<int32_t> g_iMinPartitionMbs{2};

}  // namespace

// A value of 0 or less restores the default of 2. The limit is atomic, so it can be set while
// another thread is preparing partitions, and it applies to the whole process rather than to one
// encoder.
void VaroSetMinPartitionMbsForTesting(int32_t iMbs) { g_iMinPartitionMbs = iMbs > 0 ? iMbs : 2; }

// Opens a unit, writes the SPS at iSpsIdx into the shared writer, then closes and packs it. The
// size is zeroed first, so it reads 0 after any failure. iSpsIdx isn't range-checked and must be
// below the number of sets in pSpsArray.
int32_t WriteSpsNal(sVaroEncCtx* pCtx, int32_t iSpsIdx, int32_t* pNalSize) {
  *pNalSize = 0;
  if (!OpenOutputNal(pCtx, NAL_UNIT_SPS)) return kParasetBufferOverflow;
  IVaroParametersetStrategy* pStrategy = pCtx->pFuncList->pParametersetStrategy;
  VaroWriteSpsRbsp(&pCtx->pSpsArray[iSpsIdx], &pCtx->pOut->sBsWrite,
                   pStrategy->OffsetRecordOfKind(PARA_SET_TYPE_AVCSPS)->iIdDelta);
  return PackOutputNal(pCtx, pNalSize);
}

// Same sequence as WriteSpsNal, but with the subset array, its own NAL type and the id offset
// recorded for subset sets, which is kept apart from the plain SPS offset.
int32_t WriteSubsetSpsNal(sVaroEncCtx* pCtx, int32_t iSubsetSpsIdx, int32_t* pNalSize) {
  *pNalSize = 0;
  if (!OpenOutputNal(pCtx, NAL_UNIT_SUBSET_SPS)) return kParasetBufferOverflow;
  IVaroParametersetStrategy* pStrategy = pCtx->pFuncList->pParametersetStrategy;
  VaroWriteSubsetSpsRbsp(&pCtx->pSubsetArray[iSubsetSpsIdx], &pCtx->pOut->sBsWrite,
                         pStrategy->OffsetRecordOfKind(PARA_SET_TYPE_SUBSETSPS)->iIdDelta);
  return PackOutputNal(pCtx, pNalSize);
}

int32_t WritePpsNal(sVaroEncCtx* pCtx, int32_t iPpsIdx, int32_t* pNalSize) {
  *pNalSize = 0;
  if (!OpenOutputNal(pCtx, NAL_UNIT_PPS)) return kParasetBufferOverflow;
  IVaroParametersetStrategy* pStrategy = pCtx->pFuncList->pParametersetStrategy;
  SVaroPicParamSet* pPps = &pCtx->pPPSArray[iPpsIdx];
  // The flag is refreshed from the parameters at each write, so the stored PPS follows the current
  // setting. When it is set, the PPS carries the macroblock size of layer 0, whichever PPS is
  // being written, and iCurPpsId becomes the stored id plus the strategy's offset. When it is
  // clear, iCurPpsId is 0.
  pPps->bResolutionChangeSize = pCtx->pSvcParam->bEnableRCC;
  if (pPps->bResolutionChangeSize) {
    const SDqLayer* kpBase = pCtx->ppDqLayerList[0];
    pPps->uiMbWidth = static_cast<uint16_t>(kpBase->iMbWidth);
    pPps->uiMbHeight = static_cast<uint16_t>(kpBase->iMbHeight);
    pCtx->iCurPpsId = static_cast<int32_t>(pPps->iPpsId + pStrategy->PpsIdOffset(static_cast<int32_t>(pPps->iPpsId)));
  } else {
    pCtx->iCurPpsId = 0;
  }
  VaroWritePpsRbsp(pPps, &pCtx->pOut->sBsWrite, pStrategy);
  return PackOutputNal(pCtx, pNalSize);
}

// With iInsertPPS at 0 this writes all SPS, then all subset SPS, then all PPS; with another value
// only the PPS. Lengths go to pNalLen in that order: one SPS, one subset SPS and two PPS fill
// entries 0, 1, 2 and 3, so the array needs room for all of them. The count and total are stored
// only on success, but units packed before a failure stay in the frame buffer and iFrameBsPos
// stays advanced.
int32_t WriteFrameParasets(sVaroEncCtx* pCtx, int32_t* pNalLen, int32_t* pNumNal, int32_t* pTotalLength) {
  if (pCtx == nullptr || pNalLen == nullptr || pNumNal == nullptr || pTotalLength == nullptr ||
      pCtx->pFuncList == nullptr || pCtx->pFuncList->pParametersetStrategy == nullptr) {
    return kParasetMissingArgument;
  }
  IVaroParametersetStrategy* pStrategy = pCtx->pFuncList->pParametersetStrategy;
  int32_t iCount = 0;
  int32_t iTotal = 0;
  int32_t iSize = 0;
  int32_t iRet = 0;
  if (pCtx->iInsertPPS == 0) {
    for (int32_t i = 0; i < pCtx->iSpsNum; ++i) {
      // The id is noted before the unit is written, because WriteSpsNal reads the strategy's
      // offset record while writing.
      pStrategy->NoteWrittenId(static_cast<uint32_t>(i), PARA_SET_TYPE_AVCSPS);
      iRet = WriteSpsNal(pCtx, i, &iSize);
      if (iRet != 0) return iRet;
      pNalLen[iCount++] = iSize;
      iTotal += iSize;
    }
    for (int32_t i = 0; i < pCtx->iSubsetSpsNum; ++i) {
      pStrategy->NoteWrittenId(static_cast<uint32_t>(i), PARA_SET_TYPE_SUBSETSPS);
      iRet = WriteSubsetSpsNal(pCtx, i, &iSize);
      if (iRet != 0) return iRet;
      pNalLen[iCount++] = iSize;
      iTotal += iSize;
    }
    // Published only on the path that wrote the sequence sets, and before the PPS units follow.
    pStrategy->PublishSetCounts(pCtx);
  }
  for (int32_t i = 0; i < pCtx->iPpsNum; ++i) {
    // With iInsertPPS at 2 the PPS units are written again without telling the strategy.
    if (pCtx->iInsertPPS != 2) pStrategy->NoteWrittenId(static_cast<uint32_t>(i), PARA_SET_TYPE_PPS);
    iRet = WritePpsNal(pCtx, i, &iSize);
    if (iRet != 0) return iRet;
    pNalLen[iCount++] = iSize;
    iTotal += iSize;
  }
  *pNumNal = iCount;
  *pTotalLength = iTotal;
  return 0;
}

// Produces the parameter sets on their own, without a picture, as a single non-video record at the
// start of the frame buffer. The writer is reset first, so output from an earlier call is
// overwritten and must already have been consumed.
int32_t VaroEncoderEncodeParameterSets(sVaroEncCtx* pCtx, SFrameBSInfo* pFbi) {
  if (pCtx == nullptr || pFbi == nullptr) return kParasetMissingArgument;
  SLayerBSInfo* pLayer = &pFbi->sLayerInfo[0];
  pLayer->pBsBuf = pCtx->pFrameBs;
  pLayer->pNalLengthInByte = pCtx->pOut->pNalLen;
  VaroResetOutputBitstream(pCtx);
  int32_t iCountNal = 0;
  int32_t iTotalLength = 0;
  // On failure the count and total keep their initial 0, so the record is still filled in, with no
  // NAL units, and the error code is returned at the end.
  const int32_t kiRet = WriteFrameParasets(pCtx, pLayer->pNalLengthInByte, &iCountNal, &iTotalLength);
  pLayer->uiSpatialId = 0;
  pLayer->uiTemporalId = 0;
  pLayer->uiQualityId = 0;
  pLayer->uiLayerType = NON_VIDEO_CODING_LAYER;
  pLayer->iNalCount = iCountNal;
  pLayer->eFrameType = VIDEO_FRAME_TYPE_INVALID;
  pLayer->iSubSeqId = 0;
  pFbi->iLayerNum = 1;
  pFbi->eFrameType = VIDEO_FRAME_TYPE_INVALID;
  pFbi->iFrameSizeInBytes = iTotalLength;
  // Leaves the MMX state so that floating-point code running after this call works on x86.
  VaroEmms();
  return kiRet;
}

// Makes the next picture of one layer, or of all layers, an IDR picture by restarting its
// counters. A single layer is reset only in simulcast, where layers are independent streams;
// otherwise the layers share one frame type and must restart together. Returns 1 for a null
// context and 0 otherwise.
int32_t ForceCodingIDR(sVaroEncCtx* pCtx, int32_t iLayerId) {
  if (pCtx == nullptr) return 1;
  SVaroSvcCodingParam* pParam = pCtx->pSvcParam;
  // An IDR picture restarts frame numbering and picture order in H.264, so these counters are
  // cleared with the flag. Clearing iCodingIndex also restarts the temporal pattern at its first
  // entry.
  auto reset = [pParam](int32_t d) {
    SSpatialLayerInternal& layer = pParam->sDependencyLayers[d];
    layer.iCodingIndex = 0;
    layer.iFrameIndex = 0;
    layer.iFrameNum = 0;
    layer.iPoc = 0;
    layer.bEncCurFrmAsIdrFlag = true;
  };
  // Only a layer of the stream is reset alone; anything else means all layers.
  if (pParam->bSimulcastAVC && iLayerId >= 0 && iLayerId < pParam->iSpatialLayerNum &&
      iLayerId < MAX_SPATIAL_LAYER_NUM) {
    reset(iLayerId);
    SEncoderStatistics& stats = pCtx->sEncoderStatistics[iLayerId];
    ++stats.uIDRReqNum;
    VaroLog(&pCtx->sLogCtx, VARO_LOG_INFO, "ForceCodingIDR(iDid %d)at InputFrameCount=%d\n", iLayerId,
            stats.uiInputFrameCount);
  } else {
    for (int32_t d = 0; d < pParam->iSpatialLayerNum; ++d) reset(d);
    // Requests for all layers are counted in entry 0, one per layer: with three layers it grows by
    // 3.
    pCtx->sEncoderStatistics[0].uIDRReqNum += static_cast<uint32_t>(pParam->iSpatialLayerNum);
    VaroLog(&pCtx->sLogCtx, VARO_LOG_INFO, "ForceCodingIDR(iDid 0-%d)at InputFrameCount=%d\n",
            pParam->iSpatialLayerNum - 1, pCtx->sEncoderStatistics[0].uiInputFrameCount);
  }
  pCtx->bCheckWindowStatusRefreshFlag = false;
  return 0;
}

namespace {

// These are the driver's own results. Codes returned by the NAL packer, the slice coder and the
// parameter-set writers are passed on unchanged, so callers should test for nonzero rather than
// for this list.
constexpr int32_t kLoopOk = 0;
constexpr int32_t kLoopFatalResult = 1;
constexpr int32_t kLoopReferenceFailure = 8;
constexpr int32_t kLoopInvalidInputResult = 16;
// Modulus for the IDR counter when InitCurrentLayer picks a PPS, so the loop number passed to the
// strategy stays within 0 to 56.
constexpr int32_t kMaxPpsCount = 57;
// NAL unit type 12 is filler data in H.264; decoders discard its payload.
constexpr int32_t kNalUnitFiller = 12;

SSpatialLayerInternal& LayerState(sVaroEncCtx* pCtx, int32_t d) { return pCtx->pSvcParam->sDependencyLayers[d]; }

// Maps the frame type and temporal layer to one number for the layer record. A P picture at
// temporal id 2 gives 5, while one marked as a scene long-term reference gives 2 whatever its
// layer. Temporal id 3 gives 6, still below the 7 used for other types.
int32_t SubSeqId(int32_t eFrameType, bool bSceneLtr, int32_t iTemporalId) {
  switch (eFrameType) {
    case VIDEO_FRAME_TYPE_IDR:
      return 0;
    case VIDEO_FRAME_TYPE_I:
      return 1;
    case VIDEO_FRAME_TYPE_P:
      return bSceneLtr ? 2 : 3 + iTemporalId;
    default:
      return 7;
  }
}

// Packs the NAL unit just closed into pFrameBs and records its length.
int32_t PackLastNal(sVaroEncCtx* pCtx, SLayerBSInfo* pLayerBsInfo, int32_t* pNalIdxInLayer, int32_t* pSize) {
  SVaroEncoderOutput* pOut = pCtx->pOut;
  // An overflowed writer holds an incomplete payload, so it is reported before anything is packed.
  // Unlike PackOutputNal, this expects the unit to be closed already and passes the layer's
  // extension header, which prefix and extension units need.
  if (pOut->sBsWrite.bOverflow) return ENC_RETURN_SLICE_BUFFER_OVERFLOW;
  int32_t iLen = 0;
  const int32_t kiRet = VaroEncodeNal(&pOut->sNalList[pOut->iNalIndex - 1], &pCtx->pCurDqLayer->sLayerInfo,
                                      pCtx->iFrameBsSize - pCtx->iFrameBsPos, pCtx->pFrameBs + pCtx->iFrameBsPos, &iLen);
  if (kiRet != kNalOk) return kiRet;
  pCtx->iFrameBsPos += iLen;
  // The length is stored at the running index within the layer and added to the layer size.
  // Callers must therefore start both at 0 for each layer.
  pLayerBsInfo->pNalLengthInByte[(*pNalIdxInLayer)++] = iLen;
  *pSize += iLen;
  return 0;
}

// A single-slice P picture of a higher temporal layer that came out much
// larger than planned while its temporal-layer-0 reference did not becomes
// a temporal-layer-0 reference picture itself. pNal is the slice's closed,
// not yet packed, NAL unit.
void RelabelToT0IfOvershooting(sVaroEncCtx* pCtx, SSlice* pSlice, SVaroNalRaw* pNal) {
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  const int32_t d = pCtx->uiDependencyId;
  // A prefix unit would already have been packed with the old priority and temporal id, so
  // pictures that need one are left alone. The comparison also needs bitrate control, since it
  // relies on target bits.
  if (!kpParam->bSceneChangeT0 || pCtx->uiTemporalId == 0 || kpParam->iRCMode != RC_BITRATE_MODE ||
      pCtx->bNeedPrefixNal || pCtx->eSliceType != P_SLICE || pCtx->pVaroSvcRc == nullptr) {
    return;
  }
  const int32_t kiTarget = pCtx->pVaroSvcRc[d].iTargetBits;
  const int64_t kiActBits = static_cast<int64_t>(pNal->iPayloadSize) * 8;
  // The last size test compares bytes with bits: 3/16 of the target in bytes is 1.5 times the
  // target in bits. With a target of 16000 bits the payload must exceed 3000 bytes, which is 24000
  // bits. The wider type keeps the product from overflowing.
  if (!(kiTarget < pCtx->iRefTargetBits && kiActBits > pCtx->iRefActBits &&
        pNal->iPayloadSize > static_cast<int64_t>(kiTarget) * 3 / 16 && pCtx->pRefPic != nullptr &&
        pCtx->pRefPic->uiTemporalId == 0)) {
    return;
  }
  VaroLog(&pCtx->sLogCtx, VARO_LOG_WARNING,
          "targetBits %d < RefTargetBits %d, && actBits %d > RefActBits %d, && actBits>1.5 targetBits,  changed t%d to "
          "t0",
          kiTarget, pCtx->iRefTargetBits, static_cast<int32_t>(kiActBits), pCtx->iRefActBits, pCtx->uiTemporalId);
  SSpatialLayerInternal& state = LayerState(pCtx, d);
  // The temporal pattern restarts here. The index is advanced after the picture, so the next one
  // takes entry 1 as if this picture had been planned as entry 0.
  state.iCodingIndex = 0;
  pCtx->uiTemporalId = state.uiCodingIdx2TemporalId[0];
  pCtx->eNalRefIdc = NRI_PRI_HIGHEST;
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  // The layer's header copies are updated together with the context because packing reads them,
  // and the later reference and deblocking decisions read the context. This is why the relabelling
  // runs after the unit is closed and before it is packed.
  pLayer->uiNalRefIdc = NRI_PRI_HIGHEST;
  pLayer->sLayerInfo.uiTemporalId = pCtx->uiTemporalId;
  if (pNal->uiNalRefIdc == NRI_PRI_LOWEST) {
    // The header was written without dec_ref_pic_marking(): add its flag.
    SVaroEncoderOutput* pOut = pCtx->pOut;
    // Header positions are counted from the start of the writer, while the payload starts at
    // iStartPos. Subtracting iStartPos * 8 makes them relative to the unit: a header at bit 820 in
    // a unit starting at byte 100 begins at bit 20.
    const int32_t kiStartBit = pSlice->iHeaderStartBitPos - pNal->iStartPos * 8;
    const int32_t kiCapacity = static_cast<int32_t>(pOut->sBsWrite.pBufEnd - pNal->pRawData);
    const int32_t kiOldSize = pNal->iPayloadSize;
    if (VaroInsertRefMarkingBit(pNal->pRawData, &pNal->iPayloadSize, kiCapacity,
                                kiStartBit + pSlice->iRefMarkBitPos, kiStartBit + pSlice->iHeaderEndBitPos,
                                pCtx->pSvcParam->iEntropyCodingModeFlag != 0)) {
      // The writer continues after the grown unit.
      pOut->sBsWrite.pBufCur += pNal->iPayloadSize - kiOldSize;
    } else {
      // If the flag can't be inserted, the unit no longer matches its new priority. Raising the
      // overflow flag makes PackLastNal refuse it, so the picture fails instead of being sent with
      // a wrong header.
      pOut->sBsWrite.bOverflow = true;
    }
  }
  pNal->uiNalRefIdc = NRI_PRI_HIGHEST;
  VaroRcVGopReplan(pCtx);
}

// One slice as one NAL unit (with its prefix unit when needed).
int32_t CodeSliceNal(sVaroEncCtx* pCtx, SLayerBSInfo* pLayerBsInfo, SSlice* pSlice, int32_t* pNalIdxInLayer,
                     int32_t* pLayerSize, bool bSingleSlice = false) {
  SVaroEncoderOutput* pOut = pCtx->pOut;
  // The prefix unit has to come directly before the slice it describes, so it is packed first and
  // its size counts towards the layer.
  if (pCtx->bNeedPrefixNal) {
    int32_t iPrefixSize = 0;
    const int32_t kiRet = AddPrefixNal(pCtx, pLayerBsInfo, pLayerBsInfo->pNalLengthInByte, pNalIdxInLayer,
                                       NAL_UNIT_PREFIX, pCtx->eNalRefIdc, &iPrefixSize);
    if (kiRet != 0) return kiRet;
    *pLayerSize += iPrefixSize;
  }
  if (pOut->iNalIndex >= pOut->iCountNals) {
    VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR, "CodeSliceNal(), NAL list full (%d units)", pOut->iCountNals);
    return kLoopFatalResult;
  }
  // The order is fixed: load the record, code the slice into it, close it, possibly relabel it,
  // then pack. A slice coder error returns at once and leaves the unit unpacked.
  VaroLoadOutputNal(pOut, pCtx->eNalType, pCtx->eNalRefIdc);
  const int32_t kiRet = VaroCodeOneSlice(pCtx, pSlice, pCtx->eNalType);
  if (kiRet != 0) return kiRet;
  VaroUnloadOutputNal(pOut);
  if (bSingleSlice) RelabelToT0IfOvershooting(pCtx, pSlice, &pOut->sNalList[pOut->iNalIndex - 1]);
  return PackLastNal(pCtx, pLayerBsInfo, pNalIdxInLayer, pLayerSize);
}

// The slices of the current layer by its slice mode, on this thread.
int32_t CodeLayerSlices(sVaroEncCtx* pCtx, SFrameBSInfo* pFbi, SLayerBSInfo* pLayerBsInfo, int32_t* pNalIdxInLayer,
                        int32_t* pLayerSize) {
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  const uint32_t kuiMode = pCtx->pSvcParam->sSpatialLayers[pCtx->uiDependencyId].sSliceArgument.uiSliceMode;
  if (kuiMode == SM_SIZELIMITED_SLICE) {
    // The end is an inclusive macroblock index: a layer of 11 by 9 macroblocks ends at 98. On this
    // path the whole layer is coded as partition 0.
    const int32_t kiLastMb = pLayer->iMbWidth * pLayer->iMbHeight - 1;
    return VaroCodeOnePicPartition(pCtx, pFbi, pLayerBsInfo, pNalIdxInLayer, pLayerSize, 0, kiLastMb, 0);
  }
  const bool kbSingle = kuiMode == SM_SINGLE_SLICE;
  const int32_t kiSlices = kbSingle ? 1 : GetCurrentSliceNum(pLayer);
  for (int32_t i = 0; i < kiSlices; ++i) {
    SSlice* pSlice = pLayer->ppSliceInLayer[i];
    // Boundaries are set before each slice is coded, from the current slice map, so a re-sliced
    // layer takes effect here. Only a single-slice picture is offered for relabelling, since
    // several slices would have to change priority together.
    if (SetSliceBoundaryInfo(pLayer, pSlice, i) != 0) return kLoopFatalResult;
    pSlice->iSliceIdx = i;
    const int32_t kiRet = CodeSliceNal(pCtx, pLayerBsInfo, pSlice, pNalIdxInLayer, pLayerSize, kbSingle);
    if (kiRet != 0) return kiRet;
  }
  pLayerBsInfo->uiLayerType = VIDEO_CODING_LAYER;
  pLayerBsInfo->iNalCount = *pNalIdxInLayer;
  return 0;
}

// Layers of several slices are coded by the slice tasks when the encoder
// has worker threads.
bool CodesLayerInTasks(const sVaroEncCtx* kpCtx) {
  const uint32_t kuiMode = kpCtx->pSvcParam->sSpatialLayers[kpCtx->uiDependencyId].sSliceArgument.uiSliceMode;
  return kpCtx->pSvcParam->iMultipleThreadIdc >= 2 && kpCtx->pTaskManager != nullptr && kpCtx->pSmt != nullptr &&
         kuiMode != SM_SINGLE_SLICE;
}

// The slice tasks deblock their own slices (fixed-count and raster slices);
// size-limited layers are deblocked with the picture once their slices are
// in order.
bool DeblocksInSliceTasks(const sVaroEncCtx* kpCtx) {
  const uint32_t kuiMode = kpCtx->pSvcParam->sSpatialLayers[kpCtx->uiDependencyId].sSliceArgument.uiSliceMode;
  return CodesLayerInTasks(kpCtx) && kuiMode != SM_SIZELIMITED_SLICE && kpCtx->pCurDqLayer->bDeblockingParallel;
}

// Load-balanced re-slicing applies to fixed-count layers of at most one
// slice per thread.
bool BalancesLayer(const sVaroEncCtx* kpCtx) {
  const SVaroSvcCodingParam* kpParam = kpCtx->pSvcParam;
  const SSliceArgument& kArg = kpParam->sSpatialLayers[kpCtx->uiDependencyId].sSliceArgument;
  return CodesLayerInTasks(kpCtx) && kArg.uiSliceMode == SM_FIXEDSLCNUM_SLICE && kpParam->bLoadBalancing &&
         kArg.uiSliceNum <= static_cast<uint32_t>(kpParam->iMultipleThreadIdc);
}

// The slices of the current layer by the slice tasks on the worker pool,
// gathered into the picture.
int32_t CodeLayerSlicesInTasks(sVaroEncCtx* pCtx, SFrameBSInfo* pFbi, SLayerBSInfo* pLayerBsInfo,
                               int32_t* pNalIdxInLayer, int32_t* pLayerSize) {
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  const uint32_t kuiMode = pCtx->pSvcParam->sSpatialLayers[pCtx->uiDependencyId].sSliceArgument.uiSliceMode;
  const int32_t kiSlices = GetCurrentSliceNum(pLayer);
  // The count must fit the slice table before the tasks index it. Size-limited layers are exempt
  // because their final count is known only after the tasks have run.
  if (kuiMode != SM_SIZELIMITED_SLICE && (kiSlices < 1 || kiSlices > pLayer->iMaxSliceNum)) {
    VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR,
            "VaroEncoderEncodeExt(), iSliceCount(%d) from GetCurrentSliceNum() is untrusted due stack/heap crupted!",
            kiSlices);
    return kLoopFatalResult;
  }
  // The shared iEncoderError is the only result of the task run, so the caller clears it
  // beforehand; a stale value would look like a failure of this picture.
  pCtx->pTaskManager->ExecuteTasks(0, pCtx->uiDependencyId);
  if (pCtx->iEncoderError != 0) {
    VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR, "VaroEncoderEncodeExt(), multi-slice (mode %d) encoding error = %d!",
            kuiMode, pCtx->iEncoderError);
    return pCtx->iEncoderError;
  }
  int32_t iCount = kiSlices;
  if (kuiMode == SM_SIZELIMITED_SLICE) {
    // Size-limited tasks create slices as they go, so the layer's slice information is updated
    // first and the count is read again. Using the count from before the run would leave out
    // slices closed early.
    if (SliceLayerInfoUpdate(pCtx, pFbi, pLayerBsInfo, kuiMode) != 0) return kLoopFatalResult;
    iCount = GetCurrentSliceNum(pLayer);
  } else if (VaroSetFrameToT0(pCtx, iCount)) {
    VaroRcVGopReplan(pCtx);
  }
  // The workers' slices are joined into the picture in one step. A negative result means they
  // didn't fit; otherwise it is the byte count. The NAL count is then read back from the record,
  // where the other path counts units as it goes.
  const int32_t kiBytes = AppendSliceToFrameBs(pCtx, pLayerBsInfo, iCount);
  if (kiBytes < 0) {
    VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR, "VaroEncoderEncodeExt(), picture buffer too small for the slices");
    return kLoopBitstreamFailure;
  }
  *pLayerSize += kiBytes;
  *pNalIdxInLayer = pLayerBsInfo->iNalCount;
  pLayerBsInfo->uiLayerType = VIDEO_CODING_LAYER;
  return 0;
}

// Warns when a picture's size passes the level's minimum compression ratio.
void CheckLevelSize(sVaroEncCtx* pCtx, int32_t iFrameSize) {
  const SDqLayer* kpLayer = pCtx->pCurDqLayer;
  const SSpatialLayerConfig& kLayer = pCtx->pSvcParam->sSpatialLayers[pCtx->uiDependencyId];
  // Without an SPS the level is taken as 0, which falls under the looser of the two limits.
  // Passing the limit only causes a warning; the picture is still output.
  const int32_t kiLevel = kpLayer->pSps != nullptr ? kpLayer->pSps->iLevelIdc : 0;
  if (iFrameSize > VaroLevelSizeLimit(kiLevel, kLayer.iVideoWidth, kLayer.iVideoHeight)) {
    VaroLog(&pCtx->sLogCtx, VARO_LOG_WARNING,
            "VaroEncoderEncodeExt()MinCr Checking,codec bitstream size is larger than Level limitation");
  }
}

// The picture's PSNR against its source, chroma at half size, over the
// picture shown (without the rows and columns that fill macroblocks).
void CalcPsnr(sVaroEncCtx* pCtx, SFrameBSInfo* pFbi) {
  const SPicture* kpDec = pCtx->pDecPic;
  const SPicture* kpSrc = pCtx->pEncPic;
  const SSpatialLayerInternal& kLayer = pCtx->pSvcParam->sDependencyLayers[pCtx->uiDependencyId];
  // Sizes are rounded down to even numbers so that the half-size chroma planes cover the same
  // area: 175 by 99 is measured as 174 by 98 in luma and 87 by 49 in chroma.
  const int32_t w = kLayer.iActualWidth & ~1, h = kLayer.iActualHeight & ~1;
  pFbi->fPsnrY = VaroCalcPsnr(kpDec->pData[0], kpDec->iLineSize[0], kpSrc->pData[0], kpSrc->iLineSize[0], w, h);
  pFbi->fPsnrU =
      VaroCalcPsnr(kpDec->pData[1], kpDec->iLineSize[1], kpSrc->pData[1], kpSrc->iLineSize[1], w / 2, h / 2);
  pFbi->fPsnrV =
      VaroCalcPsnr(kpDec->pData[2], kpDec->iLineSize[2], kpSrc->pData[2], kpSrc->iLineSize[2], w / 2, h / 2);
}

// The record that follows pLayerBsInfo: its bytes and NAL lengths start
// where this one's end.
SLayerBSInfo* NextLayerRecord(SLayerBSInfo* pLayerBsInfo) {
  // Records are neighbours in one array, so the caller must know that another entry exists. With
  // lengths 30, 10 and 500, the next record's bytes start 540 further on and its lengths three
  // entries later. This relies on iNalCount and the lengths being final.
  SLayerBSInfo* pNext = pLayerBsInfo + 1;
  pNext->pBsBuf = pLayerBsInfo->pBsBuf;
  for (int32_t i = 0; i < pLayerBsInfo->iNalCount; ++i) pNext->pBsBuf += pLayerBsInfo->pNalLengthInByte[i];
  pNext->pNalLengthInByte = pLayerBsInfo->pNalLengthInByte + pLayerBsInfo->iNalCount;
  return pNext;
}

// A non-VCL record of parameter sets (or padding) with ids 0.
void CloseNonVclRecord(SLayerBSInfo*& pLayerBsInfo, int32_t iNalCount, int32_t eFrameType, int32_t iSubSeqId,
                       int32_t& iLayerNum) {
  pLayerBsInfo->uiSpatialId = 0;
  pLayerBsInfo->uiTemporalId = 0;
  pLayerBsInfo->uiQualityId = 0;
  pLayerBsInfo->uiLayerType = NON_VIDEO_CODING_LAYER;
  pLayerBsInfo->iNalCount = iNalCount;
  pLayerBsInfo->eFrameType = eFrameType;
  pLayerBsInfo->iSubSeqId = iSubSeqId;
  ++iLayerNum;
  // At the last entry the pointer stays where it is instead of leaving the array. Callers compare
  // iLayerNum with the maximum before filling another record, which keeps the last one from being
  // overwritten.
  if (iLayerNum < MAX_LAYER_NUM_OF_FRAME) pLayerBsInfo = NextLayerRecord(pLayerBsInfo);
}

}  // namespace

// Decides how important a picture is as a reference. With a highest temporal id of 3, ids 0 and 1
// get the highest priority, 2 gets low and 3 the lowest. The first test must come first: with a
// single temporal layer, id 0 is also the highest id and would otherwise count as disposable.
int32_t VaroNalPriority(int32_t iTemporalId, int32_t iHighestTemporalId, bool bIntraSlice) {
  if (iTemporalId == 0 || bIntraSlice) return NRI_PRI_HIGHEST;
  if (iTemporalId == iHighestTemporalId) return NRI_PRI_LOWEST;
  if (iTemporalId == iHighestTemporalId - 1) return NRI_PRI_LOW;
  return NRI_PRI_HIGHEST;
}

// Raw 4:2:0 video takes 1.5 bytes per luma sample, so a quarter of it is 3/8 of the sample count
// and half of it is 3/4. For 1280 by 720 that is 345600 bytes at level 3.1 and 691200 at a level
// outside the three listed.
int64_t VaroLevelSizeLimit(int32_t iLevelIdc, int32_t iWidth, int32_t iHeight) {
  const int64_t kiSamples = static_cast<int64_t>(iWidth) * iHeight;
  const bool kbRatio4 = iLevelIdc == LEVEL_3_1 || iLevelIdc == LEVEL_3_2 || iLevelIdc == LEVEL_4_0;
  return kbRatio4 ? kiSamples * 3 / 8 : kiSamples * 3 / 4;
}

int32_t GetTemporalLevel(const SSpatialLayerInternal* kpLayer, int32_t iCodingIdx, int32_t iGopSize) {
  // The mask works as a remainder only if the GOP size is a power of two: index 9 with a GOP of 4
  // reads entry 1. An entry of 0xFF means the layer isn't coded at this index, and callers must
  // handle it.
  return kpLayer->uiCodingIdx2TemporalId[iCodingIdx & (iGopSize - 1)];
}

// Inserts one 0 bit at iMarkPos by moving the bits up to iEndPos one place later. The bit at
// iEndPos is overwritten, so it has to be spare. With mark 10 and end 13, a second byte of 1011
// 0100 becomes 1001 1000: bits 8 and 9 stay, bit 10 is 0, old bits 10 to 12 land on 11 to 13, and
// the last two bits stay. Returns false without touching the payload if the positions are out of
// order or the payload can't grow.
bool VaroInsertRefMarkingBit(uint8_t* pPayload, int32_t* pSize, int32_t iCapacity, int32_t iMarkPos, int32_t iEndPos,
                             bool bCabac) {
  int32_t iSize = *pSize;
  if (iMarkPos < 0 || iEndPos < iMarkPos || iEndPos > iSize * 8) return false;
  if ((iEndPos & 7) == 0) {
    // No spare bit at the end: a whole byte joins there first.
    if (iSize + 1 > iCapacity) return false;
    // With an end at bit 16 and 5 bytes, bytes 2 to 4 move to 3 to 5 and byte 2 becomes the new
    // space. memmove is needed because the ranges overlap.
    const int32_t kiAt = iEndPos >> 3;
    std::memmove(pPayload + kiAt + 1, pPayload + kiAt, static_cast<size_t>(iSize - kiAt));
    // In CABAC slices the bits between header and data are alignment ones, so the new byte starts
    // as all ones and keeps seven of them after the shift.
    pPayload[kiAt] = bCabac ? 0xFF : 0x00;
    ++iSize;
  }
  // Bits [iMarkPos, iEndPos) move one later; bit iMarkPos becomes 0; the
  // bits after iEndPos stay.
  const int32_t kiFirst = iMarkPos >> 3;
  const int32_t kiLast = iEndPos >> 3;
  // Both edge bytes are saved before shifting, because their outer bits lie outside the moved
  // range and are put back afterwards. They may be the same byte.
  const uint8_t kuiOldLast = pPayload[kiLast];
  const uint8_t kuiOldFirst = pPayload[kiFirst];
  // Running from the last byte down lets each byte take the lowest bit of a neighbour that hasn't
  // been shifted yet. Going upwards would carry bits that had already moved.
  for (int32_t j = kiLast; j > kiFirst; --j) {
    pPayload[j] = static_cast<uint8_t>((pPayload[j] >> 1) | (pPayload[j - 1] << 7));
  }
  pPayload[kiFirst] = static_cast<uint8_t>(kuiOldFirst >> 1);
  // Masks the bits behind iEndPos in the last byte: for an end at bit 5 of a byte it keeps the
  // lowest 2 bits, and for bit 7 it is 0 and keeps none.
  const uint8_t kuiKeepLow = static_cast<uint8_t>((1u << (7 - (iEndPos & 7))) - 1);
  pPayload[kiLast] = static_cast<uint8_t>((pPayload[kiLast] & ~kuiKeepLow) | (kuiOldLast & kuiKeepLow));
  // The cast drops the upper byte, leaving ones for the bits before the mark: a mark at bit 2
  // gives 0xC0 to keep and 0x20 as the bit to clear.
  const uint8_t kuiKeepHigh = static_cast<uint8_t>(0xFF00u >> (iMarkPos & 7));
  const uint8_t kuiMarkBit = static_cast<uint8_t>(0x80u >> (iMarkPos & 7));
  pPayload[kiFirst] =
      static_cast<uint8_t>((pPayload[kiFirst] & ~kuiKeepHigh & ~kuiMarkBit) | (kuiOldFirst & kuiKeepHigh));
  *pSize = iSize;
  return true;
}

int32_t AddPrefixNal(sVaroEncCtx* pCtx, SLayerBSInfo* pLayerBsInfo, int32_t* /*pNalLen*/, int32_t* pNalIdxInLayer,
                     int32_t iNalType, int32_t iNalRefIdc, int32_t* pPayloadSize) {
  SVaroEncoderOutput* pOut = pCtx->pOut;
  *pPayloadSize = 0;
  // The size is set to 0 before this test because PackLastNal adds to it rather than storing it.
  if (pOut->iNalIndex >= pOut->iCountNals) return kLoopFatalResult;
  VaroLoadOutputNal(pOut, iNalType, iNalRefIdc);
  // A picture that isn't used as a reference gets a prefix unit with an empty payload; its header
  // alone carries the layer ids. The IDR argument follows the slice type that comes next, not the
  // prefix unit's own type.
  if (iNalRefIdc != 0) {
    VaroWritePrefixNalPayload(&pOut->sBsWrite, iNalRefIdc, pCtx->eNalType == NAL_UNIT_CODED_SLICE_IDR);
  }
  VaroUnloadOutputNal(pOut);
  return PackLastNal(pCtx, pLayerBsInfo, pNalIdxInLayer, pPayloadSize);
}

// Writes a filler unit of iLen bytes of 0xFF followed by the trailing bits. A length of 0 is
// accepted and gives a unit with only trailing bits; a negative one is refused.
int32_t WritePadding(sVaroEncCtx* pCtx, int32_t iLen, int32_t* pSize) {
  SVaroEncoderOutput* pOut = pCtx->pOut;
  *pSize = 0;
  SBitStringAux* pBs = &pOut->sBsWrite;
  // Asks for 8 bytes beyond the padding so that the trailing bits and the end of the writer fit.
  // The sum is done in 64 bits, so a length near the largest int can't wrap and pass the test.
  if (iLen < 0 || pBs->pBufEnd - pBs->pBufCur < static_cast<int64_t>(iLen) + 8 || pOut->iNalIndex >= pOut->iCountNals) {
    return kParasetBufferOverflow;
  }
  // Filler data must have a reference priority of 0 in H.264, hence the lowest one. PackOutputNal
  // closes the unit itself, so it isn't closed here.
  VaroLoadOutputNal(pOut, kNalUnitFiller, NRI_PRI_LOWEST);
  for (int32_t i = 0; i < iLen; ++i) BsWriteBits(pBs, 8, 0xFF);
  BsRbspTrailingBits(pBs);
  return PackOutputNal(pCtx, pSize);
}

// Writes the two sets of a single simulcast layer, each in a record of its own, so iLayerNum grows
// by 2. Both references move on with the records, and the caller continues with the free one.
int32_t WriteSavcParaset(sVaroEncCtx* pCtx, int32_t iIdx, SLayerBSInfo*& pLayerBsInfo, int32_t& iLayerNum,
                         int32_t& iFrameSize, int32_t eFrameType) {
  const SDqIdc& kIdc = pCtx->pDqIdcMap[iIdx];
  IVaroParametersetStrategy* pStrategy = pCtx->pFuncList->pParametersetStrategy;
  for (int32_t iKind = 0; iKind < 2; ++iKind) {
    // Checked on every pass because closing the SPS record may have used the last free entry. A
    // failure then leaves the SPS record in place and counted.
    if (iLayerNum >= MAX_LAYER_NUM_OF_FRAME) {
      VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR, "WriteSavcParaset(), iLayerNum(%d) > MAX_LAYER_NUM_OF_FRAME(%d)!",
              iLayerNum, MAX_LAYER_NUM_OF_FRAME);
      return kLoopFatalResult;
    }
    int32_t iSize = 0, iRet;
    if (iKind == 0) {
      pStrategy->NoteWrittenId(kIdc.uiSpsId, PARA_SET_TYPE_AVCSPS);
      iRet = WriteSpsNal(pCtx, kIdc.uiSpsId, &iSize);
    } else {
      if (pCtx->iInsertPPS != 2) pStrategy->NoteWrittenId(kIdc.iPpsId, PARA_SET_TYPE_PPS);
      iRet = WritePpsNal(pCtx, kIdc.iPpsId, &iSize);
    }
    if (iRet != 0) return iRet;
    // A fresh record starts its lengths at index 0, and the length must be stored before the
    // record is closed, since the next record's pointers are computed from it.
    pLayerBsInfo->pNalLengthInByte[0] = iSize;
    iFrameSize += iSize;
    CloseNonVclRecord(pLayerBsInfo, 1, eFrameType, SubSeqId(eFrameType, false, 0), iLayerNum);
  }
  return 0;
}

// Repeats the full list of sets for every layer in the index map: first one record of sequence
// sets per layer, then one record of PPS per layer. Three layers use six records before any slice,
// so a small record table can run out here.
int32_t WriteSavcParasetListing(sVaroEncCtx* pCtx, int32_t iSpatialNum, SLayerBSInfo*& pLayerBsInfo,
                                int32_t& iLayerNum, int32_t& iFrameSize, int32_t eFrameType) {
  IVaroParametersetStrategy* pStrategy = pCtx->pFuncList->pParametersetStrategy;
  auto overflow = [&]() {
    VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR, "WriteSavcParaset(), iLayerNum(%d) > MAX_LAYER_NUM_OF_FRAME(%d)!",
            iLayerNum, MAX_LAYER_NUM_OF_FRAME);
    return kLoopBitstreamFailure;
  };
  for (int32_t iSpatialIdx = 0; iSpatialIdx < iSpatialNum; ++iSpatialIdx) {
    if (iLayerNum >= MAX_LAYER_NUM_OF_FRAME) return overflow();
    // The IDR picture id is raised in the first loop only, so each layer moves on by one for one
    // run through both loops. Consecutive IDR pictures need different ids in H.264.
    if (eFrameType == VIDEO_FRAME_TYPE_IDR) ++LayerState(pCtx, pCtx->sSpatialIndexMap[iSpatialIdx].iDid).uiIdrPicId;
    int32_t iCount = 0;
    for (int32_t i = 0; i < pCtx->iSpsNum; ++i) {
      int32_t iSize = 0;
      pStrategy->NoteWrittenId(static_cast<uint32_t>(i), PARA_SET_TYPE_AVCSPS);
      const int32_t kiRet = WriteSpsNal(pCtx, i, &iSize);
      if (kiRet != 0) return kiRet;
      pLayerBsInfo->pNalLengthInByte[iCount++] = iSize;
      iFrameSize += iSize;
    }
    for (int32_t i = 0; i < pCtx->iSubsetSpsNum; ++i) {
      int32_t iSize = 0;
      pStrategy->NoteWrittenId(static_cast<uint32_t>(i), PARA_SET_TYPE_SUBSETSPS);
      const int32_t kiRet = WriteSubsetSpsNal(pCtx, i, &iSize);
      if (kiRet != 0) return kiRet;
      pLayerBsInfo->pNalLengthInByte[iCount++] = iSize;
      iFrameSize += iSize;
    }
    CloseNonVclRecord(pLayerBsInfo, iCount, eFrameType, SubSeqId(eFrameType, false, 0), iLayerNum);
  }
  // The counts are published once, after all sequence sets and before the first PPS, in the same
  // place as in WriteFrameParasets.
  pStrategy->PublishSetCounts(pCtx);
  for (int32_t iSpatialIdx = 0; iSpatialIdx < iSpatialNum; ++iSpatialIdx) {
    if (iLayerNum >= MAX_LAYER_NUM_OF_FRAME) return overflow();
    int32_t iCount = 0;
    for (int32_t i = 0; i < pCtx->iPpsNum; ++i) {
      int32_t iSize = 0;
      if (pCtx->iInsertPPS != 2) pStrategy->NoteWrittenId(static_cast<uint32_t>(i), PARA_SET_TYPE_PPS);
      const int32_t kiRet = WritePpsNal(pCtx, i, &iSize);
      if (kiRet != 0) return kiRet;
      pLayerBsInfo->pNalLengthInByte[iCount++] = iSize;
      iFrameSize += iSize;
    }
    CloseNonVclRecord(pLayerBsInfo, iCount, eFrameType, SubSeqId(eFrameType, false, 0), iLayerNum);
  }
  return 0;
}

// Decides the frame type and temporal layer and writes whatever parameter sets must precede the
// picture. The return value is the frame type, so failures are reported through
// pCtx->iEncoderError, which callers have to check right after the call. Layer records, their
// count and the frame size advance through the references.
int32_t PrepareEncoderFrame(sVaroEncCtx* pCtx, SLayerBSInfo*& pLayerBsInfo, int32_t iSpatialNum, int8_t& iCurDid,
                            int32_t& iCurTid, int32_t& iLayerNum, int32_t& iFrameSize, int64_t iTimeStamp) {
  SVaroSvcCodingParam* pParam = pCtx->pSvcParam;
  SSpatialLayerInternal& layer = LayerState(pCtx, iCurDid);
  // The rate control verdict is an input to the frame type decision rather than the decision
  // itself, so the code below looks only at the resulting type.
  const bool kbSkip = VaroRcJudgeFrameSkip(pCtx, iSpatialNum, iCurDid, iTimeStamp);
  const int32_t eFrameType = VaroDecideFrameType(pCtx, static_cast<int8_t>(iSpatialNum), iCurDid, kbSkip);
  if (eFrameType == VIDEO_FRAME_TYPE_SKIP) {
    // In simulcast a skip concerns just this layer. Otherwise all layers of the picture are
    // dropped together, and rate control has to hear about each of them.
    if (pParam->bSimulcastAVC) {
      VaroRcSkippedFrame(pCtx, iCurDid);
    } else {
      for (int32_t i = 0; i < iSpatialNum; ++i) VaroRcSkippedFrame(pCtx, pCtx->sSpatialIndexMap[i].iDid);
    }
    VaroLog(&pCtx->sLogCtx, VARO_LOG_DEBUG,
            "[Rc] Frame timestamp = %lld, iDid = %d,skip one frame due to target_br, continual skipped %d frames",
            static_cast<long long>(iTimeStamp), iCurDid, RcContinualSkipCount(pCtx, iCurDid));
    return eFrameType;
  }
  iCurTid = GetTemporalLevel(&layer, layer.iCodingIndex, static_cast<int32_t>(pParam->uiGopSize));
  // An entry of 0xFF marks an index without a picture; it isn't a usable layer number, so it
  // becomes 0 before it is stored.
  if (iCurTid == 0xFF) iCurTid = 0;
  pCtx->uiTemporalId = static_cast<uint8_t>(iCurTid);

  // A request for parameter sets waits for a picture of temporal layer 0, where they can't get
  // lost with a dropped higher layer. The context's flag is a copy of the parameter made while a
  // picture is coded.
  const bool kbParasetRequested = iCurTid == 0 && pCtx->bInsertParaSet;
  if (eFrameType != VIDEO_FRAME_TYPE_IDR && !kbParasetRequested) {
    // Ordinary pictures leave here. With iInsertPPS at 1 or more, a temporal-layer-0 picture goes
    // on to get PPS units, which is supported only for increasing ids outside simulcast; other
    // settings are logged and coded without them.
    if (iCurTid != 0 || pCtx->iInsertPPS < 1) return eFrameType;
    if (pParam->eSpsPpsIdStrategy != INCREASING_ID || pParam->bSimulcastAVC) {
      VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR,
              "PrepareEncoderFrame(), eSpsPpsIdStrategy=SPS_LISTING or CONSTANT_ID, or bSimulcastAVC, not "
              "compatible with iInsertPPS!");
      return eFrameType;
    }
    // The PPS units alone before the picture.
    int32_t iNalCount = 0, iTotal = 0;
    // iInsertPPS is nonzero at this point, so WriteFrameParasets leaves out the sequence sets. The
    // value 3 set afterwards tells the slice loop that a PPS precedes this picture.
    pCtx->iEncoderError = WriteFrameParasets(pCtx, pLayerBsInfo->pNalLengthInByte, &iNalCount, &iTotal);
    if (pCtx->iEncoderError != 0) return eFrameType;
    pCtx->iInsertPPS = 3;
    iFrameSize += iTotal;
    CloseNonVclRecord(pLayerBsInfo, iNalCount, eFrameType, SubSeqId(eFrameType, pCtx->bCurFrameMarkedAsSceneLtr, iCurTid), iLayerNum);
    return eFrameType;
  }

  pParam->bInsertParaSet = false;
  // Set to 0 before the writers run, because WriteFrameParasets writes the sequence sets only for
  // 0. The request flag in the parameters is cleared too, so one request leads to one set of
  // units.
  pCtx->iInsertPPS = 0;
  if (IsListingStrategy(pParam->eSpsPpsIdStrategy)) {
    pCtx->iEncoderError = WriteSavcParasetListing(pCtx, iSpatialNum, pLayerBsInfo, iLayerNum, iFrameSize, eFrameType);
  } else if (pParam->bSimulcastAVC) {
    // The listing writer raises the IDR picture ids itself, so only the other two branches do it:
    // here for this layer alone, below for all layers of the picture.
    if (eFrameType == VIDEO_FRAME_TYPE_IDR) ++layer.uiIdrPicId;
    pCtx->iEncoderError = WriteSavcParaset(pCtx, iCurDid, pLayerBsInfo, iLayerNum, iFrameSize, eFrameType);
  } else {
    int32_t iNalCount = 0, iTotal = 0;
    pCtx->iEncoderError = WriteFrameParasets(pCtx, pLayerBsInfo->pNalLengthInByte, &iNalCount, &iTotal);
    if (pCtx->iEncoderError != 0) return eFrameType;
    if (eFrameType == VIDEO_FRAME_TYPE_IDR) {
      for (int32_t i = 0; i < iSpatialNum; ++i) ++LayerState(pCtx, pCtx->sSpatialIndexMap[i].iDid).uiIdrPicId;
    }
    iFrameSize += iTotal;
    CloseNonVclRecord(pLayerBsInfo, iNalCount, eFrameType, SubSeqId(eFrameType, pCtx->bCurFrameMarkedAsSceneLtr, iCurTid), iLayerNum);
  }
  return eFrameType;
}

// Copies the picture-wide choices into the layer and its slices. The NAL type, priority, slice
// type and the source and reconstruction pictures must be set in the context beforehand, and
// layer->pSps must point to a valid set.
void InitCurrentLayer(sVaroEncCtx* pCtx) {
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  SVaroSvcCodingParam* pParam = pCtx->pSvcParam;
  const int32_t d = pCtx->uiDependencyId;
  SSpatialLayerInternal& state = LayerState(pCtx, d);
  IVaroParametersetStrategy* pStrategy = pCtx->pFuncList->pParametersetStrategy;
  const bool kbSubsetSps = d > 0 && !pParam->bSimulcastAVC;

  // Turns the IDR counter into a loop number from 0: ids 1 and 58 both give 0, and 57 gives 56.
  // The cast to 16 bits keeps the value positive when the counter is 0, since -1 becomes 65535.
  const int32_t kiIdrLoop = static_cast<uint16_t>(state.uiIdrPicId - 1) % kMaxPpsCount;
  const int32_t kiPpsIdx = pStrategy->PpsIdForIdrLoop(pCtx->pDqIdcMap[d].iPpsId, kiIdrLoop);
  pLayer->pPps = &pCtx->pPPSArray[kiPpsIdx];
  pCtx->pSps = pLayer->pSps;
  pCtx->pPps = pLayer->pPps;

  SSlice* pFirst = pLayer->ppSliceInLayer[0];
  SSliceHeader* pHeader = &pFirst->sSliceHeader;
  pHeader->pSps = pLayer->pSps;
  pHeader->pPps = pLayer->pPps;
  pHeader->iSpsId = static_cast<int32_t>(pLayer->pSps->uiSpsId);
  pHeader->iPpsId = static_cast<int32_t>(pLayer->pPps->iPpsId);
  pHeader->uiRefCountRequest = pCtx->uiRefCountRequest;
  pFirst->bSliceHeaderExt = kbSubsetSps;
  // The first slice acts as the template: its header is complete before the loop starts, and the
  // others take its reference fields and marking. All allocated slices are covered, not just those
  // in use, so a slice opened later in the picture already has a matching header.
  for (int32_t i = 1; i < pLayer->iMaxSliceNum; ++i) {
    SSlice* pSlice = pLayer->ppSliceInLayer[i];
    VaroCopySliceRefFields(pSlice, pFirst);
    pSlice->sSliceHeader.uiRefCountRequest = pCtx->uiRefCountRequest;
    pSlice->sSliceHeader.sRefMarking = pHeader->sRefMarking;
  }

  pLayer->eNalType = pCtx->eNalType;
  pLayer->uiNalRefIdc = static_cast<uint8_t>(pCtx->eNalRefIdc);
  SNalUnitHeaderExt& ext = pLayer->sLayerInfo;
  ext.uiDependencyId = static_cast<uint8_t>(d);
  ext.uiTemporalId = pCtx->uiTemporalId;
  ext.bDiscardableFlag = 0;
  ext.bIdrFlag = state.iFrameNum == 0 &&
                 (pCtx->eNalType == NAL_UNIT_CODED_SLICE_IDR || pCtx->eSliceType == I_SLICE);

  SPicture* pEnc = pCtx->pEncPic;
  SPicture* pDec = pCtx->pDecPic;
  // The layer works on the pictures through these pointers, so they are renewed for every picture;
  // the reconstruction buffer changes after each reference picture.
  for (int32_t i = 0; i < 3; ++i) {
    pLayer->pEncData[i] = pEnc->pData[i];
    pLayer->iEncStride[i] = pEnc->iLineSize[i];
    pLayer->pCsData[i] = pDec->pData[i];
    pLayer->iCsStride[i] = pDec->iLineSize[i];
  }
  pLayer->pDecPic = pDec;
  // This is the reference known before the new list is built. The caller sets both pointers again
  // once BuildRefList has run.
  pLayer->pRefPic = pCtx->pRefPic;
}

// Chooses the mode decision functions for the current picture. It runs per picture because the
// choice depends on the slice type: screen content in low complexity mode uses the quick set only
// for P pictures, camera video for all.
void SelectMdFunctions(sVaroEncCtx* pCtx) {
  SVaroFuncPtrList* f = pCtx->pFuncList;
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  const bool kbLowComplexity = kpParam->iComplexityMode == LOW_COMPLEXITY;
  const bool kbP = pCtx->eSliceType == P_SLICE;
  const bool kbVaa = kbLowComplexity && (kpParam->iUsageType == CAMERA_VIDEO_REAL_TIME ||
                                         (kpParam->iUsageType == SCREEN_CONTENT_REAL_TIME && kbP));
  if (kbVaa) {
    f->pfIntraFineMd = VaroMdIntraFinePartitionVaa;
    // Cost and best-of-three functions are switched together, so all candidates are measured on
    // one scale: SAD here, the slower SATD in the other branch. Mixing them would make costs
    // incomparable.
    f->pfMdCost = f->pfSampleSad;
    f->pfIntraBestOfThree16x16 = f->pfIntraBestOfThreeSad16x16;
    f->pfIntraChromaBestOfThree8x8 = f->pfIntraChromaBestOfThreeSad8x8;
  } else {
    f->pfIntraFineMd = VaroMdIntraFinePartition;
    f->pfMdCost = f->pfSampleSatd;
    f->pfIntraBestOfThree16x16 = f->pfIntraBestOfThreeSatd16x16;
    f->pfIntraChromaBestOfThree8x8 = f->pfIntraChromaBestOfThreeSatd8x8;
    f->pfIntraBestOfThree4x4 = f->pfIntraBestOfThreeSatd4x4;
  }
  if (kbP || kpParam->bEnableIBC) {
    f->pfInterMdIntraCheck = VaroMdInterIntraCheck;
    VaroInitInterMdFuncs(pCtx);
    // The slices only read it: they may run at the same time.
    f->pfInterMd = VaroSelectInterMd(pCtx);
  }
  const SDqLayer* kpLayer = pCtx->pCurDqLayer;
  (void)kpLayer;
  // Uses the same test as the main loop, so a picture is deblocked either by its slice tasks or
  // afterwards as a whole, never by both.
  f->sDeblockingFunc.pfDeblockingFilterSlice = DeblocksInSliceTasks(pCtx) ? DeblockingFilterSlice : DeblockingNone;
}

// Splits the layer into partitions that are sliced independently, one per thread at most. All
// per-picture partition and slice state is rebuilt, because size-limited slices end wherever the
// last picture's data happened to end.
void PrepareDynamicSlicing(sVaroEncCtx* pCtx, int32_t iThreads) {
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  SSliceSeg* pSeg = &pLayer->sSliceSeg;
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  const int32_t kiMbNum = pLayer->iMbWidth * pLayer->iMbHeight;
  int32_t iPartitions = std::min(std::max(iThreads, 1), MAX_PARTITIONS_NUM);
  // If a partition would get fewer macroblocks than the minimum, the layer isn't split at all: 6
  // macroblocks over 4 partitions give 1 each, below the default of 2, so one partition takes all
  // 6.
  if (kiMbNum / iPartitions < g_iMinPartitionMbs) iPartitions = 1;
  const int32_t kiPerPartition = kiMbNum / iPartitions;
  pCtx->iPartitionNum = static_cast<int16_t>(iPartitions);
  for (int32_t p = 0; p < MAX_PARTITIONS_NUM; ++p) {
    pLayer->FirstMbIdxOfPartition[p] = 0;
    pLayer->EndMbIdxOfPartition[p] = 0;
    pLayer->LastCodedMbIdxOfPartition[p] = 0;
    pLayer->NumSliceCodedOfPartition[p] = 0;
  }
  for (int32_t p = 0; p < iPartitions; ++p) {
    const int32_t kiFirst = p * kiPerPartition;
    // The last partition takes the remainder. With 99 macroblocks and 4 partitions each has 24,
    // starting at 0, 24, 48 and 72, and the last ends at 98 with 27. Ends are inclusive.
    const int32_t kiEnd = p == iPartitions - 1 ? kiMbNum - 1 : kiFirst + kiPerPartition - 1;
    pLayer->FirstMbIdxOfPartition[p] = kiFirst;
    pLayer->EndMbIdxOfPartition[p] = kiEnd;
    for (int32_t i = kiFirst; i <= kiEnd; ++i) pSeg->pOverallMbMap[i] = static_cast<uint16_t>(p);
  }
  // Neighbour flags of the partitions' own map; the previous picture's
  // boundaries are gone.
  for (int32_t i = 0; i < kiMbNum; ++i) {
    // Runs after the whole map is filled, since the flags compare a macroblock with its
    // neighbours' entries. In the split of an 11-wide picture at 24, macroblock 24 can use neither
    // 23 on its left nor 13 above it.
    VaroUpdateMbNeighborAvail(pLayer, &pLayer->pMbList[i], pLayer->iMbWidth, pSeg->pOverallMbMap[i]);
  }

  if (pCtx->eSliceType == I_SLICE) {
    int64_t iExpected;
    const SSpatialLayerConfig& kLayer = kpParam->sSpatialLayers[pCtx->uiDependencyId];
    if (kpParam->iRCMode != RC_OFF_MODE) {
      // The expected picture size in bytes: 1200000 bits per second at 30 frames per second gives
      // 5000. A frame rate of 0 gives 0, which avoids the division and keeps the warning away.
      iExpected = kpParam->fMaxFrameRate > 0
                      ? static_cast<int64_t>(kLayer.iSpatialBitrate / kpParam->fMaxFrameRate / 8)
                      : 0;
    } else {
      const int32_t kiQp = kLayer.iDLayerQp;
      int64_t iPerMb = 60;
      if (kiQp < 26) iPerMb = iPerMb * (26 - kiQp) / 4;
      // The estimate halves for every full 4 steps of QP above 26: QP 34 passes 30 and 34, so 60
      // bytes per macroblock become 15.
      for (int32_t q = 26 + 4; q <= kiQp; q += 4) iPerMb /= 2;
      iExpected = iPerMb * kiMbNum;
    }
    // Both sides carry the partition count, so this asks whether an average macroblock is larger
    // than a whole slice may be. With 99 macroblocks, one partition and 5000 bytes, it warns for
    // limits below 50. Coding goes on either way.
    if (static_cast<int64_t>(pSeg->uiSliceSizeConstraint) * iPartitions < iExpected / kiPerPartition) {
      VaroLog(&pCtx->sLogCtx, VARO_LOG_WARNING,
              "Set-SliceConstraint(%d) too small for current resolution (MB# %d) under QP/BR!",
              pSeg->uiSliceSizeConstraint, kiMbNum);
    }
  }

  // At the start each partition has one slice covering all of it. The counts shrink and further
  // slices appear only as slices reach their size limit during coding.
  pSeg->iSliceNumInFrame = iPartitions;
  for (int32_t p = 0; p < iPartitions; ++p) {
    SSlice* pSlice = pLayer->ppSliceInLayer[p];
    pSlice->sSliceHeader.iFirstMbInSlice = pLayer->FirstMbIdxOfPartition[p];
    pLayer->pFirstMbIdxOfSlice[p] = pLayer->FirstMbIdxOfPartition[p];
    pLayer->pCountMbNumInSlice[p] = pLayer->EndMbIdxOfPartition[p] - pLayer->FirstMbIdxOfPartition[p] + 1;
  }
}

// Codes one partition as a run of size-limited slices until its last macroblock is done. Slice
// indices advance by the thread count, so with 4 threads partition 1 uses 1, 5, 9 and so on, and
// partitions never share a record.
int32_t VaroCodeOnePicPartition(sVaroEncCtx* pCtx, SFrameBSInfo* pFbi, SLayerBSInfo* pLayerBsInfo,
                                int32_t* pNalIdxInLayer, int32_t* pLayerSize, int32_t iFirstSliceIdx,
                                int32_t iEndMbIdx, int32_t iPartitionIdx) {
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  const int32_t kiPartitions = std::max<int32_t>(pCtx->iPartitionNum, 1);
  const int32_t kiThreads = std::max<int32_t>(pCtx->iActiveThreadsNum, 1);
  int32_t iSliceIdx = iFirstSliceIdx;
  for (;;) {
    // The next slice's record must exist before this slice may close early.
    if (iSliceIdx + kiPartitions >= pLayer->iMaxSliceNum) {
      // With several threads the tables can't be moved while others use them, so running out of
      // records is fatal. A single thread enlarges them and continues: with 35 records and one
      // partition this happens at slice 34.
      if (kiThreads > 1) {
        VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR,
                "CVaroH264SVCEncoder::VaroCodeOnePicPartition: iSliceIdx(%d) over iMaxSliceNum(%d)", iSliceIdx,
                pLayer->iMaxSliceNum);
        return kLoopFatalResult;
      }
      // The old maximum is kept because the bitstream lists are enlarged after the slice buffer
      // and need to know where the new part begins. The slice pointer is fetched only after this
      // step, as the table may have moved.
      const int32_t kiOldMax = pLayer->iMaxSliceNum;
      int32_t iRet = ReallocSliceBuffer(pCtx);
      if (iRet == 0) iRet = FrameBsRealloc(pCtx, pFbi, pLayerBsInfo, kiOldMax);
      if (iRet != 0) {
        VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR,
                "CVaroH264SVCEncoder::VaroCodeOnePicPartition: DynSliceRealloc not successful");
        return kLoopFatalResult;
      }
    }
    SSlice* pSlice = pLayer->ppSliceInLayer[iSliceIdx];
    pSlice->iSliceIdx = iSliceIdx;
    pSlice->uiThreadIdx = 0;
    // Only the partition's first slice starts at the partition's first macroblock; for later
    // slices the start in their record is kept.
    if (iSliceIdx == iPartitionIdx) pSlice->sSliceHeader.iFirstMbInSlice = pLayer->FirstMbIdxOfPartition[iPartitionIdx];
    ++pLayer->sSliceThreadInfo[0].iCodedSliceNum;
    const int32_t kiRet = CodeSliceNal(pCtx, pLayerBsInfo, pSlice, pNalIdxInLayer, pLayerSize);
    if (kiRet != 0) return kiRet;
    // The last coded index must move forward with every slice, as it is the only normal way out of
    // the loop.
    if (pLayer->LastCodedMbIdxOfPartition[iPartitionIdx] >= iEndMbIdx) break;
    iSliceIdx += kiThreads;
  }
  pLayerBsInfo->uiLayerType = VIDEO_CODING_LAYER;
  pLayerBsInfo->iNalCount = *pNalIdxInLayer;
  return 0;
}

// Codes one source picture and fills pFbi. Steps that belong to the whole picture come first, then
// the loop over the layers in sSpatialIndexMap, then the summary. A layer loop that is left by
// break has set kLoopReferenceFailure, which is handled once after the loop; other errors return
// directly, and pFbi->iLayerNum then still holds 0.
int32_t VaroEncoderEncodeExt(sVaroEncCtx* pCtx, SFrameBSInfo* pFbi, const SSourcePicture* kpSrcPic) {
  if (pCtx == nullptr || pFbi == nullptr || kpSrcPic == nullptr) return kLoopFatalResult;
  if (pCtx->bNeedsNewContext) {
    VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR,
            "VaroEncoderEncodeExt(), a failed size change left the encoder without pictures: set new parameters");
    return kLoopInvalidInputResult;
  }
  SVaroSvcCodingParam* pParam = pCtx->pSvcParam;
  pCtx->iEncoderError = 0;
  pCtx->bCurFrameMarkedAsSceneLtr = false;
  pFbi->eFrameType = VIDEO_FRAME_TYPE_SKIP;
  pFbi->iLayerNum = 0;
  // All records are cleared, including those from a longer previous picture, so a caller reading
  // past iLayerNum finds them empty.
  for (SLayerBSInfo& info : pFbi->sLayerInfo) {
    info.eFrameType = VIDEO_FRAME_TYPE_SKIP;
    info.iNalCount = 0;
  }

  // A time stamp that does not move forward is replaced by the previous one
  // plus a frame interval.
  const int32_t kiTop = pParam->iSpatialLayerNum - 1;
  const float kfFrameRate = pParam->sSpatialLayers[kiTop].fFrameRate;
  // The old time stamp is kept so that a refused picture can be undone completely.
  const int64_t kiLastTs = pCtx->iLastFrameTs;
  const int64_t iTimeStamp = RegulateTimeStamp(kpSrcPic->uiTimeStamp, kiLastTs, kfFrameRate);
  pCtx->iLastFrameTs = iTimeStamp;
  pFbi->uiTimeStamp = iTimeStamp;

  const int32_t kiSpatialNum = pCtx->pVpp->BuildSpatialPicList(pCtx, kpSrcPic);
  // Tested ahead of the general negative case so that bad input isn't reported as an allocation
  // failure.
  if (kiSpatialNum == kSpatialPicListInvalidInput) {
    // Refused for this picture only: nothing is coded and no time passes.
    pCtx->iLastFrameTs = kiLastTs;
    VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR, "VaroEncoderEncodeExt(), input picture refused, nothing coded");
    return kLoopInvalidInputResult;
  }
  if (kiSpatialNum < 0) {
    VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR, "Failed in allocating memory in BuildSpatialPicList");
    return kLoopFatalResult;
  }
  // Runs even when no layer will be coded, because the bitrate window depends on time passing. A
  // refused picture never gets here.
  VaroRcMaxBitrateWindow(pCtx, kiSpatialNum, iTimeStamp);
  if (kiSpatialNum < 1) {
    // The temporal pattern moves on even though nothing is output; otherwise the next picture
    // would meet the same uncoded index again.
    for (int32_t d = 0; d < pParam->iSpatialLayerNum; ++d) ++LayerState(pCtx, d).iCodingIndex;
    pFbi->eFrameType = VIDEO_FRAME_TYPE_SKIP;
    pFbi->sLayerInfo[0].eFrameType = VIDEO_FRAME_TYPE_SKIP;
    VaroLog(&pCtx->sLogCtx, VARO_LOG_DEBUG,
            "[Rc] Frame timestamp = %lld, skip one frame due to preprocessing return (temporal layer settings or "
            "else)",
            static_cast<long long>(iTimeStamp));
    return kLoopOk;
  }

  // The writer and frame position are reset before the first record is pointed at the start of the
  // buffer. From here on, records are chained by NextLayerRecord.
  VaroResetOutputBitstream(pCtx);
  SLayerBSInfo* pLayerBsInfo = &pFbi->sLayerInfo[0];
  pLayerBsInfo->pBsBuf = pCtx->pFrameBs;
  pLayerBsInfo->pNalLengthInByte = pCtx->pOut->pNalLen;
  int8_t iCurDid = static_cast<int8_t>(pCtx->sSpatialIndexMap[0].iDid);
  pCtx->uiDependencyId = static_cast<uint8_t>(iCurDid);
  pCtx->pCurDqLayer = pCtx->ppDqLayerList[iCurDid];
  pCtx->pCurDqLayer->pRefLayer = nullptr;
  int32_t iLayerNum = 0, iFrameSize = 0, iCurTid = 0;

  int32_t eFrameType = VIDEO_FRAME_TYPE_SKIP;
  if (!pParam->bSimulcastAVC) {
    // Without simulcast, all layers share one frame type, so the decision and the parameter sets
    // come once, ahead of the first layer. Simulcast layers decide separately inside the loop.
    eFrameType = PrepareEncoderFrame(pCtx, pLayerBsInfo, kiSpatialNum, iCurDid, iCurTid, iLayerNum, iFrameSize,
                                     iTimeStamp);
    if (pCtx->iEncoderError != 0) return pCtx->iEncoderError;
    if (eFrameType == VIDEO_FRAME_TYPE_SKIP) {
      pFbi->eFrameType = VIDEO_FRAME_TYPE_SKIP;
      pLayerBsInfo->eFrameType = VIDEO_FRAME_TYPE_SKIP;
      return kLoopOk;
    }
  } else {
    // Layers not coded at this index move on to the next one first.
    for (int32_t d = 0; d < pParam->iSpatialLayerNum; ++d) {
      SSpatialLayerInternal& state = LayerState(pCtx, d);
      if (GetTemporalLevel(&state, state.iCodingIndex, static_cast<int32_t>(pParam->uiGopSize)) == 0xFF) {
        ++state.iCodingIndex;
      }
    }
  }

  SDqLayer* pLastLayer = nullptr;
  for (int32_t iSpatialIdx = 0; iSpatialIdx < kiSpatialNum; ++iSpatialIdx) {
    const int32_t d = pCtx->sSpatialIndexMap[iSpatialIdx].iDid;
    iCurDid = static_cast<int8_t>(d);
    pCtx->uiDependencyId = static_cast<uint8_t>(d);
    SDqLayer* pLayer = pCtx->ppDqLayerList[d];
    pCtx->pCurDqLayer = pLayer;
    pLayer->pRefLayer = pLastLayer;
    // A layer coded just before in this picture lends its vectors.
    pLayer->bUseRefLayer = pLastLayer != nullptr ? 1 : 0;
    if (pParam->bSimulcastAVC) {
      eFrameType = PrepareEncoderFrame(pCtx, pLayerBsInfo, kiSpatialNum, iCurDid, iCurTid, iLayerNum, iFrameSize,
                                       iTimeStamp);
      if (pCtx->iEncoderError != 0) return pCtx->iEncoderError;
      if (eFrameType == VIDEO_FRAME_TYPE_SKIP) {
        pLayerBsInfo->eFrameType = VIDEO_FRAME_TYPE_SKIP;
        // A skipped simulcast layer leaves pLastLayer, the record pointer and iLayerNum unchanged,
        // so the next layer simply takes its record.
        continue;
      }
    }
    SSpatialLayerInternal& state = LayerState(pCtx, d);
    VaroInitFrameCoding(pCtx, eFrameType, d);
    pCtx->pVpp->AnalyzeSpatialPic(pCtx, d);
    pCtx->pEncPic = pCtx->sSpatialIndexMap[iSpatialIdx].pSrc;
    pCtx->pEncPic->iPictureType = pCtx->eSliceType;
    pCtx->pEncPic->iFramePoc = state.iPoc;

    const SSliceArgument& kArg = pParam->sSpatialLayers[d].sSliceArgument;
    if (kArg.uiSliceMode == SM_SIZELIMITED_SLICE) {
      pCtx->iActiveThreadsNum = static_cast<int16_t>(std::max<int32_t>(pParam->iMultipleThreadIdc, 1));
      if (InitAllSlicesInThread(pCtx) != 0) return kLoopFatalResult;
      // Needs the active thread count set just above, and slice records that have been initialised
      // for this picture.
      PrepareDynamicSlicing(pCtx, pCtx->iActiveThreadsNum);
    }
    // Parameter-set records may have filled the table already. This stops before the slices are
    // written over the last record.
    if (iLayerNum > MAX_LAYER_NUM_OF_FRAME - 1) {
      VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR, "VaroEncoderEncodeExt(), iLayerNum(%d) overflow(max:%d)!", iLayerNum,
              MAX_LAYER_NUM_OF_FRAME);
      return kLoopLayerOverflow;
    }
    // Base-layer slices use plain NAL types without layer ids, so a prefix unit supplies them.
    // That is needed only when the stream has further spatial layers or the setting asks for it,
    // never in simulcast.
    pCtx->bNeedPrefixNal =
        d == 0 && !pParam->bSimulcastAVC && (pParam->bPrefixNalAddingCtrl || pParam->iSpatialLayerNum > 1);
    pCtx->bInsertParaSet = pParam->bInsertParaSet;

    const bool kbBaseNal = d == 0 || pParam->bSimulcastAVC;
    if (eFrameType == VIDEO_FRAME_TYPE_IDR) {
      pCtx->eNalType = kbBaseNal ? NAL_UNIT_CODED_SLICE_IDR : NAL_UNIT_CODED_SLICE_EXT;
    } else {
      pCtx->eNalType = kbBaseNal ? NAL_UNIT_CODED_SLICE : NAL_UNIT_CODED_SLICE_EXT;
      // The PPS units written just before this picture are answered by a different slice type on
      // the first layer that gets here. Clearing iInsertPPS limits that to one use.
      if (pCtx->iInsertPPS == 3 && eFrameType == VIDEO_FRAME_TYPE_P) {
        pCtx->iInsertPPS = 0;
        pCtx->eNalType = 22;
      }
    }
    pCtx->eNalRefIdc = VaroNalPriority(iCurTid, state.iHighestTemporalId, pCtx->eSliceType == I_SLICE);

    SRefList* pRefList = pCtx->ppRefPicListExt[d];
    pCtx->pDecPic = pRefList->pNextBuffer;
    // The buffer comes from the reference list's next free picture, so its marks from earlier use
    // are replaced before it is filled.
    pCtx->pDecPic->bUsedAsRef = false;
    pCtx->pDecPic->iPictureType = pCtx->eSliceType;
    pCtx->pDecPic->iFramePoc = state.iPoc;
    pCtx->pDecPic->uiTemporalId = pCtx->uiTemporalId;
    pCtx->pDecPic->uiSpatialId = static_cast<uint8_t>(d);

    // Called now because the NAL type, priority and pictures it copies have just been set.
    InitCurrentLayer(pCtx);

    IVaroReferenceStrategy* pStrategy = pCtx->pReferenceStrategy;
    pStrategy->MarkPic();
    // Without a usable reference the P picture can't be coded. The loop is left and the code after
    // it forces an IDR picture, so the next call can recover.
    if (!pStrategy->BuildRefList(state.iPoc)) {
      VaroLog(&pCtx->sLogCtx, VARO_LOG_WARNING,
              "VaroEncoderEncodeExt(), VaroBuildRefList failed for P frames, pCtx->iNumRef0= %d. ForceCodingIDR!",
              pCtx->iNumRef0);
      pCtx->iEncoderError = kLoopReferenceFailure;
      pFbi->eFrameType = VIDEO_FRAME_TYPE_IDR;
      pLayerBsInfo->eFrameType = VIDEO_FRAME_TYPE_IDR;
      break;
    }
    if (pCtx->eSliceType != I_SLICE) pStrategy->AfterBuildRefList();
    const bool kbIdr = eFrameType == VIDEO_FRAME_TYPE_IDR;
    if (pParam->iRCMode != RC_OFF_MODE) {
      const bool kbP = pCtx->eSliceType == P_SLICE;
      pCtx->pVpp->AnalyzePictureComplexity(pCtx, pCtx->pEncPic,
                                           kbP && pCtx->iNumRef0 > 0 ? pCtx->pRefList0[0] : nullptr, d,
                                           kbP && pParam->bEnableBackgroundDetection);
    }
    VaroUpdateRefSyntax(pCtx, state.iPoc, eFrameType);
    // An IDR picture must not refer to earlier ones, so its reference is null whatever the list
    // contains. The layer's copy is renewed too, replacing the one InitCurrentLayer stored before
    // the list was built.
    pCtx->pRefPic = !kbIdr && pCtx->iNumRef0 > 0 ? pCtx->pRefList0[0] : nullptr;
    pLayer->pRefPic = pCtx->pRefPic;
    const bool kbBalance = BalancesLayer(pCtx);
    if (kbBalance) {
      // Cleared first so that the flag afterwards speaks only of this picture's adjustment.
      pLayer->bSliceMapChanged = false;
      constexpr int32_t kMaxTrackedSlices = 64;
      const int32_t kiSlices = pLayer->sSliceSeg.iSliceNumInFrame;
      int32_t iOldFirst[kMaxTrackedSlices] = {};
      // The old slice starts are saved before the map moves, which lets just the areas around
      // changed boundaries be updated. Above 64 slices, or with a count that doesn't fit the
      // table, all macroblocks are updated instead.
      const bool kbTracked = kiSlices >= 1 && kiSlices <= kMaxTrackedSlices && kiSlices <= pLayer->iMaxSliceNum;
      if (kbTracked) std::memcpy(iOldFirst, pLayer->pFirstMbIdxOfSlice, sizeof(int32_t) * kiSlices);
      if (d == 0) {
        AdjustBaseLayer(pCtx);
      } else {
        AdjustEnhanceLayer(pCtx, d);
      }
      // Set again so that the following steps work on this layer, whatever layer the adjustment
      // worked on.
      pCtx->pCurDqLayer = pLayer;
      if (pLayer->bSliceMapChanged) {
        // The new map changes which neighbours a macroblock may use, near
        // the boundaries that moved.
        if (kbTracked) {
          VaroUpdateNeighborsAfterReslice(pLayer, iOldFirst, kiSlices);
        } else {
          const int32_t kiMbs = pLayer->iMbWidth * pLayer->iMbHeight;
          for (int32_t i = 0; i < kiMbs; ++i) {
            VaroUpdateMbNeighborAvail(pLayer, &pLayer->pMbList[i], pLayer->iMbWidth,
                                      pLayer->sSliceSeg.pOverallMbMap[i]);
          }
        }
      }
    }
    VaroRcPictureInit(pCtx, iTimeStamp);
    // After rate control has set up the picture and before any slice starts, since the slices read
    // these function pointers, possibly in parallel.
    SelectMdFunctions(pCtx);

    pFbi->iCodedPoc = state.iPoc;
    pFbi->iRefPoc = pCtx->pRefPic != nullptr ? pCtx->pRefPic->iFramePoc : -1;
    pFbi->uiIdrPicId = state.uiIdrPicId;

    int32_t iNalIdxInLayer = 0, iLayerSize = 0;
    const bool kbInTasks = CodesLayerInTasks(pCtx);
    // Asked once before coding and kept, so the choice agrees with the deblocking function that
    // SelectMdFunctions has just installed.
    const bool kbDeblockedInTasks = DeblocksInSliceTasks(pCtx);
    if (kbInTasks) pCtx->iEncoderError = 0;
    const int32_t kiRet = kbInTasks ? CodeLayerSlicesInTasks(pCtx, pFbi, pLayerBsInfo, &iNalIdxInLayer, &iLayerSize)
                                    : CodeLayerSlices(pCtx, pFbi, pLayerBsInfo, &iNalIdxInLayer, &iLayerSize);
    if (kiRet != 0 && kbInTasks) {
      // The picture is lost; the next one is an IDR picture so that the
      // stream stays decodable, and the encoder goes on.
      VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR, "VaroEncoderEncodeExt(), multi-slice (mode %d) encoding error!",
              kArg.uiSliceMode);
      pCtx->iEncoderError = 0;
      pCtx->pVpp->UpdateSpatialPictures(pCtx, pParam, static_cast<int8_t>(pCtx->uiTemporalId), d);
      // Simulcast restarts only the damaged layer; -1 falls outside the layer range and so
      // restarts all layers that depend on each other.
      ForceCodingIDR(pCtx, pParam->bSimulcastAVC ? d : -1);
      return kLoopSliceTasksFailed;
    }
    // Balancing applies only to layers coded in tasks, and failed task runs have returned above,
    // so the ratios always come from a fully coded picture.
    if (kbBalance) CalcSliceComplexRatio(pLayer);
    if (kiRet != 0) {
      VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR, "VaroEncoderEncodeExt(), slice coding failed (%d) at iDid= %d",
              kiRet, d);
      pCtx->iEncoderError = kiRet;
      return kiRet;
    }
    // The post-frame skip hook never drops a coded layer.
    VaroRcPostSkip(pCtx);
    // Remembers the size and target of pictures below the highest temporal layer, for
    // RelabelToT0IfOvershooting to compare later pictures with. The context's temporal id is used
    // because a relabelled picture now belongs to layer 0 and has to be recorded as well.
    if (pCtx->uiTemporalId != state.iHighestTemporalId) {
      pCtx->iRefActBits = iLayerSize * 8;
      pCtx->iRefTargetBits = pCtx->pVaroSvcRc != nullptr ? pCtx->pVaroSvcRc[d].iTargetBits : 0;
    }

    // With one temporal layer the picture's id equals the highest id, so the first comparison
    // would never hold; the second condition covers that case.
    const bool kbReference =
        pCtx->eNalRefIdc > 0 && (pCtx->uiTemporalId < state.iHighestTemporalId || pParam->iTemporalLayerNum == 1);
    // A reference must be deblocked before it is used for prediction, as the decoder does the
    // same. Other pictures are filtered only for the dump, which saves the work.
    if (!kbDeblockedInTasks && (pParam->bDumpRecFrame || kbReference)) {
      PerformDeblockingFilter(pCtx);
    }

    VaroRcPictureUpdate(pCtx, iLayerSize);
    iFrameSize += iLayerSize;
    RcTracePicture(pCtx, iTimeStamp, iLayerSize);
    pCtx->pDecPic->iFrameAverageQp = pCtx->iGlobalQp;
    if (pCtx->pFuncList->pfMeFrameEndHook != nullptr) pCtx->pFuncList->pfMeFrameEndHook(pLayer);

    // The update moves pDecPic on to the next reconstruction; the dump and
    // the PSNR read the picture just coded.
    SPicture* pCodedPic = pCtx->pDecPic;
    // Pictures of priority 0 don't enter the reference list. If the update fails, later pictures
    // would have no sound reference, so the loop is left and an IDR picture is forced after it.
    if (pCtx->eNalRefIdc > 0 && !pStrategy->UpdateRefList()) {
      VaroLog(&pCtx->sLogCtx, VARO_LOG_WARNING, "VaroEncoderEncodeExt(), VaroUpdateRefList failed. ForceCodingIDR!");
      pCtx->iEncoderError = kLoopReferenceFailure;
      pFbi->eFrameType = eFrameType;
      pLayerBsInfo->eFrameType = eFrameType;
      break;
    }
    pCtx->pDecPic = pCodedPic;
    CheckLevelSize(pCtx, iFrameSize);
    if (pParam->bDumpRecFrame) {
      VaroDumpReconstruction(pCtx->pDecPic, state.sRecFileName, d, pCtx->bRecFlag[d], pLayer, pParam->bSimulcastAVC);
      pCtx->bRecFlag[d] = true;
    }
    if (pParam->bCalcPSNR) CalcPsnr(pCtx, pFbi);

    pLayerBsInfo->uiTemporalId = pCtx->uiTemporalId;
    pLayerBsInfo->uiSpatialId = static_cast<uint8_t>(d);
    pLayerBsInfo->uiQualityId = 0;
    pLayerBsInfo->uiLayerType = VIDEO_CODING_LAYER;
    pLayerBsInfo->iNalCount = iNalIdxInLayer;
    pLayerBsInfo->eFrameType = eFrameType;
    pLayerBsInfo->iSubSeqId = SubSeqId(eFrameType, pCtx->bCurFrameMarkedAsSceneLtr, pCtx->uiTemporalId);
    ++iLayerNum;
    // The next record's pointers depend on this one's NAL count and lengths, so it is derived only
    // after the record is complete.
    if (iLayerNum < MAX_LAYER_NUM_OF_FRAME) pLayerBsInfo = NextLayerRecord(pLayerBsInfo);

    SVaroSvcRc* pRc = pCtx->pVaroSvcRc != nullptr ? &pCtx->pVaroSvcRc[d] : nullptr;
    if (pParam->iPaddingFlag && pRc != nullptr && pRc->iPaddingSize > 0) {
      // The padding needs a record of its own after the slices; the layer just stored may have
      // taken the last one.
      if (iLayerNum > MAX_LAYER_NUM_OF_FRAME - 1) return kLoopLayerOverflow;
      int32_t iPaddingNalSize = 0;
      const int32_t kiPaddingRet = WritePadding(pCtx, pRc->iPaddingSize, &iPaddingNalSize);
      if (kiPaddingRet != 0) return kiPaddingRet;
      if (iPaddingNalSize < 1) return kLoopBitstreamFailure;
      // Cleared once the filler is written, so the same padding isn't sent again after the next
      // picture.
      pRc->iPaddingSize = 0;
      pLayerBsInfo->pNalLengthInByte[0] = iPaddingNalSize;
      iFrameSize += iPaddingNalSize;
      CloseNonVclRecord(pLayerBsInfo, 1, eFrameType, SubSeqId(eFrameType, false, 0), iLayerNum);
    }

    pCtx->eLastNalPriority[d] = pCtx->eNalRefIdc;
    pLastLayer = pLayer;

    // On failure the preprocessor's pictures no longer match the coded ones, so the call ends and
    // an IDR picture is requested.
    if (pCtx->pVpp->UpdateSpatialPictures(pCtx, pParam, static_cast<int8_t>(pCtx->uiTemporalId), d) != 0) {
      ForceCodingIDR(pCtx, d);
      VaroLog(&pCtx->sLogCtx, VARO_LOG_WARNING,
              "VaroEncoderEncodeExt(), Logic Error Found in Preprocess updating. ForceCodingIDR!");
      pFbi->eFrameType = eFrameType;
      pLayerBsInfo->eFrameType = eFrameType;
      return kLoopReferenceFailure;
    }
    if (pParam->bEnableLongTermReference && pCtx->pLtr != nullptr) {
      const SLTRState& kLtr = pCtx->pLtr[d];
      if (kbIdr || (kLtr.bLTRMarkingFlag && kLtr.uiLtrMarkState == NO_LTR_MARKING_FEEDBACK)) {
        // The mask keeps the index inside the array and assumes that the number of temporal layers
        // is a power of two.
        pCtx->bRefOfCurTidIsLtr[d][pCtx->uiTemporalId & (MAX_TEMPORAL_LAYER_NUM - 1)] = true;
      }
    }
    // Simulcast layers advance one by one as they are coded; otherwise all layers advance together
    // after the loop, including those not coded this time. A relabelled picture has set its index
    // to 0, so it continues at 1.
    if (pParam->bSimulcastAVC) ++state.iCodingIndex;
  }

  // Shared ending for the two breaks in the loop. The preprocessor is updated before the restart,
  // and pFbi->iLayerNum stays 0, so the layers coded so far aren't delivered.
  if (pCtx->iEncoderError == kLoopReferenceFailure) {
    pCtx->pVpp->UpdateSpatialPictures(pCtx, pParam, static_cast<int8_t>(pCtx->uiTemporalId), iCurDid);
    ForceCodingIDR(pCtx, iCurDid);
    VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR, "VaroEncoderEncodeExt(), Logic Error Found in temporal level. ForceCodingIDR!");
    return kLoopReferenceFailure;
  }
  if (!pParam->bSimulcastAVC) {
    for (int32_t d = 0; d < pParam->iSpatialLayerNum; ++d) ++LayerState(pCtx, d).iCodingIndex;
  }
  if (iLayerNum > MAX_LAYER_NUM_OF_FRAME) {
    VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR, "VaroEncoderEncodeExt(), iLayerNum(%d) > MAX_LAYER_NUM_OF_FRAME(%d)!",
            iLayerNum, MAX_LAYER_NUM_OF_FRAME);
    return kLoopFatalResult;
  }
  pFbi->iLayerNum = iLayerNum;
  VaroLog(&pCtx->sLogCtx, VARO_LOG_DEBUG, "VaroEncoderEncodeExt() OutputInfo iLayerNum = %d,iFrameSize = %d", iLayerNum,
          iFrameSize);
  for (int32_t i = 0; i < iLayerNum; ++i) {
    const SLayerBSInfo& kInfo = pFbi->sLayerInfo[i];
    VaroLog(&pCtx->sLogCtx, VARO_LOG_DEBUG,
            "VaroEncoderEncodeExt() OutputInfo iLayerId = %d,iNalType = %d,iNalCount = %d, first Nal Length=%d,"
            "uiSpatialId = %d,uiTemporalId = %d,iSubSeqId = %d",
            i, kInfo.uiLayerType, kInfo.iNalCount, kInfo.iNalCount > 0 ? kInfo.pNalLengthInByte[0] : 0,
            kInfo.uiSpatialId, kInfo.uiTemporalId, kInfo.iSubSeqId);
  }
  VaroEmms();
  pFbi->iFrameSizeInBytes = iFrameSize;
  pFbi->eFrameType = iLayerNum > 0 ? pFbi->sLayerInfo[iLayerNum - 1].eFrameType : eFrameType;
  // The frame takes the type of its last record, and any record that differs makes it mixed: an
  // IDR layer followed by a P layer is reported as IPMIXED. This can happen in simulcast, where
  // each layer chooses its own type.
  for (int32_t i = 0; i < iLayerNum; ++i) {
    if (pFbi->sLayerInfo[i].eFrameType != pFbi->eFrameType) pFbi->eFrameType = VIDEO_FRAME_TYPE_IPMIXED;
  }
  return kLoopOk;
}

}  // namespace VaroEnc
