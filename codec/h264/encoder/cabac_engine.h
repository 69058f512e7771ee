#pragma once
// The CABAC arithmetic coder of a slice: a 64-bit low register with lazy
// renormalisation, output in six-byte groups, and the table of initial
// context states of every model and QP.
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
  // Sticky: a spill or the flush found no room before pBufEnd; nothing was
  // written past it.
  uint8_t bOverflow;
};

// Initial states: [model][QP][context]. Model 0 serves I slices, models 1 to
// 3 the other slices with cabac_init_idc 0 to 2.
typedef uint8_t SCabacContextTable[4][52][VARO_CONTEXT_COUNT];

extern const int8_t g_kiCabacContextInitMN[VARO_CONTEXT_COUNT][4][2];
extern const uint8_t g_kuiCabacRangeLps[64][4];
extern const uint8_t g_kuiStateTransTable[64][2];  // transIdxLPS, transIdxMPS
extern const uint8_t g_kuiCabacRenormShift[32];

// Fills the initial state of every model, QP and context.
void VaroCabacInitTable(SCabacContextTable* pTable);
// Loads the slice's contexts: model 0 for I slices, else cabac_init_idc + 1.
void VaroCabacContextInitFrom(const SCabacContextTable* kpTable, SCabacCtx* pCbCtx, bool bIntraSlice,
                              int32_t iCabacInitIdc, int32_t iQp);

void VaroCabacEncodeInit(SCabacCtx* pCbCtx, uint8_t* pBufStart, uint8_t* pBufEnd);
void VaroCabacEncodeUpdateLow(SCabacCtx* pCbCtx);
void VaroCabacEncodeDecisionLps(SCabacCtx* pCbCtx, int32_t iCtx);
void VaroCabacEncodeUeBypass(SCabacCtx* pCbCtx, int32_t iExpBits, uint32_t uiVal);
void VaroCabacEncodeTerminate(SCabacCtx* pCbCtx, uint32_t uiBin);
void VaroCabacEncodeFlush(SCabacCtx* pCbCtx);
inline uint8_t* VaroCabacEncodeGetPtr(SCabacCtx* pCbCtx) { return pCbCtx->pBufCur; }
void VaroCabacSnapshotSave(SCabacCtx* pCbCtx);
void VaroCabacSnapshotRestore(SCabacCtx* pCbCtx);

// Code bits so far; the pending shift is not counted.
inline int32_t VaroCabacBitPos(const SCabacCtx* kpCbCtx) {
  return static_cast<int32_t>(kpCbCtx->pBufCur - kpCbCtx->pBufStart) * 8 + kpCbCtx->iLowBitCnt - 9;
}

// Applies the pending shift to the low register.
inline void VaroCabacApplyShift(SCabacCtx* pCbCtx) {
  if (pCbCtx->iLowBitCnt + pCbCtx->iRenormCnt <= 63) {
    pCbCtx->iLowBitCnt += pCbCtx->iRenormCnt;
    pCbCtx->uiLow <<= pCbCtx->iRenormCnt;
  } else {
    VaroCabacEncodeUpdateLow(pCbCtx);
  }
}

inline void VaroCabacEncodeDecision(SCabacCtx* pCbCtx, int32_t iCtx, uint32_t uiBin) {
  const uint8_t kuiState = pCbCtx->sStateCtx[iCtx];
  if (uiBin == (kuiState & 1u)) {
    const uint32_t kuiState6 = kuiState >> 1;
    uint32_t uiRange = pCbCtx->uiRange - g_kuiCabacRangeLps[kuiState6][(pCbCtx->uiRange >> 6) & 3];
    const int32_t kiShift = uiRange < 256 ? 1 : 0;
    pCbCtx->uiRange = uiRange << kiShift;
    pCbCtx->iRenormCnt += kiShift;
    pCbCtx->sStateCtx[iCtx] = static_cast<uint8_t>((g_kuiStateTransTable[kuiState6][1] << 1) | (kuiState & 1u));
  } else {
    VaroCabacEncodeDecisionLps(pCbCtx, iCtx);
  }
}

inline void VaroCabacEncodeBypass(SCabacCtx* pCbCtx, uint32_t uiBin) {
  pCbCtx->iRenormCnt += 1;
  VaroCabacApplyShift(pCbCtx);
  pCbCtx->iRenormCnt = 0;
  pCbCtx->uiLow += static_cast<uint64_t>(pCbCtx->uiRange) & (0 - static_cast<uint64_t>(uiBin & 1));
}

}  // namespace VaroEnc
