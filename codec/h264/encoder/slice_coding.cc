/*
 * Codes one slice, from its header through its macroblocks to its end syntax. VaroCodeOneSlice
 * prepares the slice and picks one of four loops: intra or inter, with a fixed or a size-limited
 * end. Each loop saves the writer state, fills the caches, decides the macroblock and writes it; a
 * write refused for a level overflow can be rewound and repeated at a higher QP. The size-limited
 * loops also rewind a macroblock that makes the slice too long and let it open the next slice,
 * whose record must already exist. Slices of one layer may run at the same time, so shared fields
 * are stored only on a change or atomically.
 */
#include "codec/h264/encoder/slice_coding.h"

#include "codec/h264/encoder/slice_threading.h"

#include "codec/h264/encoder/md_inter.h"

#include <atomic>
#include <cstring>

#include "codec/h264/encoder/cavlc_writer.h"
#include "codec/h264/encoder/encode_mb.h"
#include "codec/h264/encoder/feature_search.h"
#include "codec/h264/encoder/entropy_dispatch.h"
#include "codec/h264/encoder/md.h"
#include "codec/h264/encoder/md_inter.h"
#include "codec/h264/encoder/screen_search.h"
#include "codec/h264/encoder/slice_header.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/rate_control.h"
#include "codec/h264/paraset_strategy.h"

namespace VaroEnc {
namespace {

// Retried macroblocks rise by 2; one above this cannot rise any more.
constexpr int32_t kMaxRetryQp = 49;
// Bytes kept free below the size constraint: with a constraint of 1500, a slice is ended once it
// holds more than 1400 bytes.
constexpr int32_t kSizeMargin = 100;

inline int32_t Clip51(int32_t v) { return v < 0 ? 0 : (v > 51 ? 51 : v); }

inline bool IsCabac(const sVaroEncCtx* pCtx) { return pCtx->pSvcParam->iEntropyCodingModeFlag != 0; }

int32_t ChromaQpOffset(const SDqLayer* kpLayer) {
  return kpLayer->pPps != nullptr ? kpLayer->pPps->uiChromaQpIndexOffset : 0;
}

// A refused macroblock is coded again 2 QP higher; false when it cannot rise.
bool RaiseMbQp(const SDqLayer* kpLayer, SMB* pCurMb) {
  // QP 49 may still rise to 51, the highest value; 50 would become 52, so it is refused.
  if (pCurMb->uiLumaQp > kMaxRetryQp) return false;
  pCurMb->uiLumaQp = static_cast<uint8_t>(pCurMb->uiLumaQp + 2);
  // Chroma QP follows the raised luma QP. The offset can push the sum out of the table, for
  // example 50 + 4 = 54, which is clipped to 51.
  pCurMb->uiChromaQp = g_kuiChromaQpTable[Clip51(pCurMb->uiLumaQp + ChromaQpOffset(kpLayer))];
  // The decision starts again from an empty pattern.
  pCurMb->uiCbp = 0;
  return true;
}

// Returns a pointer to the middle of the row for this QP, so that signed vector differences can
// index it directly: a row of 2001 entries is valid from -1000 to 1000. The product is formed in
// 64 bits to keep it from overflowing. Without a table the result is null.
uint16_t* MvdCostRow(const sVaroEncCtx* pCtx, int32_t iQp) {
  if (pCtx->pMvdCostTable == nullptr) return nullptr;
  return pCtx->pMvdCostTable + static_cast<int64_t>(iQp) * pCtx->iMvdCostTableStride +
         (pCtx->iMvdCostTableSize - 1) / 2;
}

// The part of the decision record that a P decision starts from.
void ResetInterMd(sVaroEncCtx* pCtx, SSlice* pSlice, SVaroMD* pMd, SMB* pCurMb) {
  // Lambda and the cost row depend on the QP, so this function has to run again for each attempt
  // after the QP was raised.
  pMd->iLambda = static_cast<int32_t>(g_kuiLambdaByQp[pCurMb->uiLumaQp]);
  pMd->pMvdCostTable = MvdCostRow(pCtx, pCurMb->uiLumaQp);
  pMd->iMbPixX = 16 * pCurMb->iMbX;
  pMd->iMbPixY = 16 * pCurMb->iMbY;
  pMd->bSearchLimitFlag = pCurMb->bSCCOpt;
  for (int32_t& m : pMd->iBlock8x8SearchMethod) m = 0;
  (void)pSlice;
}

// The cross search's gain of an inter macroblock of an intra-block-copy slice.
void AddCrossCostGain(SSlice* pSlice, const SMB* kpCurMb, const SMbCache* kpMbCache) {
  if (!(kpCurMb->bEnableIBC && pSlice->bIbcActive)) return;
  if (!IS_INTER(kpCurMb->uiMbType) || kpCurMb->uiMbType == MB_TYPE_SKIP) return;
  // The first index is 1 when the reference is the picture being coded itself, that is a block
  // copy, and 0 for another picture. The second separates 16x16 macroblocks from the smaller
  // partitions.
  const int32_t i = kpMbCache->pRefMb[0] == kpMbCache->pDecMb[0] ? 1 : 0;
  const int32_t j = kpCurMb->uiMbType == MB_TYPE_16x16 ? 0 : 3;
  pSlice->uiFmeCostGain += pSlice->uiCrossCostGain[i][j];
}

// CAVLC writes the levels of an 8x8 block as four interleaved 4x4 blocks.
void RegroupMb8x8ForCavlc(SVaroFuncPtrList* f, SMB* pCurMb, SMbCache* pMbCache) {
  // Regrouping cannot be done in place, since each output block gathers levels from the whole 8x8
  // block. The copy starts with all 256 levels, so 8x8 blocks without a pattern bit come back
  // unchanged.
  alignas(32) int16_t iLevels[256];
  std::memcpy(iLevels, pMbCache->pDct, sizeof(iLevels));
  for (int32_t q = 0; q < 4; ++q) {
    if (!(pCurMb->uiCbp & (1 << q))) continue;
    uint8_t uiFlags[8] = {};
    VaroRegroup8x8Levels(iLevels + 64 * q, pMbCache->pDct + 64 * q, uiFlags);
    for (int32_t j = 0; j < 4; ++j) {
      // The counts must describe the regrouped 4x4 blocks, because CAVLC chooses its tables by the
      // counts of neighbouring 4x4 blocks.
      pCurMb->pNonZeroCount[g_kuiMbCountScan4Idx[4 * q + j]] =
          static_cast<uint8_t>(f->pfGetNoneZeroCount(iLevels + 64 * q + 16 * j));
    }
  }
  std::memcpy(pMbCache->pDct, iLevels, sizeof(iLevels));
}

// Writes the macroblock; a refusal at a QP that can still rise is retried
// by the caller. Returns the writer's result.
int32_t WriteMb(sVaroEncCtx* pCtx, SSlice* pSlice, SMB* pCurMb) {
  // The decision or the regrouping may have changed the macroblock's counts, so the cache is
  // refreshed right before the writer runs.
  VaroUpdateNzcCache(pCurMb, &pSlice->sMbCache);
  return pCtx->pFuncList->pfWriteMbSyntax(pCtx, pSlice, pCurMb);
}

// Whether a refusal is retried: only a level beyond the escape range, which
// a higher QP cures, and only while the QP can rise.
bool RetryAfterRefusal(sVaroEncCtx* pCtx, SSlice* pSlice, SMB* pCurMb, SMbStash* pStash, int32_t iRet,
                       bool bBothCoders) {
  if (iRet != ENC_RETURN_VLCOVERFLOWFOUND) return false;
  // The fixed loops pass false for bBothCoders, so there a CABAC refusal ends the slice with the
  // error; the size-limited loops retry with either coder.
  if (!bBothCoders && IsCabac(pCtx)) return false;
  // The QP is raised before the writer is rewound. If it cannot rise, the state stays as it is and
  // the caller returns the error.
  if (!RaiseMbQp(pCtx->pCurDqLayer, pCurMb)) return false;
  pSlice->iMbSkipRun = pCtx->pFuncList->pfRestoreMbWriterState(pStash, pSlice);
  return true;
}

void DecideIntraMb(sVaroEncCtx* pCtx, SSlice* pSlice, SVaroMD* pMd, SMB* pCurMb) {
  pMd->iLambda = static_cast<int32_t>(g_kuiLambdaByQp[pCurMb->uiLumaQp]);
  // Marks the bits coded during the decision as trial coding; the flag must be cleared before
  // WriteMb produces the real ones.
  pSlice->sCabacCtx.bTrialCoding = 1;
  VaroMdIntraMb(pCtx, pMd, pCurMb, &pSlice->sMbCache);
  pSlice->sCabacCtx.bTrialCoding = 0;
}

// Intra block copy in an intra slice: decided as an inter macroblock.
void DecideIbcMb(sVaroEncCtx* pCtx, SSlice* pSlice, SVaroMD* pMd, SMB* pCurMb) {
  SVaroFuncPtrList* f = pCtx->pFuncList;
  pMd->uiRef = static_cast<int8_t>(pSlice->sSliceHeader.uiNoRefFlag);
  pMd->bMdUsingSad = pCtx->pSvcParam->iComplexityMode == LOW_COMPLEXITY;
  pMd->bCheckTransform8x8 = 0;
  ResetInterMd(pCtx, pSlice, pMd, pCurMb);
  // Block copy in an intra slice takes the plain decision, whatever the
  // last P picture of the layer installed.
  const PInterMdFunc kpfInterMd = f->pfInterMd == VaroMdInterMbEnhLayer ? VaroMdInterMb : f->pfInterMd;
  pSlice->sCabacCtx.bTrialCoding = 1;
  kpfInterMd(pCtx, pMd, pSlice, pCurMb, &pSlice->sMbCache);
  pSlice->sCabacCtx.bTrialCoding = 0;
  AddCrossCostGain(pSlice, pCurMb, &pSlice->sMbCache);
  VaroUpdateMbRefType(pCtx->pCurDqLayer->pDecPic->uiRefMbType, pSlice, pCurMb, pMd);
}

// The slice map set the index before the slices started; a neighbouring
// slice deblocking at the same time reads it, so only a change is stored.
void SetMbSliceIdc(SMB* pCurMb, const SSlice* kpSlice) {
  const uint16_t kuiIdc = static_cast<uint16_t>(kpSlice->iSliceIdx);
  if (pCurMb->uiSliceIdc != kuiIdc) pCurMb->uiSliceIdc = kuiIdc;
}

// Slice indices of one partition are spaced by the partition count: with two partitions, slices 1,
// 3 and 5 belong to partition 1. A count of zero is taken as one, which also avoids a division by
// zero.
int32_t PartitionOf(const sVaroEncCtx* pCtx, const SSlice* kpSlice) {
  const int32_t kiPartitions = pCtx->iPartitionNum > 0 ? pCtx->iPartitionNum : 1;
  return kpSlice->iSliceIdx % kiPartitions;
}

// Records how far the partition has come, with iLastMb as the last macroblock kept. The growth of
// the slice lists reads the position, and the re-ordering of the slices reads the count.
void EndSizeLimitedSlice(sVaroEncCtx* pCtx, SSlice* pSlice, int32_t iLastMb) {
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  const int32_t p = PartitionOf(pCtx, pSlice);
  pLayer->LastCodedMbIdxOfPartition[p] = iLastMb;
  ++pLayer->NumSliceCodedOfPartition[p];
}

// Shared by all encoders in the process and counted up from concurrent calls, hence atomic. It
// counts one-slice pictures in a row whose good-frame count was zero.
std::atomic<int32_t> g_iSlicesWithoutGoodFrames{0};

// The size-limited CABAC loops keep a copy of the slice's bytes: a carry of a
// macroblock taken back may have changed bytes written before it.
void GiveCabacByteCopy(sVaroEncCtx* pCtx, const SSlice* kpSlice, SMbStash* pStash) {
  if (!IsCabac(pCtx)) return;
  // Each worker has its own buffer, so slices running at the same time do not overwrite each
  // other's copy. With CAVLC the pointer stays null from the stash's initialisation.
  const uint32_t kuiIdx = kpSlice->uiThreadIdx < MAX_THREADS_NUM ? kpSlice->uiThreadIdx : 0;
  pStash->pSavedCabacBytes = pCtx->pDynamicSliceBs[kuiIdx];
  pStash->iSavedCabacBytesSize = pStash->pSavedCabacBytes != nullptr ? pCtx->iDynamicSliceBsSize : 0;
}

}  // namespace

// Decides whether the slice uses block copy, from the two residual mode counts its record still
// holds, and then seeds these counts for the next decision. Returns true when block copy was
// turned on by the ratio alone, without the switch flag; the caller must then set the thresholds
// anew.
bool VaroDecideIbcState(SSlice* pSlice, int32_t iEncSpeedupIdx, bool bFMESwitchFlag, uint32_t* pFMEGoodFrameCount,
                        bool bOneSliceInPicture) {
  uint32_t uiNoCount = 0;
  if (pFMEGoodFrameCount == nullptr) pFMEGoodFrameCount = &uiNoCount;
  uint32_t uiRatio = 100 * pSlice->uiResidualModeCount[1] / (pSlice->uiResidualModeCount[0] + 1);
  if (pSlice->sSliceHeader.eSliceType == I_SLICE) uiRatio *= 2;
  bool bActive = iEncSpeedupIdx == 0 && bFMESwitchFlag;
  pSlice->bIbcActive = bActive;
  bool bResetThresholds = false;
  if (iEncSpeedupIdx == 0 && uiRatio >= 200) {
    // The counter is raised only while it is at most 19, so one step can take it to 39 at the
    // highest.
    if (*pFMEGoodFrameCount <= 19) {
      *pFMEGoodFrameCount += uiRatio >= 600 ? 20 : uiRatio >= 300 ? 15 : 8;
    }
    bActive = true;
    if (!bFMESwitchFlag) {
      pSlice->bIbcActive = 1;
      bResetThresholds = true;
    }
  }
  pSlice->uiResidualModeCount[0] = bActive ? 0 : 1;
  pSlice->uiResidualModeCount[1] = bActive ? 1 : 0;
  pSlice->uiFmeCostGain = 0;
  if (bOneSliceInPicture) {
    if (*pFMEGoodFrameCount == 0) {
      // After 100 such pictures the good-frame count is set to 2. The next one-slice picture using
      // that counter then finds it above zero and clears the run.
      if (++g_iSlicesWithoutGoodFrames >= 100) *pFMEGoodFrameCount = 2;
    } else {
      g_iSlicesWithoutGoodFrames = 0;
    }
  }
  return bResetThresholds;
}

void VaroUpdateMbRefType(uint32_t* pRefMbType, SSlice* pSlice, SMB* pCurMb, SVaroMD* pMd) {
  int32_t* pSkipSad = pSlice->sMbCache.pMbSkipSadRef;
  // Zero is stored for a macroblock that is not skipped, so no value of an earlier picture stays
  // behind.
  if (pSkipSad != nullptr) *pSkipSad = pCurMb->uiMbType == MB_TYPE_SKIP ? pMd->iPredSkipSad : 0;
  if (pRefMbType != nullptr) pRefMbType[pCurMb->iMbXY] = pCurMb->uiMbType;
}

// Splits the 64 levels of an 8x8 block into four blocks of 16, each taking every fourth level:
// block 1 gets levels 1, 5, 9 and so on up to 61. Source and destination must not overlap. The
// flags are written at positions 0, 1, 4 and 5, so pFlags needs at least six entries.
void VaroRegroup8x8Levels(int16_t* pDst, const int16_t* pSrc, uint8_t* pFlags) {
  static constexpr int32_t kFlagPos[4] = {0, 1, 4, 5};
  for (int32_t b = 0; b < 4; ++b) {
    bool bNonZero = false;
    for (int32_t i = 0; i < 16; ++i) {
      pDst[16 * b + i] = pSrc[4 * i + b];
      bNonZero |= pDst[16 * b + i] != 0;
    }
    pFlags[kFlagPos[b]] = bNonZero ? 1 : 0;
  }
}

void AddSliceBoundary(sVaroEncCtx* pCtx, SSlice* pCurSlice, SSliceSeg* pSliceSeg, int32_t iCurMbIdx,
                      int32_t iFirstMbIdxOfNextSlice, int32_t iLastMbIdxInPartition) {
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  const int32_t kiPartitions = pCtx->iPartitionNum > 0 ? pCtx->iPartitionNum : 1;
  // The next slice of the same partition is one partition count further: with two partitions,
  // slice 3 is followed by slice 5.
  const uint16_t kuiNextSlice = static_cast<uint16_t>(pSliceSeg->pOverallMbMap[iCurMbIdx] + kiPartitions);
  SSliceThreadInfo& info = pLayer->sSliceThreadInfo[pCurSlice->uiThreadIdx];
  // With one partition the slice index is also the record index. With several, a worker's list
  // holds only its own slices, so the next record follows those it has coded. The caller has
  // checked that this record exists.
  SSlice* pNext = kiPartitions == 1 ? &info.pSliceBuffer[kuiNextSlice] : &info.pSliceBuffer[info.iCodedSliceNum + 1];
  pNext->bSliceHeaderExt = pLayer->eNalType == NAL_UNIT_CODED_SLICE_EXT;
  // The whole header is copied first and the first macroblock replaced after it; the other way
  // round the copy would overwrite it.
  pNext->sSliceHeader = pCurSlice->sSliceHeader;
  pNext->sSliceHeader.iFirstMbInSlice = iFirstMbIdxOfNextSlice;
  // Other partitions read these entries as neighbours while they code.
  for (int32_t i = iFirstMbIdxOfNextSlice; i <= iLastMbIdxInPartition; ++i) {
    std::atomic_ref<uint16_t>(pSliceSeg->pOverallMbMap[i]).store(kuiNextSlice, std::memory_order_relaxed);
  }

  // Neighbour flags change for the rest of this row and the next row up to
  // the macroblock below the new slice's first one.
  const int32_t kiMbWidth = pLayer->iMbWidth;
  // With a width of 40 and a new slice at macroblock 45, the flags change up to 85: its upper left
  // neighbour 44 is in the old slice, while from 86 on the neighbours above are in the new one. A
  // slice starting a row, say at 80, changes only that row, 80 to 119.
  int32_t iEnd = iFirstMbIdxOfNextSlice + (iFirstMbIdxOfNextSlice % kiMbWidth == 0 ? kiMbWidth - 1 : kiMbWidth);
  if (iEnd > iLastMbIdxInPartition) iEnd = iLastMbIdxInPartition;
  for (int32_t i = iFirstMbIdxOfNextSlice; i <= iEnd; ++i) {
    VaroUpdateMbNeighborAvail(pLayer, &pLayer->pMbList[i], kiMbWidth, kuiNextSlice);
  }
}

// Called after a macroblock was written, to decide whether it must be taken back. On true, the
// next slice is already set up with this macroblock as its first, and the caller has to rewind the
// writer and leave its loop. On false, nothing was changed.
bool DynSlcJudgeSliceBoundaryStepBack(sVaroEncCtx* pCtx, SSlice* pSlice, SSliceSeg* pSliceSeg, int32_t iCurMbIdx,
                                      SMbStash* pStash) {
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  const int32_t p = PartitionOf(pCtx, pSlice);
  const int32_t kiEnd = pLayer->EndMbIdxOfPartition[p];
  // The first macroblock of a slice follows one of another slice, so it is not taken back. Each
  // slice thus keeps at least one macroblock, even one that alone exceeds the limit, and the
  // partition always advances.
  const bool kbSameSlice =
      iCurMbIdx >= 1 && VaroMbToSliceIdc(pLayer, iCurMbIdx) == VaroMbToSliceIdc(pLayer, iCurMbIdx - 1);
  // Bits are rounded up to bytes: 11201 bits count as 1401. The start position is taken after the
  // slice header was written, so the header is not part of this length.
  const uint32_t kuiLen = static_cast<uint32_t>((pStash->iCurrentPos - pStash->iStartPos + 7) >> 3);
  // The last macroblock of a partition stays in the current slice whatever its size.
  if (!(kbSameSlice && iCurMbIdx < kiEnd &&
        kuiLen > static_cast<uint32_t>(pSliceSeg->uiSliceSizeConstraint - kSizeMargin))) {
    return false;
  }
  // The record of the next slice must exist; the partition loop grows the
  // list ahead of it.
  const int32_t kiPartitions = pCtx->iPartitionNum > 0 ? pCtx->iPartitionNum : 1;
  const SSliceThreadInfo& kInfo = pLayer->sSliceThreadInfo[pSlice->uiThreadIdx];
  // This must pick the same record as AddSliceBoundary. When the list has no room for it, the
  // slice simply goes on beyond the limit.
  const int32_t kiNextRecord =
      kiPartitions == 1 ? pSliceSeg->pOverallMbMap[iCurMbIdx] + kiPartitions : kInfo.iCodedSliceNum + 1;
  if (kiNextRecord >= kInfo.iMaxSliceNum) return false;
  VaroLog(&pCtx->sLogCtx, VARO_LOG_DETAIL,
          "DynSlcJudgeSliceBoundaryStepBack: AddSliceBoundary: iCurMbIdx=%d, uiLen=%d, iSliceIdx=%d", iCurMbIdx, kuiLen,
          pSlice->iSliceIdx);
  // Slices of other partitions may count themselves at the same time.
  VARO_MUTEX* pBoundaryLock =
      pCtx->pSvcParam->iMultipleThreadIdc >= 2 && pCtx->pSmt != nullptr ? &pCtx->pSmt->mutexSliceBoundary : nullptr;
  if (pBoundaryLock != nullptr) VaroMutexLock(pBoundaryLock);
  AddSliceBoundary(pCtx, pSlice, pSliceSeg, iCurMbIdx, iCurMbIdx, kiEnd);
  std::atomic_ref<int32_t>(pSliceSeg->iSliceNumInFrame).fetch_add(1, std::memory_order_relaxed);
  if (pBoundaryLock != nullptr) VaroMutexUnlock(pBoundaryLock);
  return true;
}

int32_t VaroISliceCode(sVaroEncCtx* pCtx, SSlice* pSlice) {
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  SVaroFuncPtrList* f = pCtx->pFuncList;
  const bool kbIbc = pCtx->pSvcParam->bEnableIBC;
  SVaroMD sMd{};
  sMd.pSvcParam = pCtx->pSvcParam;
  SMbStash sStash{};
  const int32_t kiTotal = pLayer->iMbWidth * pLayer->iMbHeight;
  const int32_t kiFirst = pSlice->sSliceHeader.iFirstMbInSlice;
  int32_t iCur = kiFirst;
  // The walk ends at a negative next index or after as many macroblocks as the layer has,
  // whichever comes first.
  for (int32_t iCount = 0; iCount < kiTotal && iCur >= 0;) {
    SMB* pCurMb = &pLayer->pMbList[iCur];
    // Saved before anything of this macroblock is written, so that a retry can rewind to exactly
    // this point.
    f->pfSaveMbWriterState(&sStash, pSlice, 0);
    f->pfRcMbStart(pCtx, pCurMb, pSlice);
    VaroInitMbCacheIntra(pCtx, pCurMb, pSlice, kiFirst);
    // Block copy is decided as an inter macroblock and therefore needs the inter part of the cache
    // as well, even in an intra slice.
    if (kbIbc) VaroInitMbCacheInter(pCtx, pSlice, pCurMb, iCur);
    int32_t iRet;
    // Rate control start and cache setup stay outside this loop, so the next attempt works with
    // the QP that RetryAfterRefusal has raised.
    for (;;) {
      if (kbIbc && pSlice->bIbcActive) {
        DecideIbcMb(pCtx, pSlice, &sMd, pCurMb);
      } else {
        DecideIntraMb(pCtx, pSlice, &sMd, pCurMb);
      }
      iRet = WriteMb(pCtx, pSlice, pCurMb);
      if (!RetryAfterRefusal(pCtx, pSlice, pCurMb, &sStash, iRet, false)) break;
    }
    if (iRet != 0) return iRet;
    // The bookkeeping from here on runs once per macroblock, after the writer has accepted it.
    SetMbSliceIdc(pCurMb, pSlice);
    if (kbIbc) VaroReconInterMb(pCtx, pLayer, pSlice, pCurMb);
    f->pfUpdateRefMbQp(pLayer, pCurMb, pSlice->sMbCache.bCollocatedPredFlag, I_SLICE);
    f->pfRcMbUpdate(pCtx, pCurMb, sMd.iCostLuma, pSlice);
    ++iCount;
    if (iCount >= kiTotal) break;
    iCur = VaroGetNextMbOfSlice(pLayer, iCur);
  }
  return 0;
}

// Codes macroblocks until the slice reaches its size limit or its partition ends. It takes the
// plain intra decision throughout, without block copy.
int32_t VaroISliceCodeSizeLimited(sVaroEncCtx* pCtx, SSlice* pSlice) {
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  SVaroFuncPtrList* f = pCtx->pFuncList;
  SSliceSeg* pSeg = &pLayer->sSliceSeg;
  SVaroMD sMd{};
  sMd.pSvcParam = pCtx->pSvcParam;
  SMbStash sStash{};
  // The buffer must be in the stash before the first save, since saving the state is what fills
  // it.
  GiveCabacByteCopy(pCtx, pSlice, &sStash);
  sStash.iStartPos = f->pfGetWriterBitPos(pSlice);
  const int32_t kiTotal = pLayer->iMbWidth * pLayer->iMbHeight;
  const int32_t kiFirst = pSlice->sSliceHeader.iFirstMbInSlice;
  int32_t iCur = kiFirst;
  // One before the first macroblock, meaning that none has been kept yet.
  int32_t iLast = kiFirst - 1;
  int32_t iCount = 0;
  while (iCount < kiTotal && iCur >= 0) {
    SMB* pCurMb = &pLayer->pMbList[iCur];
    f->pfSaveMbWriterState(&sStash, pSlice, 0);
    f->pfRcMbStart(pCtx, pCurMb, pSlice);
    VaroInitMbCacheIntra(pCtx, pCurMb, pSlice, kiFirst);
    int32_t iRet;
    for (;;) {
      DecideIntraMb(pCtx, pSlice, &sMd, pCurMb);
      iRet = WriteMb(pCtx, pSlice, pCurMb);
      if (!RetryAfterRefusal(pCtx, pSlice, pCurMb, &sStash, iRet, true)) break;
    }
    if (iRet != 0) return iRet;
    sStash.iCurrentPos = f->pfGetWriterBitPos(pSlice);
    if (DynSlcJudgeSliceBoundaryStepBack(pCtx, pSlice, pSeg, iCur, &sStash)) {
      // Takes the macroblock back. Leaving here skips its slice index, its rate control update and
      // its count, because the next slice codes it again.
      pSlice->iMbSkipRun = f->pfRestoreMbWriterState(&sStash, pSlice);
      break;
    }
    SetMbSliceIdc(pCurMb, pSlice);
    f->pfRcMbUpdate(pCtx, pCurMb, sMd.iCostLuma, pSlice);
    iLast = iCur;
    ++iCount;
    if (iCount >= kiTotal) break;
    iCur = VaroGetNextMbOfSlice(pLayer, iCur);
  }
  pSlice->iCountMbNumInSlice = iCount;
  EndSizeLimitedSlice(pCtx, pSlice, iLast);
  return 0;
}

// Codes the macroblocks of a P slice whose extent is fixed beforehand. Skipped macroblocks are
// collected in iMbSkipRun; the run goes into the saved state, so a retry starts with the value
// from before the macroblock.
int32_t VaroPSliceMbLoop(sVaroEncCtx* pCtx, SSlice* pSlice, SVaroMD* pMd, int32_t iFirstMb) {
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  SVaroFuncPtrList* f = pCtx->pFuncList;
  const bool kbCabac = IsCabac(pCtx);
  SMbStash sStash{};
  SMbCache* pMbCache = &pSlice->sMbCache;
  const int32_t kiTotal = pLayer->iMbWidth * pLayer->iMbHeight;
  pSlice->iMbSkipRun = 0;
  int32_t iCur = iFirstMb;
  for (int32_t iCount = 0; iCount < kiTotal && iCur >= 0;) {
    SMB* pCurMb = &pLayer->pMbList[iCur];
    f->pfSaveMbWriterState(&sStash, pSlice, pSlice->iMbSkipRun);
    f->pfRcMbStart(pCtx, pCurMb, pSlice);
    VaroInitMbCacheIntra(pCtx, pCurMb, pSlice, iFirstMb);
    VaroInitMbCacheInter(pCtx, pSlice, pCurMb, iCur);
    int32_t iRet;
    for (;;) {
      ResetInterMd(pCtx, pSlice, pMd, pCurMb);
      pSlice->sCabacCtx.bTrialCoding = 1;
      f->pfInterMd(pCtx, pMd, pSlice, pCurMb, pMbCache);
      pSlice->sCabacCtx.bTrialCoding = 0;
      AddCrossCostGain(pSlice, pCurMb, pMbCache);
      SPicture* pDec = pLayer->pDecPic;
      VaroUpdateMbRefType(pDec->uiRefMbType, pSlice, pCurMb, pMd);
      const bool kbSelfRef = pMbCache->pRefMb[0] == pMbCache->pDecMb[0];
      // For a macroblock predicted from its own picture the current slice type is passed on,
      // otherwise the type of the reference picture, or 0 without one.
      const int32_t kiMode =
          kbSelfRef ? pCtx->eSliceType : (pCtx->pRefPic != nullptr ? pCtx->pRefPic->iPictureType : 0);
      f->pfUpdateRefMbQp(pLayer, pCurMb, pMbCache->bCollocatedPredFlag, kiMode);
      // Regrouping must come after the decision, which leaves the levels in 8x8 order, and before
      // the write. CABAC codes an 8x8 block as a whole and needs none.
      if (pCurMb->bTransformSize8x8 && !kbCabac) RegroupMb8x8ForCavlc(f, pCurMb, pMbCache);
      // A skipped macroblock has no residual, so it must not keep the 8x8 transform flag its
      // decision may have set.
      if (pCurMb->uiMbType == MB_TYPE_SKIP) pCurMb->bTransformSize8x8 = 0;
      iRet = WriteMb(pCtx, pSlice, pCurMb);
      if (!RetryAfterRefusal(pCtx, pSlice, pCurMb, &sStash, iRet, false)) break;
    }
    if (iRet != 0) return iRet;
    SetMbSliceIdc(pCurMb, pSlice);
    VaroReconInterMb(pCtx, pLayer, pSlice, pCurMb);
    f->pfRcMbUpdate(pCtx, pCurMb, pMd->iCostLuma, pSlice);
    ++iCount;
    if (iCount >= kiTotal) break;
    iCur = VaroGetNextMbOfSlice(pLayer, iCur);
  }
  // In CAVLC a run of skips is written with the next coded macroblock. Skips at the end of the
  // slice have none, so their run is written here; CABAC signals each skip by itself.
  if (!kbCabac && pSlice->iMbSkipRun != 0) BsWriteUE(pSlice->pBsWriter, static_cast<uint32_t>(pSlice->iMbSkipRun));
  return 0;
}

// The size-limited counterpart of VaroPSliceMbLoop. It adds the length check after each
// macroblock, retries refusals of both entropy coders and reports its end to the partition. A
// macroblock taken back also takes back its effect on the skip run.
int32_t VaroPSliceMbLoopSizeLimited(sVaroEncCtx* pCtx, SSlice* pSlice, SVaroMD* pMd, int32_t iFirstMb) {
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  SVaroFuncPtrList* f = pCtx->pFuncList;
  const bool kbCabac = IsCabac(pCtx);
  SSliceSeg* pSeg = &pLayer->sSliceSeg;
  SMbStash sStash{};
  GiveCabacByteCopy(pCtx, pSlice, &sStash);
  sStash.iStartPos = f->pfGetWriterBitPos(pSlice);
  SMbCache* pMbCache = &pSlice->sMbCache;
  const int32_t kiTotal = pLayer->iMbWidth * pLayer->iMbHeight;
  pSlice->iMbSkipRun = 0;
  int32_t iCur = iFirstMb;
  int32_t iLast = iFirstMb - 1;
  int32_t iCount = 0;
  while (iCount < kiTotal && iCur >= 0) {
    SMB* pCurMb = &pLayer->pMbList[iCur];
    f->pfSaveMbWriterState(&sStash, pSlice, pSlice->iMbSkipRun);
    f->pfRcMbStart(pCtx, pCurMb, pSlice);
    VaroInitMbCacheIntra(pCtx, pCurMb, pSlice, iFirstMb);
    VaroInitMbCacheInter(pCtx, pSlice, pCurMb, iCur);
    int32_t iRet;
    for (;;) {
      ResetInterMd(pCtx, pSlice, pMd, pCurMb);
      pSlice->sCabacCtx.bTrialCoding = 1;
      f->pfInterMd(pCtx, pMd, pSlice, pCurMb, pMbCache);
      pSlice->sCabacCtx.bTrialCoding = 0;
      VaroUpdateMbRefType(pLayer->pDecPic->uiRefMbType, pSlice, pCurMb, pMd);
      f->pfUpdateRefMbQp(pLayer, pCurMb, pMbCache->bCollocatedPredFlag,
                         pCtx->pRefPic != nullptr ? pCtx->pRefPic->iPictureType : 0);
      if (pCurMb->bTransformSize8x8 && !kbCabac) RegroupMb8x8ForCavlc(f, pCurMb, pMbCache);
      if (pCurMb->uiMbType == MB_TYPE_SKIP) pCurMb->bTransformSize8x8 = 0;
      iRet = WriteMb(pCtx, pSlice, pCurMb);
      if (!RetryAfterRefusal(pCtx, pSlice, pCurMb, &sStash, iRet, true)) break;
    }
    if (iRet != 0) return iRet;
    sStash.iCurrentPos = f->pfGetWriterBitPos(pSlice);
    if (DynSlcJudgeSliceBoundaryStepBack(pCtx, pSlice, pSeg, iCur, &sStash)) {
      // The run returns to the skips before this macroblock, which still belong to this slice and
      // are written after the loop.
      pSlice->iMbSkipRun = f->pfRestoreMbWriterState(&sStash, pSlice);
      break;
    }
    SetMbSliceIdc(pCurMb, pSlice);
    VaroReconInterMb(pCtx, pLayer, pSlice, pCurMb);
    f->pfRcMbUpdate(pCtx, pCurMb, pMd->iCostLuma, pSlice);
    iLast = iCur;
    ++iCount;
    if (iCount >= kiTotal) break;
    iCur = VaroGetNextMbOfSlice(pLayer, iCur);
  }
  pSlice->iCountMbNumInSlice = iCount;
  EndSizeLimitedSlice(pCtx, pSlice, iLast);
  // This run is written after the last length check, so its bits are not measured and have to fit
  // into the size margin.
  if (!kbCabac && pSlice->iMbSkipRun != 0) BsWriteUE(pSlice->pBsWriter, static_cast<uint32_t>(pSlice->iMbSkipRun));
  return 0;
}

PInterMdFunc VaroSelectInterMd(const sVaroEncCtx* pCtx) {
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  const SDqLayer* kpLayer = pCtx->pCurDqLayer;
  // Only the highest spatial layer can take the enhancement decision: with three layers that is
  // the one with uiDependencyId 2, and only if it uses a reference layer.
  const bool kbWithLowerLayer = kpParam->iSpatialLayerNum == pCtx->uiDependencyId + 1 && kpLayer != nullptr &&
                                kpLayer->pRefLayer != nullptr && kpLayer->bUseRefLayer;
  return kbWithLowerLayer ? VaroMdInterMbEnhLayer : VaroMdInterMb;
}

namespace {

void SetUpPDecision(sVaroEncCtx* pCtx, SSlice* pSlice, SVaroMD* pMd) {
  SVaroSvcCodingParam* pParam = pCtx->pSvcParam;
  // Set per layer before the slices start; a slice stores only a change.
  const PInterMdFunc kpfInterMd = VaroSelectInterMd(pCtx);
  if (pCtx->pFuncList->pfInterMd != kpfInterMd) pCtx->pFuncList->pfInterMd = kpfInterMd;
  // The callers pass an uninitialised record, so it is cleared before any field is set; the
  // callers add the transform and sub-pel choices afterwards.
  std::memset(pMd, 0, sizeof(*pMd));
  pMd->pSvcParam = pParam;
  pMd->uiRef = static_cast<int8_t>(pSlice->sSliceHeader.uiNoRefFlag);
  pMd->bMdUsingSad = pParam->iComplexityMode == LOW_COMPLEXITY;
}

}  // namespace

int32_t VaroPSliceCode(sVaroEncCtx* pCtx, SSlice* pSlice) {
  SVaroMD sMd;
  SetUpPDecision(pCtx, pSlice, &sMd);
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  sMd.bCheckTransform8x8 = kpParam->bEnableTransform8x8;
  const int32_t kiTemporalLimit = kpParam->iTemporalLayerNum;
  // Sub-pel search is allowed below the temporal layer count, and without restriction when that
  // count is 0.
  sMd.bSubPelAllowed = kiTemporalLimit == 0 || pCtx->uiTemporalId < kiTemporalLimit;
  return VaroPSliceMbLoop(pCtx, pSlice, &sMd, pSlice->sSliceHeader.iFirstMbInSlice);
}

int32_t VaroPSliceCodeSizeLimited(sVaroEncCtx* pCtx, SSlice* pSlice) {
  SVaroMD sMd;
  SetUpPDecision(pCtx, pSlice, &sMd);
  // The same decisions as the fixed slices.
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  sMd.bCheckTransform8x8 = kpParam->bEnableTransform8x8;
  const int32_t kiTemporalLimit = kpParam->iTemporalLayerNum;
  sMd.bSubPelAllowed = kiTemporalLimit == 0 || pCtx->uiTemporalId < kiTemporalLimit;
  return VaroPSliceMbLoopSizeLimited(pCtx, pSlice, &sMd, pSlice->sSliceHeader.iFirstMbInSlice);
}

// The order of the steps matters: the block copy state and the CABAC table index are set before
// the header is prepared, the header is written before the CABAC data starts, and the rate control
// figures are ready before the first macroblock. On an error from a loop the end syntax is not
// written, so the slice is incomplete.
int32_t VaroCodeOneSlice(sVaroEncCtx* pCtx, SSlice* pSlice, int32_t /*iNalType*/) {
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  SVaroSvcCodingParam* pParam = pCtx->pSvcParam;
  const uint32_t kuiMode = pParam->sSpatialLayers[pLayer->sLayerInfo.uiDependencyId].sSliceArgument.uiSliceMode;
  const bool kbIntra = pCtx->eSliceType == I_SLICE;
  if (kbIntra) {
    pSlice->uiMvCandidateShift = 0;
  } else {
    const uint8_t kuiRefTid = pCtx->pRefPic != nullptr ? pCtx->pRefPic->uiTemporalId : 0;
    // The shift is the distance in temporal layers to the reference: a picture in layer 2 that
    // refers to layer 0 gets 2. Pictures in layer 0 get 0.
    pSlice->uiMvCandidateShift =
        pLayer->sLayerInfo.uiTemporalId == 0 ? 0 : static_cast<uint8_t>(pLayer->sLayerInfo.uiTemporalId - kuiRefTid);
  }

  // The layer fields are set per picture before the slices start; slices
  // running at the same time store only a change.
  pSlice->bEnableIBC = pParam->bEnableIBC;
  if (pLayer->bEnableIBC != pParam->bEnableIBC) pLayer->bEnableIBC = pParam->bEnableIBC;
  if (pParam->bEnableIBC) {
    SFeatureSearchPreparation* pPrep = pLayer->pFeatureSearchPreparation;
    const bool kbReset =
        VaroDecideIbcState(pSlice, pParam->iEncSpeedupIdx, pPrep != nullptr && pPrep->bFMESwitchFlag,
                           pPrep != nullptr ? &pPrep->uiFMEGoodFrameCount : nullptr, GetCurrentSliceNum(pLayer) == 1);
    if (kbReset) VaroSetIbcThresholds(pCtx);
  }
  pSlice->bSCCOpt = pParam->bSCCOpt;
  if (pLayer->bSCCOpt != pParam->bSCCOpt) pLayer->bSCCOpt = pParam->bSCCOpt;

  pSlice->iCabacInitIdc = pCtx->iCabacInitIdc;
  VaroPrepareSliceHeader(pCtx, pLayer, pSlice);
  g_kpfWriteSliceHeader[pSlice->bSliceHeaderExt ? 1 : 0](pCtx, pSlice->pBsWriter, pLayer, pSlice,
                                                         pCtx->pFuncList->pParametersetStrategy);
  const SVaroPicParamSet* kpPps = pSlice->sSliceHeader.pPps;
  // The slice QP is the QP before the first macroblock, because H.264 codes each macroblock's QP
  // as a difference from the one before. A delta of 4 on an initial QP of 26 gives 30; 26 also
  // serves when there is no parameter set.
  pSlice->uiLastMbQp =
      static_cast<uint8_t>(pSlice->sSliceHeader.iSliceQpDelta + (kpPps != nullptr ? kpPps->iPicInitQp : 26));
  if (IsCabac(pCtx)) VaroCabacSliceDataStart(pCtx, pSlice);

  // Intra pictures use the I loops whatever their NAL unit type.
  const bool kbSizeLimited = kuiMode == SM_SIZELIMITED_SLICE;
  SVaroSvcRc* pRc = pCtx->pVaroSvcRc != nullptr ? &pCtx->pVaroSvcRc[pLayer->sLayerInfo.uiDependencyId] : nullptr;
  if (pRc != nullptr && pRc->bRcEnabled) {
    const int32_t kiFirst = pSlice->sSliceHeader.iFirstMbInSlice;
    // By default the slice is taken to reach the end of the picture, as the end of a size-limited
    // slice is not known yet. Modes with a fixed split use the layer's count table where it has an
    // entry above zero.
    int32_t iCount = pLayer->iMbWidth * pLayer->iMbHeight - kiFirst;
    if (!kbSizeLimited && kuiMode != SM_SINGLE_SLICE && pLayer->pCountMbNumInSlice != nullptr &&
        pSlice->iSliceIdx >= 0 && pLayer->pCountMbNumInSlice[pSlice->iSliceIdx] > 0) {
      iCount = pLayer->pCountMbNumInSlice[pSlice->iSliceIdx];
    }
    pSlice->sSliceRc.iSliceMbCount = iCount;
    RcInitSliceInformation(pSlice, pRc->iBitsPerMb);
  }
  int32_t iRet;
  if (kbIntra) {
    iRet = kbSizeLimited ? VaroISliceCodeSizeLimited(pCtx, pSlice) : VaroISliceCode(pCtx, pSlice);
  } else {
    iRet = kbSizeLimited ? VaroPSliceCodeSizeLimited(pCtx, pSlice) : VaroPSliceCode(pCtx, pSlice);
  }
  if (iRet != 0) return iRet;

  const bool kbCabac = IsCabac(pCtx);
  // Measured before the end syntax is written, so its bits are not included.
  if (!kbCabac) pSlice->iHeaderEndBitPos = BsGetBitsPos(pSlice->pBsWriter) - pSlice->iHeaderStartBitPos + 1;
  VaroWriteSliceEndSyn(pSlice, kbCabac);
  return 0;
}

}  // namespace VaroEnc
