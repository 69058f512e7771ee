#pragma once
// The CABAC engine state of a slice.
#include <cstdint>

namespace VaroEnc {

#define VARO_CONTEXT_COUNT 481

struct SCabacCtx {
  uint64_t uiLow;
  int32_t iLowBitCnt;
  int32_t iRenormCnt;
  uint32_t uiRange;
  uint8_t sStateCtx[VARO_CONTEXT_COUNT];
  uint64_t uiSavedLow;
  int32_t iSavedLowBitCnt;
  int32_t iSavedRenormCnt;
  uint32_t uiSavedRange;
  uint8_t sSavedStateCtx[VARO_CONTEXT_COUNT];
  uint8_t* pSavedBufStart;
  uint8_t* pSavedBufEnd;
  uint8_t* pSavedBufCur;
  uint8_t bTrialCoding;
  uint8_t* pBufStart;
  uint8_t* pBufEnd;
  uint8_t* pBufCur;
};

}  // namespace VaroEnc
