#include "codec/h264/encoder/slice_segment.h"

namespace VaroEnc {

namespace {

// Macroblocks of the rate control's row group.
int32_t GomSizeInMbs(int32_t iMbWidth) { return iMbWidth * (iMbWidth < 31 ? 2 : 4); }

}  // namespace

bool CheckFixedSliceNumMultiSliceSetting(int32_t iMbNumInFrame, SSliceArgument* pSliceArg) {
  const uint32_t kuiSliceNum = pSliceArg->uiSliceNum;
  if (kuiSliceNum == 0 || kuiSliceNum > MAX_SLICES_NUM) return false;
  const int32_t kiAverage = static_cast<int32_t>(static_cast<uint32_t>(iMbNumInFrame) / kuiSliceNum);
  for (uint32_t i = 0; i + 1 < kuiSliceNum; ++i) pSliceArg->uiSliceMbNum[i] = static_cast<uint32_t>(kiAverage);
  const int32_t kiLast = iMbNumInFrame - kiAverage * static_cast<int32_t>(kuiSliceNum - 1);
  pSliceArg->uiSliceMbNum[kuiSliceNum - 1] = static_cast<uint32_t>(kiLast);
  return kiAverage > 0 && kiLast > 0;
}

bool GomValidCheckSliceNum(int32_t iMbWidth, int32_t iMbHeight, uint32_t* pSliceNum) {
  const int32_t kiGom = GomSizeInMbs(iMbWidth);
  const int64_t kiTotal = static_cast<int64_t>(iMbWidth) * iMbHeight;
  uint32_t uiCandidate = *pSliceNum;
  while (uiCandidate > 0 && static_cast<int64_t>(uiCandidate) * kiGom > kiTotal) {
    uiCandidate = (uiCandidate - 1) & ~1u;
  }
  if (uiCandidate == *pSliceNum) return true;
  *pSliceNum = uiCandidate == 0 ? 1 : uiCandidate;
  return false;
}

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
  const int32_t kiTarget = ((kiAverage * 100 + kiGom * 50) / (kiGom * 100)) * kiGom;
  int32_t iRemaining = kiTotal;
  for (int32_t i = 0; i + 1 < kiNum; ++i) {
    int32_t iSize;
    if (kiTarget >= kiGom) {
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

bool CheckRowMbMultiSliceSetting(int32_t iMbWidth, SSliceArgument* pSliceArg) {
  for (uint32_t i = 0; i < pSliceArg->uiSliceNum && i < MAX_SLICES_NUM; ++i) {
    pSliceArg->uiSliceMbNum[i] = static_cast<uint32_t>(iMbWidth);
  }
  return true;
}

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
  if (iCount >= MAX_SLICES_NUM) return false;
  pSliceArg->uiSliceMbNum[iCount] = static_cast<uint32_t>(iMbNumInFrame - iSum);
  pSliceArg->uiSliceNum = static_cast<uint32_t>(iCount + 1);
  return true;
}

}  // namespace VaroEnc
