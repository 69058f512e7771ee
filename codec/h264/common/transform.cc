/*
 * Holds the residual arithmetic of H.264 in plain C++: forward transforms, quantization, scans
 * into level lists, dequantization, and inverse transforms that add the residual to a prediction.
 * Coefficients are quantized and dequantized in place, while a scan writes a separate list, so the
 * same buffer can go on to a matching inverse. Blocks lie one after another, 16 or 64 coefficients
 * each. Transformed 4x4 blocks are in row order and 8x8 blocks are transposed, so forward and
 * inverse functions must be used in pairs. The functions share no state but constant tables.
 */
#include "codec/h264/common/transform.h"

#include <algorithm>
#include <cstdlib>

#include "codec/h264/common/scan_order.h"

namespace {

inline uint8_t Clip255(int32_t v) { return static_cast<uint8_t>(std::min(255, std::max(0, v))); }

inline int16_t Sat16(int32_t v) { return static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v)); }

// Position of each 4x4 block of a macroblock, 8x8-quadrant order, in
// raster order of the 4x4 grid.
constexpr uint8_t kQuadrantToRaster[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

// sign(c) * (((|c| + ff) * mf) >> 16); sign(0) = 0.
inline int16_t QuantOne(int16_t c, uint32_t ff, uint32_t mf) {
  if (c == 0) return 0;
  const int32_t a = c < 0 ? -static_cast<int32_t>(c) : c;
  // The unsigned product must stay below 2^32. With c = -100, ff = 10 and mf = 8192, 110 * 8192 >>
  // 16 is 13, so the result is -13.
  const int32_t l = static_cast<int32_t>((static_cast<uint32_t>(a + static_cast<int32_t>(ff)) * mf) >> 16);
  return static_cast<int16_t>(c < 0 ? -l : l);
}

// 4-point forward core transform.
inline void Fdct4(int32_t x0, int32_t x1, int32_t x2, int32_t x3, int32_t* y) {
  const int32_t s03 = x0 + x3, d03 = x0 - x3, s12 = x1 + x2, d12 = x1 - x2;
  y[0] = s03 + s12;
  y[1] = 2 * d03 + d12;
  y[2] = s03 - s12;
  y[3] = d03 - 2 * d12;
}

// 4-point inverse transform.
inline void Idct4(int32_t c0, int32_t c1, int32_t c2, int32_t c3, int32_t* o) {
  // The shifts round down, so -3 >> 1 is -2; moving a shift past an addition would change results.
  const int32_t e0 = c0 + c2, e1 = c0 - c2, e2 = (c1 >> 1) - c3, e3 = c1 + (c3 >> 1);
  o[0] = e0 + e3;
  o[1] = e1 + e2;
  o[2] = e1 - e2;
  o[3] = e0 - e3;
}

// 4-point Hadamard with rows (1 1 1 1), (1 1 -1 -1), (1 -1 -1 1), (1 -1 1 -1).
inline void Hadamard4(int32_t x0, int32_t x1, int32_t x2, int32_t x3, int32_t* y) {
  const int32_t s01 = x0 + x1, d01 = x0 - x1, s23 = x2 + x3, d23 = x2 - x3;
  y[0] = s01 + s23;
  y[1] = s01 - s23;
  y[2] = d01 - d23;
  y[3] = d01 + d23;
}

// Transforms rows, then columns, in place. The matrix is symmetric, so the same function serves
// both directions, and two runs give 16 times the input.
void Hadamard4x4(int32_t* m) {
  int32_t y[4];
  for (int r = 0; r < 4; ++r) {
    Hadamard4(m[4 * r], m[4 * r + 1], m[4 * r + 2], m[4 * r + 3], y);
    for (int k = 0; k < 4; ++k) m[4 * r + k] = y[k];
  }
  for (int c = 0; c < 4; ++c) {
    Hadamard4(m[c], m[4 + c], m[8 + c], m[12 + c], y);
    for (int k = 0; k < 4; ++k) m[4 * k + c] = y[k];
  }
}

// 8-point forward transform.
inline void Fdct8(const int32_t* x, int32_t* y) {
  // Even outputs depend only on the sums of mirrored samples, odd ones only on the differences.
  // The shifts below round down, so regrouping terms would change low bits.
  const int32_t s07 = x[0] + x[7], s16 = x[1] + x[6], s25 = x[2] + x[5], s34 = x[3] + x[4];
  const int32_t d07 = x[0] - x[7], d16 = x[1] - x[6], d25 = x[2] - x[5], d34 = x[3] - x[4];
  const int32_t a0 = s07 + s34, a1 = s16 + s25, a2 = s07 - s34, a3 = s16 - s25;
  const int32_t a4 = d16 + d25 + d07 + (d07 >> 1);
  const int32_t a5 = d07 - d34 - d25 - (d25 >> 1);
  const int32_t a6 = d07 + d34 - d16 - (d16 >> 1);
  const int32_t a7 = d16 - d25 + d34 + (d34 >> 1);
  y[0] = a0 + a1;
  y[4] = a0 - a1;
  y[2] = a2 + (a3 >> 1);
  y[6] = (a2 >> 1) - a3;
  y[1] = a4 + (a7 >> 2);
  y[7] = (a4 >> 2) - a7;
  y[3] = a5 + (a6 >> 2);
  y[5] = a6 - (a5 >> 2);
}

// 8-point inverse transform.
inline void Idct8(const int32_t* s, int32_t* o) {
  const int32_t a0 = s[0] + s[4], a4 = s[0] - s[4];
  const int32_t a2 = (s[2] >> 1) - s[6], a6 = s[2] + (s[6] >> 1);
  const int32_t b0 = a0 + a6, b2 = a4 + a2, b4 = a4 - a2, b6 = a0 - a6;
  const int32_t a1 = s[5] - s[3] - s[7] - (s[7] >> 1);
  const int32_t a3 = s[1] + s[7] - s[3] - (s[3] >> 1);
  const int32_t a5 = s[7] - s[1] + s[5] + (s[5] >> 1);
  const int32_t a7 = s[3] + s[5] + s[1] + (s[1] >> 1);
  const int32_t b1 = a1 + (a7 >> 2), b7 = a7 - (a1 >> 2);
  const int32_t b3 = a3 + (a5 >> 2), b5 = (a3 >> 2) - a5;
  o[0] = b0 + b7;
  o[1] = b2 + b5;
  o[2] = b4 + b3;
  o[3] = b6 + b1;
  o[4] = b6 - b1;
  o[5] = b4 - b3;
  o[6] = b2 - b5;
  o[7] = b0 - b7;
}

// Returns the index of the last non-zero entry, or -1 when there is none, which makes the run-cost
// loops below end at once.
inline int32_t LastNonZero(const int16_t* p, int32_t n) {
  for (int32_t i = n - 1; i >= 0; --i) {
    if (p[i] != 0) return i;
  }
  return -1;
}

}  // namespace

// LevelScale4x4 with flat scaling (normAdjust) for QP % 6, times 2^(QP / 6).
#define VARO_DEQUANT_ROW(a, b, c, q) \
  {(a) << (q), (c) << (q), (a) << (q), (c) << (q), (c) << (q), (b) << (q), (c) << (q), (b) << (q)}
// The 8 entries of a row cover the top half of a 4x4 block: a where both coordinates are even, b
// where both are odd, c elsewhere. The lower half repeats them, hence the i & 7 in the quantizers
// and dequantizers.
#define VARO_DEQUANT_QP_GROUP(q)                                                                   \
  VARO_DEQUANT_ROW(10, 16, 13, q), VARO_DEQUANT_ROW(11, 18, 14, q), VARO_DEQUANT_ROW(13, 20, 16, q), \
      VARO_DEQUANT_ROW(14, 23, 18, q), VARO_DEQUANT_ROW(16, 25, 20, q), VARO_DEQUANT_ROW(18, 29, 23, q)
// Rows are indexed by QP 0 to 51: eight groups of six, then four rows with shift 8. QP 28 has
// remainder 4 and shift 4, so its first entry is 16 << 4 = 256.
const uint16_t g_kuiDequantCoeff4x4[52][8] = {
    VARO_DEQUANT_QP_GROUP(0), VARO_DEQUANT_QP_GROUP(1), VARO_DEQUANT_QP_GROUP(2), VARO_DEQUANT_QP_GROUP(3),
    VARO_DEQUANT_QP_GROUP(4), VARO_DEQUANT_QP_GROUP(5), VARO_DEQUANT_QP_GROUP(6), VARO_DEQUANT_QP_GROUP(7),
    VARO_DEQUANT_ROW(10, 16, 13, 8), VARO_DEQUANT_ROW(11, 18, 14, 8), VARO_DEQUANT_ROW(13, 20, 16, 8),
    VARO_DEQUANT_ROW(14, 23, 18, 8)};
#undef VARO_DEQUANT_QP_GROUP
#undef VARO_DEQUANT_ROW

// Offsets count from the start of a block's own plane: 16 for luma in quadrant order, then 4 for
// each chroma plane. Luma block 6 lies in row 1, column 2 of the grid, so its offset is 4 *
// iLumaStride + 8.
void VaroInitBlockOffsets(SBlockOffsets* pOffsets, int32_t iLumaStride, int32_t iChromaStride) {
  int32_t* o = pOffsets->iBlockOffset;
  for (int b = 0; b < 16; ++b) {
    const int r = kQuadrantToRaster[b];
    o[b] = 4 * (r >> 2) * iLumaStride + 4 * (r & 3);
  }
  // Chroma 4x4 blocks of one plane: rows of blocks lie 4 sample rows apart.
  for (int p = 0; p < 2; ++p) {
    o[16 + 4 * p + 0] = 0;
    o[16 + 4 * p + 1] = 4;
    o[16 + 4 * p + 2] = 4 * iChromaStride;
    o[16 + 4 * p + 3] = 4 * iChromaStride + 4;
  }
}

// Subtracts the prediction, then transforms rows and columns, leaving vertical frequency as the
// row of pDct. Each pass grows values at most sixfold, so the largest result is 255 * 36 = 9180,
// which fits int16_t.
void VaroDctT4_c(int16_t* pDct, const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pPred, int32_t iPredStride) {
  int16_t t[16];
  int32_t y[4];
  for (int r = 0; r < 4; ++r) {
    const uint8_t* s = pSrc + r * iSrcStride;
    const uint8_t* p = pPred + r * iPredStride;
    Fdct4(s[0] - p[0], s[1] - p[1], s[2] - p[2], s[3] - p[3], y);
    for (int k = 0; k < 4; ++k) t[4 * r + k] = static_cast<int16_t>(y[k]);
  }
  for (int c = 0; c < 4; ++c) {
    Fdct4(t[c], t[4 + c], t[8 + c], t[12 + c], y);
    for (int k = 0; k < 4; ++k) pDct[4 * k + c] = static_cast<int16_t>(y[k]);
  }
}

void VaroDctFourT4_c(int16_t* pDct, const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pPred,
                     int32_t iPredStride) {
  for (int b = 0; b < 4; ++b) {
    const int x = 4 * (b & 1), y = 4 * (b >> 1);
    VaroDctT4_c(pDct + 16 * b, pSrc + y * iSrcStride + x, iSrcStride, pPred + y * iPredStride + x, iPredStride);
  }
}

void VaroTransformSkipResidual4x4_c(int16_t* pDct, const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pPred,
                                    int32_t iPredStride) {
  for (int k = 0; k < 16; ++k) {
    const int r = k >> 2, c = k & 3;
    // Stored back to front, so sample 0 goes to entry 15; VaroTransformSkipRec4x4_c reads in the
    // same reversed order. A difference of 3 is stored as 12.
    pDct[15 - k] = static_cast<int16_t>(4 * (pSrc[r * iSrcStride + c] - pPred[r * iPredStride + c]));
  }
}

// Transforms columns, then rows, and stores horizontal frequency as the outer index, the layout
// VaroIDct8x8Add_c reads. The largest DC, 255 * 64 = 16320, fits int16_t.
void VaroDct8x8Sub_c(int16_t* pDct, const uint8_t* pA, int32_t iStrideA, const uint8_t* pB, int32_t iStrideB) {
  int32_t t[8][8];  // [vertical frequency][column]
  int32_t x[8], y[8];
  for (int c = 0; c < 8; ++c) {
    for (int r = 0; r < 8; ++r) x[r] = pA[r * iStrideA + c] - pB[r * iStrideB + c];
    Fdct8(x, y);
    for (int v = 0; v < 8; ++v) t[v][c] = static_cast<int16_t>(y[v]);
  }
  for (int v = 0; v < 8; ++v) {
    Fdct8(t[v], y);
    for (int h = 0; h < 8; ++h) pDct[8 * h + v] = static_cast<int16_t>(y[h]);
  }
}

void VaroDctFour8x8_c(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred) {
  VaroDct8x8Sub_c(pDct, pSrc, 16, pPred, 32);
  VaroDct8x8Sub_c(pDct + 64, pSrc + 8, 16, pPred + 8, 32);
  VaroDct8x8Sub_c(pDct + 128, pSrc + 8 * 16, 16, pPred + 8 * 32, 32);
  VaroDct8x8Sub_c(pDct + 192, pSrc + 8 * 16 + 8, 16, pPred + 8 * 32 + 8, 32);
}

// Gathers the DC values of 16 blocks from quadrant into raster order and transforms them again;
// pDct is left as it was. A flat difference of 255 gives DCs of 4080, a sum of 65280 and, halved,
// 32640.
void VaroTransformHadamard4x4Dc_c(int16_t* pLumaDc, const int16_t* pDct) {
  int32_t m[16];
  for (int b = 0; b < 16; ++b) m[kQuadrantToRaster[b]] = pDct[16 * b];
  Hadamard4x4(m);
  for (int i = 0; i < 16; ++i) pLumaDc[i] = Sat16((m[i] + 1) >> 1);
}

namespace {

inline void Hadamard2x2(const int16_t* d, int32_t* h) {
  const int32_t s02 = d[0] + d[2], s13 = d[1] + d[3], d02 = d[0] - d[2], d13 = d[1] - d[3];
  h[0] = s02 + s13;
  h[1] = s02 - s13;
  h[2] = d02 + d13;
  h[3] = d02 - d13;
}

}  // namespace

int32_t VaroHadamardQuant2x2_c(int16_t* pRes, uint16_t uiFF, uint16_t uiMF, int16_t* pDct, int16_t* pBlock) {
  const int16_t dc[4] = {pRes[0], pRes[16], pRes[32], pRes[48]};
  // The DC values were copied first; clearing them leaves only the AC part in the four blocks.
  pRes[0] = pRes[16] = pRes[32] = pRes[48] = 0;
  int32_t h[4];
  Hadamard2x2(dc, h);
  int32_t iNonZero = 0;
  for (int i = 0; i < 4; ++i) {
    const int32_t a = std::abs(h[i]);
    const int32_t l = h[i] == 0 ? 0 : static_cast<int32_t>((static_cast<uint32_t>(a + uiFF) * uiMF) >> 16);
    const int16_t level = static_cast<int16_t>(h[i] < 0 ? -l : l);
    pDct[i] = level;
    pBlock[i] = level;
    iNonZero += level != 0;
  }
  return iNonZero;
}

int32_t VaroHadamardQuant2x2Skip_c(const int16_t* pRes, uint16_t uiFF, uint16_t uiMF) {
  const int16_t dc[4] = {pRes[0], pRes[16], pRes[32], pRes[48]};
  int32_t h[4];
  Hadamard2x2(dc, h);
  // A level is non-zero when (a + uiFF) * uiMF exceeds 65535, which is the same as a > 65535 /
  // uiMF - uiFF. With uiMF = 8192 and uiFF = 2 the threshold is 5: a = 6 gives 8 * 8192 = 65536,
  // level 1. uiMF must not be zero.
  const int32_t iThreshold = 65535 / uiMF - uiFF;
  for (int i = 0; i < 4; ++i) {
    if (std::abs(h[i]) > iThreshold) return 1;
  }
  return 0;
}

// Transforms without scaling, so the signed sums of 16 entries must fit int16_t.
void VaroHadamardT4Dc_c(int16_t* pLumaDc) {
  int32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = pLumaDc[i];
  Hadamard4x4(m);
  for (int i = 0; i < 16; ++i) pLumaDc[i] = static_cast<int16_t>(m[i]);
}

// Meant for iQp 0 to 11, where the shift is 2 or 1. iQp 7 takes factor 11 and shift 1, so 3
// becomes (33 + 1) >> 1 = 17.
void VaroDequantLumaDc4x4(int16_t* pLumaDc, int32_t iQp) {
  const int32_t iShift = 2 - iQp / 6;
  const int32_t iRound = 1 << (iShift - 1);
  const int32_t v = g_kuiDequantCoeff4x4[iQp % 6][0];
  for (int i = 0; i < 16; ++i) pLumaDc[i] = static_cast<int16_t>((pLumaDc[i] * v + iRound) >> iShift);
}

void VaroDequantIHadamard4x4_c(int16_t* pRes, uint16_t uiMF) {
  int32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = pRes[i];
  Hadamard4x4(m);
  for (int i = 0; i < 16; ++i) pRes[i] = static_cast<int16_t>(static_cast<int16_t>(m[i]) * uiMF);
}

void VaroDequantIHadamard2x2Dc(int16_t* pDct, uint16_t uiMF) {
  int32_t h[4];
  Hadamard2x2(pDct, h);
  // Halved after scaling: input 2, 0, 0, 0 with uiMF 10 gives (2 * 10) >> 1 = 10 in all four
  // entries.
  for (int i = 0; i < 4; ++i) pDct[i] = static_cast<int16_t>((h[i] * uiMF) >> 1);
}

void VaroQuant4x4_c(int16_t* pDct, const uint16_t* pFF, const uint16_t* pMF) {
  for (int i = 0; i < 16; ++i) pDct[i] = QuantOne(pDct[i], pFF[i & 7], pMF[i & 7]);
}

void VaroQuant4x4Flat_c(int16_t* pDct, const uint16_t* pFF, const uint16_t* pMF) {
  for (int i = 0; i < 16; ++i) pDct[i] = QuantOne(pDct[i], pFF[0], pMF[0]);
}

void VaroQuant4x4Dc_c(int16_t* pDct, uint16_t uiFF, uint16_t uiMF) {
  for (int i = 0; i < 16; ++i) pDct[i] = QuantOne(pDct[i], uiFF, uiMF);
}

void VaroQuantFour4x4_c(int16_t* pDct, const uint16_t* pFF, const uint16_t* pMF) {
  for (int i = 0; i < 64; ++i) pDct[i] = QuantOne(pDct[i], pFF[i & 7], pMF[i & 7]);
}

// Records the largest magnitude of each block while quantizing, so a pMax[b] of 0 means that block
// b has no levels.
void VaroQuantFour4x4Max_c(int16_t* pDct, const uint16_t* pFF, const uint16_t* pMF, int16_t* pMax) {
  for (int b = 0; b < 4; ++b) {
    int32_t iMax = 0;
    for (int i = 0; i < 16; ++i) {
      const int16_t l = QuantOne(pDct[16 * b + i], pFF[i & 7], pMF[i & 7]);
      pDct[16 * b + i] = l;
      const int32_t a = std::abs(static_cast<int32_t>(l));
      if (a > iMax) iMax = a;
    }
    pMax[b] = static_cast<int16_t>(iMax);
  }
}

// Applies entry 0 of both tables to all 16 positions, unlike the four-block variant.
void VaroQuant4x4Max_c(int16_t* pDct, const uint16_t* pFF, const uint16_t* pMF, int16_t* pMax) {
  int32_t iMax = 0;
  for (int i = 0; i < 16; ++i) {
    const int16_t l = QuantOne(pDct[i], pFF[0], pMF[0]);
    pDct[i] = l;
    const int32_t a = std::abs(static_cast<int32_t>(l));
    if (a > iMax) iMax = a;
  }
  *pMax = static_cast<int16_t>(iMax);
}

// Returns the OR of all levels, which is zero exactly when the block is empty but is neither a
// count nor a maximum.
int32_t VaroQuant8x8_c(int16_t* pDct, const uint16_t* pMF, const uint16_t* pBias) {
  int32_t iOr = 0;
  for (int i = 0; i < 64; ++i) {
    const int32_t c = pDct[i];
    int32_t l;
    if (c > 0) {
      l = static_cast<int32_t>((static_cast<uint32_t>(pBias[i] + c) * pMF[i]) >> 16);
    } else {
      // Zero comes here too, so pBias[i] * pMF[i] must stay below 65536 for it to remain zero.
      l = -static_cast<int32_t>((static_cast<uint32_t>(pBias[i] - c) * pMF[i]) >> 16);
    }
    pDct[i] = static_cast<int16_t>(l);
    iOr |= pDct[i];
  }
  return iOr;
}

void VaroDequant4x4_c(int16_t* pRes, const uint16_t* pMF) {
  for (int i = 0; i < 16; ++i) pRes[i] = static_cast<int16_t>(pRes[i] * pMF[i & 7]);
}

void VaroDequant4x4Flat_c(int16_t* pRes, const uint16_t* pMF) {
  for (int i = 0; i < 16; ++i) pRes[i] = static_cast<int16_t>(pRes[i] * pMF[0]);
}

void VaroDequantFour4x4_c(int16_t* pRes, const uint16_t* pMF) {
  for (int i = 0; i < 64; ++i) pRes[i] = static_cast<int16_t>(pRes[i] * pMF[i & 7]);
}

// pTable has a row of 64 factors for each iQp % 6, and the net scale is 2^(iQp / 6 - 6). iQp 28
// adds 2 and shifts right by 2; from 36 on nothing is shifted out, so no rounding is needed.
void VaroDequant8x8_c(int16_t* pDct, const int32_t (*pTable)[64], int32_t iQp) {
  const int32_t q = iQp / 6;
  const int32_t* d = pTable[iQp % 6];
  if (q >= 6) {
    for (int i = 0; i < 64; ++i) pDct[i] = static_cast<int16_t>((pDct[i] * d[i]) << (q - 6));
  } else {
    const int32_t iRound = 1 << (5 - q);
    for (int i = 0; i < 64; ++i) pDct[i] = static_cast<int16_t>((pDct[i] * d[i] + iRound) >> (6 - q));
  }
}

void VaroIDctT4Rec_c(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred, int32_t iPredStride,
                     const int16_t* pDct) {
  int16_t t[16];
  int32_t o[4];
  for (int r = 0; r < 4; ++r) {
    Idct4(pDct[4 * r], pDct[4 * r + 1], pDct[4 * r + 2], pDct[4 * r + 3], o);
    for (int k = 0; k < 4; ++k) t[4 * r + k] = static_cast<int16_t>(o[k]);
  }
  int32_t res[16];
  for (int c = 0; c < 4; ++c) {
    Idct4(t[c], t[4 + c], t[8 + c], t[12 + c], o);
    // The scale of 64 is taken out once, after both passes. A lone DC of 64 gives (64 + 32) >> 6 =
    // 1 on every sample.
    for (int r = 0; r < 4; ++r) res[4 * r + c] = (o[r] + 32) >> 6;
  }
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) pRec[r * iRecStride + c] = Clip255(pPred[r * iPredStride + c] + res[4 * r + c]);
  }
}

void VaroIDctFourT4Rec_c(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred, int32_t iPredStride,
                         const int16_t* pDct) {
  for (int b = 0; b < 4; ++b) {
    const int x = 4 * (b & 1), y = 4 * (b >> 1);
    VaroIDctT4Rec_c(pRec + y * iRecStride + x, iRecStride, pPred + y * iPredStride + x, iPredStride, pDct + 16 * b);
  }
}

// A block with only a DC has a flat residual, so the inverse transform reduces to one rounded
// shift. pDct holds 16 DCs in raster order: the sample at x = 9, y = 5 uses entry 6.
void VaroIDctRecI16x16Dc_c(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred, int32_t iPredStride,
                           const int16_t* pDct) {
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      const int32_t r = (pDct[4 * (y >> 2) + (x >> 2)] + 32) >> 6;
      pRec[y * iRecStride + x] = Clip255(pPred[y * iPredStride + x] + r);
    }
  }
}

void VaroTransformSkipRec4x4_c(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred, int32_t iPredStride,
                               const int16_t* pDct) {
  for (int k = 0; k < 16; ++k) {
    const int r = k >> 2, c = k & 3;
    pRec[r * iRecStride + c] = Clip255(pPred[r * iPredStride + c] + ((pDct[15 - k] + 8) >> 4));
  }
}

// Adds to the prediction already in pRec, at a fixed stride of 32. pDct is overwritten with
// intermediate values, so it cannot be used again as coefficients.
void VaroIDct8x8Add_c(uint8_t* pRec, int16_t* pDct) {
  int32_t s[8], o[8];
  // The DC reaches every sample unscaled through both passes, so this one addition rounds all 64
  // shifts by 6 below.
  pDct[0] = static_cast<int16_t>(pDct[0] + 32);
  // Rows of the coefficient matrix (one vertical frequency each) first.
  for (int v = 0; v < 8; ++v) {
    for (int h = 0; h < 8; ++h) s[h] = pDct[8 * h + v];
    Idct8(s, o);
    for (int x = 0; x < 8; ++x) pDct[8 * x + v] = static_cast<int16_t>(o[x]);
  }
  for (int x = 0; x < 8; ++x) {
    for (int v = 0; v < 8; ++v) s[v] = pDct[8 * x + v];
    Idct8(s, o);
    for (int y = 0; y < 8; ++y) {
      const int16_t g = static_cast<int16_t>(o[y]);
      pDct[8 * x + y] = g;
      pRec[32 * y + x] = Clip255(pRec[32 * y + x] + (g >> 6));
    }
  }
}

void VaroIDctFour8x8Add_c(uint8_t* pRec, int16_t* pDct) {
  VaroIDct8x8Add_c(pRec, pDct);
  VaroIDct8x8Add_c(pRec + 8, pDct + 64);
  VaroIDct8x8Add_c(pRec + 8 * 32, pDct + 128);
  VaroIDct8x8Add_c(pRec + 8 * 32 + 8, pDct + 192);
}

// Bridges free strides to a kernel that adds in place at stride 32: the prediction is copied into
// work, the residual is added there and the result is copied out.
void VaroIDct8x8RecFixedStride(uint8_t* pDst, int32_t iDstStride, const uint8_t* pPred, int32_t iPredStride,
                               int16_t* pDct, PIDct8x8AddFunc pfIDct8x8Add,
                               void (*pfCopy8x8)(uint8_t*, int32_t, const uint8_t*, int32_t)) {
  alignas(16) uint8_t work[8 * 32];
  pfCopy8x8(work, 32, pPred, iPredStride);
  pfIDct8x8Add(work, pDct);
  pfCopy8x8(pDst, iDstStride, work, 32);
}

// Runs the kernel on each quadrant: q = 2 starts at x = 0, y = 8 and takes the coefficients from
// 128 on.
void VaroApply8x8To16x16(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride,
                         int16_t* pDct, P8x8RecFunc pfKernel) {
  for (int q = 0; q < 4; ++q) {
    const int x = 8 * (q & 1), y = 8 * (q >> 1);
    pfKernel(pDst + y * iDstStride + x, iDstStride, pSrc + y * iSrcStride + x, iSrcStride, pDct + 64 * q);
  }
}

// pLevel and pDct must not overlap, since entries are read in scan order after others have been
// written.
void VaroScan4x4DcAc_c(int16_t* pLevel, const int16_t* pDct) {
  for (int k = 0; k < 16; ++k) pLevel[k] = pDct[kVaroZigzag4x4[k]];
}

void VaroScan4x4TransformSkip_c(int16_t* pLevel, const int16_t* pDct) {
  for (int k = 0; k < 16; ++k) pLevel[k] = pDct[kVaroTransformSkipScan4x4[k]];
}

void VaroScan4x4Ac_c(int16_t* pLevel, const int16_t* pDct) {
  for (int k = 1; k < 16; ++k) pLevel[k - 1] = pDct[kVaroZigzag4x4[k]];
  // The list has only 15 levels, while VaroGetNoneZeroCount_c reads 16, so the last entry must not
  // be left stale.
  pLevel[15] = 0;
}

void VaroScan8x8_c(int16_t* pLevel, const int16_t* pDct) {
  for (int k = 0; k < 64; ++k) pLevel[k] = pDct[kVaroZigzag8x8[k]];
}

int32_t VaroGetNoneZeroCount_c(const int16_t* pLevel) {
  int32_t n = 0;
  for (int i = 0; i < 16; ++i) n += pLevel[i] != 0;
  return n;
}

int32_t VaroGetLastNonZero16_c(const int16_t* pLevel) { return LastNonZero(pLevel, 16); }
int32_t VaroGetLastNonZero15_c(const int16_t* pLevel) { return LastNonZero(pLevel, 15); }
int32_t VaroGetLastNonZero4_c(const int16_t* pLevel) { return LastNonZero(pLevel, 4); }
int32_t VaroGetLastNonZero64_c(const int16_t* pLevel) { return LastNonZero(pLevel, 64); }

// Scores each non-zero level by the number of zeros just before it; short runs cost more. Levels
// at 0 and 3 give run 2, cost 2, and run 0, cost 3, so 5 in all. Magnitudes do not count, and an
// empty block scores 0.
int32_t VaroCalculateSingleCtr4x4_c(const int16_t* pLevel) {
  static constexpr int8_t kRunCost[16] = {3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  int32_t i = LastNonZero(pLevel, 16);
  int32_t iScore = 0;
  while (i >= 0) {
    int32_t j = i - 1;
    while (j >= 0 && pLevel[j] == 0) --j;
    // The run is at most 15, when only entry 15 is set and j ends at -1, so the index stays within
    // the table.
    iScore += kRunCost[i - 1 - j];
    i = j;
  }
  return iScore;
}

// Scores runs over 64 levels, but returns 9 as soon as it meets a magnitude above 1. A lone 1 at
// entry 10 has run 10 and scores 2. The 9 is no upper bound: ones in the first four entries score
// 12.
int32_t VaroDecimateScore64_c(const int16_t* pLevel) {
  static constexpr uint8_t kRunCost[64] = {3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                           1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                           0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  int32_t i = LastNonZero(pLevel, 64);
  int32_t iScore = 0;
  while (i >= 0) {
    if (pLevel[i] >= 2 || pLevel[i] <= -2) return 9;
    int32_t j = i - 1;
    while (j >= 0 && pLevel[j] == 0) --j;
    iScore += kRunCost[i - 1 - j];
    i = j;
  }
  return iScore;
}
