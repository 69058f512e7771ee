/*
 * Builds at compile time the constant tables read by the trellis search over CABAC levels: bin
 * costs in 1/256 bit, state transitions, costs of prefix runs, distortion weights and flag
 * contexts. MakeTables starts from literal costs and fills the transitions before the run tables,
 * which walk through them. A coding state is one number k, ((63 - pStateIdx) << 1) | MPS, so entry
 * k prices a 0 bin and entry k ^ 1 prices a 1 bin. Callers reach the private structs through the
 * references at the end.
 */
#include "codec/h264/common/trellis.h"

namespace {

// transIdxLPS by pStateIdx.
constexpr uint8_t kTransLps[64] = {0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12,
                                   13, 13, 15, 15, 16, 16, 18, 18, 19, 19, 21, 21, 22, 22, 23, 24,
                                   24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30, 31, 32, 32, 33,
                                   33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63};

struct STables {
  // Cost of a 0 bin in state k. State 126 (pStateIdx 0) costs 256 for either bin, which is one
  // whole bit.
  uint16_t uiEntropy[128];
  alignas(16) uint8_t uiTransition[128][2];
  alignas(16) uint16_t uiUnaryCost[15][128];
  alignas(16) uint8_t uiUnaryState[15][128];
  alignas(16) uint32_t uiWeight4x4[16];
  alignas(16) uint32_t uiWeight8x8[64];
  // No flag is coded at the last scan index, so entry 63 of each row is filler.
  uint8_t uiSig8x8[2][64];
  uint8_t uiLast8x8[64];
};

constexpr STables MakeTables() {
  STables t = {
      {7,   1469, 7,   1449, 8,   1430, 8,   1411, 9,   1392, 9,   1372, 10,  1353, 10,  1334,  //
       11,  1315, 11,  1295, 12,  1276, 12,  1257, 13,  1238, 14,  1218, 15,  1199, 15,  1180,  //
       16,  1161, 17,  1141, 18,  1122, 19,  1103, 20,  1084, 21,  1064, 22,  1045, 24,  1026,  //
       25,  1007, 26,  987,  28,  968,  29,  949,  31,  930,  33,  910,  35,  891,  37,  872,   //
       39,  853,  41,  833,  43,  814,  46,  795,  48,  776,  51,  756,  54,  737,  57,  718,   //
       60,  699,  64,  679,  68,  660,  72,  641,  76,  622,  80,  602,  85,  583,  90,  564,   //
       96,  545,  102, 525,  108, 506,  115, 487,  122, 468,  130, 448,  139, 429,  148, 410,   //
       157, 391,  168, 371,  180, 352,  192, 333,  206, 314,  221, 295,  238, 275,  256, 256},
      {},
      {},
      {},
      {800, 320, 800, 320, 320, 128, 320, 128, 800, 320, 800, 320, 320, 128, 320, 128},
      {},
      {{0,  1,  2,  3,  4,  5,  5,  4,  4,  3,  3,  4,  4,  4,  5,  5,  4,  4,  4,  4,  3,  3,
        6,  7,  7,  7,  8,  9,  10, 9,  8,  7,  7,  6,  11, 12, 13, 11, 6,  7,  8,  9,  14, 10,
        9,  8,  6,  11, 12, 13, 11, 6,  9,  14, 10, 9,  11, 12, 13, 11, 14, 10, 12, 0},
       {0,  1,  1,  2,  2,  3,  3,  4,  5,  6,  7,  7,  7,  8,  4,  5,  6,  9,  10, 10, 8,  11,
        12, 11, 9,  9,  10, 10, 8,  11, 12, 11, 9,  9,  10, 10, 8,  11, 12, 11, 9,  9,  10, 10,
        8,  13, 13, 9,  9,  10, 10, 8,  13, 13, 9,  9,  10, 10, 14, 14, 14, 14, 14, 0}},
      {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
       3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7, 8, 8, 8, 0},
  };
  // State transitions in the kernel encoding.
  for (int k = 0; k < 128; ++k) {
    // k runs from the most skewed state to the even one: k = 0 is pStateIdx 63 and k = 126 is
    // pStateIdx 0.
    const int kiState = 63 - (k >> 1);
    const int kiMps = k & 1;
    for (int b = 0; b < 2; ++b) {
      int iState = kiState, iMps = kiMps;
      if (kiState == 63) {
        iState = 63;  // the terminating state does not move
      } else if (b == kiMps) {
        iState = kiState < 62 ? kiState + 1 : 62;
      } else {
        // An LPS at pStateIdx 0 swaps the MPS and stays at 0: k = 126 with bin 1 gives (63 << 1) |
        // 1 = 127.
        if (kiState == 0) iMps = 1 - kiMps;
        iState = kTransLps[kiState];
      }
      t.uiTransition[k][b] = static_cast<uint8_t>(((63 - iState) << 1) | iMps);
    }
  }
  // Runs of prefix bins in one context, with the sign's bit.
  for (int r = 0; r < 15; ++r) {
    for (int k = 0; k < 128; ++k) {
      uint32_t uiBits = 0;
      int s = k;
      // A run is r - 1 ones, each priced in the state the previous one left. For r = 0 the bound
      // is negative and no bin is coded.
      for (int j = 0; j < r - 1; ++j) {
        uiBits += t.uiEntropy[s ^ 1];
        s = t.uiTransition[s][1];
      }
      // Row 14 is the capped prefix: its 13 ones end it without a closing 0.
      if (r >= 1 && r <= 13) {
        uiBits += t.uiEntropy[s];
        s = t.uiTransition[s][0];
      }
      // The added 256 is the sign. The largest entry, r = 14 at k = 0, is 13 * 1469 + 256 = 19353,
      // so 16 bits are enough.
      t.uiUnaryCost[r][k] = static_cast<uint16_t>(uiBits + 256);
      t.uiUnaryState[r][k] = static_cast<uint8_t>(s);
    }
  }
  constexpr uint32_t kW[8] = {256, 227, 410, 227, 256, 227, 410, 227};
  // The scale is 256 for a weight of 1: an odd row with an odd column gives 227 * 227 >> 8 = 201.
  for (int p = 0; p < 64; ++p) t.uiWeight8x8[p] = (kW[p >> 3] * kW[p & 7]) >> 8;
  return t;
}

alignas(64) constexpr STables kTables = MakeTables();

// Psychovisual weights, the nearest integers to 16 * sqrt of the distortion
// weights at the same positions.
struct SPsyTables {
  alignas(16) uint32_t uiPsy4x4[16];
  alignas(16) uint32_t uiPsy8x8[64];
};

constexpr SPsyTables MakePsyTables() {
  SPsyTables t{};
  for (int p = 0; p < 16; ++p) {
    const int kiOdd = ((p >> 2) & 1) + (p & 1);
    // For example, 16 * sqrt(800) is about 452.5 and becomes 453.
    t.uiPsy4x4[p] = kiOdd == 0 ? 453 : kiOdd == 2 ? 181 : 286;
  }
  // Index classes A (0, 4), B (odd), C (2, 6); weight by row and column class.
  constexpr int kClass[8] = {0, 1, 2, 1, 0, 1, 2, 1};
  constexpr uint32_t kByClass[3][3] = {{256, 241, 324}, {241, 227, 305}, {324, 305, 410}};
  for (int p = 0; p < 64; ++p) t.uiPsy8x8[p] = kByClass[kClass[p >> 3]][kClass[p & 7]];
  return t;
}

alignas(64) constexpr SPsyTables kPsyTables = MakePsyTables();
// Flag context of the scan indices 0 to 6 of a chroma 4:2:2 DC block.
constexpr uint8_t kFlagCtxChroma422Dc[7] = {0, 0, 1, 1, 2, 2, 2};

}  // namespace

// References to arrays keep the extents in the type, and constant initialisation makes them usable
// from other static initialisers.
const uint16_t (&CabacEntropyCost)[128] = kTables.uiEntropy;
const uint8_t (&CabacStateTransition)[128][2] = kTables.uiTransition;
const uint16_t (&CabacUnarySizeCost)[15][128] = kTables.uiUnaryCost;
const uint8_t (&CabacUnaryStateTransition)[15][128] = kTables.uiUnaryState;
const uint32_t (&TrellisWeight4x4)[16] = kTables.uiWeight4x4;
const uint32_t (&TrellisWeight8x8)[64] = kTables.uiWeight8x8;
const uint8_t (&SignificantCoeffCtxInc8x8)[2][64] = kTables.uiSig8x8;
const uint8_t (&LastCoeffCtxInc8x8)[64] = kTables.uiLast8x8;
const uint32_t (&TrellisPsyWeight4x4)[16] = kPsyTables.uiPsy4x4;
const uint32_t (&TrellisPsyWeight8x8)[64] = kPsyTables.uiPsy8x8;
const uint8_t (&CoeffFlagCtxIncChroma422Dc)[7] = kFlagCtxChroma422Dc;

// Nothing is left to fill at run time, because both table structs are constexpr.
void VaroRdoInit() {}
