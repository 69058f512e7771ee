/*
 * Chooses the levels of one luma block by weighing distortion against CABAC rate.
 * VaroTrellisQuantBlock saves the unquantised coefficients, runs the plain quantiser in place and
 * scans the result. An all-zero block ends there, a block whose last level is at scan index 0 goes
 * to VaroTrellisQuantSingleCoeff, and the others go to a trellis kernel from the function list.
 * The caller passes in the dequantisation row and λ2, which the getters serve from one table set
 * shared by the process. The slice's context states are read but not advanced.
 */
#include "codec/h264/encoder/trellis_quant.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "codec/h264/common/func_list.h"
#include "codec/h264/common/trellis.h"
#include "codec/h264/encoder/encode_mb.h"
#include "codec/h264/encoder/slice.h"
#include "codec/h264/encoder_context.h"

namespace VaroEnc {

const uint8_t g_kuiTrellisScan4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
const uint8_t g_kuiTrellisScan8x8[64] = {0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40,
                                         33, 26, 19, 12, 5,  6,  13, 20, 27, 34, 41, 48, 56, 49, 42, 35,
                                         28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 57, 58, 51, 44, 37, 30,
                                         23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63};

namespace {

// An engine byte is the state times two plus the MPS. XOR 126 turns the state into 63 minus itself
// and keeps the MPS, which is how the cost tables are indexed: state 2 with MPS 1 is 5 and becomes
// 123. XORing a bin into the low bit then selects that bin's cost.
constexpr uint8_t kRdoStateXor = 126;

// Context bases by block category: significance, last, level.
struct SCategoryContexts {
  int32_t iSig, iLast, iLevel;
};
constexpr SCategoryContexts kContexts4x4 = {105 + 29, 166 + 29, 227 + 20};
constexpr SCategoryContexts kContexts8x8 = {402, 417, 426};

struct SDequantTables {
  uint32_t ui4x4[52][16];
  uint32_t ui8x8[52][64];
  int32_t iLambda2[52];
};

// Adding half the divisor rounds to nearest: 13107 gives 1280, so level 1 reconstructs to (1280 +
// 128) >> 8 = 5. uiMf must not be 0.
uint32_t Reciprocal(uint32_t uiMf) { return static_cast<uint32_t>(((1u << 24) + uiMf / 2) / uiMf); }

// Built on first use; function-local statics are initialised once per process.
const SDequantTables& Tables() {
  static const SDequantTables kTables = [] {
    SDequantTables t{};
    for (int q = 0; q < 52; ++q) {
      // A 4x4 multiplier row has eight entries that serve both halves of the block, hence p & 7.
      for (int p = 0; p < 16; ++p) t.ui4x4[q][p] = Reciprocal(g_kiQuantMultiplier[q][p & 7]);
      for (int p = 0; p < 64; ++p) t.ui8x8[q][p] = Reciprocal(g_kiQuantMultiplier8x8[q][p]);
      // 680 at QP 12, doubling every 3 QPs up to 5570560 at QP 51, which still fits int32_t.
      t.iLambda2[q] = static_cast<int32_t>(std::lround(800.0 * 0.85 * std::exp2((q - 12) / 3.0)));
    }
    return t;
  }();
  return kTables;
}

// Cost of the Exp-Golomb suffix in 1/256 bit: nothing below 15, 256 (one bit) at 15, 768 (three
// bits) at 16 and 17.
uint32_t EscapeBits(uint32_t x) {
  if (x < 15) return 0;
  return 256 * (2 * (static_cast<uint32_t>(std::bit_width(x - 14)) - 1) + 1);
}

}  // namespace

// iQp indexes the tables unchecked in all three getters, so it must be 0..51.
const uint32_t* VaroTrellisDequant4x4(int32_t iQp) { return Tables().ui4x4[iQp]; }
const uint32_t* VaroTrellisDequant8x8(int32_t iQp) { return Tables().ui8x8[iQp]; }
int32_t VaroTrellisLambda2(int32_t iQp) { return Tables().iLambda2[iQp]; }

int32_t VaroTrellisQuantSingleCoeff(int32_t c, int32_t l, uint32_t q, uint32_t w, int32_t iLambda2,
                                    const uint8_t* pLevelCtx, uint32_t uiBaseBits) {
  const uint32_t a = static_cast<uint32_t>(l < 0 ? -l : l);
  // With no level coded before it, the first bin uses context 1 and the later unary bins context
  // 5.
  const uint32_t kuiFirstCtx = pLevelCtx[1] ^ kRdoStateXor;
  const uint32_t kuiOtherCtx = pLevelCtx[5] ^ kRdoStateXor;
  auto cost = [&](uint32_t x) -> uint64_t {
    uint32_t y = (x * q + 128u) >> 8;
    const int32_t v = c < 0 ? -static_cast<int32_t>(y) : static_cast<int32_t>(y);
    // Rounds to the nearest multiple of 16, halves upwards: 20 gives 16, 24 gives 32, -24 gives
    // -16.
    const int32_t r = static_cast<int32_t>(static_cast<uint32_t>(v + 8) & ~15u);
    const int64_t e = static_cast<int64_t>(c) - r;
    const uint64_t kuiDist = static_cast<uint64_t>(w) * static_cast<uint64_t>(e * e);
    // A zero level has no flags or level bins to code, so uiBaseBits is not charged either.
    if (x == 0) return kuiDist;
    const uint32_t kuiRow = (x < 15 ? x : 15) - 1;
    const uint32_t kuiBits = uiBaseBits + CabacEntropyCost[kuiFirstCtx ^ (x >= 2 ? 1u : 0u)] +
                             CabacUnarySizeCost[kuiRow][kuiOtherCtx] + EscapeBits(x);
    // 1024 units (four bits) at λ2 12800 add 819200, as much as an error of 32 at weight 800. At
    // QP 51 the same rate needs the 64-bit product.
    return kuiDist + ((static_cast<uint64_t>(kuiBits) * static_cast<uint32_t>(iLambda2)) >> 4);
  };
  if (a == 0) return 0;
  const int32_t kiChosen = static_cast<int32_t>(cost(a) < cost(a - 1) ? a : a - 1);
  return c < 0 ? -kiChosen : kiChosen;
}

int32_t VaroTrellisQuantBlock(sVaroEncCtx* pCtx, SSlice* pSlice, int16_t* pCoeff, const uint16_t* pMF,
                              const uint16_t* pFF, const uint32_t* pDequantMf, const uint8_t* pScan,
                              int32_t iCategory, int32_t iLambda2, int32_t iFirst, int32_t iCount) {
  SVaroFuncPtrList* f = pCtx->pFuncList;
  const bool kb8x8 = iCount == 64;
  alignas(16) int16_t iOrig[64];
  alignas(16) int16_t iScanned[64];
  // The quantiser overwrites pCoeff, and distortion is measured against the original values.
  std::memcpy(iOrig, pCoeff, iCount * sizeof(int16_t));
  if (kb8x8) {
    if (f->pfQuantization8x8(pCoeff, pMF, pFF) == 0) return 0;
    f->pfScan8x8(iScanned, pCoeff);
  } else {
    // The 4x4 quantiser takes the rounding row before the multipliers, the reverse of the 8x8 one.
    f->pfQuantization4x4(pCoeff, pFF, pMF);
    if (f->pfGetNoneZeroCount(pCoeff) == 0) return 0;
    f->pfScan4x4Portable(iScanned, pCoeff);
  }
  // The search starts at iFirst; adding it back makes kiLast an index into the whole scan.
  const int32_t kiLast = f->pfCoeffLast[iCategory](iScanned + iFirst) + iFirst;

  const uint8_t* kpStates = pSlice->sCabacCtx.sStateCtx;
  const SCategoryContexts& kCtx = kb8x8 ? kContexts8x8 : kContexts4x4;
  // Scan index 0 is raster 0 and the other levels are already 0, so rewriting pCoeff[0] settles
  // the block. The base rate is a significance flag and a last flag, both 1.
  if (kiLast == 0) {
    const uint32_t kuiBase = CabacEntropyCost[(kpStates[kCtx.iSig] ^ kRdoStateXor) ^ 1] +
                             CabacEntropyCost[(kpStates[kCtx.iLast] ^ kRdoStateXor) ^ 1];
    const int32_t kiLevel = VaroTrellisQuantSingleCoeff(iOrig[0], pCoeff[0], pDequantMf[0], kb8x8 ? 256 : 800,
                                                        iLambda2, kpStates + kCtx.iLevel, kuiBase);
    pCoeff[0] = static_cast<int16_t>(kiLevel);
    return kiLevel != 0 ? 1 : 0;
  }

  // Sixteen bytes are copied for either block size. The 8x8 last contexts span only 417..425, so
  // there the tail of uiLastState holds level contexts.
  uint8_t uiSig[16], uiLastState[16];
  for (int k = 0; k < 16; ++k) {
    uiSig[k] = kpStates[kCtx.iSig + k] ^ kRdoStateXor;
    uiLastState[k] = kpStates[kCtx.iLast + k] ^ kRdoStateXor;
  }
  // The ten level contexts travel by value: context k in byte k of uiLevel0, contexts 8 and 9 in
  // the low and high byte of kuiLevel1.
  uint64_t uiLevel0 = 0;
  for (int k = 0; k < 8; ++k) uiLevel0 |= static_cast<uint64_t>(kpStates[kCtx.iLevel + k] ^ kRdoStateXor) << (8 * k);
  const uint16_t kuiLevel1 = static_cast<uint16_t>((kpStates[kCtx.iLevel + 8] ^ kRdoStateXor) |
                                                   ((kpStates[kCtx.iLevel + 9] ^ kRdoStateXor) << 8));
  const int32_t kiRet =
      kb8x8 ? f->pfTrellisCabac8x8(pDequantMf, pScan, iLambda2, kiLast, iOrig, iScanned, pCoeff, uiSig, uiLastState,
                                   uiLevel0, kuiLevel1, 0)
            : f->pfTrellisCabac4x4(pDequantMf, pScan, iLambda2, kiLast, iOrig, iScanned, pCoeff, uiSig, uiLastState,
                                   uiLevel0, kuiLevel1, iFirst);
  // The quantiser's levels may still be in pCoeff, so it is cleared here to keep the promise that
  // 0 means an all-zero block.
  if (kiRet == 0) {
    std::memset(pCoeff, 0, iCount * sizeof(int16_t));
    return 0;
  }
  return kiRet;
}

}  // namespace VaroEnc
