/*
 * Arithmetic encoder for CABAC: it codes bins into an interval given by uiLow and uiRange and
 * writes the settled bits to a caller's buffer. Range is renormalised at once, while the matching
 * shift of uiLow waits in iRenormCnt and has to be applied before anything is added to uiLow.
 * Contexts are loaded from a prepared table before coding, and a flush ends the stream. A snapshot
 * lets a caller code something and return to the earlier state.
 */
#include "codec/h264/encoder/cabac_engine.h"

#include <cstring>

namespace VaroEnc {

const uint8_t g_kuiCabacRangeLps[64][4] = {
    {128, 176, 208, 240}, {128, 167, 197, 227}, {128, 158, 187, 216}, {123, 150, 178, 205}, {116, 142, 169, 195},
    {111, 135, 160, 185}, {105, 128, 152, 175}, {100, 122, 144, 166}, {95, 116, 137, 158},  {90, 110, 130, 150},
    {85, 104, 123, 142},  {81, 99, 117, 135},   {77, 94, 111, 128},   {73, 89, 105, 122},   {69, 85, 100, 116},
    {66, 80, 95, 110},    {62, 76, 90, 104},    {59, 72, 86, 99},     {56, 69, 81, 94},     {53, 65, 77, 89},
    {51, 62, 73, 85},     {48, 59, 69, 80},     {46, 56, 66, 76},     {43, 53, 63, 72},     {41, 50, 59, 69},
    {39, 48, 56, 65},     {37, 45, 54, 62},     {35, 43, 51, 59},     {33, 41, 48, 56},     {32, 39, 46, 53},
    {30, 37, 43, 50},     {29, 35, 41, 48},     {27, 33, 39, 45},     {26, 31, 37, 43},     {24, 30, 35, 41},
    {23, 28, 33, 39},     {22, 27, 32, 37},     {21, 26, 30, 35},     {20, 24, 29, 33},     {19, 23, 27, 31},
    {18, 22, 26, 30},     {17, 21, 25, 28},     {16, 20, 23, 27},     {15, 19, 22, 25},     {14, 18, 21, 24},
    {14, 17, 20, 23},     {13, 16, 19, 22},     {12, 15, 18, 21},     {12, 14, 17, 20},     {11, 14, 16, 19},
    {11, 13, 15, 18},     {10, 12, 15, 17},     {10, 12, 14, 16},     {9, 11, 13, 15},      {9, 11, 12, 14},
    {8, 10, 12, 14},      {8, 9, 11, 13},       {7, 9, 11, 12},       {7, 9, 10, 12},       {7, 8, 10, 11},
    {6, 8, 9, 11},        {6, 7, 9, 10},        {6, 7, 8, 9},         {2, 2, 2, 2},
};

namespace {
constexpr uint8_t kTransLps[64] = {0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12,
                                   13, 13, 15, 15, 16, 16, 18, 18, 19, 19, 21, 21, 22, 22, 23, 24,
                                   24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30, 31, 32, 32, 33,
                                   33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63};
struct STransTable {
  uint8_t v[64][2];
};
// Column 0 is the next state after a less probable bin, column 1 after a more probable one. The
// latter climbs by one and stops at 62; 63 maps to itself.
constexpr STransTable MakeTrans() {
  STransTable t{};
  for (int i = 0; i < 64; ++i) {
    t.v[i][0] = kTransLps[i];
    t.v[i][1] = static_cast<uint8_t>(i < 62 ? i + 1 : i);
  }
  return t;
}
constexpr STransTable kTrans = MakeTrans();
}  // namespace

const uint8_t g_kuiStateTransTable[64][2] = {
#define T(i) {kTrans.v[i][0], kTrans.v[i][1]}
    T(0),  T(1),  T(2),  T(3),  T(4),  T(5),  T(6),  T(7),  T(8),  T(9),  T(10), T(11), T(12),
    T(13), T(14), T(15), T(16), T(17), T(18), T(19), T(20), T(21), T(22), T(23), T(24), T(25),
    T(26), T(27), T(28), T(29), T(30), T(31), T(32), T(33), T(34), T(35), T(36), T(37), T(38),
    T(39), T(40), T(41), T(42), T(43), T(44), T(45), T(46), T(47), T(48), T(49), T(50), T(51),
    T(52), T(53), T(54), T(55), T(56), T(57), T(58), T(59), T(60), T(61), T(62), T(63),
#undef T
};

// Indexed by the LPS range divided by 8, it gives the shift that brings the range back to at least
// 256. A range of 6 is shifted by 6 to 384, and 128 by 1 to 256.
const uint8_t g_kuiCabacRenormShift[32] = {6, 5, 4, 4, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2,
                                           1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

void VaroCabacInitTable(SCabacContextTable* pTable) {
  for (int32_t iModel = 0; iModel < 4; ++iModel) {
    for (int32_t iQp = 0; iQp < 52; ++iQp) {
      for (int32_t i = 0; i < VARO_CONTEXT_COUNT; ++i) {
        const int32_t m = g_kiCabacContextInitMN[i][iModel][0];
        const int32_t n = g_kiCabacContextInitMN[i][iModel][1];
        // A negative product must round down, which the arithmetic shift does and a division by 16
        // would not.
        int32_t iPre = ((m * iQp) >> 4) + n;
        iPre = iPre < 1 ? 1 : (iPre > 126 ? 126 : iPre);
        // Packs the state index above the more probable bin value in bit 0. With m = 20, n = -15
        // and QP 26, iPre is 32 - 15 = 17, the index 46 and the byte 92.
        const uint8_t kuiState = iPre <= 63 ? static_cast<uint8_t>((63 - iPre) << 1)
                                            : static_cast<uint8_t>(((iPre - 64) << 1) | 1);
        (*pTable)[iModel][iQp][i] = kuiState;
      }
    }
  }
}

void VaroCabacContextInitFrom(const SCabacContextTable* kpTable, SCabacCtx* pCbCtx, bool bIntraSlice,
                              int32_t iCabacInitIdc, int32_t iQp) {
  // Model 0 serves intra slices and models 1 to 3 serve iCabacInitIdc 0 to 2. Only the QP is
  // clamped, so the idc must already be in range.
  const int32_t kiModel = bIntraSlice ? 0 : iCabacInitIdc + 1;
  iQp = iQp < 0 ? 0 : (iQp > 51 ? 51 : iQp);
  std::memcpy(pCbCtx->sStateCtx, (*kpTable)[kiModel][iQp], VARO_CONTEXT_COUNT);
}

void VaroCabacEncodeInit(SCabacCtx* pCbCtx, uint8_t* pBufStart, uint8_t* pBufEnd) {
  pCbCtx->uiLow = 0;
  // Counts the bits held in uiLow; the bit just above them, at position iLowBitCnt, collects a
  // carry.
  pCbCtx->iLowBitCnt = 9;
  pCbCtx->iRenormCnt = 0;
  pCbCtx->uiRange = 510;
  pCbCtx->bTrialCoding = 0;
  pCbCtx->bOverflow = 0;
  pCbCtx->pBufStart = pBufStart;
  pCbCtx->pBufCur = pBufStart;
  pCbCtx->pBufEnd = pBufEnd;
}

namespace {

// Adds one to the last stored byte and moves back while bytes wrap, so 12 FF becomes 13 00. It
// does nothing during trial coding, where bytes stored earlier stay as they are.
void PropagateCarry(SCabacCtx* pCbCtx) {
  if (pCbCtx->bTrialCoding || pCbCtx->pBufCur == pCbCtx->pBufStart) return;
  uint8_t* p = pCbCtx->pBufCur - 1;
  for (;;) {
    ++*p;
    if (*p != 0 || p == pCbCtx->pBufStart) return;
    --p;
  }
}

}  // namespace

// Moves 48 settled bits from uiLow to the buffer and applies the pending shift to the rest.
// iLowBitCnt + iRenormCnt must be at least 63 on entry, or s would be negative. With 60 and 5,
// kiTop is 3 and s is 2, leaving 17 bits, which is 65 - 48.
void VaroCabacEncodeUpdateLow(SCabacCtx* pCbCtx) {
  const int32_t kiTop = 63 - pCbCtx->iLowBitCnt;
  uint64_t t = pCbCtx->uiLow << kiTop;
  int32_t s = pCbCtx->iRenormCnt - kiTop;
  // Aligning uiLow puts the carry in bit 63. It belongs to bytes already stored, so it is added
  // before new ones follow.
  if (t >> 63) PropagateCarry(pCbCtx);
  for (;;) {
    if (pCbCtx->pBufCur + 6 <= pCbCtx->pBufEnd) {
      uint8_t* p = pCbCtx->pBufCur;
      p[0] = static_cast<uint8_t>(t >> 55);
      p[1] = static_cast<uint8_t>(t >> 47);
      p[2] = static_cast<uint8_t>(t >> 39);
      p[3] = static_cast<uint8_t>(t >> 31);
      p[4] = static_cast<uint8_t>(t >> 23);
      p[5] = static_cast<uint8_t>(t >> 15);
      pCbCtx->pBufCur += 6;
    } else {
      // The bytes are dropped but the state still advances, so the caller can go on coding and
      // test the flag later.
      pCbCtx->bOverflow = 1;
    }
    const uint64_t k = t & 0x7FFF;
    // The remaining shift does not fit yet, so the 15 kept bits go back to the top with 48 zeros
    // below and another six bytes are written.
    if (s + 15 > 63) {
      t = k << 48;
      s -= 48;
      continue;
    }
    pCbCtx->iLowBitCnt = s + 15;
    pCbCtx->uiLow = k << s;
    return;
  }
}

// With state 0, MPS 0 and range 510, the LPS range is 240. uiLow grows by 270, the shift is 1 and
// the new range 480; at state 0 the MPS also flips, giving state byte 1.
void VaroCabacEncodeDecisionLps(SCabacCtx* pCbCtx, int32_t iCtx) {
  const uint8_t kuiState = pCbCtx->sStateCtx[iCtx];
  const uint32_t kuiState6 = kuiState >> 1;
  const uint32_t kuiLps = g_kuiCabacRangeLps[kuiState6][(pCbCtx->uiRange >> 6) & 3];
  pCbCtx->sStateCtx[iCtx] =
      static_cast<uint8_t>((g_kuiStateTransTable[kuiState6][0] << 1) | ((kuiState & 1u) ^ (kuiState6 == 0 ? 1u : 0u)));
  VaroCabacApplyShift(pCbCtx);
  pCbCtx->uiLow += pCbCtx->uiRange - kuiLps;
  const int32_t kiShift = g_kuiCabacRenormShift[kuiLps >> 3];
  pCbCtx->uiRange = kuiLps << kiShift;
  pCbCtx->iRenormCnt = kiShift;
}

// Each 1 bin removes a group of 2^iExpBits values and doubles the next group; a 0 ends the prefix.
// For iExpBits = 0 and value 4 the bins are 1, 1, 0 and then 01.
void VaroCabacEncodeUeBypass(SCabacCtx* pCbCtx, int32_t iExpBits, uint32_t uiVal) {
  while (uiVal >= (1u << iExpBits)) {
    VaroCabacEncodeBypass(pCbCtx, 1);
    uiVal -= 1u << iExpBits;
    ++iExpBits;
  }
  VaroCabacEncodeBypass(pCbCtx, 0);
  while (iExpBits-- > 0) VaroCabacEncodeBypass(pCbCtx, (uiVal >> iExpBits) & 1);
}

void VaroCabacEncodeTerminate(SCabacCtx* pCbCtx, uint32_t uiBin) {
  pCbCtx->uiRange -= 2;
  if (!uiBin) {
    if (pCbCtx->uiRange < 256) {
      pCbCtx->uiRange <<= 1;
      // Added to the pending shift and not assigned, as earlier shifts may still be waiting.
      pCbCtx->iRenormCnt += 1;
    }
    return;
  }
  VaroCabacApplyShift(pCbCtx);
  pCbCtx->uiLow += pCbCtx->uiRange;
  pCbCtx->uiRange = 256;
  // The terminating interval has range 2, and 7 shifts bring it to 256.
  pCbCtx->iRenormCnt = 7;
  VaroCabacApplyShift(pCbCtx);
  pCbCtx->iRenormCnt = 0;
  // Bit 7 is the last bit to be sent and is the stop bit that ends the slice data.
  pCbCtx->uiLow |= 0x80;
}

void VaroCabacEncodeFlush(SCabacCtx* pCbCtx) {
  VaroCabacEncodeTerminate(pCbCtx, 1);
  uint64_t t = pCbCtx->uiLow << (63 - pCbCtx->iLowBitCnt);
  if (t >> 63) PropagateCarry(pCbCtx);
  // Rounds the bits down to bit 7 up to whole bytes. With 16 bits held, 9 are sent in 2 bytes and
  // the last 7 are zero.
  const int32_t kiBytes = (pCbCtx->iLowBitCnt - 8) / 8 + 1;
  if (pCbCtx->pBufCur + kiBytes > pCbCtx->pBufEnd) {
    pCbCtx->bOverflow = 1;
    return;
  }
  for (int32_t i = 0; i < kiBytes; ++i) {
    *pCbCtx->pBufCur++ = static_cast<uint8_t>(t >> 55);
    t <<= 8;
  }
}

// Saves buffer pointers but no buffer contents. bTrialCoding and bOverflow are not part of the
// snapshot either, so a restore leaves both as they are.
void VaroCabacSnapshotSave(SCabacCtx* pCbCtx) {
  std::memcpy(pCbCtx->sSavedStateCtx, pCbCtx->sStateCtx, VARO_CONTEXT_COUNT);
  pCbCtx->uiSavedLow = pCbCtx->uiLow;
  pCbCtx->iSavedLowBitCnt = pCbCtx->iLowBitCnt;
  pCbCtx->iSavedRenormCnt = pCbCtx->iRenormCnt;
  pCbCtx->uiSavedRange = pCbCtx->uiRange;
  pCbCtx->pSavedBufStart = pCbCtx->pBufStart;
  pCbCtx->pSavedBufEnd = pCbCtx->pBufEnd;
  pCbCtx->pSavedBufCur = pCbCtx->pBufCur;
}

void VaroCabacSnapshotRestore(SCabacCtx* pCbCtx) {
  std::memcpy(pCbCtx->sStateCtx, pCbCtx->sSavedStateCtx, VARO_CONTEXT_COUNT);
  pCbCtx->uiLow = pCbCtx->uiSavedLow;
  pCbCtx->iLowBitCnt = pCbCtx->iSavedLowBitCnt;
  pCbCtx->iRenormCnt = pCbCtx->iSavedRenormCnt;
  pCbCtx->uiRange = pCbCtx->uiSavedRange;
  pCbCtx->pBufStart = pCbCtx->pSavedBufStart;
  pCbCtx->pBufEnd = pCbCtx->pSavedBufEnd;
  pCbCtx->pBufCur = pCbCtx->pSavedBufCur;
}

}  // namespace VaroEnc
