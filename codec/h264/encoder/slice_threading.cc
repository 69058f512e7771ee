/*
 * Holds the support code for encoding slices in parallel: locks, task manager and worker buffers,
 * re-slicing by measured times, and collecting slice bytes into the frame. CalcSliceComplexRatio
 * turns times into shares, which DynamicAdjustSlicing uses when AdjustBaseLayer or
 * AdjustEnhanceLayer finds the times uneven. The rebuild overwrites the first-macroblock table, so
 * a caller of VaroUpdateNeighborsAfterReslice must save the old one beforehand. WriteSliceBs fills
 * each slice's buffer, VaroSetFrameToT0 may rewrite those buffers, and AppendSliceToFrameBs copies
 * them, so a change to t0 has to come before the append.
 */
#include "codec/h264/encoder/slice_threading.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "codec/h264/common/cpu.h"
#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder/slice_segment.h"
#include "codec/h264/encoder/task_manager.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/encoder_loop.h"
#include "codec/h264/rate_control.h"

namespace VaroEnc {
namespace {

// Slice index at which VaroSetFrameToT0 is made to fail; -1 matches no slice.
std::atomic<int32_t> g_iFailT0RepackAt{-1};

// Bounds the run table in DynamicAdjustSlicing and, doubled, the speed table in
// CalcSliceComplexRatio.
constexpr int32_t kMaxBalancedSlices = MAX_THREADS_NUM;
// Bounds the offset and length tables that VaroSetFrameToT0 keeps on the stack.
constexpr int32_t kMaxRelabelSlices = 64;

// The slices whose times decide the re-slicing of layer iDid.
SDqLayer* TimedLayer(sVaroEncCtx* pCtx, int32_t iDid) {
  // The layer below supplies the times when it uses a fixed slice count no larger than the thread
  // count and the current layer has a reference layer. In other cases the current layer's own
  // times count.
  SDqLayer* pCur = pCtx->pCurDqLayer;
  if (iDid > 0 && pCur->pRefLayer != nullptr) {
    const SSliceArgument& kBelow = pCtx->pSvcParam->sSpatialLayers[iDid - 1].sSliceArgument;
    if (kBelow.uiSliceMode == SM_FIXEDSLCNUM_SLICE &&
        kBelow.uiSliceNum <= static_cast<uint32_t>(pCtx->pSvcParam->iMultipleThreadIdc)) {
      return pCtx->ppDqLayerList[iDid - 1];
    }
  }
  return pCur;
}

// Unevenness of the slice times of pTimed measured against the threshold
// for its slice count.
bool SliceTimesUneven(const SDqLayer* kpTimed, int32_t iSliceNum) {
  if (kpTimed == nullptr || kpTimed->ppSliceInLayer == nullptr || iSliceNum < 1 ||
      iSliceNum > kpTimed->iMaxSliceNum) {
    return false;
  }
  uint32_t uiTotal = 0;
  for (int32_t i = 0; i < iSliceNum; ++i) {
    const SSlice* kpSlice = kpTimed->ppSliceInLayer[i];
    if (kpSlice == nullptr) return false;
    uiTotal += kpSlice->uiSliceConsumeTime;
  }
  // The total is the divisor of the shares below.
  if (uiTotal == 0) return false;
  VaroEmms();
  const float kfMean = 1.0f / static_cast<float>(iSliceNum);
  float fSum = 0.0f;
  for (int32_t i = 0; i + 1 < iSliceNum; ++i) {
    const float kfDiff =
        static_cast<float>(kpTimed->ppSliceInLayer[i]->uiSliceConsumeTime) / static_cast<float>(uiTotal) - kfMean;
    fSum += kfDiff * kfDiff;
  }
  const float kfUneven = std::sqrt(fSum / static_cast<float>(iSliceNum));
  // Stays in force for a single slice, whose unevenness is 0, so it is never re-sliced.
  float fThreshold = 1.0f;
  if (iSliceNum >= 8) {
    fThreshold = 0.032001f;
  } else if (iSliceNum >= 4) {
    fThreshold = 0.021501f;
  } else if (iSliceNum >= 2) {
    fThreshold = 0.020001f;
  }
  return kfUneven > fThreshold;
}

}  // namespace

// The setting stays until it is changed again; -1 turns it off.
void VaroFailT0RepackAtSliceForTesting(int32_t iSliceIdx) { g_iFailT0RepackAt = iSliceIdx; }

// Returns 0, or 1 on failure. A failure does not undo the earlier steps: what was made stays
// reachable through the context, and ReleaseMtResource takes it down.
int32_t RequestMtResource(sVaroEncCtx** ppCtx, SVaroSvcCodingParam* /*pParam*/, int32_t iCountBsLen,
                          int32_t /*iMaxSliceBufferSize*/, bool /*bDynamicSlice*/) {
  if (ppCtx == nullptr || *ppCtx == nullptr || iCountBsLen < 1) return 1;
  sVaroEncCtx* pCtx = *ppCtx;
  VaroCommon::CMemoryAlign* pMa = pCtx->pMemAlign;
  // Must start zeroed, since ReleaseMtResource decides by the ready flags and buffer pointers what
  // there is to release.
  SSliceThreading* pSmt = static_cast<SSliceThreading*>(pMa->VaroMallocz(sizeof(SSliceThreading), "SSliceThreading"));
  if (pSmt == nullptr) return 1;
  // Linked before the first step that can fail, otherwise a failed lock would leave the record out
  // of reach of ReleaseMtResource.
  pCtx->pSmt = pSmt;
  pSmt->iThreadBsBufferSize = iCountBsLen;
  if (VaroMutexInit(&pSmt->mutexSliceBoundary) != 0) return 1;
  pSmt->bMutexReady[0] = true;
  // The locks come before the manager: its tasks may take them as soon as
  // they exist.
  if (VaroMutexInit(&pSmt->mutexBsBufferInUse) != 0) return 1;
  pSmt->bMutexReady[1] = true;
  if (VaroMutexInit(&pSmt->mutexSliceBufferGrow) != 0) return 1;
  pSmt->bMutexReady[2] = true;
  if (VaroMutexInit(&pCtx->mutexEncoderError) != 0) return 1;
  // Flag 3 stands for a lock that lives in the context, not in this record.
  pSmt->bMutexReady[3] = true;

  pCtx->pTaskManager = VaroCreateTaskManager(pCtx, pCtx->pSvcParam->iSpatialLayerNum, false);
  if (pCtx->pTaskManager == nullptr) return 1;
  // The pool may have more threads than pThreadBsBuffer has entries, so the count is capped.
  const int32_t kiWorkers = std::min(pCtx->pTaskManager->GetPoolThreadCount(), MAX_THREADS_NUM);
  // Not cleared: a slice's bytes are written before they are read, and
  // clearing would touch every page of these frame-sized buffers.
  for (int32_t i = 0; i < kiWorkers; ++i) {
    pSmt->pThreadBsBuffer[i] =
        static_cast<uint8_t*>(pMa->VaroMalloc(static_cast<uint32_t>(iCountBsLen), "pSmt->pThreadBsBuffer"));
    if (pSmt->pThreadBsBuffer[i] == nullptr) return 1;
  }
  return 0;
}

// Works on a half-finished set-up and may be called twice, since both pointers are cleared once
// released.
void ReleaseMtResource(sVaroEncCtx** ppCtx) {
  if (ppCtx == nullptr || *ppCtx == nullptr) return;
  sVaroEncCtx* pCtx = *ppCtx;
  SSliceThreading* pSmt = pCtx->pSmt;
  // The manager first: it waits for nothing of a finished batch, but its
  // tasks must be gone before the locks they take.
  delete pCtx->pTaskManager;
  pCtx->pTaskManager = nullptr;
  if (pSmt == nullptr) return;
  VaroCommon::CMemoryAlign* pMa = pCtx->pMemAlign;
  // Destroys just the locks whose initialisation succeeded.
  if (pSmt->bMutexReady[0]) VaroMutexDestroy(&pSmt->mutexSliceBoundary);
  if (pSmt->bMutexReady[1]) VaroMutexDestroy(&pSmt->mutexBsBufferInUse);
  if (pSmt->bMutexReady[2]) VaroMutexDestroy(&pSmt->mutexSliceBufferGrow);
  if (pSmt->bMutexReady[3]) VaroMutexDestroy(&pCtx->mutexEncoderError);
  // Goes over the whole array, because the number of workers that got a buffer is not stored;
  // unused entries are null.
  for (int32_t i = 0; i < MAX_THREADS_NUM; ++i) {
    if (pSmt->pThreadBsBuffer[i] != nullptr) {
      pMa->VaroFree(pSmt->pThreadBsBuffer[i], "pSmt->pThreadBsBuffer");
      pSmt->pThreadBsBuffer[i] = nullptr;
    }
    pSmt->bThreadBsBufferInUse[i] = false;
  }
  // Freed last, as the locks, flags and buffer pointers above are all read from it.
  pMa->VaroFree(pSmt, "SSliceThreading");
  pCtx->pSmt = nullptr;
}

// The result is at least 1, even if the query reports 0 or less.
int32_t DynamicDetectCpuCores() {
  int32_t iCount = 1;
  VaroQueryLogicalProcessInfo(&iCount);
  return iCount > 0 ? iCount : 1;
}

// Gives each slice its percentage of the summed speeds, where speed is 100 times macroblocks per
// unit of time. Two slices of 60 macroblocks with times 30 and 10 have speeds 200 and 600 and get
// ratios 25 and 75, so the faster one is later given more macroblocks.
void CalcSliceComplexRatio(SDqLayer* pCurDq) {
  if (pCurDq == nullptr || pCurDq->ppSliceInLayer == nullptr) return;
  const int32_t kiSlices = std::min(pCurDq->sSliceSeg.iSliceNumInFrame, pCurDq->iMaxSliceNum);
  if (kiSlices < 1) return;
  VaroEmms();
  uint32_t uiSpeed[kMaxBalancedSlices * 2] = {};
  // Only layers of at most four slices are re-sliced; others keep their ratios.
  if (kiSlices > static_cast<int32_t>(sizeof(uiSpeed) / sizeof(uiSpeed[0]))) return;
  int32_t iSum = 0;
  for (int32_t i = 0; i < kiSlices; ++i) {
    const SSlice* kpSlice = pCurDq->ppSliceInLayer[i];
    const uint32_t t = kpSlice->uiSliceConsumeTime;
    const uint32_t uiMbs100 = static_cast<uint32_t>(kpSlice->iCountMbNumInSlice) * 100u;
    // A time of 0 counts as 1 to avoid dividing by it; otherwise adding t / 2 rounds to the
    // nearest value.
    uiSpeed[i] = t == 0 ? uiMbs100 : (uiMbs100 + t / 2) / t;
    iSum += static_cast<int32_t>(uiSpeed[i]);
  }
  for (int32_t i = 0; i < kiSlices; ++i) {
    const int32_t a = static_cast<int32_t>(uiSpeed[i]);
    // The sum is 0 only if all speeds are 0, and then each ratio becomes 0 without a division.
    pCurDq->ppSliceInLayer[i]->iSliceComplexRatio = iSum == 0 ? a * 100 : (a * 100 + iSum / 2) / iSum;
  }
}

// Makes layer 0 the current layer even when nothing is adjusted. A return of 1 means that
// re-slicing was tried; whether the map changed is recorded in bSliceMapChanged.
int32_t AdjustBaseLayer(sVaroEncCtx* pCtx) {
  SDqLayer* pLayer = pCtx->ppDqLayerList[0];
  pCtx->pCurDqLayer = pLayer;
  if (!SliceTimesUneven(pLayer, pLayer->sSliceSeg.iSliceNumInFrame)) return 0;
  DynamicAdjustSlicing(pCtx, pLayer, 0);
  return 1;
}

int32_t AdjustEnhanceLayer(sVaroEncCtx* pCtx, int32_t iDid) {
  SDqLayer* pCur = pCtx->pCurDqLayer;
  const SDqLayer* kpTimed = TimedLayer(pCtx, iDid);
  // The slice count is the current layer's even if the times come from the layer below. A count
  // above that layer's iMaxSliceNum makes the check return false.
  if (!SliceTimesUneven(kpTimed, pCur->sSliceSeg.iSliceNumInFrame)) return 0;
  DynamicAdjustSlicing(pCtx, pCur, iDid);
  return 1;
}

// Turns the ratios into run lengths, with the last slice taking what is left. For 300 macroblocks
// in rows of 20, two slices and a first ratio of 25, the runs are 75 and 225. With rate control
// and groups of 40, 75 is rounded down to 40 and the runs are 40 and 260.
void DynamicAdjustSlicing(sVaroEncCtx* pCtx, SDqLayer* pCurDq, int32_t iCurDid) {
  const int32_t N = pCurDq->iMbWidth * pCurDq->iMbHeight;
  const int32_t n = pCurDq->sSliceSeg.iSliceNumInFrame;
  VaroEmms();
  int32_t g = 0, m = pCurDq->iMbWidth;
  if (pCtx->pSvcParam->iRCMode != RC_OFF_MODE) {
    g = pCtx->pVaroSvcRc != nullptr ? pCtx->pVaroSvcRc[iCurDid].iNumberMbGom : 0;
    if (g < 1) {
      VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR,
              "[MT] DynamicAdjustSlicing(), invalid iNumMbInEachGom= %d from RC, iDid= %d, iCountNumMb= %d", g,
              iCurDid, N);
      return;
    }
    // Slices of one group each would already fill the picture, so no boundary could move.
    if (static_cast<int64_t>(g) * n >= N) return;
    m = g;
  }
  // Re-slices even counts only, and keeps every index below within iRuns and ppSliceInLayer.
  if (n < 2 || (n & 1) != 0 || n > kMaxBalancedSlices || n > pCurDq->iMaxSliceNum) return;
  int32_t iRuns[kMaxBalancedSlices] = {};
  // The largest run that still leaves each later slice its minimum m.
  int32_t M = N - (n - 1) * m;
  int32_t R = N;
  for (int32_t i = 0; i + 1 < n; ++i) {
    int32_t k = (pCurDq->ppSliceInLayer[i]->iSliceComplexRatio * N + 50) / 100;
    if (g > 0) k -= k % g;
    if (k < m) {
      k = m;
    } else if (k > M) {
      k = M;
    }
    // Giving up here leaves the layer as it was, since the runs so far are in a local table.
    if (R - k <= 0) return;
    iRuns[i] = k;
    R -= k;
    // Renewed for the next slice: with four slices, m = 20 and 200 macroblocks left after the
    // first, the second may take up to 160, which leaves 20 for each of the last two.
    M = R - (n - 2 - i) * m;
  }
  iRuns[n - 1] = R;
  pCurDq->bSliceMapChanged = VaroRebuildMbMapFromSliceSizes(pCurDq, iRuns) == 0;
}

// Returns 0 after writing the map and both tables, 1 when there are no slices or the sizes are
// already in use. kpSliceMbNum needs one entry per slice, and the sizes should add up to the
// picture, as the runs from DynamicAdjustSlicing do.
int32_t VaroRebuildMbMapFromSliceSizes(SDqLayer* pCurDq, const int32_t* kpSliceMbNum) {
  const int32_t kiSlices = pCurDq->sSliceSeg.iSliceNumInFrame;
  if (kiSlices < 1) return 1;
  bool bSame = true;
  for (int32_t i = 0; i < kiSlices; ++i) bSame = bSame && kpSliceMbNum[i] == pCurDq->pCountMbNumInSlice[i];
  if (bSame) return 1;
  const int32_t kiTotal = pCurDq->iMbWidth * pCurDq->iMbHeight;
  int32_t iFirst = 0;
  for (int32_t i = 0; i < kiSlices && iFirst < kiTotal; ++i) {
    // Cuts a run at the end of the picture so that the map is not overrun.
    const int32_t kiCount = std::min(kpSliceMbNum[i], kiTotal - iFirst);
    pCurDq->pFirstMbIdxOfSlice[i] = iFirst;
    pCurDq->pCountMbNumInSlice[i] = kiCount;
    for (int32_t j = iFirst; j < iFirst + kiCount; ++j) pCurDq->sSliceSeg.pOverallMbMap[j] = static_cast<uint16_t>(i);
    iFirst += kiCount;
  }
  return 0;
}

// Call after the rebuild, with the first indexes saved from before it. If a boundary moves from
// 150 to 75 in rows of 20, labels 75 to 149 change. The last macroblock to see one of them is 170,
// below and to the right of 149, so 75 to 170 are refreshed.
void VaroUpdateNeighborsAfterReslice(SDqLayer* pCurDq, const int32_t* kpOldFirst, int32_t iSlices) {
  const int32_t w = pCurDq->iMbWidth;
  const int32_t kiTotal = w * pCurDq->iMbHeight;
  // A macroblock's flags read its own slice and those of its left, top-left,
  // top and top-right neighbours: a label that changed in [a, b) reaches
  // the macroblocks up to b - 1 + w + 1.
  for (int32_t k = 1; k < iSlices; ++k) {
    const int32_t kiNew = pCurDq->pFirstMbIdxOfSlice[k];
    const int32_t a = std::max(0, std::min(kpOldFirst[k], kiNew));
    const int32_t b = std::max(kpOldFirst[k], kiNew);
    if (a == b) continue;
    const int32_t kiLast = std::min(kiTotal - 1, b + w);
    for (int32_t i = a; i <= kiLast; ++i) {
      VaroUpdateMbNeighborAvail(pCurDq, &pCurDq->pMbList[i], w, pCurDq->sSliceSeg.pOverallMbMap[i]);
    }
  }
}

// Packs the slice's NAL units one after another into pBs and records their lengths. An error from
// VaroEncodeNal is passed on, and uiBsPos is then not updated.
int32_t WriteSliceBs(sVaroEncCtx* pCtx, SSliceBs* pSliceBs, int32_t /*iSliceIdx*/, int32_t* pSliceSize) {
  const int32_t k = pSliceBs->iNalIndex;
  if (k > 2) return 0;
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  // The same two settings are required by VaroSetFrameToT0, which packs again from this raw copy.
  const bool kbKeepRaw = kpParam->bSceneChangeT0 && kpParam->iRCMode == RC_BITRATE_MODE;
  const int32_t kiCapacity = static_cast<int32_t>(pSliceBs->uiSize);
  uint8_t* p = pSliceBs->pBs;
  int32_t s = 0;
  for (int32_t j = 0; j < k; ++j) {
    const SVaroNalRaw& kNal = pSliceBs->sNalList[j];
    if (kbKeepRaw) {
      if (kNal.iPayloadSize < 0 || kNal.iPayloadSize > kiCapacity) return kNalDestinationTooSmall;
      // Each NAL overwrites the one before, so the last one's payload remains; VaroSetFrameToT0
      // also takes the last entry of sNalList.
      std::memcpy(pSliceBs->pBsRawNal, kNal.pRawData, static_cast<size_t>(kNal.iPayloadSize));
      pSliceBs->iBsRawNalLen = kNal.iPayloadSize;
    }
    int32_t iLen = 0;
    const int32_t kiRet = VaroEncodeNal(&kNal, &pCtx->pCurDqLayer->sLayerInfo, kiCapacity - s, p, &iLen);
    if (kiRet != kNalOk) return kiRet;
    pSliceBs->iNalLen[j] = iLen;
    s += iLen;
    p += iLen;
  }
  // A value of 0 marks a slice without bytes, which AppendSliceToFrameBs skips.
  pSliceBs->uiBsPos = static_cast<uint32_t>(s);
  *pSliceSize = s;
  return 0;
}

// Copies the slices in index order, whatever order they were finished in, and returns the bytes
// added. It returns -1 when the frame buffer or the NAL length table has no room for the next
// slice; slices copied before that stay counted.
int32_t AppendSliceToFrameBs(sVaroEncCtx* pCtx, SLayerBSInfo* pLayerBsInfo, int32_t iSliceCount) {
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  SVaroEncoderOutput* pOut = pCtx->pOut;
  // The layer's length pointer points into the output's shared table, so its distance from the
  // start is the number of entries already used.
  const int32_t kiNalUsed = static_cast<int32_t>(pLayerBsInfo->pNalLengthInByte - pOut->pNalLen);
  pLayerBsInfo->iNalCount = 0;
  int32_t iTotal = 0;
  for (int32_t i = 0; i < iSliceCount && i < pLayer->iMaxSliceNum; ++i) {
    const SSliceBs& kBs = pLayer->ppSliceInLayer[i]->sSliceBs;
    if (kBs.uiBsPos == 0) continue;
    // Checked before the copy; the sum is taken in 64 bits so that it cannot wrap.
    if (static_cast<int64_t>(pCtx->iFrameBsPos) + kBs.uiBsPos > pCtx->iFrameBsSize ||
        kiNalUsed + pLayerBsInfo->iNalCount + kBs.iNalIndex > pOut->iCountNals) {
      return -1;
    }
    std::memcpy(pCtx->pFrameBs + pCtx->iFrameBsPos, kBs.pBs, kBs.uiBsPos);
    pCtx->iFrameBsPos += static_cast<int32_t>(kBs.uiBsPos);
    iTotal += static_cast<int32_t>(kBs.uiBsPos);
    for (int32_t j = 0; j < kBs.iNalIndex; ++j) {
      pLayerBsInfo->pNalLengthInByte[pLayerBsInfo->iNalCount++] = kBs.iNalLen[j];
    }
  }
  return iTotal;
}

// Turns a costly P picture of a higher temporal layer, predicted from a t0 picture, into a t0
// picture itself. Returns true if the change was made, false if the picture keeps its temporal
// layer.
bool VaroSetFrameToT0(sVaroEncCtx* pCtx, int32_t iSliceCount) {
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  if (!kpParam->bSceneChangeT0 || pCtx->uiTemporalId == 0 || pCtx->eSliceType != P_SLICE ||
      kpParam->iRCMode != RC_BITRATE_MODE || pCtx->pRefPic == nullptr || pCtx->pRefPic->uiTemporalId != 0 ||
      pCtx->pVaroSvcRc == nullptr || pCtx->pSmt == nullptr) {
    return false;
  }
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  const int32_t kiSlices = std::min(iSliceCount, pLayer->iMaxSliceNum);
  int64_t iActBytes = 0;
  for (int32_t i = 0; i < kiSlices; ++i) {
    const SSliceBs& kBs = pLayer->ppSliceInLayer[i]->sSliceBs;
    if (kBs.uiBsPos == 0) continue;
    if (kBs.iNalIndex >= 2) {
      VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR, "pSliceBs->iNalIndex = %d, >1, cannot be changed to t0", kBs.iNalIndex);
      return false;
    }
    iActBytes += kBs.iNalLen[0];
  }
  const int32_t B = pCtx->pVaroSvcRc[0].iTargetBits;
  // The last test compares bytes with 3 / 16 of the target bits, which is 1.5 times the target in
  // bits. For a target of 8000 bits the limit is 1500 bytes, or 12000 bits.
  if (!(B < pCtx->iRefTargetBits && iActBytes * 8 > pCtx->iRefActBits && ((3 * static_cast<int64_t>(B)) >> 4) < iActBytes)) {
    return false;
  }

  // Re-pack every slice into the first worker buffer; nothing is committed
  // unless all of them fit.
  uint8_t* pScratch = pCtx->pSmt->pThreadBsBuffer[0];
  const int32_t kiScratchSize = pCtx->pSmt->iThreadBsBufferSize;
  if (pScratch == nullptr) return false;
  // An H.264 slice header carries reference marking only if nal_ref_idc is not 0, so a picture
  // coded as non-reference needs that bit inserted.
  const bool kbNonRef = pCtx->eNalRefIdc == NRI_PRI_LOWEST;
  const bool kbCabac = kpParam->iEntropyCodingModeFlag != 0;
  int32_t iOffset[kMaxRelabelSlices] = {};
  int32_t iLen[kMaxRelabelSlices] = {};
  if (kiSlices > kMaxRelabelSlices) return false;
  int32_t iUsed = 0;
  for (int32_t i = 0; i < kiSlices; ++i) {
    SSlice* pSlice = pLayer->ppSliceInLayer[i];
    SSliceBs& bs = pSlice->sSliceBs;
    if (bs.iNalIndex < 1) return false;
    // A copy, so the slice's own NAL entry keeps its old priority until all slices have been
    // packed.
    SVaroNalRaw sNal = bs.sNalList[bs.iNalIndex - 1];
    sNal.uiNalRefIdc = NRI_PRI_HIGHEST;
    sNal.pRawData = bs.pBsRawNal;
    sNal.iPayloadSize = bs.iBsRawNalLen;
    bool bOk = g_iFailT0RepackAt.load() != i;
    if (bOk && kbNonRef) {
      // Turns the header's bit position in the writer into one within the raw payload: with the
      // header at bit 808 and the NAL starting at byte 100, it is bit 8. The marking and end
      // positions count from the header start.
      const int32_t kiStartBit = pSlice->iHeaderStartBitPos - bs.sNalList[bs.iNalIndex - 1].iStartPos * 8;
      bOk = VaroInsertRefMarkingBit(bs.pBsRawNal, &sNal.iPayloadSize, static_cast<int32_t>(bs.uiSize),
                                    kiStartBit + pSlice->iRefMarkBitPos, kiStartBit + pSlice->iHeaderEndBitPos,
                                    kbCabac);
      // The raw copy now holds the grown payload.
      bs.iBsRawNalLen = sNal.iPayloadSize;
    }
    int32_t iPacked = 0;
    // The result must fit the rest of the scratch buffer and also the slice's own buffer, into
    // which it is copied back below.
    const int32_t kiRoom = std::min(kiScratchSize - iUsed, static_cast<int32_t>(bs.uiSize));
    if (bOk) bOk = VaroEncodeNal(&sNal, &pLayer->sLayerInfo, kiRoom, pScratch + iUsed, &iPacked) == kNalOk;
    if (!bOk) {
      VaroLog(&pCtx->sLogCtx, VARO_LOG_WARNING, "VaroSetFrameToT0(), re-pack of slice %d failed, picture kept as t%d",
              i, pCtx->uiTemporalId);
      // The packed bytes and lengths that AppendSliceToFrameBs reads are still the old ones here.
      return false;
    }
    iOffset[i] = iUsed;
    iLen[i] = iPacked;
    iUsed += iPacked;
  }

  VaroLog(&pCtx->sLogCtx, VARO_LOG_WARNING,
          "targetBits %d < RefTargetBits %d, && actBits %d > refActBits %d, && actBits>1.5 targetBits changed t%d to t0",
          B, pCtx->iRefTargetBits, static_cast<int32_t>(iActBytes * 8), pCtx->iRefActBits, pCtx->uiTemporalId);
  for (int32_t i = 0; i < kiSlices; ++i) {
    SSliceBs& bs = pLayer->ppSliceInLayer[i]->sSliceBs;
    SVaroNalRaw& nal = bs.sNalList[bs.iNalIndex - 1];
    nal.uiNalRefIdc = NRI_PRI_HIGHEST;
    // Cannot overrun pBs, because each packed length was limited to the slice's uiSize above.
    std::memcpy(bs.pBs, pScratch + iOffset[i], static_cast<size_t>(iLen[i]));
    bs.iNalLen[0] = iLen[i];
    bs.uiBsPos = static_cast<uint32_t>(iLen[i]);
  }
  SSpatialLayerInternal& state = pCtx->pSvcParam->sDependencyLayers[pCtx->uiDependencyId];
  // Restarts the coding index of layer 0 as well as that of the current layer.
  pCtx->pSvcParam->sDependencyLayers[0].iCodingIndex = 0;
  state.iCodingIndex = 0;
  // Follows the log call above, which still prints the old temporal layer.
  pCtx->uiTemporalId = 0;
  pCtx->eNalRefIdc = NRI_PRI_HIGHEST;
  pLayer->uiNalRefIdc = NRI_PRI_HIGHEST;
  pLayer->sLayerInfo.uiTemporalId = 0;
  return true;
}

}  // namespace VaroEnc
