/*
 * Builds, grows, orders and frees the slice records of a layer. InitSliceInLayer creates one
 * record list per worker, gives the records their buffers, and then builds tables across all
 * lists. ppSliceInLayer holds pointers into those lists, so moving a list makes its entries stale
 * until the table is filled again. InitAllSlicesInThread marks the records unused, and lists that
 * run full grow through GrowThreadSliceList or ReallocSliceBuffer. SliceLayerInfoUpdate then fits
 * the tables to the grown lists, puts the coded slices in order and enlarges the frame's NAL
 * arrays if needed.
 */
#include "codec/h264/encoder/slice_buffer.h"

#include <algorithm>
#include <cstring>

#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder_context.h"

namespace VaroEnc {
namespace {

// uiSize counts bytes, not elements of T: pCoeffLevel asks for 768 bytes to hold 384 coefficients
// of two bytes. On failure p is left null, which FreeCacheBuffer skips.
template <typename T>
bool AllocCacheBuffer(VaroCommon::CMemoryAlign* pMa, T*& p, uint32_t uiSize, const char* kpTag) {
  p = static_cast<T*>(pMa->VaroMallocz(uiSize, kpTag));
  return p != nullptr;
}

// Takes the pointer by reference and clears it, so a second call does nothing and a half-allocated
// cache can go through the same path as a full one.
template <typename T>
void FreeCacheBuffer(VaroCommon::CMemoryAlign* pMa, T*& p, const char* kpTag) {
  if (p != nullptr) {
    pMa->VaroFree(p, kpTag);
    p = nullptr;
  }
}

// Releases what a record owns but not the record itself, which is an element of a list. Null
// pointers are skipped, so records whose setup stopped halfway are accepted, provided the pointers
// not yet reached are null.
void FreeSliceBuffers(SSlice* pSlice, VaroCommon::CMemoryAlign* pMa) {
  VaroFreeMbCache(pSlice, pMa);
  SSliceBs& bs = pSlice->sSliceBs;
  if (bs.pBs != nullptr) {
    pMa->VaroFree(bs.pBs, "sSliceBs.pBs");
    bs.pBs = nullptr;
  }
  if (bs.pBsRawNal != nullptr) {
    pMa->VaroFree(bs.pBsRawNal, "sSliceBs.pBsRawNal");
    bs.pBsRawNal = nullptr;
  }
}

// The record's own bitstream buffers, or the frame's writer.
int32_t InitSliceBitstream(SSlice* pSlice, SBitWriter* pFrameBsWriter, int32_t iSliceBufferSize, bool bOwnBuffers,
                           VaroCommon::CMemoryAlign* pMa) {
  // The size is stored in both modes, also when the record gets no buffer of its own.
  pSlice->sSliceBs.uiSize = static_cast<uint32_t>(iSliceBufferSize);
  pSlice->sSliceBs.uiBsPos = 0;
  if (!bOwnBuffers) {
    pSlice->pBsWriter = pFrameBsWriter;
    pSlice->sSliceBs.pBs = nullptr;
    return kSliceOk;
  }
  // This pointer refers into the record itself. Whoever copies the record to another address has
  // to set it again, as ReallocateSliceList does.
  pSlice->pBsWriter = &pSlice->sSliceBs.sBsWrite;
  pSlice->sSliceBs.pBs = static_cast<uint8_t*>(pMa->VaroMallocz(static_cast<uint32_t>(iSliceBufferSize), "sSliceBs.pBs"));
  if (pSlice->sSliceBs.pBs == nullptr) return kSliceOutOfMemory;
  // If this second allocation fails, pBs stays attached to the record, where FreeSliceBuffers
  // finds it.
  pSlice->sSliceBs.pBsRawNal =
      static_cast<uint8_t*>(pMa->VaroMallocz(static_cast<uint32_t>(iSliceBufferSize), "sSliceBs.pBsRawNal"));
  if (pSlice->sSliceBs.pBsRawNal == nullptr) return kSliceOutOfMemory;
  return kSliceOk;
}

// A partition number of 0 or less counts as one. There is no upper limit here, so callers that
// index the worker lists clamp the result to MAX_THREADS_NUM themselves.
int32_t PartitionCount(const sVaroEncCtx* pCtx) { return pCtx->iPartitionNum > 1 ? pCtx->iPartitionNum : 1; }

// Worker lists that exist; a picture may use fewer partitions than that.
int32_t ListsInLayer(const SDqLayer* pLayer) {
  // List 0 is counted without a look, and the walk ends at the first null list. This works because
  // the lists are filled from index 0 without gaps and InitSliceThreadInfo clears the entries
  // behind them.
  int32_t iLists = 1;
  while (iLists < MAX_THREADS_NUM && pLayer->sSliceThreadInfo[iLists].pSliceBuffer != nullptr) ++iLists;
  return iLists;
}

// Adds up the capacity of the lists, not the slices coded: two lists of 9 records give 18 even
// when only 5 are in use.
int32_t SliceCountOfLists(const SDqLayer* pLayer, int32_t iLists) {
  int32_t iTotal = 0;
  for (int32_t i = 0; i < iLists && i < MAX_THREADS_NUM; ++i) iTotal += pLayer->sSliceThreadInfo[i].iMaxSliceNum;
  return iTotal;
}

// ppSliceInLayer list by list.
void FillSliceTable(SDqLayer* pLayer, int32_t iLists) {
  // The table needs room for SliceCountOfLists of the same iLists, as nothing is checked here.
  // With lists of 3 and 2 records, the first record of list 1 lands in entry 3. This is storage
  // order; ReOrderSliceInLayer produces the coded order.
  int32_t iPos = 0;
  for (int32_t t = 0; t < iLists && t < MAX_THREADS_NUM; ++t) {
    const SSliceThreadInfo& kInfo = pLayer->sSliceThreadInfo[t];
    for (int32_t i = 0; i < kInfo.iMaxSliceNum; ++i) pLayer->ppSliceInLayer[iPos++] = &kInfo.pSliceBuffer[i];
  }
}

}  // namespace

// Sizes are in bytes: 512 is two 16x16 predictions, 384 is 256 luma plus twice 64 chroma samples,
// and 816 is 408 levels of two bytes, which ends right after the four Cr DC levels at 404. The
// chain stops at the first failure and releases nothing, so the caller still has to free the
// record.
int32_t VaroAllocMbCache(SSlice* pSlice, VaroCommon::CMemoryAlign* pMa) {
  SMbCache* c = &pSlice->sMbCache;
  const bool kbOk = AllocCacheBuffer(pMa, c->pMemPredMb, 512, "pMbCache->pMemPredMb") &&
                    AllocCacheBuffer(pMa, c->pCoeffLevel, 768, "pMbCache->pCoeffLevel") &&
                    AllocCacheBuffer(pMa, c->pSkipMb, 384, "pMbCache->pSkipMb") &&
                    AllocCacheBuffer(pMa, c->pMemPredBlk4, 32, "pMbCache->pMemPredBlk4") &&
                    AllocCacheBuffer(pMa, c->pBufferInterPredMe, 2560, "pMbCache->pBufferInterPredMe") &&
                    AllocCacheBuffer(pMa, c->pPrevIntra4x4PredModeFlag, 16, "pMbCache->pPrevIntra4x4PredModeFlag") &&
                    AllocCacheBuffer(pMa, c->pRemIntra4x4PredModeFlag, 16, "pMbCache->pRemIntra4x4PredModeFlag") &&
                    AllocCacheBuffer(pMa, c->pDct, 816, "pMbCache->pDct");
  return kbOk ? kSliceOk : kSliceOutOfMemory;
}

// Frees exactly the buffers that VaroAllocMbCache obtains. Pointers that refer into them, such as
// pMemPredLuma into pMemPredMb, are not reset and must not be used afterwards.
void VaroFreeMbCache(SSlice* pSlice, VaroCommon::CMemoryAlign* pMa) {
  SMbCache* c = &pSlice->sMbCache;
  FreeCacheBuffer(pMa, c->pCoeffLevel, "pMbCache->pCoeffLevel");
  FreeCacheBuffer(pMa, c->pMemPredMb, "pMbCache->pMemPredMb");
  FreeCacheBuffer(pMa, c->pSkipMb, "pMbCache->pSkipMb");
  FreeCacheBuffer(pMa, c->pMemPredBlk4, "pMbCache->pMemPredBlk4");
  FreeCacheBuffer(pMa, c->pBufferInterPredMe, "pMbCache->pBufferInterPredMe");
  FreeCacheBuffer(pMa, c->pPrevIntra4x4PredModeFlag, "pMbCache->pPrevIntra4x4PredModeFlag");
  FreeCacheBuffer(pMa, c->pRemIntra4x4PredModeFlag, "pMbCache->pRemIntra4x4PredModeFlag");
  FreeCacheBuffer(pMa, c->pDct, "pMbCache->pDct");
}

// Stops at the first record that fails and leaves the buffers of the earlier ones attached, so the
// list must still be released with FreeSliceBuffer.
int32_t InitSliceList(SSlice* pSliceList, SBitWriter* pFrameBsWriter, int32_t iMaxSliceNum, int32_t iSliceBufferSize,
                      bool bIndependenceBsBuffer, VaroCommon::CMemoryAlign* pMa) {
  // Checked before any record is touched, and also when the records share the frame's writer and
  // allocate no bitstream buffer.
  if (iSliceBufferSize < 1) return kSliceInconsistent;
  for (int32_t i = 0; i < iMaxSliceNum; ++i) {
    SSlice* pSlice = &pSliceList[i];
    // The index counts within this list, so with several lists the same number occurs more than
    // once until InitAllSlicesInThread sets them all to -1.
    pSlice->iSliceIdx = i;
    pSlice->uiThreadIdx = 0;
    pSlice->iCountMbNumInSlice = 0;
    pSlice->sSliceHeader.iFirstMbInSlice = 0;
    if (InitSliceBitstream(pSlice, pFrameBsWriter, iSliceBufferSize, bIndependenceBsBuffer, pMa) != kSliceOk) {
      return kSliceOutOfMemory;
    }
    if (VaroAllocMbCache(pSlice, pMa) != kSliceOk) return kSliceOutOfMemory;
  }
  return kSliceOk;
}

// Creates one list, or one per worker if bThreadSlcBufferFlag is set; the flags of the layer must
// therefore be decided before the call.
int32_t InitSliceThreadInfo(sVaroEncCtx* pCtx, SDqLayer* pDqLayer, int32_t iDlayerIndex,
                            VaroCommon::CMemoryAlign* pMa) {
  int32_t iLists = 1;
  int32_t iPerList = pDqLayer->iMaxSliceNum;
  if (pDqLayer->bThreadSlcBufferFlag) {
    iLists = std::min<int32_t>(pCtx->pSvcParam->iMultipleThreadIdc, MAX_THREADS_NUM);
    if (iLists < 1) iLists = 1;
    // The extra record makes up for the rounding down: 35 slices on 4 workers give 8 + 1 = 9
    // records a list, 36 in all, where 8 a list would be only 32.
    iPerList = pDqLayer->iMaxSliceNum / iLists + 1;
  }
  for (int32_t t = 0; t < iLists; ++t) {
    SSliceThreadInfo& info = pDqLayer->sSliceThreadInfo[t];
    info.iMaxSliceNum = iPerList;
    info.iCodedSliceNum = 0;
    info.pSliceBuffer =
        static_cast<SSlice*>(pMa->VaroMallocz(static_cast<uint32_t>(sizeof(SSlice) * iPerList), "pSliceBuffer"));
    if (info.pSliceBuffer == nullptr) {
      // Keeps count and pointer in step, so a list that does not exist has no records to visit.
      info.iMaxSliceNum = 0;
      VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR,
              "CVaroH264SVCEncoder::InitSliceThreadInfo: pSliceThreadInfo->pSliceBuffer[iIdx] is NULL");
      return kSliceOutOfMemory;
    }
    const int32_t kiRet = InitSliceList(info.pSliceBuffer, &pCtx->pOut->sBsWrite, iPerList,
                                        pCtx->iSliceBufferSize[iDlayerIndex], pDqLayer->bSliceBsBufferFlag != 0, pMa);
    if (kiRet != kSliceOk) return kiRet;
  }
  // The null pointers end the walks that count lists, and the zero count makes GrowThreadSliceList
  // refuse an index without a list.
  for (int32_t t = iLists; t < MAX_THREADS_NUM; ++t) pDqLayer->sSliceThreadInfo[t] = SSliceThreadInfo{};
  return kSliceOk;
}

// Sets the two buffer flags, builds the lists they call for, then sizes the tables by the real
// number of records. On entry iMaxSliceNum is the number of slices wanted; on success it is the
// capacity of all lists together.
int32_t InitSliceInLayer(sVaroEncCtx* pCtx, SDqLayer* pDqLayer, int32_t iDlayerIndex, VaroCommon::CMemoryAlign* pMa) {
  const SSliceArgument& kArg = pCtx->pSvcParam->sSpatialLayers[iDlayerIndex].sSliceArgument;
  if (pCtx->pSvcParam->iMultipleThreadIdc < 2) {
    pDqLayer->bSliceBsBufferFlag = 0;
    pDqLayer->bThreadSlcBufferFlag = 0;
  } else {
    // Workers coding several slices at once cannot share one bit writer, so each record gets its
    // own buffers. Only size-limited slices also get a list per worker, which can then grow
    // without moving the records of another worker.
    pDqLayer->bSliceBsBufferFlag = kArg.uiSliceMode != SM_SINGLE_SLICE;
    pDqLayer->bThreadSlcBufferFlag = kArg.uiSliceMode == SM_SIZELIMITED_SLICE;
  }
  // Any failure in the lists, including a buffer size below 1, reaches the caller as
  // kSliceOutOfMemory.
  if (InitSliceThreadInfo(pCtx, pDqLayer, iDlayerIndex, pMa) != kSliceOk) return kSliceOutOfMemory;

  // Kept because iMaxSliceNum is about to be replaced. With 35 slices on 4 lists the tables get 36
  // entries, while InitSliceBoundaryInfo still receives 35.
  const int32_t kiInitialNum = pDqLayer->iMaxSliceNum;
  int32_t iLists = 1;
  while (iLists < MAX_THREADS_NUM && pDqLayer->sSliceThreadInfo[iLists].pSliceBuffer != nullptr) ++iLists;
  pDqLayer->iMaxSliceNum = SliceCountOfLists(pDqLayer, iLists);
  // Eight bytes an entry is the size of a pointer on a 64-bit platform. The two int32_t tables use
  // the same byte count, which is twice what their entries take.
  const uint32_t kuiTableSize = static_cast<uint32_t>(pDqLayer->iMaxSliceNum) * 8u;
  pDqLayer->ppSliceInLayer = static_cast<SSlice**>(pMa->VaroMallocz(kuiTableSize, "ppSliceInLayer"));
  if (pDqLayer->ppSliceInLayer == nullptr) {
    VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR, "CVaroH264SVCEncoder::InitSliceInLayer() pDqLayer->ppSliceInLayer is NULL");
    return kSliceOutOfMemory;
  }
  pDqLayer->pFirstMbIdxOfSlice = static_cast<int32_t*>(pMa->VaroMallocz(kuiTableSize, "pFirstMbIdxOfSlice"));
  if (pDqLayer->pFirstMbIdxOfSlice == nullptr) {
    VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR,
            "CVaroH264SVCEncoder::InitSliceInLayer() pDqLayer->pFirstMbIdxOfSlice is NULL");
    return kSliceOutOfMemory;
  }
  pDqLayer->pCountMbNumInSlice = static_cast<int32_t*>(pMa->VaroMallocz(kuiTableSize, "pCountMbNumInSlice"));
  if (pDqLayer->pCountMbNumInSlice == nullptr) {
    VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR,
            "CVaroH264SVCEncoder::InitSliceInLayer() pDqLayer->pCountMbNumInSlice is NULL");
    return kSliceOutOfMemory;
  }
  const int32_t kiRet = InitSliceBoundaryInfo(pDqLayer, &kArg, kiInitialNum);
  if (kiRet != 0) return kiRet;
  FillSliceTable(pDqLayer, iLists);
  return kSliceOk;
}

// iMaxSliceNum must be the list's own record count: a smaller one loses the buffers of the last
// records, a larger one reads past the array. The buffers go first because the only pointers to
// them are in the records.
void FreeSliceBuffer(SSlice** ppSliceList, int32_t iMaxSliceNum, VaroCommon::CMemoryAlign* pMa, const char* kpTag) {
  if (ppSliceList == nullptr || *ppSliceList == nullptr) return;
  for (int32_t i = 0; i < iMaxSliceNum; ++i) FreeSliceBuffers(&(*ppSliceList)[i], pMa);
  pMa->VaroFree(*ppSliceList, kpTag);
  *ppSliceList = nullptr;
}

// Copies the parameter set references and the NAL type flag. The sets themselves stay shared, and
// reference marking and reordering are not copied.
void VaroCopySliceRefFields(SSlice* pDst, const SSlice* kpSrc) {
  pDst->sSliceHeader.pSps = kpSrc->sSliceHeader.pSps;
  pDst->sSliceHeader.pPps = kpSrc->sSliceHeader.pPps;
  pDst->sSliceHeader.iSpsId = kpSrc->sSliceHeader.iSpsId;
  pDst->sSliceHeader.iPpsId = kpSrc->sSliceHeader.iPpsId;
  pDst->bSliceHeaderExt = kpSrc->bSliceHeaderExt;
}

// Reaches the records through ppSliceInLayer, so the table has to be complete; a null entry ends
// the call with an error. The value -1 is what ReOrderSliceInLayer later takes as unused.
int32_t InitAllSlicesInThread(sVaroEncCtx* pCtx) {
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  for (int32_t i = 0; i < pLayer->iMaxSliceNum; ++i) {
    SSlice* pSlice = pLayer->ppSliceInLayer[i];
    if (pSlice == nullptr) return kSliceInconsistent;
    pSlice->iSliceIdx = -1;
  }
  const int32_t kiLists = std::min(PartitionCount(pCtx), MAX_THREADS_NUM);
  for (int32_t t = 0; t < kiLists; ++t) pLayer->sSliceThreadInfo[t].iCodedSliceNum = 0;
  return kSliceOk;
}

// Estimates the new size from the share of macroblocks the partition still has to code; a single
// partition simply doubles. With macroblocks 0 to 99, the last coded one 19 and 10 records, 80 are
// left, the ratio is 8100 / 100 = 81, the increase 810 / 100 = 8 and the result 18.
int32_t NewSliceCountOfGrowth(const sVaroEncCtx* pCtx, const SDqLayer* pLayer, const SSlice* kpList,
                              int32_t iLastIdx, int32_t iOldNum) {
  const int32_t kiPartitions = PartitionCount(pCtx);
  if (kiPartitions == 1) return 2 * iOldNum;
  int32_t iPartition = 0;
  if (kpList != nullptr && iLastIdx >= 0 && iLastIdx < iOldNum && kpList[iLastIdx].iSliceIdx >= 0) {
    // Slice indexes are interleaved over the partitions, so the remainder names the partition:
    // with 4 partitions, index 6 belongs to partition 2. Without a usable last record, partition 0
    // is taken.
    iPartition = kpList[iLastIdx].iSliceIdx % kiPartitions;
  }
  iPartition = std::min(iPartition, MAX_PARTITIONS_NUM - 1);
  const int32_t kiTotal = pLayer->EndMbIdxOfPartition[iPartition] - pLayer->FirstMbIdxOfPartition[iPartition] + 1;
  const int32_t kiLeft = pLayer->EndMbIdxOfPartition[iPartition] - pLayer->LastCodedMbIdxOfPartition[iPartition];
  const int64_t kiRatio = kiTotal > 0 ? (100 * static_cast<int64_t>(kiLeft) + 100) / kiTotal : 100;
  const int64_t kiScaled = kiRatio * iOldNum;
  const int64_t kiIncrease = kiScaled >= 100 ? kiScaled / 100 : 1;
  // The increase is at least half the old size and never below 1, so a list of one record still
  // grows to 2.
  return iOldNum + static_cast<int32_t>(std::max<int64_t>(kiIncrease, iOldNum / 2));
}

// Moves a list to a new array of iNewNum records. Surviving records are copied byte for byte and
// keep their buffers, and *ppSliceList changes only once nothing can fail any more. After success
// every pointer into the old array is stale, including those in ppSliceInLayer.
int32_t ReallocateSliceList(sVaroEncCtx* pCtx, const SSliceArgument* pSliceArgument, SSlice** ppSliceList,
                            int32_t iOldNum, int32_t iNewNum) {
  if (pCtx == nullptr || pSliceArgument == nullptr || ppSliceList == nullptr || *ppSliceList == nullptr ||
      pCtx->pCurDqLayer == nullptr || iNewNum < 1 || iOldNum < 1) {
    return kSliceMissingArgument;
  }
  VaroCommon::CMemoryAlign* pMa = pCtx->pMemAlign;
  SSlice* pOld = *ppSliceList;
  // The size comes from the current layer, so the list passed in has to belong to pCurDqLayer.
  const int32_t kiBufferSize = pCtx->iSliceBufferSize[pCtx->pCurDqLayer->sLayerInfo.uiDependencyId];
  // The same condition as for bSliceBsBufferFlag in InitSliceInLayer. If the two differed, old and
  // new records of one list would use different kinds of writer.
  const bool kbOwnBuffers =
      pCtx->pSvcParam->iMultipleThreadIdc >= 2 && pSliceArgument->uiSliceMode != SM_SINGLE_SLICE;

  SSlice* pNew =
      static_cast<SSlice*>(pMa->VaroMallocz(static_cast<uint32_t>(sizeof(SSlice) * iNewNum), "pSliceBuffer"));
  if (pNew == nullptr) {
    VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR, "CVaroH264SVCEncoder::ReallocateSliceList: pNewSliceList is NULL");
    return kSliceOutOfMemory;
  }
  const int32_t kiCopied = std::min(iOldNum, iNewNum);
  std::memcpy(pNew, pOld, sizeof(SSlice) * static_cast<size_t>(kiCopied));
  if (kbOwnBuffers) {
    // The copied pointer still refers to the writer inside the old record, which is freed below.
    // Records on the frame's writer need no change.
    for (int32_t i = 0; i < kiCopied; ++i) pNew[i].pBsWriter = &pNew[i].sSliceBs.sBsWrite;
  }

  // Releases what was allocated for the new records and keeps the old list.
  auto fail = [&](int32_t iRet) {
    // Starts behind the copied records, because those share their buffers with the old list, which
    // stays in use after a failure.
    for (int32_t i = kiCopied; i < iNewNum; ++i) FreeSliceBuffers(&pNew[i], pMa);
    pMa->VaroFree(pNew, "pSliceBuffer");
    return iRet;
  };
  // New records take their starting QP from iGlobalQp, so growing needs a value of 0 or more; a
  // shrinking list does not read it.
  if (iNewNum > iOldNum && pCtx->iGlobalQp < 0) return fail(kSliceMissingArgument);
  for (int32_t i = iOldNum; i < iNewNum; ++i) {
    SSlice* pSlice = &pNew[i];
    pSlice->iSliceIdx = -1;
    pSlice->uiThreadIdx = 0;
    pSlice->iCountMbNumInSlice = 0;
    pSlice->sSliceHeader.iFirstMbInSlice = 0;
    if (InitSliceBitstream(pSlice, &pCtx->pOut->sBsWrite, kiBufferSize, kbOwnBuffers, pMa) != kSliceOk ||
        VaroAllocMbCache(pSlice, pMa) != kSliceOk) {
      return fail(kSliceOutOfMemory);
    }
    // Record 0 supplies the header fields for the new records, so a slice added in mid-picture
    // refers to the same parameter sets and carries the same reference commands. It is read from
    // the old array, which must stay alive until the loop ends.
    const SSlice& kFirst = pOld[0];
    pSlice->bSliceHeaderExt = kFirst.bSliceHeaderExt;
    pSlice->sSliceHeader.iPpsId = kFirst.sSliceHeader.iPpsId;
    pSlice->sSliceHeader.iSpsId = kFirst.sSliceHeader.iSpsId;
    pSlice->sSliceHeader.pSps = kFirst.sSliceHeader.pSps;
    pSlice->sSliceHeader.pPps = kFirst.sSliceHeader.pPps;
    pSlice->sSliceHeader.sRefMarking = kFirst.sSliceHeader.sRefMarking;
    pSlice->sSliceHeader.sRefReordering[0] = kFirst.sSliceHeader.sRefReordering[0];
    pSlice->sSliceHeader.sRefReordering[1] = kFirst.sSliceHeader.sRefReordering[1];
    pSlice->sSliceHeader.uiRefCountRequest = pCtx->uiRefCountRequest;
    pSlice->sSliceRc = SRcSlicing{};
    pSlice->sSliceRc.iCalculatedQpSlice = pCtx->iGlobalQp;
  }
  // Records dropped by a smaller list take their buffers with them.
  for (int32_t i = iNewNum; i < iOldNum; ++i) FreeSliceBuffers(&pOld[i], pMa);
  // Frees only the array: the buffers of the copied records now belong to the new list.
  pMa->VaroFree(pOld, "pSliceBuffer");
  *ppSliceList = pNew;
  return kSliceOk;
}

// Grows the list of one worker and leaves the layer's tables and iMaxSliceNum as they are.
// SliceLayerInfoUpdate brings those up to date, and until then ppSliceInLayer must not be used for
// this list.
int32_t GrowThreadSliceList(sVaroEncCtx* pCtx, SDqLayer* pDqLayer, int32_t iDlayerIndex, int32_t iThreadIdx) {
  if (pCtx == nullptr || pDqLayer == nullptr || iThreadIdx < 0 || iThreadIdx >= MAX_THREADS_NUM) {
    return kSliceMissingArgument;
  }
  SSliceThreadInfo& info = pDqLayer->sSliceThreadInfo[iThreadIdx];
  const int32_t kiOld = info.iMaxSliceNum;
  if (kiOld == 0) return kSliceMissingArgument;
  // The last record taken shows which partition the worker is on. With none taken the index is -1,
  // which selects partition 0.
  const int32_t kiNew = NewSliceCountOfGrowth(pCtx, pDqLayer, info.pSliceBuffer, info.iCodedSliceNum - 1, kiOld);
  const SSliceArgument& kArg = pCtx->pSvcParam->sSpatialLayers[iDlayerIndex].sSliceArgument;
  const int32_t kiRet = ReallocateSliceList(pCtx, &kArg, &info.pSliceBuffer, kiOld, kiNew);
  if (kiRet != kSliceOk) return kiRet;
  // Updated only after success, so the count keeps matching the array that is in place.
  info.iMaxSliceNum = kiNew;
  return kSliceOk;
}

// Grows list 0 and the layer's tables in one go, unlike GrowThreadSliceList. All records of the
// list count as taken, so the last one serves for the estimate.
int32_t ReallocSliceBuffer(sVaroEncCtx* pCtx) {
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  SSliceThreadInfo& info = pLayer->sSliceThreadInfo[0];
  const int32_t kiOld = info.iMaxSliceNum;
  if (kiOld == 0) return kSliceMissingArgument;
  const int32_t kiNew = NewSliceCountOfGrowth(pCtx, pLayer, info.pSliceBuffer, kiOld - 1, kiOld);
  const SSliceArgument& kArg =
      pCtx->pSvcParam->sSpatialLayers[pLayer->sLayerInfo.uiDependencyId].sSliceArgument;
  int32_t iRet = ReallocateSliceList(pCtx, &kArg, &info.pSliceBuffer, kiOld, kiNew);
  if (iRet != kSliceOk) return iRet;
  info.iMaxSliceNum = kiNew;
  const int32_t kiLists = std::min(PartitionCount(pCtx), MAX_THREADS_NUM);
  const int32_t kiTotal = SliceCountOfLists(pLayer, kiLists);
  // The tables must be enlarged before FillSliceTable writes the additional entries, and
  // iMaxSliceNum changes last because it tells how many old entries to copy.
  iRet = ExtendLayerBuffer(pCtx, pLayer->iMaxSliceNum, kiTotal);
  if (iRet != kSliceOk) return iRet;
  FillSliceTable(pLayer, kiLists);
  pLayer->iMaxSliceNum = kiTotal;
  return kSliceOk;
}

// Replaces the three tables by larger ones. The two macroblock tables keep their contents, but
// ppSliceInLayer is not carried over since the records may have moved; the caller has to fill it.
int32_t ExtendLayerBuffer(sVaroEncCtx* pCtx, int32_t iOldNum, int32_t iNewNum) {
  VaroCommon::CMemoryAlign* pMa = pCtx->pMemAlign;
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  const uint32_t kuiSize = static_cast<uint32_t>(iNewNum) * 8u;
  // All three first: a failure leaves the old tables in place.
  SSlice** ppSlice = static_cast<SSlice**>(pMa->VaroMallocz(kuiSize, "ppSliceInLayer"));
  int32_t* pFirst = ppSlice != nullptr ? static_cast<int32_t*>(pMa->VaroMallocz(kuiSize, "pFirstMbIdxOfSlice")) : nullptr;
  int32_t* pCount = pFirst != nullptr ? static_cast<int32_t*>(pMa->VaroMallocz(kuiSize, "pCountMbNumInSlice")) : nullptr;
  // Each allocation is tried only if the one before succeeded, so a null pCount stands for a
  // failure of any of the three.
  if (pCount == nullptr) {
    if (ppSlice == nullptr) {
      VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR, "CVaroH264SVCEncoder::ExtendLayerBuffer: ppSlice is NULL");
    } else if (pFirst == nullptr) {
      VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR, "CVaroH264SVCEncoder::ExtendLayerBuffer: pFirstMbIdxOfSlice is NULL");
    } else {
      VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR, "CVaroH264SVCEncoder::ExtendLayerBuffer: pCountMbNumInSlice is NULL");
    }
    pMa->VaroFree(pFirst, "pFirstMbIdxOfSlice");
    pMa->VaroFree(ppSlice, "ppSliceInLayer");
    return kSliceOutOfMemory;
  }
  const int32_t kiCopied = std::max(0, std::min(iOldNum, iNewNum));
  if (pLayer->pFirstMbIdxOfSlice != nullptr) {
    std::memcpy(pFirst, pLayer->pFirstMbIdxOfSlice, sizeof(int32_t) * static_cast<size_t>(kiCopied));
  }
  if (pLayer->pCountMbNumInSlice != nullptr) {
    std::memcpy(pCount, pLayer->pCountMbNumInSlice, sizeof(int32_t) * static_cast<size_t>(kiCopied));
  }
  pMa->VaroFree(pLayer->ppSliceInLayer, "ppSliceInLayer");
  pMa->VaroFree(pLayer->pFirstMbIdxOfSlice, "pFirstMbIdxOfSlice");
  pMa->VaroFree(pLayer->pCountMbNumInSlice, "pCountMbNumInSlice");
  pLayer->ppSliceInLayer = ppSlice;
  pLayer->pFirstMbIdxOfSlice = pFirst;
  pLayer->pCountMbNumInSlice = pCount;
  return kSliceOk;
}

// Turns the interleaved indexes of the workers into positions in the picture and puts unused
// records behind them. With 2 partitions of 3 and 2 slices the offsets are 0 and 3: index 4 goes
// to 4 / 2 + 0 = 2, index 3 to 3 / 2 + 3 = 4, and unused records start at 5. In other modes there
// is one partition and the index stays as it is.
int32_t ReOrderSliceInLayer(sVaroEncCtx* pCtx, uint32_t uiSliceMode, int32_t iThreadNum) {
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  const int32_t kiLists = std::max(1, std::min(iThreadNum, MAX_THREADS_NUM));
  const int32_t kiPartitions = uiSliceMode == SM_SIZELIMITED_SLICE ? kiLists : 1;
  int32_t iOffset[MAX_THREADS_NUM] = {};
  int32_t iTotal = 0;
  if (uiSliceMode == SM_SIZELIMITED_SLICE) {
    for (int32_t p = 0; p < kiPartitions; ++p) {
      iOffset[p] = iTotal;
      iTotal += pLayer->NumSliceCodedOfPartition[p];
    }
  } else {
    iTotal = GetCurrentSliceNum(pLayer);
  }
  if (iTotal != pLayer->sSliceSeg.iSliceNumInFrame || iTotal < 0) return kSliceInconsistent;

  const int32_t kiMax = pLayer->iMaxSliceNum;
  // Cleared so that two records claiming one position show up: they leave a null entry elsewhere,
  // which the last loop finds.
  for (int32_t i = 0; i < kiMax; ++i) pLayer->ppSliceInLayer[i] = nullptr;
  int32_t iUnused = 0;
  int32_t iUsed = 0;
  // Every list, also those of workers this picture's partitions left idle.
  const int32_t kiWalk = std::max(kiLists, ListsInLayer(pLayer));
  for (int32_t t = 0; t < kiWalk; ++t) {
    SSliceThreadInfo& info = pLayer->sSliceThreadInfo[t];
    if (info.pSliceBuffer == nullptr) return kSliceInconsistent;
    for (int32_t i = 0; i < info.iMaxSliceNum; ++i) {
      SSlice* pSlice = &info.pSliceBuffer[i];
      int32_t iPos;
      if (pSlice->iSliceIdx == -1) {
        iPos = iTotal + iUnused++;
      } else {
        const int32_t k = pSlice->iSliceIdx;
        if (k < 0) return kSliceInconsistent;
        iPos = k / kiPartitions + iOffset[k % kiPartitions];
        // The index is overwritten with the position, so with several partitions a second call on
        // the same picture would convert it again and give a wrong order.
        pSlice->iSliceIdx = iPos;
        ++iUsed;
      }
      if (iPos >= kiMax) return kSliceInconsistent;
      pLayer->ppSliceInLayer[iPos] = pSlice;
    }
  }
  // Every record must be accounted for, which requires iMaxSliceNum to equal the sum of the lists.
  // SliceLayerInfoUpdate ensures this for grown lists before it calls here.
  if (iUsed != iTotal || iTotal + iUnused != kiMax) return kSliceInconsistent;
  for (int32_t i = 0; i < iTotal; ++i) {
    if (pLayer->ppSliceInLayer[i] == nullptr || pLayer->ppSliceInLayer[i]->iSliceIdx != i) return kSliceInconsistent;
  }
  return kSliceOk;
}

// Completes the layer once its slices are coded. The order is fixed: tables first, then the slice
// order that relies on their size, then the NAL count that reads the slices through the table.
int32_t SliceLayerInfoUpdate(sVaroEncCtx* pCtx, SFrameBSInfo* pFrameBsInfo, SLayerBSInfo* pLayerBsInfo,
                             uint32_t uiSliceMode) {
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  const int32_t kiPartitions = std::min(PartitionCount(pCtx), MAX_THREADS_NUM);
  const int32_t kiTotal = SliceCountOfLists(pLayer, std::max(kiPartitions, ListsInLayer(pLayer)));
  if (kiTotal > pLayer->iMaxSliceNum) {
    const int32_t kiRet = ExtendLayerBuffer(pCtx, pLayer->iMaxSliceNum, kiTotal);
    if (kiRet != kSliceOk) return kiRet;
    pLayer->iMaxSliceNum = kiTotal;
  }
  const int32_t kiRet = ReOrderSliceInLayer(pCtx, uiSliceMode, kiPartitions);
  if (kiRet != kSliceOk) {
    VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR, "CVaroH264SVCEncoder::SliceLayerInfoUpdate: ReOrderSliceInLayer failed");
    return kiRet;
  }
  int32_t iNalCount = 0;
  const int32_t kiSlices = GetCurrentSliceNum(pLayer);
  for (int32_t i = 0; i < kiSlices; ++i) {
    const SSlice* kpSlice = pLayer->ppSliceInLayer[i];
    // A record with nothing in its own bitstream buffer adds no NAL units, whatever its iNalIndex
    // holds.
    if (kpSlice->sSliceBs.uiBsPos != 0) iNalCount += kpSlice->sSliceBs.iNalIndex;
  }
  // Has to be stored before the sum over the frame's layers below, which reads it back.
  pLayerBsInfo->iNalCount = iNalCount;
  int64_t iFrameNals = 0;
  for (const SLayerBSInfo& kInfo : pFrameBsInfo->sLayerInfo) iFrameNals += kInfo.iNalCount;
  if (iFrameNals > pCtx->pOut->iCountNals) {
    return FrameBsRealloc(pCtx, pFrameBsInfo, pLayerBsInfo, pLayer->iMaxSliceNum);
  }
  return kSliceOk;
}

// Enlarges the NAL list and the length array together. The addition covers one NAL unit per slice
// and spatial layer, plus one per slice for prefix units: 2 layers with prefix, 36 slices and 100
// old entries give 3 * 36 + 100 = 208.
int32_t FrameBsRealloc(sVaroEncCtx* pCtx, SFrameBSInfo* pFrameBsInfo, SLayerBSInfo* pLayerBsInfo,
                       int32_t iMaxSliceNumOld) {
  VaroCommon::CMemoryAlign* pMa = pCtx->pMemAlign;
  SVaroEncoderOutput* pOut = pCtx->pOut;
  const int32_t kiCountNals =
      ((pCtx->bNeedPrefixNal ? 1 : 0) + pCtx->pSvcParam->iSpatialLayerNum) * iMaxSliceNumOld + pOut->iCountNals;

  SVaroNalRaw* pNalList = static_cast<SVaroNalRaw*>(
      pMa->VaroMallocz(static_cast<uint32_t>(kiCountNals) * sizeof(SVaroNalRaw), "pOut->sNalList"));
  if (pNalList == nullptr) {
    VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR, "CVaroH264SVCEncoder::FrameBsRealloc: pNalList is NULL");
    return kSliceOutOfMemory;
  }
  int32_t* pNalLen =
      static_cast<int32_t*>(pMa->VaroMallocz(static_cast<uint32_t>(kiCountNals) * sizeof(int32_t), "pOut->pNalLen"));
  if (pNalLen == nullptr) {
    pMa->VaroFree(pNalList, "pOut->sNalList");
    VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR, "CVaroH264SVCEncoder::FrameBsRealloc: pNalLen is NULL");
    return kSliceOutOfMemory;
  }
  // Both new arrays exist at this point, so the earlier failure returns leave the old ones
  // untouched and in use.
  std::memcpy(pNalList, pOut->sNalList, sizeof(SVaroNalRaw) * static_cast<size_t>(pOut->iCountNals));
  std::memcpy(pNalLen, pOut->pNalLen, sizeof(int32_t) * static_cast<size_t>(pOut->iCountNals));
  pMa->VaroFree(pOut->sNalList, "pOut->sNalList");
  pMa->VaroFree(pOut->pNalLen, "pOut->pNalLen");
  pOut->sNalList = pNalList;
  pOut->pNalLen = pNalLen;
  pOut->iCountNals = kiCountNals;

  SLayerBSInfo* pInfo = pFrameBsInfo->sLayerInfo;
  // The layer records point into the freed length array, so their pointers are rebuilt from the
  // NAL counts: with counts 2 and 5 the third layer starts at entry 7. Layers behind pLayerBsInfo
  // are not set here.
  pInfo[0].pNalLengthInByte = pNalLen;
  for (SLayerBSInfo* p = pInfo + 1; p <= pLayerBsInfo && p < pInfo + MAX_LAYER_NUM_OF_FRAME; ++p) {
    p->pNalLengthInByte = p[-1].pNalLengthInByte + p[-1].iNalCount;
  }
  return kSliceOk;
}

}  // namespace VaroEnc
