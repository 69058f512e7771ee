/*
 * Builds and searches an index of block positions keyed by the sum of their samples. A storage
 * request sizes the arrays for one picture size, and PerformFMEPreprocess then fills them in a
 * fixed order: clear the counts, sum the blocks, turn the counts into list starts, write the
 * positions. VaroMeFeatureSearch looks up the sum of the source block and tries the listed
 * positions by SAD plus vector cost. The cost it removes collects in the slice,
 * VaroMeUpdateFeatureSwitch turns the layer's average into a small counter, and
 * VaroDecideFmeSwitch reads that counter to turn the search on or off. The kernels are reached
 * through function slots, and empty slots disable the indexing and the search.
 */
#include "codec/h264/encoder/feature_search.h"

#include <algorithm>
#include <cstring>

#include "codec/h264/common/cpu.h"
#include "codec/h264/common/dispatch_registry.h"
#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder/md.h"
#include "codec/h264/encoder/motion_search.h"
#include "codec/h264/encoder/slice.h"
#include "codec/h264/encoder/slice_segment.h"
#include "codec/h264/encoder_context.h"
#if !defined(LUMEN_H264_PORTABLE_ONLY)
#include "codec/h264/encoder/x86/feature_kernels.h"
#endif
#include "codec/h264/picture.h"

namespace VaroEnc {

namespace {

// Equals the 16x16 value count, 256 * 255 + 1, and is used for 8x8 storage too, so a 16-bit sum of
// either block size stays inside the cursor array.
constexpr uint32_t kPointerListEntries = 65281;

// 0x307 contains bit 0x4 and gives 8; 0x3 does not and gives 16.
int32_t BlockSizeOfFlags(int32_t iFlags) { return (iFlags & kFeatureFlag8x8) != 0 ? 8 : 16; }

// Positions (W - n) x (H - n), 0 when the picture has no whole block
// before its last column or row; -1 when the count does not fit.
int64_t PositionCount(int32_t iWidth, int32_t iHeight, int32_t n) {
  // Widened before subtracting and multiplying, so large sizes cannot overflow. For 64x48 and n =
  // 8 the count is 56 * 40 = 2240.
  const int64_t kiW = static_cast<int64_t>(iWidth) - n;
  const int64_t kiH = static_cast<int64_t>(iHeight) - n;
  if (kiW <= 0 || kiH <= 0) return 0;
  const int64_t kiCount = kiW * kiH;
  // The limit leaves room for the byte sizes computed from the count: four bytes per position in
  // the location list still fit the 32-bit size passed to the allocator.
  return kiCount > (INT32_MAX / 8) ? -1 : kiCount;
}

// iCount is in elements, not bytes. A count of 0 still requests one element, so a picture without
// positions is not mistaken for a failed allocation.
template <typename T>
bool AllocArray(VaroCommon::CMemoryAlign* pMa, T*& p, int64_t iCount, const char* kpTag) {
  p = static_cast<T*>(pMa->VaroMallocz(static_cast<uint32_t>(std::max<int64_t>(iCount, 1) * sizeof(*p)), kpTag));
  return p != nullptr;
}

// Adds all n * n samples directly. The largest results are 64 * 255 = 16320 and 256 * 255 = 65280,
// which is why features fit in uint16_t.
template <int32_t n>
inline int32_t BlockSum(const uint8_t* p, int32_t iStride) {
  int32_t iSum = 0;
  for (int32_t y = 0; y < n; ++y, p += iStride) {
    for (int32_t x = 0; x < n; ++x) iSum += p[x];
  }
  return iSum;
}

// Features of every position from the row above: one row sum enters at
// the bottom and one leaves at the top, each slid along the row.
template <int32_t n>
void SumOfBlockOfFrame(const uint8_t* pRef, int32_t iWidth, int32_t iHeight, int32_t iStride, uint16_t* pFeature,
                       uint32_t* pTimes) {
  // iWidth and iHeight count positions, not samples. Without positions nothing is read, and
  // neither the features nor the counts are touched.
  if (iWidth <= 0 || iHeight <= 0) return;
  // First row: column sums slid along.
  int32_t iSum = BlockSum<n>(pRef, iStride);
  for (int32_t x = 0; x < iWidth; ++x) {
    pFeature[x] = static_cast<uint16_t>(iSum);
    // Counts are only added to, so the caller has to clear pTimes before each picture.
    ++pTimes[iSum];
    // Moving one sample right drops column x and takes in column x + n; after the last position
    // there is nothing left to slide to.
    if (x + 1 < iWidth) {
      int32_t iOut = 0, iIn = 0;
      for (int32_t k = 0; k < n; ++k) {
        iOut += pRef[k * iStride + x];
        iIn += pRef[k * iStride + x + n];
      }
      iSum += iIn - iOut;
    }
  }
  for (int32_t y = 1; y < iHeight; ++y) {
    // Going from row y - 1 to row y, the block loses sample row y - 1 and gains row y + n - 1. For
    // n = 8 and y = 1 that is row 0 out and row 8 in.
    const uint8_t* kpOld = pRef + static_cast<int64_t>(y - 1) * iStride;
    const uint8_t* kpNew = pRef + static_cast<int64_t>(y + n - 1) * iStride;
    const uint16_t* kpAbove = pFeature + static_cast<int64_t>(y - 1) * iWidth;
    uint16_t* pRow = pFeature + static_cast<int64_t>(y) * iWidth;
    int32_t iOld = 0, iNew = 0;
    for (int32_t k = 0; k < n; ++k) {
      iOld += kpOld[k];
      iNew += kpNew[k];
    }
    for (int32_t x = 0; x < iWidth; ++x) {
      // The sum directly above differs from this one by just those two row sums, so the cost per
      // position does not depend on n.
      const int32_t f = kpAbove[x] + iNew - iOld;
      pRow[x] = static_cast<uint16_t>(f);
      ++pTimes[f];
      // This slide also runs after the last position and reads column iWidth - 1 + n. That is the
      // picture's last column when iWidth is the picture width minus n; a larger iWidth would read
      // beyond the row.
      iOld += kpOld[x + n] - kpOld[x];
      iNew += kpNew[x + n] - kpNew[x];
    }
  }
}

}  // namespace

int32_t SumOf8x8SingleBlock_c(uint8_t* pRef, int32_t iRefStride) { return BlockSum<8>(pRef, iRefStride); }

int32_t SumOf16x16SingleBlock_c(uint8_t* pRef, int32_t iRefStride) { return BlockSum<16>(pRef, iRefStride); }

// The count array needs 16321 entries, one for each possible sum from 0 to 16320, and must be zero
// on entry.
void SumOf8x8BlockOfFrame_c(uint8_t* pRef, int32_t iWidth, int32_t iHeight, int32_t iRefStride,
                            uint16_t* pFeatureOfBlock, uint32_t pTimesOfFeatureValue[]) {
  SumOfBlockOfFrame<8>(pRef, iWidth, iHeight, iRefStride, pFeatureOfBlock, pTimesOfFeatureValue);
}

// Sums reach 65280 here, so the count array needs 65281 entries.
void SumOf16x16BlockOfFrame_c(uint8_t* pRef, int32_t iWidth, int32_t iHeight, int32_t iRefStride,
                              uint16_t* pFeatureOfBlock, uint32_t pTimesOfFeatureValue[]) {
  SumOfBlockOfFrame<16>(pRef, iWidth, iHeight, iRefStride, pFeatureOfBlock, pTimesOfFeatureValue);
}

// Turns counts into list starts by a running total, two uint16_t per position for x and y. Counts
// 2, 0, 3 give offsets 0, 4, 4: an empty value shares its start with the next one, so readers must
// go by the count and not by the pointer. Both pointer arrays start equal; the fill later moves
// just the cursors.
void InitializeHashforFeature_c(uint32_t* pTimesOfFeatureValue, uint16_t* pBuf, uint32_t uiListSize,
                                uint16_t** pLocationOfFeature, uint16_t** pFeatureValuePointerList) {
  uint16_t* pCurrent = pBuf;
  for (uint32_t v = 0; v < uiListSize; ++v) {
    pLocationOfFeature[v] = pFeatureValuePointerList[v] = pCurrent;
    pCurrent += 2 * static_cast<size_t>(pTimesOfFeatureValue[v]);
  }
}

// Expects the features packed row after row without padding, and cursors freshly set by the step
// before. Since positions are visited in raster order, each value's list comes out in raster order
// as well.
void FillQpelLocationByFeatureValue_c(uint16_t* pFeatureOfBlock, int32_t iWidth, int32_t iHeight,
                                      uint16_t** pFeatureValuePointerList) {
  const uint16_t* pF = pFeatureOfBlock;
  for (int32_t y = 0; y < iHeight; ++y) {
    // Positions are stored in quarter samples, the unit of the motion vector cost lookup: row 50
    // is stored as 200. The value has to fit 16 bits, so coordinates must stay below 16384.
    const uint16_t kuiQy = static_cast<uint16_t>(y << 2);
    for (int32_t x = 0; x < iWidth; ++x) {
      // One store of the pair: the cursors lie all over the list.
      uint16_t*& pCursor = pFeatureValuePointerList[*pF++];
      const uint16_t kuiPair[2] = {static_cast<uint16_t>(x << 2), kuiQy};
      // The list's next line is fetched ahead of its first store.
      __builtin_prefetch(reinterpret_cast<const char*>(pCursor) + 64);
      std::memcpy(pCursor, kuiPair, sizeof(kuiPair));
      pCursor += 2;
    }
  }
}

// Fills pStorage for one picture size. On failure, arrays obtained earlier stay in pStorage and
// later pointers keep their old values, so start from a zeroed struct and hand it to
// ReleaseScreenBlockFeatureStorage, which skips null pointers.
int32_t RequestScreenBlockFeatureStorage(VaroCommon::CMemoryAlign* pMa, int32_t iWidth, int32_t iHeight,
                                         int32_t iRequestFlags, SScreenBlockFeatureStorage* pStorage) {
  if (pMa == nullptr || pStorage == nullptr) return kFeatureMissingArgument;
  // Both bits of the mask must be set for a refusal: 0x404 is refused, while 0x307 has just 0x4 of
  // them and passes. Nothing has been allocated at this point.
  if ((iRequestFlags & kFeatureRefusedFlags) == kFeatureRefusedFlags) return kFeatureRefusedFlagsResult;
  const int32_t n = BlockSizeOfFlags(iRequestFlags);
  // The kind sits in bits 16 to 23. 0x10004 gives kind 1 and 256 values, whereas 0x307 gives kind
  // 0 and the full range of 8x8 sums.
  const uint8_t kuiKind = static_cast<uint8_t>(iRequestFlags >> 16);
  const int32_t kiListSize =
      kuiKind != 0 ? kFeatureValueCountOther : (n == 8 ? kFeatureValueCount8x8 : kFeatureValueCount16x16);
  const int64_t kiPositions = PositionCount(iWidth, iHeight, n);
  if (kiPositions < 0) return kFeatureOutOfMemory;
  if (!AllocArray(pMa, pStorage->pTimesOfFeatureValue, kiListSize,
                  "pScreenBlockFeatureStorage->pTimesOfFeatureValue") ||
      !AllocArray(pMa, pStorage->pLocationOfFeature, kiListSize, "pScreenBlockFeatureStorage->pLocationOfFeature") ||
      !AllocArray(pMa, pStorage->pLocationPointer, 2 * kiPositions,
                  "pScreenBlockFeatureStorage->pLocationPointer") ||
      !AllocArray(pMa, pStorage->pFeatureValuePointerList, kPointerListEntries,
                  "pScreenBlockFeatureStorage->pFeatureValuePointerList")) {
    return kFeatureOutOfMemory;
  }
  pStorage->pLastFeatureBuffer = nullptr;
  pStorage->iBlock16x16 = n == 16 ? 1 : 0;
  pStorage->iFeatureKind = kuiKind;
  pStorage->iFeatureValueCount = kiListSize;
  // These values stand until PerformFMEPreprocess derives the thresholds from the picture's
  // average QP.
  VaroResetMeThresholds(pStorage->uiEarlyStopCost);
  pStorage->bIndexValid = false;
  // PerformFMEPreprocess compares this size with the picture's, because the location list holds
  // exactly the positions of this size and no more.
  pStorage->iWidth = iWidth;
  pStorage->iHeight = iHeight;
  return kFeatureOk;
}

// Sets each pointer to null after freeing it, so a second call frees nothing and still returns
// kFeatureOk. The tags match those used for the allocations.
int32_t ReleaseScreenBlockFeatureStorage(VaroCommon::CMemoryAlign* pMa, SScreenBlockFeatureStorage* pStorage) {
  if (pMa == nullptr || pStorage == nullptr) return kFeatureMissingArgument;
  auto release = [pMa](auto*& p, const char* kpTag) {
    if (p != nullptr) pMa->VaroFree(p, kpTag);
    p = nullptr;
  };
  release(pStorage->pTimesOfFeatureValue, "pScreenBlockFeatureStorage->pTimesOfFeatureValue");
  release(pStorage->pLocationOfFeature, "pScreenBlockFeatureStorage->pLocationOfFeature");
  release(pStorage->pLocationPointer, "pScreenBlockFeatureStorage->pLocationPointer");
  release(pStorage->pFeatureValuePointerList, "pScreenBlockFeatureStorage->pFeatureValuePointerList");
  pStorage->bIndexValid = false;
  return kFeatureOk;
}

// Allocates the per-position feature buffer and sets the switch state to its start values. The
// flags and size should match those of the storage it is used with, since the frame sums write one
// feature per position.
int32_t RequestFeatureSearchPreparation(VaroCommon::CMemoryAlign* pMa, int32_t iWidth, int32_t iHeight,
                                        int32_t iRequestFlags, SFeatureSearchPreparation* pPreparation) {
  if (pMa == nullptr || pPreparation == nullptr) return kFeatureMissingArgument;
  const int32_t n = BlockSizeOfFlags(iRequestFlags);
  const uint8_t kuiKind = static_cast<uint8_t>(iRequestFlags >> 16);
  const int64_t kiPositions = PositionCount(iWidth, iHeight, n);
  if (kiPositions < 0) return kFeatureOutOfMemory;
  // Two bytes per position: 64x48 with 8x8 blocks needs 2 * 2240 = 4480 bytes.
  int64_t iBytes = 2 * kiPositions;
  if (kuiKind != 0) iBytes += 4 * std::max<int64_t>(iWidth - n, 0) + 8 * static_cast<int64_t>(iWidth);
  pPreparation->pFeatureOfBlock =
      static_cast<uint16_t*>(pMa->VaroMallocz(static_cast<uint32_t>(std::max<int64_t>(iBytes, 2)), "pFeatureOfBlock"));
  if (pPreparation->pFeatureOfBlock == nullptr) return kFeatureOutOfMemory;
  pPreparation->uiFeatureKind = kuiKind;
  // The search starts switched on, and a start count of 2 means two pictures with little gain are
  // needed before the counter reaches 0.
  pPreparation->bFMESwitchFlag = true;
  pPreparation->uiFMEGoodFrameCount = kFmeGoodFrameCountStart;
  pPreparation->uiFrameWord = 0;
  pPreparation->uiFramesWithSwitchOff = 0;
  pPreparation->iWidth = iWidth;
  pPreparation->iHeight = iHeight;
  return kFeatureOk;
}

// Takes the address of the pointer so it can be cleared. Unlike the storage release, an already
// empty pointer is reported as a missing argument, so a second call does not return kFeatureOk.
int32_t ReleaseFeatureSearchPreparation(VaroCommon::CMemoryAlign* pMa, uint16_t** ppFeatureOfBlock) {
  if (pMa == nullptr || ppFeatureOfBlock == nullptr || *ppFeatureOfBlock == nullptr) return kFeatureMissingArgument;
  pMa->VaroFree(*ppFeatureOfBlock, "pFeatureOfBlock");
  *ppFeatureOfBlock = nullptr;
  return kFeatureOk;
}

void PerformFMEPreprocess(SVaroFuncPtrList* pFuncList, SPicture* pRef, uint16_t* pFeatureOfBlock,
                          SScreenBlockFeatureStorage* pStorage) {
  if (pStorage == nullptr) return;
  // Recorded before the checks, so it names the buffer of the latest attempt even when the index
  // ends up invalid.
  pStorage->pLastFeatureBuffer = pFeatureOfBlock;
  const int32_t kiBlock = pStorage->iBlock16x16 != 0 ? 1 : 0;
  // A size mismatch is refused because the loops below run over the picture's size while the
  // arrays were allocated for the storage's size.
  if (pFuncList == nullptr || pRef == nullptr || pFeatureOfBlock == nullptr ||
      pStorage->pTimesOfFeatureValue == nullptr || pStorage->pLocationOfFeature == nullptr ||
      pStorage->pLocationPointer == nullptr || pRef->pData[0] == nullptr ||
      pRef->iWidthInPixel != pStorage->iWidth || pRef->iHeightInPixel != pStorage->iHeight ||
      pFuncList->pfSumOfBlockOfFrame[kiBlock] == nullptr || pFuncList->pfInitializeHashforFeature == nullptr ||
      pFuncList->pfFillQpelLocationByFeatureValue == nullptr) {
    pStorage->bIndexValid = false;
    return;
  }
  const int32_t n = kiBlock != 0 ? 16 : 8;
  // Must be the same W - n as in PositionCount. A picture smaller than a block gives 0 positions
  // instead of a negative count, and the index is then valid but empty.
  const int32_t w = std::max(pRef->iWidthInPixel - n, 0);
  const int32_t h = std::max(pRef->iHeightInPixel - n, 0);
  // The frame sum increments these counts; without the clear, positions of the previous picture
  // would be counted again and the lists would run past the location array.
  std::memset(pStorage->pTimesOfFeatureValue, 0,
              sizeof(uint32_t) * static_cast<size_t>(pStorage->iFeatureValueCount));
  pFuncList->pfSumOfBlockOfFrame[kiBlock](pRef->pData[0], w, h, pRef->iLineSize[0], pFeatureOfBlock,
                                          pStorage->pTimesOfFeatureValue);
  // Needs the final counts, and sets the cursors back to the list starts. The fill advances them,
  // so this has to run again for every rebuild.
  pFuncList->pfInitializeHashforFeature(pStorage->pTimesOfFeatureValue, pStorage->pLocationPointer,
                                        static_cast<uint32_t>(pStorage->iFeatureValueCount),
                                        pStorage->pLocationOfFeature, pStorage->pFeatureValuePointerList);
  pFuncList->pfFillQpelLocationByFeatureValue(pFeatureOfBlock, w, h, pStorage->pFeatureValuePointerList);
  pStorage->bIndexValid = true;
  VaroInitMeThresholds(pRef->iFrameAverageQp, pStorage->uiEarlyStopCost);
}

// Improves pMe only if a listed position is strictly cheaper than the cost it came in with. The
// slice's gain rises by the entry cost at the start and falls by the final cost at the end, so its
// net change is the cost saved, and 0 on the early returns.
void VaroMeFeatureSearch(SVaroFuncPtrList* pFuncList, SBlockMe* pMe, SSlice* pSlice, int32_t iEncStride,
                         int32_t iRefStride) {
  const uint32_t kuiEntryCost = pMe->uiSadCost;
  pSlice->uiFmeCostGain += kuiEntryCost;
  const SScreenBlockFeatureStorage* kpStorage = pMe->pRefFeatureIndex;
  const PSampleSadSatdCostFunc kpfSad = pFuncList->pfSampleSad[pMe->uiBlockSize];
  // Sizes other than 16x16 are looked up by an 8x8 sum, so for a 4x4 block the source samples of
  // the surrounding 8x8 must be readable. The SAD still uses the function for the block's own
  // size.
  const int32_t kiSingle = pMe->uiBlockSize == BLOCK_16x16 ? 1 : 0;
  if (pSlice->bEnableIBC || kpfSad == nullptr || kpStorage == nullptr ||
      kpStorage->pTimesOfFeatureValue == nullptr || kpStorage->pLocationOfFeature == nullptr ||
      pFuncList->pfSumOfSingleBlock[kiSingle] == nullptr) {
    pSlice->uiFmeCostGain -= kuiEntryCost;
    return;
  }
  const int32_t f = pFuncList->pfSumOfSingleBlock[kiSingle](pMe->pEncMb, iEncStride);
  // The sum indexes the count and location arrays, so it is checked against the number of values
  // they were allocated for.
  if (f < 0 || f > 65535 || f >= kpStorage->iFeatureValueCount) {
    pSlice->uiFmeCostGain -= kuiEntryCost;
    return;
  }
  // The cap keeps 2 * i + 1 below within 32 bits.
  const uint32_t k = std::min<uint32_t>(kpStorage->pTimesOfFeatureValue[f], 0x7FFFFFFF);
  const uint16_t* pList = kpStorage->pLocationOfFeature[f];
  const int32_t x = pMe->iBlockPixX;
  const int32_t y = pMe->iBlockPixY;
  const int32_t X = 4 * x, Y = 4 * y;
  // The window is given in whole samples relative to the block, the list in absolute quarter
  // samples. A block at x = 40 with a limit of 16 accepts lx from 96 to 224, both ends included.
  const int32_t kiMinX = X + 4 * pSlice->sMvMin.iMvX, kiMaxX = X + 4 * pSlice->sMvMax.iMvX;
  const int32_t kiMinY = Y + 4 * pSlice->sMvMin.iMvY, kiMaxY = Y + 4 * pSlice->sMvMax.iMvY;
  uint32_t uiBest = kuiEntryCost;
  SMVUnitXY sBestMv = pMe->sMv;
  uint8_t* pBestRef = pMe->pRefMb;
  for (uint32_t i = 0; i < k; ++i) {
    const int32_t lx = pList[2 * i];
    const int32_t ly = pList[2 * i + 1];
    // Positions sharing the block's row or column are left out; the cross stage that runs before
    // this step covers those lines.
    if (ly == Y || lx == X) continue;
    if (lx < kiMinX || lx > kiMaxX || ly < kiMinY || ly > kiMaxY) continue;
    // The table is indexed by the quarter-sample difference from the predicted vector, which can
    // be negative, so pMvdCostTable must point into the middle of its array. If the vector alone
    // costs as much as the best so far, the SAD is not computed.
    const uint32_t m = pMe->pMvdCostTable[lx - X - pMe->sMvp.iMvX] + pMe->pMvdCostTable[ly - Y - pMe->sMvp.iMvY];
    if (m >= uiBest) continue;
    const int32_t dx = (lx >> 2) - x;
    const int32_t dy = (ly >> 2) - y;
    // The displacement is taken from the zero-vector position, not from the current best. For lx =
    // 280 and x = 40, dx is 70 - 40 = 30 samples.
    uint8_t* pCand = pMe->pRefMbAtZero + static_cast<int64_t>(dy) * iRefStride + dx;
    const uint32_t c = static_cast<uint32_t>(kpfSad(pMe->pEncMb, iEncStride, pCand, iRefStride)) + m;
    if (c >= uiBest) continue;
    uiBest = c;
    // The vector is kept in whole samples, unlike the list entries.
    sBestMv = SMVUnitXY{static_cast<int16_t>(dx), static_cast<int16_t>(dy)};
    pBestRef = pCand;
    // Ends at the first improvement below the threshold, even if a later entry might be cheaper. A
    // threshold of 0 never stops the loop, as the cost is unsigned.
    if (c < pMe->uiEarlyStopCost) break;
  }
  if (uiBest < kuiEntryCost) {
    pMe->sMv = sBestMv;
    pMe->pRefMb = pBestRef;
    pMe->uiSadCost = uiBest;
  }
  pSlice->uiFmeCostGain -= pMe->uiSadCost;
}

void VaroUpdateFmeGoodFrameCount(uint32_t* pCount, uint32_t uiAverageGain, bool bEnableIbc) {
  // A gain equal to the limit already counts as useful: without intra block copy 3 raises the
  // counter and 2 lowers it.
  const uint32_t kuiLimit = bEnableIbc ? 101 : 3;
  if (uiAverageGain < kuiLimit) {
    // Stopping at 0 keeps the unsigned counter from wrapping to a huge value, which would hold the
    // search on.
    if (*pCount > 0) --*pCount;
  } else if (*pCount < kFmeGoodFrameCountMax) {
    ++*pCount;
  }
}

void VaroMeUpdateFeatureSwitch(SDqLayer* pCurLayer) {
  if (pCurLayer == nullptr || pCurLayer->pFeatureSearchPreparation == nullptr) return;
  const int32_t kiSlices = GetCurrentSliceNum(pCurLayer);
  uint32_t uiGain = 0;
  for (int32_t i = 0; i < kiSlices; ++i) {
    const SSlice* kpSlice = pCurLayer->ppSliceInLayer != nullptr ? pCurLayer->ppSliceInLayer[i] : nullptr;
    if (kpSlice != nullptr) uiGain += kpSlice->uiFmeCostGain;
  }
  // Treats a zero width or height as 1 so the division below is defined. The division truncates:
  // on 4x3 macroblocks a total gain of 35 averages 2 and lowers the counter, 36 averages 3 and
  // raises it.
  const uint32_t kuiMbs =
      static_cast<uint32_t>(std::max<int32_t>(pCurLayer->iMbWidth, 1) * std::max<int32_t>(pCurLayer->iMbHeight, 1));
  VaroUpdateFmeGoodFrameCount(&pCurLayer->pFeatureSearchPreparation->uiFMEGoodFrameCount, uiGain / kuiMbs,
                              pCurLayer->bEnableIBC != 0);
}

bool VaroDecideFmeSwitch(SFeatureSearchPreparation* pPreparation, bool bNonZeroScroll) {
  bool bOn = pPreparation->uiFMEGoodFrameCount > 0 || bNonZeroScroll;
  // With the search off no gain can be measured, so the counter could not recover by itself; the
  // retry gives it a new measurement.
  if (!bOn && pPreparation->uiFramesWithSwitchOff >= kFmeRetryAfterOffFrames) bOn = true;
  // A retry also resets the run, so if the counter stays at 0 and nothing scrolls, another 30
  // pictures pass before the next one.
  pPreparation->uiFramesWithSwitchOff = bOn ? 0 : pPreparation->uiFramesWithSwitchOff + 1;
  pPreparation->bFMESwitchFlag = bOn;
  return bOn;
}

void VaroInitFeatureSearchFuncs(SVaroFuncPtrList* pFuncList, uint32_t uiCpuFlags, bool bScreenContent) {
  // The slots are explicitly emptied, which also clears kernels left from an earlier set-up for
  // screen content.
  if (!bScreenContent) {
    VARO_INSTALL(pFuncList->pfSumOfBlockOfFrame[0], "pfSumOfBlockOfFrame[0]", nullptr);
    VARO_INSTALL(pFuncList->pfSumOfBlockOfFrame[1], "pfSumOfBlockOfFrame[1]", nullptr);
    VARO_INSTALL(pFuncList->pfSumOfSingleBlock[0], "pfSumOfSingleBlock[0]", nullptr);
    VARO_INSTALL(pFuncList->pfSumOfSingleBlock[1], "pfSumOfSingleBlock[1]", nullptr);
    VARO_INSTALL(pFuncList->pfInitializeHashforFeature, "pfInitializeHashforFeature", nullptr);
    VARO_INSTALL(pFuncList->pfFillQpelLocationByFeatureValue, "pfFillQpelLocationByFeatureValue", nullptr);
    return;
  }
  VARO_INSTALL(pFuncList->pfSumOfBlockOfFrame[0], "pfSumOfBlockOfFrame[0]", SumOf8x8BlockOfFrame_c);
  VARO_INSTALL(pFuncList->pfSumOfBlockOfFrame[1], "pfSumOfBlockOfFrame[1]", SumOf16x16BlockOfFrame_c);
  VARO_INSTALL(pFuncList->pfSumOfSingleBlock[0], "pfSumOfSingleBlock[0]", SumOf8x8SingleBlock_c);
  VARO_INSTALL(pFuncList->pfSumOfSingleBlock[1], "pfSumOfSingleBlock[1]", SumOf16x16SingleBlock_c);
  VARO_INSTALL(pFuncList->pfInitializeHashforFeature, "pfInitializeHashforFeature", InitializeHashforFeature_c);
  VARO_INSTALL(pFuncList->pfFillQpelLocationByFeatureValue, "pfFillQpelLocationByFeatureValue",
               FillQpelLocationByFeatureValue_c);
#if !defined(LUMEN_H264_PORTABLE_ONLY)
  // Order matters from here on: each block overrides the slots set before it, so the best
  // supported kernel must be installed last.
  if (uiCpuFlags & CPU_FLAG_SSE2) {
    VARO_INSTALL(pFuncList->pfSumOfBlockOfFrame[0], "pfSumOfBlockOfFrame[0]", SumOf8x8BlockOfFrame_sse2);
    VARO_INSTALL(pFuncList->pfSumOfBlockOfFrame[1], "pfSumOfBlockOfFrame[1]", SumOf16x16BlockOfFrame_sse2);
    VARO_INSTALL(pFuncList->pfSumOfSingleBlock[0], "pfSumOfSingleBlock[0]", SumOf8x8SingleBlock_sse2);
    VARO_INSTALL(pFuncList->pfSumOfSingleBlock[1], "pfSumOfSingleBlock[1]", SumOf16x16SingleBlock_sse2);
    VARO_INSTALL(pFuncList->pfInitializeHashforFeature, "pfInitializeHashforFeature", InitializeHashforFeature_sse2);
    VARO_INSTALL(pFuncList->pfFillQpelLocationByFeatureValue, "pfFillQpelLocationByFeatureValue",
                 FillQpelLocationByFeatureValue_sse2);
  }
  // Replaces just the two frame sums; the other four slots keep what was installed above.
  if (uiCpuFlags & CPU_FLAG_SSE41) {
    VARO_INSTALL(pFuncList->pfSumOfBlockOfFrame[0], "pfSumOfBlockOfFrame[0]", SumOf8x8BlockOfFrame_sse4);
    VARO_INSTALL(pFuncList->pfSumOfBlockOfFrame[1], "pfSumOfBlockOfFrame[1]", SumOf16x16BlockOfFrame_sse4);
  }
#else
  (void)uiCpuFlags;
#endif
}

}  // namespace VaroEnc
