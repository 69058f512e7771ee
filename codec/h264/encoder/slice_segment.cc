/*
 * Divides a picture's macroblocks into slices and answers which slice a macroblock belongs to. The
 * check functions validate or fill the per-slice counts in SSliceArgument; InitSlicePEncCtx then
 * turns them into a macroblock-to-slice map in the layer's SSliceSeg, which the later queries
 * read. InitSliceBoundaryInfo derives each slice's first macroblock and count from the same
 * argument, and SetSliceBoundaryInfo hands them to a slice. The counts must therefore be settled
 * before the map and the boundaries are built. Some reads are atomic, because size-limited slices
 * change the map and the slice number while other threads look.
 */
#include "codec/h264/encoder/slice_segment.h"

#include <atomic>
#include <cstring>

#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder_context.h"

namespace VaroEnc {

namespace {

// Macroblocks of the rate control's row group.
int32_t GomSizeInMbs(int32_t iMbWidth) { return iMbWidth * (iMbWidth < 31 ? 2 : 4); }

}  // namespace

// Splits evenly and gives the remainder to the last slice: 100 macroblocks in 3 slices become 33,
// 33 and 34. More slices than macroblocks make the average 0 and the result false, though the
// counts have been written by then.
bool CheckFixedSliceNumMultiSliceSetting(int32_t iMbNumInFrame, SSliceArgument* pSliceArg) {
  const uint32_t kuiSliceNum = pSliceArg->uiSliceNum;
  if (kuiSliceNum == 0 || kuiSliceNum > MAX_SLICES_NUM) return false;
  const int32_t kiAverage = static_cast<int32_t>(static_cast<uint32_t>(iMbNumInFrame) / kuiSliceNum);
  for (uint32_t i = 0; i + 1 < kuiSliceNum; ++i) pSliceArg->uiSliceMbNum[i] = static_cast<uint32_t>(kiAverage);
  const int32_t kiLast = iMbNumInFrame - kiAverage * static_cast<int32_t>(kuiSliceNum - 1);
  pSliceArg->uiSliceMbNum[kuiSliceNum - 1] = static_cast<uint32_t>(kiLast);
  return kiAverage > 0 && kiLast > 0;
}

// Lowers the slice number until each slice can hold one row group, stepping down through even
// numbers. At 20x9 a group is 40 macroblocks and the picture 180: 8 slices would need 320, 6 need
// 240, 4 need 160, so 4 is stored. False tells the caller that the request did not fit.
bool GomValidCheckSliceNum(int32_t iMbWidth, int32_t iMbHeight, uint32_t* pSliceNum) {
  const int32_t kiGom = GomSizeInMbs(iMbWidth);
  const int64_t kiTotal = static_cast<int64_t>(iMbWidth) * iMbHeight;
  uint32_t uiCandidate = *pSliceNum;
  // The product is formed in 64 bits, so a huge requested number cannot overflow.
  while (uiCandidate > 0 && static_cast<int64_t>(uiCandidate) * kiGom > kiTotal) {
    uiCandidate = (uiCandidate - 1) & ~1u;
  }
  if (uiCandidate == *pSliceNum) return true;
  *pSliceNum = uiCandidate == 0 ? 1 : uiCandidate;
  return false;
}

// Sizes slices in whole row groups, with the last one taking what is left. At 20x15 a group is 40,
// and 4 slices average 75, rounded to 80, which gives 80, 80, 80 and 60. On false the counts may
// be partly overwritten.
bool GomValidCheckSliceMbNum(int32_t iMbWidth, int32_t iMbHeight, SSliceArgument* pSliceArg) {
  const uint32_t kuiSliceNum = pSliceArg->uiSliceNum;
  const int32_t kiTotal = iMbWidth * iMbHeight;
  const int32_t kiGom = GomSizeInMbs(iMbWidth);
  if (kuiSliceNum < 2) {
    pSliceArg->uiSliceMbNum[0] = static_cast<uint32_t>(kiTotal);
    return kiTotal >= kiGom;
  }
  if (kuiSliceNum > MAX_SLICES_NUM || kiGom <= 0) return false;
  const int32_t kiNum = static_cast<int32_t>(kuiSliceNum);
  const int32_t kiAverage = static_cast<int32_t>(static_cast<uint32_t>(kiTotal) / kuiSliceNum);
  // Rounds the average to the nearest multiple of the group in integer arithmetic; an average
  // below half a group gives 0, which the loop replaces with one group.
  const int32_t kiTarget = ((kiAverage * 100 + kiGom * 50) / (kiGom * 100)) * kiGom;
  int32_t iRemaining = kiTotal;
  for (int32_t i = 0; i + 1 < kiNum; ++i) {
    int32_t iSize;
    if (kiTarget >= kiGom) {
      // Keeps back one group for each later slice. With 300 macroblocks, groups of 40 and 5 slices
      // the target is 80; the third slice finds 140 left, may use 60, and is cut to 40. The result
      // is 80, 80, 40, 40, 60.
      const int32_t kiLimit = iRemaining - (kiNum - 1 - i) * kiGom;
      iSize = kiTarget > kiLimit ? kiLimit - (kiLimit % kiGom) : kiTarget;
      if (iSize <= 0) return false;
    } else {
      iSize = kiGom;
    }
    if (iRemaining - iSize <= 0) return false;
    iRemaining -= iSize;
    pSliceArg->uiSliceMbNum[i] = static_cast<uint32_t>(iSize);
  }
  pSliceArg->uiSliceMbNum[kiNum - 1] = static_cast<uint32_t>(iRemaining);
  return iRemaining >= kiGom;
}

// Gives each slice one macroblock row. The second loop condition keeps writes inside the count
// array when the slice number is larger.
bool CheckRowMbMultiSliceSetting(int32_t iMbWidth, SSliceArgument* pSliceArg) {
  for (uint32_t i = 0; i < pSliceArg->uiSliceNum && i < MAX_SLICES_NUM; ++i) {
    pSliceArg->uiSliceMbNum[i] = static_cast<uint32_t>(iMbWidth);
  }
  return true;
}

// Makes the given counts cover the picture exactly and sets the slice number to match. For 100
// macroblocks, 40, 40, 40 is trimmed to 40, 40, 20, and 40, 40, 0 gains a third slice of 20.
// Counts are read as signed, and the first that is 0 or negative ends the list.
bool CheckRasterMultiSliceSetting(int32_t iMbNumInFrame, SSliceArgument* pSliceArg) {
  int32_t iCount = 0;
  int64_t iSum = 0;
  while (iCount < MAX_SLICES_NUM && static_cast<int32_t>(pSliceArg->uiSliceMbNum[iCount]) > 0 &&
         iSum < iMbNumInFrame) {
    iSum += static_cast<int32_t>(pSliceArg->uiSliceMbNum[iCount]);
    ++iCount;
  }
  if (iSum == iMbNumInFrame) {
    pSliceArg->uiSliceNum = static_cast<uint32_t>(iCount);
    return true;
  }
  if (iSum > iMbNumInFrame) {
    pSliceArg->uiSliceMbNum[iCount - 1] -= static_cast<uint32_t>(iSum - iMbNumInFrame);
    pSliceArg->uiSliceNum = static_cast<uint32_t>(iCount);
    return true;
  }
  // The array is full and the picture still not covered, so there is no entry for the rest.
  if (iCount >= MAX_SLICES_NUM) return false;
  pSliceArg->uiSliceMbNum[iCount] = static_cast<uint32_t>(iMbNumInFrame - iSum);
  pSliceArg->uiSliceNum = static_cast<uint32_t>(iCount + 1);
  return true;
}

// Size-limited slices end where their bytes run out, so their number is not known in advance and
// the maximum is returned. A null argument or an unknown mode gives -1.
int32_t GetInitialSliceNum(const SSliceArgument* pSliceArgument) {
  if (pSliceArgument == nullptr) return -1;
  switch (pSliceArgument->uiSliceMode) {
    case SM_SINGLE_SLICE:
    case SM_FIXEDSLCNUM_SLICE:
    case SM_RASTER_SLICE:
      return static_cast<int32_t>(pSliceArgument->uiSliceNum);
    case SM_SIZELIMITED_SLICE:
      return MAX_SLICES_NUM;
    default:
      return -1;
  }
}

namespace {

// Clearing the pointer makes a second call do nothing and lets the queries see that there is no
// map.
void ReleaseMap(SSliceSeg* pSeg, VaroCommon::CMemoryAlign* pMa) {
  if (pSeg->pOverallMbMap != nullptr) {
    pMa->VaroFree(pSeg->pOverallMbMap, "pSliceSeg->pOverallMbMap");
    pSeg->pOverallMbMap = nullptr;
  }
}

}  // namespace

// Fills the map from the mode and sizes already stored in the segment. Returns 0 for one slice per
// row, 1 for runs of counts and -1 when the map or the argument is missing.
int32_t AssignMbMapForSliceMode(SDqLayer* pCurDq, const SSliceArgument* pSliceArgument) {
  SSliceSeg* pSeg = &pCurDq->sSliceSeg;
  uint16_t* pMap = pSeg->pOverallMbMap;
  if (pMap == nullptr || pSliceArgument == nullptr) return -1;
  const int32_t kiMbNum = pSeg->iMbNumInFrame;
  const int32_t kiSliceNum = pSeg->iSliceNumInFrame;
  // A first count of 0 in raster mode asks for one slice per macroblock row; InitSliceBoundaryInfo
  // applies the same rule, and the two must agree.
  if (pSeg->uiSliceMode == SM_RASTER_SLICE && pSliceArgument->uiSliceMbNum[0] == 0) {
    const int32_t kiMbWidth = pSeg->iMbWidth;
    for (int32_t r = 0; r < kiSliceNum && r < pSeg->iMbHeight; ++r) {
      for (int32_t x = 0; x < kiMbWidth; ++x) pMap[r * kiMbWidth + x] = static_cast<uint16_t>(r);
    }
    return 0;
  }
  // Runs of the given counts, read as signed: a count of 0 or less writes one
  // entry and does not advance. Every write stays inside the map.
  int64_t iFirst = 0;
  // Counts 40, 0, 60 show the effect: slice 1 marks entry 40 without advancing, then slice 2
  // starts at 40 and overwrites it, so slice 1 ends up owning nothing.
  int32_t s = 0;
  do {
    const int32_t kiCount = static_cast<int32_t>(pSliceArgument->uiSliceMbNum[s]);
    const int64_t kiRun = kiCount > 0 ? kiCount : 1;
    const int64_t kiEnd = iFirst + kiRun < kiMbNum ? iFirst + kiRun : kiMbNum;
    for (int64_t i = iFirst; i < kiEnd; ++i) pMap[i] = static_cast<uint16_t>(s);
    if (kiCount > 0) iFirst += kiCount;
    ++s;
  } while (s < kiSliceNum && s < MAX_SLICES_NUM && iFirst < kiMbNum);
  return 1;
}

// Returns 0 on success and 1 on failure. A segment that already has this size, this mode and a map
// is kept; that test compares neither the slice number nor the counts.
int32_t InitSliceSegment(SDqLayer* pCurDq, VaroCommon::CMemoryAlign* pMa, SSliceArgument* pSliceArgument,
                         int32_t iMbWidth, int32_t iMbHeight) {
  if (pCurDq == nullptr || pSliceArgument == nullptr || iMbWidth <= 0 || iMbHeight <= 0) return 1;
  SSliceSeg* pSeg = &pCurDq->sSliceSeg;
  const int32_t kiMbNum = iMbWidth * iMbHeight;
  const uint32_t kuiMode = pSliceArgument->uiSliceMode;
  // The old state is dropped before the new mode is checked. If a later step fails, the macroblock
  // total stays 0 and the queries turn down each index.
  if (pSeg->iMbNumInFrame != kiMbNum) {
    ReleaseMap(pSeg, pMa);
    pSeg->uiSliceMode = SM_SINGLE_SLICE;
    pSeg->iMbWidth = 0;
    pSeg->iMbHeight = 0;
    pSeg->iSliceNumInFrame = 0;
    pSeg->iMbNumInFrame = 0;
  } else if (iMbWidth == pSeg->iMbWidth && iMbHeight == pSeg->iMbHeight && kuiMode == pSeg->uiSliceMode &&
             pSeg->pOverallMbMap != nullptr) {
    return 0;
  }

  if (kuiMode == SM_FIXEDSLCNUM_SLICE || kuiMode == SM_RASTER_SLICE || kuiMode == SM_SIZELIMITED_SLICE) {
    // Refused before anything is allocated or stored.
    if (kuiMode != SM_SIZELIMITED_SLICE && pSliceArgument->uiSliceNum == 0xFFFFFFFFu) return 1;
    if (kuiMode == SM_SIZELIMITED_SLICE && pSliceArgument->uiSliceSizeConstraint == 0) return 1;
    ReleaseMap(pSeg, pMa);
    pSeg->pOverallMbMap =
        static_cast<uint16_t*>(pMa->VaroMallocz(static_cast<uint32_t>(kiMbNum) * sizeof(uint16_t), "pSliceSeg->pOverallMbMap"));
    if (pSeg->pOverallMbMap == nullptr) return 1;
    pSeg->iSliceNumInFrame =
        kuiMode == SM_SIZELIMITED_SLICE ? MAX_SLICES_NUM : static_cast<int32_t>(pSliceArgument->uiSliceNum);
    pSeg->uiSliceMode = kuiMode;
    pSeg->iMbWidth = static_cast<int16_t>(iMbWidth);
    pSeg->iMbHeight = static_cast<int16_t>(iMbHeight);
    pSeg->iMbNumInFrame = kiMbNum;
    pSeg->uiSliceSizeConstraint =
        kuiMode == SM_SIZELIMITED_SLICE ? pSliceArgument->uiSliceSizeConstraint : 1200;
    pSeg->iMaxSliceNumConstraint = MAX_SLICES_NUM;
    // Comes last because it reads the mode, dimensions and slice number stored just above.
    AssignMbMapForSliceMode(pCurDq, pSliceArgument);
    return 0;
  }
  // All macroblocks belong to slice 0 and no fill pass follows, so this branch counts on
  // VaroMallocz returning zeroed memory.
  if (kuiMode == SM_SINGLE_SLICE) {
    ReleaseMap(pSeg, pMa);
    pSeg->pOverallMbMap =
        static_cast<uint16_t*>(pMa->VaroMallocz(static_cast<uint32_t>(kiMbNum) * sizeof(uint16_t), "pSliceSeg->pOverallMbMap"));
    if (pSeg->pOverallMbMap == nullptr) return 1;
    pSeg->iSliceNumInFrame = 1;
    pSeg->uiSliceMode = kuiMode;
    pSeg->iMbWidth = static_cast<int16_t>(iMbWidth);
    pSeg->iMbHeight = static_cast<int16_t>(iMbHeight);
    pSeg->iMbNumInFrame = kiMbNum;
    return 0;
  }
  return 1;
}

int32_t InitSlicePEncCtx(SDqLayer* pCurDq, VaroCommon::CMemoryAlign* pMa, bool /*bFmoUseFlag*/, int32_t iMbWidth,
                         int32_t iMbHeight, SSliceArgument* pSliceArgument) {
  if (pCurDq == nullptr) return 1;
  // A map that cannot be built is a failure: later queries would read it.
  return InitSliceSegment(pCurDq, pMa, pSliceArgument, iMbWidth, iMbHeight) == 0 ? 0 : 1;
}

void UninitSliceSegment(SDqLayer* pCurDq, VaroCommon::CMemoryAlign* pMa) {
  if (pCurDq == nullptr) return;
  SSliceSeg* pSeg = &pCurDq->sSliceSeg;
  ReleaseMap(pSeg, pMa);
  pSeg->uiSliceMode = SM_SINGLE_SLICE;
  pSeg->iMbWidth = 0;
  pSeg->iMbHeight = 0;
  pSeg->iSliceNumInFrame = 0;
  pSeg->iMbNumInFrame = 0;
  pSeg->uiSliceSizeConstraint = 0;
  pSeg->iMaxSliceNumConstraint = 0;
}

// Gives 0xFFFF for an index outside the picture or a missing map. No slice has that number, so
// callers can compare the result with a slice index without a separate range check.
uint16_t VaroMbToSliceIdc(const SDqLayer* pCurDq, int32_t iMbXY) {
  if (pCurDq == nullptr) return 0xFFFF;
  const SSliceSeg& kSeg = pCurDq->sSliceSeg;
  if (iMbXY < 0 || iMbXY >= kSeg.iMbNumInFrame || kSeg.pOverallMbMap == nullptr) return 0xFFFF;
  // Size-limited slices of other partitions rewrite their own entries while
  // this one is read.
  return std::atomic_ref<uint16_t>(kSeg.pOverallMbMap[iMbXY]).load(std::memory_order_relaxed);
}

// Slices are runs in raster order, so looking at the next macroblock suffices: if it belongs to
// another slice or lies past the picture, the slice ends and -1 is returned. Single-slice mode
// does not consult the map.
int32_t VaroGetNextMbOfSlice(const SDqLayer* pCurDq, int32_t iMbXY) {
  if (pCurDq == nullptr) return -1;
  const SSliceSeg& kSeg = pCurDq->sSliceSeg;
  if (iMbXY < 0 || iMbXY >= kSeg.iMbNumInFrame) return -1;
  const int32_t kiNext = iMbXY + 1;
  if (kiNext >= kSeg.iMbNumInFrame) return -1;
  if (kSeg.uiSliceMode == SM_SINGLE_SLICE) return kiNext;
  if (kSeg.pOverallMbMap == nullptr || kSeg.pOverallMbMap[kiNext] != kSeg.pOverallMbMap[iMbXY]) return -1;
  return kiNext;
}

// The cast is there because std::atomic_ref needs a non-const object; the value is loaded and not
// changed.
int32_t GetCurrentSliceNum(const SDqLayer* pCurDq) {
  if (pCurDq == nullptr) return 0;
  // Size-limited slices of several partitions count themselves while it is read.
  return std::atomic_ref<int32_t>(const_cast<int32_t&>(pCurDq->sSliceSeg.iSliceNumInFrame))
      .load(std::memory_order_relaxed);
}

// Stores the slice index and a mask of neighbours in the same slice: 1 left, 2 top, 4 top right, 8
// top left. In a picture 4 wide, macroblock 5 gets 15 if slice 0 covers everything, but 1 if its
// slice starts at macroblock 4.
void VaroUpdateMbNeighborAvail(const SDqLayer* pCurDq, SMB* pMb, int32_t iMbWidth, uint16_t uiSliceIdc) {
  const int32_t kiX = pMb->iMbX;
  const int32_t kiY = pMb->iMbY;
  const int32_t kiXY = pMb->iMbXY;
  pMb->uiSliceIdc = uiSliceIdc;
  // Without the column test, index - 1 at column 0 would name the last macroblock of the row
  // above. The top-right test likewise keeps the last column from reaching the start of its own
  // row.
  const bool kbLeft = kiX > 0 && VaroMbToSliceIdc(pCurDq, kiXY - 1) == uiSliceIdc;
  if (kiY <= 0) {
    pMb->uiNeighborAvail = kbLeft ? 1 : 0;
    return;
  }
  const bool kbTop = VaroMbToSliceIdc(pCurDq, kiXY - iMbWidth) == uiSliceIdc;
  const bool kbTopLeft = kiX > 0 && VaroMbToSliceIdc(pCurDq, kiXY - iMbWidth - 1) == uiSliceIdc;
  const bool kbTopRight = kiX < iMbWidth - 1 && VaroMbToSliceIdc(pCurDq, kiXY - iMbWidth + 1) == uiSliceIdc;
  pMb->uiNeighborAvail =
      static_cast<uint8_t>((kbLeft ? 1 : 0) | (kbTop ? 2 : 0) | (kbTopRight ? 4 : 0) | (kbTopLeft ? 8 : 0));
}

// Both arrays must have room for iSliceNum entries. Returns 0, or 4 when the counts cannot supply
// that many slices; entries before the failing one are then already written.
int32_t InitSliceBoundaryInfo(SDqLayer* pCurLayer, const SSliceArgument* pSliceArgument, int32_t iSliceNum) {
  if (iSliceNum < 1) return 0;
  const int32_t kiMbWidth = pCurLayer->iMbWidth;
  const int32_t kiTotal = kiMbWidth * pCurLayer->iMbHeight;
  int32_t* pFirst = pCurLayer->pFirstMbIdxOfSlice;
  int32_t* pCount = pCurLayer->pCountMbNumInSlice;
  const uint32_t kuiMode = pSliceArgument->uiSliceMode;
  // A size-limited slice has no fixed end yet, so each entry starts at 0 and spans the whole
  // picture.
  if (kuiMode == SM_SINGLE_SLICE || kuiMode == SM_SIZELIMITED_SLICE) {
    for (int32_t i = 0; i < iSliceNum; ++i) {
      pFirst[i] = 0;
      pCount[i] = kiTotal;
    }
    return 0;
  }
  if (kuiMode == SM_RASTER_SLICE && pSliceArgument->uiSliceMbNum[0] == 0) {
    for (int32_t i = 0; i < iSliceNum; ++i) {
      pFirst[i] = i * kiMbWidth;
      pCount[i] = kiMbWidth;
    }
    return 0;
  }
  if (iSliceNum > MAX_SLICES_NUM) return 4;  // the counts hold 35 slices
  int64_t iFirst = 0;
  for (int32_t i = 0; i < iSliceNum; ++i) {
    // A slice must start inside the picture. Counts 40, 40, 20 in 100 macroblocks give starts 0,
    // 40 and 80; a fourth slice would start at 100 and is refused.
    if (iFirst >= kiTotal) return 4;
    pFirst[i] = static_cast<int32_t>(iFirst);
    pCount[i] = static_cast<int32_t>(pSliceArgument->uiSliceMbNum[i]);
    iFirst += static_cast<int32_t>(pSliceArgument->uiSliceMbNum[i]);
  }
  return 0;
}

// Run after InitSliceBoundaryInfo, whose arrays it reads. The first macroblock stored here is what
// the slice header writers emit as their first field.
int32_t SetSliceBoundaryInfo(SDqLayer* pCurLayer, SSlice* pSlice, int32_t iSliceIdx) {
  if (pCurLayer == nullptr || pSlice == nullptr || pCurLayer->pFirstMbIdxOfSlice == nullptr ||
      pCurLayer->pCountMbNumInSlice == nullptr || iSliceIdx < 0 || iSliceIdx >= pCurLayer->iMaxSliceNum) {
    return 4;
  }
  pSlice->sSliceHeader.iFirstMbInSlice = pCurLayer->pFirstMbIdxOfSlice[iSliceIdx];
  pSlice->iCountMbNumInSlice = pCurLayer->pCountMbNumInSlice[iSliceIdx];
  return 0;
}

}  // namespace VaroEnc
