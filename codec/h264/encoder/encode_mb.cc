/*
 * Turns one macroblock's prediction error into quantised levels in pDct and, for intra luma,
 * chroma trials and skipped macroblocks, into pixels as well. The methods share the macroblock
 * cache: the transform fills pCoeffLevel, quantising overwrites it in place, the scan copies the
 * result to pDct, and dequantising overwrites pCoeffLevel again ready for the inverse transform.
 * What is coded is recorded in uiCbp and pNonZeroCount, so a block that is dropped must be dropped
 * there too. The tables at the top are built at compile time and indexed by QP, with rounding rows
 * that set how readily a small coefficient becomes a level.
 */
#include "codec/h264/encoder/encode_mb.h"

#include <climits>
#include <cstddef>
#include <cstring>

#include "codec/h264/encoder/cabac_writer.h"
#include "codec/h264/encoder/cavlc_writer.h"
#include "codec/h264/encoder/md.h"
#include "codec/h264/encoder/trellis_quant.h"
#include "codec/h264/encoder_context.h"

namespace VaroEnc {
namespace {

// ---- quantisation tables ----

// (a, b, c) of QP mod 6 before the division by 2^(QP / 6).
constexpr uint32_t kQuantBase[6][3] = {{26214, 16132, 10486}, {23832, 14980, 9320}, {20164, 13108, 8388},
                                       {18724, 11650, 7294},  {16384, 10486, 6710}, {14564, 9118, 5786}};
// Entry i of a row takes kind kPattern[i] (0 a, 1 b, 2 c).
constexpr int kPattern[8] = {0, 1, 0, 1, 1, 2, 1, 2};

// Division by 2^s with halves rounded up, so 26214 at s = 1 gives 13107. Zero is handled apart
// because the shift by s - 1 would be negative.
constexpr uint32_t RoundShift(uint32_t v, int32_t s) { return s == 0 ? v : (v + (1u << (s - 1))) >> s; }

struct SQuant4x4Tables {
  uint16_t uiMul[52][8];
  // Six rows more than the multipliers: callers that want stronger rounding read row q + 6, which
  // reaches 57 at QP 51. Six QPs up the step doubles, so that row is about a third of the step at
  // q instead of a sixth.
  uint16_t uiRound[58][8];
};

constexpr SQuant4x4Tables MakeQuant4x4() {
  SQuant4x4Tables t{};
  for (int q = 0; q < 52; ++q) {
    for (int i = 0; i < 8; ++i)
      t.uiMul[q][i] = static_cast<uint16_t>(RoundShift(kQuantBase[q % 6][kPattern[i]], q / 6));
  }
  // One sixth of the quantiser step at QP q: 2^(16 + q / 6) / (6 M), halves up.
  for (int q = 0; q < 58; ++q) {
    for (int i = 0; i < 8; ++i) {
      // For QP 28 and entry 0, m is 6 * 16384 = 98304 and x is 2^20, a quotient of 10.67 that is
      // stored as 11. Row 34 has the same m and twice the x, giving 21.
      const uint64_t m = 6ull * kQuantBase[q % 6][kPattern[i]];
      const uint64_t x = 1ull << (16 + q / 6);
      t.uiRound[q][i] = static_cast<uint16_t>((2 * x + m) / (2 * m));
    }
  }
  return t;
}

// A row is 16 bytes, so this alignment puts every row of both tables on a 16-byte boundary.
alignas(16) constexpr SQuant4x4Tables kQuant4x4 = MakeQuant4x4();
// 8x8 position classes: 0 both multiples of 4; 1 both odd; 2 both 2 mod 4;
// 3 one a multiple of 4 and the other odd; 4 one a multiple of 4 and the
// other 2 mod 4; 5 one 2 mod 4 and the other odd.
constexpr int Class8x8(int i, int j) {
  // Row 1, column 2 is odd against 2 mod 4, matches none of the tests below and so falls through
  // to class 5.
  const bool i4 = i % 4 == 0, j4 = j % 4 == 0, i2 = i % 4 == 2, j2 = j % 4 == 2, io = i % 2 == 1, jo = j % 2 == 1;
  if (i4 && j4) return 0;
  if (io && jo) return 1;
  if (i2 && j2) return 2;
  if ((i4 && jo) || (io && j4)) return 3;
  if ((i4 && j2) || (i2 && j4)) return 4;
  return 5;
}

constexpr uint32_t kQuant8x8Base[6][6] = {
    {13107, 11428, 20972, 12222, 16777, 15481}, {11916, 10826, 19174, 11058, 14980, 14290},
    {10082, 8943, 15978, 9675, 12710, 11985},   {9362, 8228, 14913, 8931, 11984, 11259},
    {8192, 7346, 13159, 7740, 10486, 9777},     {7282, 6428, 11570, 6830, 9118, 8640}};
constexpr int32_t kNormAdjust8x8[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
                                          {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};

struct SQuant8x8Tables {
  uint16_t uiMul[52][64];
  // Only 52 rows here, so the q + 6 indexing used with the 4x4 rounding table would run past the
  // end for QPs above 45.
  uint16_t uiRound[52][64];
  int32_t iDequant[6][64];
};

constexpr SQuant8x8Tables MakeQuant8x8() {
  SQuant8x8Tables t{};
  for (int q = 0; q < 52; ++q) {
    for (int p = 0; p < 64; ++p) {
      const uint32_t m = RoundShift(kQuant8x8Base[q % 6][Class8x8(p / 8, p % 8)], q / 6);
      t.uiMul[q][p] = static_cast<uint16_t>(m);
      // The rounding is 11264 / m, halves up, which is 11/64 of 65536 / m and so close to the
      // sixth used for 4x4 blocks. It uses the multiplier already shifted for this QP: at QP 51
      // and position 0, m is 37 and the offset is 304.
      t.uiRound[q][p] = static_cast<uint16_t>((2u * 11u * 1024u + m) / (2u * m));
    }
  }
  for (int r = 0; r < 6; ++r) {
    // Six rows are enough because the power of two from QP / 6 is left to the dequantiser, which
    // is passed the QP. The 16 is the flat scaling weight of H.264, so the first entry is 16 * 20
    // = 320.
    for (int p = 0; p < 64; ++p) t.iDequant[r][p] = 16 * kNormAdjust8x8[r][Class8x8(p / 8, p % 8)];
  }
  return t;
}

alignas(32) constexpr SQuant8x8Tables kQuant8x8 = MakeQuant8x8();

}  // namespace

// References to the arrays rather than pointers, so the row length stays in the type and indexing
// by QP steps whole rows.
const uint16_t (&g_kiQuantMultiplier)[52][8] = kQuant4x4.uiMul;
const uint16_t (&g_kiQuantRoundOffset)[58][8] = kQuant4x4.uiRound;
const uint16_t (&g_kiQuantMultiplier8x8)[52][64] = kQuant8x8.uiMul;
const uint16_t (&g_kiQuantRoundOffset8x8)[52][64] = kQuant8x8.uiRound;
const int32_t (&g_kiDequantCoeff8x8)[6][64] = kQuant8x8.iDequant;

// Coding order to position in pNonZeroCount. Luma counts lie in raster order, so block 2, the
// first of the second row, is at 4. The chroma counts are two rows of four with the components
// side by side: Cb takes 16, 17, 20 and 21, Cr the rest.
const uint8_t g_kuiMbCountScan4Idx[24] = {0,  1,  4,  5,  2,  3,  6,  7,  8,  9,  12, 13,
                                          10, 11, 14, 15, 16, 17, 20, 21, 18, 19, 22, 23};
// Coding order to position in the cached counts, a grid eight wide whose row 0 and column 0 are
// left for neighbours. Block 4, at row 0 and column 2 of the macroblock, is at 8 * 1 + 1 + 2 = 11.
const uint8_t g_kuiCache48CountScan4Idx[16] = {9, 10, 17, 18, 11, 12, 19, 20, 25, 26, 33, 34, 27, 28, 35, 36};

namespace {

// Top-left sample of each luma 4x4 block, coding order.
constexpr uint8_t kBlockX[16] = {0, 4, 0, 4, 8, 12, 8, 12, 0, 4, 0, 4, 8, 12, 8, 12};
constexpr uint8_t kBlockY[16] = {0, 0, 4, 4, 0, 0, 4, 4, 8, 8, 12, 12, 8, 8, 12, 12};
// Top-left sample of each 8x8 quadrant.
constexpr uint8_t kQuadX[4] = {0, 8, 0, 8};
constexpr uint8_t kQuadY[4] = {0, 0, 8, 8};

static_assert(offsetof(SSlice, sMbCache) == 0, "a slice pointer is a pointer to its cache");

// Valid only for a cache that is embedded in a slice; a cache standing alone would give a pointer
// to something that is no SSlice.
inline SSlice* SliceOfCache(SMbCache* pMbCache) { return reinterpret_cast<SSlice*>(pMbCache); }

inline int32_t Clip51(int32_t v) { return v < 0 ? 0 : (v > 51 ? 51 : v); }

// Layout of pDct: 256 luma levels, 16 luma DC levels from 256, Cb AC from 272, Cr AC from 336,
// then four DC levels for Cb at 400 and four for Cr at 404.
inline int16_t* ChromaAcLevels(SMbCache* pMbCache, int32_t iComp) { return pMbCache->pDct + (iComp == 1 ? 272 : 336); }

}  // namespace

// Copies the macroblock's own counts into the cache grid and leaves the neighbour cells as they
// were. Must be run again after pNonZeroCount changes, or readers of the cache see the old counts.
void VaroUpdateNzcCache(const SMB* pCurMb, SMbCache* pMbCache) {
  const uint8_t* n = pCurMb->pNonZeroCount;
  uint8_t* c = pMbCache->iNonZeroCoeffCount;
  for (int32_t r = 0; r < 4; ++r) std::memcpy(c + 8 * (r + 1) + 1, n + 4 * r, 4);
  c[14] = n[16];
  c[15] = n[17];
  c[22] = n[20];
  c[23] = n[21];
  c[38] = n[18];
  c[39] = n[19];
  c[46] = n[22];
  c[47] = n[23];
}

// Transforms one 8x8 quadrant per call, 64 coefficients each, so block b in coding order ends up
// at pRes + 16 * b. The rest of the code relies on that order.
void VaroDctMb(int16_t* pRes, uint8_t* pEncMb, int32_t iEncStride, uint8_t* pBestPred, int32_t iPredStride,
               PDctFunc pfDctFourT4) {
  for (int32_t k = 0; k < 4; ++k) {
    pfDctFourT4(pRes + 64 * k, pEncMb + kQuadY[k] * iEncStride + kQuadX[k], iEncStride,
                pBestPred + kQuadY[k] * iPredStride + kQuadX[k], iPredStride);
  }
}

// The 8x8 kernel takes no strides, so both pictures are first copied to buffers of the strides it
// expects: 16 for the source and 32 for the prediction. The prediction passed in must itself have
// a stride of 16.
void VaroDctMb8x8(int16_t* pRes, uint8_t* pEncMb, int32_t iEncStride, uint8_t* pBestPred,
                  PDctFixedStrideFunc pfDct8x8Mb, PCopyFunc pfCopy16x16) {
  alignas(32) uint8_t uiSrc[16 * 16];
  alignas(32) uint8_t uiPred[16 * 32];
  pfCopy16x16(uiSrc, 16, pEncMb, iEncStride);
  pfCopy16x16(uiPred, 32, pBestPred, 16);
  pfDct8x8Mb(pRes, uiSrc, uiPred);
}

// Codes and reconstructs an intra 16x16 luma macroblock. The 16 block DCs are gathered,
// transformed once more and coded as a block of their own, so the counts stored per block cover AC
// levels only. Luma bits of uiCbp are set here but never cleared, so they must be clear on entry
// if there may be no AC.
void VaroEncRecI16x16Y(sVaroEncCtx* pCtx, SMB* pCurMb, SMbCache* pMbCache) {
  SVaroFuncPtrList* f = pCtx->pFuncList;
  const SDqLayer* kpLayer = pCtx->pCurDqLayer;
  const int32_t q = pCurMb->uiLumaQp;
  const uint16_t* kpFF = g_kiQuantRoundOffset[q + 6];
  const uint16_t* kpMF = g_kiQuantMultiplier[q];
  const int32_t kiEncStride = kpLayer->iEncStride[0];
  const int32_t kiRecStride = kpLayer->iCsStride[0];
  int16_t* pRes = pMbCache->pCoeffLevel;
  int16_t* pLevel = pMbCache->pDct;
  uint8_t* pPred = pMbCache->pMemPredLuma;
  uint8_t* pRec = pMbCache->pCsMb[0];

  VaroDctMb(pRes, pMbCache->pEncMb[0], kiEncStride, pPred, 16, f->pfDctFourT4);

  alignas(16) int16_t iDc[16];
  // Has to come before the AC loop, which quantises pRes in place and would destroy the DCs.
  f->pfTransformHadamard4x4Dc(iDc, pRes);
  f->pfQuantizationDc4x4(iDc, VaroDcRounding(kpFF), VaroDcMultiplier(kpMF));
  f->pfScan4x4(pLevel + 256, iDc);
  const int32_t kiDcCount = f->pfGetNoneZeroCount(pLevel + 256);

  int32_t iAcCount = 0;
  for (int32_t k = 0; k < 4; ++k) {
    f->pfQuantizationFour4x4(pRes + 64 * k, kpFF, kpMF);
    for (int32_t j = 0; j < 4; ++j) {
      const int32_t b = 4 * k + j;
      f->pfScan4x4Ac(pLevel + 16 * b, pRes + 16 * b);
      const int32_t n = f->pfGetNoneZeroCount(pLevel + 16 * b);
      pCurMb->pNonZeroCount[g_kuiMbCountScan4Idx[b]] = static_cast<uint8_t>(n);
      iAcCount += n;
    }
  }

  if (kiDcCount > 0) {
    // H.264 scales these DCs by 2^(QP / 6 - 2). From QP 12 that is a whole factor and fits in the
    // multiplier; below it the scaling is a right shift that needs rounding, so the transform and
    // the scaling are done as separate steps.
    if (q > 11) {
      f->pfDequantizationIHadamard4x4(iDc, static_cast<uint16_t>(g_kuiDequantCoeff4x4[q][0] >> 2));
    } else {
      VaroHadamardT4Dc_c(iDc);
      VaroDequantLumaDc4x4(iDc, q);
    }
  }

  if (iAcCount > 0) {
    // Intra 16x16 can only signal luma AC for all four quadrants or for none, so a single AC level
    // anywhere sets all four bits.
    pCurMb->uiCbp |= 15;
    // The DCs are written in after this step because iDc is already dequantised; the other order
    // would scale them twice.
    for (int32_t k = 0; k < 4; ++k) f->pfDequantizationFour4x4(pRes + 64 * k, g_kuiDequantCoeff4x4[q]);
    // DC matrix position (r, c) is the block at row r, column c.
    for (int32_t b = 0; b < 16; ++b) pRes[16 * b] = kiDcCount > 0 ? iDc[g_kuiMbCountScan4Idx[b]] : 0;
    for (int32_t k = 0; k < 4; ++k) {
      const int32_t kiOff = kQuadY[k] * kiRecStride + kQuadX[k];
      f->pfIDctFourT4(pRec + kiOff, kiRecStride, pPred + kQuadY[k] * 16 + kQuadX[k], 16, pRes + 64 * k);
    }
  } else if (kiDcCount > 0) {
    f->pfIDctI16x16Dc(pRec, kiRecStride, pPred, 16, iDc);
  } else {
    f->pfCopy16x16Aligned(pRec, kiRecStride, pPred, 16);
  }
}

// Codes and reconstructs one intra 4x4 block, with the transform for pass 0 and transform skip for
// pass 1, and returns its number of nonzero levels. The reconstruction is written at once since
// later blocks are predicted from it. The uiCbp bit is only ever set, so a caller that tries both
// passes must restore uiCbp between them.
int32_t VaroEncRecI4x4Pass(sVaroEncCtx* pCtx, SMB* pCurMb, SMbCache* pMbCache, int32_t iBlock, int32_t iPass) {
  SVaroFuncPtrList* f = pCtx->pFuncList;
  const SDqLayer* kpLayer = pCtx->pCurDqLayer;
  const int32_t q = pCurMb->uiLumaQp;
  const uint16_t* kpFF = g_kiQuantRoundOffset[q + 6];
  const uint16_t* kpMF = g_kiQuantMultiplier[q];
  const int32_t kiEncStride = kpLayer->iEncStride[0];
  const int32_t kiRecStride = kpLayer->iCsStride[0];
  const uint8_t* kpSrc = pMbCache->pEncMb[0] + kBlockY[iBlock] * kiEncStride + kBlockX[iBlock];
  uint8_t* pRec = pMbCache->pCsMb[0] + kBlockY[iBlock] * kiRecStride + kBlockX[iBlock];
  const uint8_t* kpPred = pMbCache->pBestPredI4x4Blk4;
  int16_t* pRes = pMbCache->pCoeffLevel + 16 * iBlock;
  int16_t* pLevel = pMbCache->pDct + 16 * iBlock;

  pCurMb->bTransformSkip[iBlock] = static_cast<uint8_t>(iPass);
  if (iPass == 0) {
    f->pfDctT4(pRes, kpSrc, kiEncStride, kpPred, 4);
    f->pfQuantization4x4(pRes, kpFF, kpMF);
    f->pfScan4x4(pLevel, pRes);
  } else {
    f->pfTransformSkip4x4(pRes, kpSrc, kiEncStride, kpPred, 4);
    f->pfQuantization4x4Flat(pRes, kpFF, kpMF);
    f->pfScan4x4TransformSkip(pLevel, pRes);
  }
  const int32_t n = f->pfGetNoneZeroCount(pLevel);
  pCurMb->pNonZeroCount[g_kuiMbCountScan4Idx[iBlock]] = static_cast<uint8_t>(n);
  if (n > 0) {
    // One bit serves four blocks: block 6 belongs to quadrant 1 and sets bit 1.
    pCurMb->uiCbp |= static_cast<uint8_t>(1 << (iBlock >> 2));
    if (iPass == 0) {
      f->pfDequantization4x4(pRes, g_kuiDequantCoeff4x4[q]);
      f->pfIDctT4(pRec, kiRecStride, kpPred, 4, pRes);
    } else {
      f->pfDequantization4x4Flat(pRes, g_kuiDequantCoeff4x4[q]);
      f->pfTransformSkipRec4x4(pRec, kiRecStride, kpPred, 4, pRes);
    }
  } else {
    f->pfCopy4x4(pRec, kiRecStride, kpPred, 4);
  }
  return n;
}

// Codes one intra 4x4 block, trying both passes only where the macroblock and the slice have IBC
// on. Each trial overwrites the levels, coefficients, counts and pixels, so the winner is saved
// and put back at the end.
void VaroEncRecI4x4Y(sVaroEncCtx* pCtx, SVaroMD* pMd, SMB* pCurMb, SMbCache* pMbCache, int32_t iBlock) {
  SSlice* pSlice = SliceOfCache(pMbCache);
  if (!(pCurMb->bEnableIBC && pSlice->bIbcActive)) {
    VaroEncRecI4x4Pass(pCtx, pCurMb, pMbCache, iBlock, 0);
    return;
  }
  // Transform and transform skip, the cheaper by distortion plus weighted
  // bits; the transform keeps a tie.
  SVaroFuncPtrList* f = pCtx->pFuncList;
  const SDqLayer* kpLayer = pCtx->pCurDqLayer;
  const int32_t kiEncStride = kpLayer->iEncStride[0];
  const int32_t kiRecStride = kpLayer->iCsStride[0];
  const uint8_t* kpSrc = pMbCache->pEncMb[0] + kBlockY[iBlock] * kiEncStride + kBlockX[iBlock];
  uint8_t* pRec = pMbCache->pCsMb[0] + kBlockY[iBlock] * kiRecStride + kBlockX[iBlock];
  int16_t* pRes = pMbCache->pCoeffLevel + 16 * iBlock;
  int16_t* pLevel = pMbCache->pDct + 16 * iBlock;
  const uint8_t kuiEntryCbp = pCurMb->uiCbp;
  const int32_t kiLambda = pMd->iLambda;
  const uint8_t kuiCountPos = g_kuiMbCountScan4Idx[iBlock];

  int64_t iBestCost = INT64_MAX;
  int32_t iBestPass = 0, iBestCount = 0;
  int16_t iBestRes[16], iBestLevel[16];
  uint8_t uiBestRec[16];
  for (int32_t iPass = 0; iPass < 2; ++iPass) {
    // Without this, a second pass with no levels would inherit the quadrant bit set by the first.
    pCurMb->uiCbp = kuiEntryCbp;
    const int32_t n = VaroEncRecI4x4Pass(pCtx, pCurMb, pMbCache, iBlock, iPass);
    const int32_t kiDist = f->pfSampleSsd4x4(kpSrc, kiEncStride, pRec, kiRecStride);
    // The cached counts still describe the previous trial, so they are refreshed before the bits
    // are priced.
    VaroUpdateNzcCache(pCurMb, pMbCache);
    const int32_t kiBits = VaroTrialResidualBits(pCtx, pSlice, pCurMb, iBlock, iPass);
    // A bit weighs half the square of lambda: with lambda 10, 12 bits add 600 to the squared
    // error. The widening comes before the multiplication by the bits so that the product cannot
    // overflow 32 bits.
    const int64_t kiCost = static_cast<int64_t>((kiLambda * kiLambda) >> 1) * kiBits + kiDist;
    if (kiCost < iBestCost) {
      iBestCost = kiCost;
      iBestPass = iPass;
      iBestCount = n;
      std::memcpy(iBestRes, pRes, sizeof(iBestRes));
      std::memcpy(iBestLevel, pLevel, sizeof(iBestLevel));
      for (int32_t r = 0; r < 4; ++r) std::memcpy(uiBestRec + 4 * r, pRec + r * kiRecStride, 4);
    }
  }
  pCurMb->bTransformSkip[iBlock] = static_cast<uint8_t>(iBestPass);
  std::memcpy(pRes, iBestRes, sizeof(iBestRes));
  std::memcpy(pLevel, iBestLevel, sizeof(iBestLevel));
  // The pixels now in place are those of pass 1; if pass 0 won, the blocks that follow would
  // otherwise predict from the wrong reconstruction.
  for (int32_t r = 0; r < 4; ++r) std::memcpy(pRec + r * kiRecStride, uiBestRec + 4 * r, 4);
  pCurMb->pNonZeroCount[kuiCountPos] = static_cast<uint8_t>(iBestCount);
  pCurMb->uiCbp = kuiEntryCbp;
  if (iBestCount > 0) {
    pCurMb->uiCbp |= static_cast<uint8_t>(1 << (iBlock >> 2));
    // Counts only blocks that keep at least one level, by the pass that won.
    ++pSlice->uiResidualModeCount[iBestPass];
  }
}

// Quantises the inter luma coefficients that the caller left in pCoeffLevel, drops quadrants whose
// few small levels are not worth their bits, and dequantises the rest in place. No pixels are
// written: the inverse transform is left to the caller, which finds zeros in pCoeffLevel for
// dropped quadrants. Their levels may remain in pDct, and the clear uiCbp bit and zero counts mark
// them as not coded.
void VaroEncInterY(sVaroEncCtx* pCtx, SVaroFuncPtrList* pFunc, SDqLayer* pCurLayer, SSlice* pSlice, SVaroMD* pMd,
                   SMB* pCurMb) {
  (void)pCurLayer;
  (void)pMd;  // the trellis takes its λ from the QP
  SMbCache* pMbCache = &pSlice->sMbCache;
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  const int32_t q = pCurMb->uiLumaQp;
  // The flag of block 0 decides for the whole macroblock.
  const int32_t kiPass = pCurMb->bTransformSkip[0];
  const int32_t kiRoundRow = (pCurMb->bSCCOpt && pSlice->bIbcActive) ? q + 6 : q;
  const uint16_t* kpFF = g_kiQuantRoundOffset[kiRoundRow];
  const uint16_t* kpMF = g_kiQuantMultiplier[q];
  const bool kb8x8 = pCurMb->bTransformSize8x8 != 0;
  const bool kbTrellis = kpParam->bTrellis;
  int16_t* pRes = pMbCache->pCoeffLevel;
  int16_t* pLevel = pMbCache->pDct;
  int32_t iScore[4] = {};

  for (int32_t k = 0; k < 4; ++k) {
    int16_t* pQuadRes = pRes + 64 * k;
    int16_t* pQuadLevel = pLevel + 64 * k;
    // With transform skip, uiCbp is also an input: a quadrant whose bit is clear on entry is
    // zeroed and stays out. With the transform the entry bits are ignored and every quadrant is
    // quantised.
    if (kiPass == 1 && !(pCurMb->uiCbp & (1 << k))) {
      pFunc->pfSetMemZeroSize64(pQuadRes, 64 * sizeof(int16_t));
      pFunc->pfSetMemZeroSize8(pQuadLevel, 64 * sizeof(int16_t));
      continue;
    }
    pCurMb->uiCbp &= static_cast<uint8_t>(~(1 << k));
    if (!kb8x8) {
      int16_t iMax[4] = {};
      if (kiPass == 0) {
        if (kbTrellis) {
          for (int32_t j = 0; j < 4; ++j) {
            // The trellis reports only whether a level survived. Any value of 2 or more will do,
            // since decimation is off with the trellis and the score goes unused.
            iMax[j] = VaroTrellisQuantBlock(pCtx, pSlice, pQuadRes + 16 * j, kpMF, kpFF, VaroTrellisDequant4x4(q),
                                            g_kuiTrellisScan4x4, 2, VaroTrellisLambda2(q), 0, 16)
                          ? 2
                          : 0;
          }
        } else {
          pFunc->pfQuantizationFour4x4Max(pQuadRes, kpFF, kpMF, iMax);
        }
      } else {
        for (int32_t j = 0; j < 4; ++j) VaroQuant4x4Max_c(pQuadRes + 16 * j, kpFF, kpMF, &iMax[j]);
      }
      for (int32_t j = 0; j < 4; ++j) {
        int16_t* pBlockLevel = pQuadLevel + 16 * j;
        if (iMax[j] == 0) {
          pFunc->pfSetMemZeroSize8(pBlockLevel, 16 * sizeof(int16_t));
          continue;
        }
        if (kiPass == 0) {
          pFunc->pfScan4x4Portable(pBlockLevel, pQuadRes + 16 * j);
        } else {
          pFunc->pfScan4x4TransformSkip(pBlockLevel, pQuadRes + 16 * j);
        }
        // A level of 2 or more adds 9, which alone clears both limits below, so such a quadrant is
        // always kept. Blocks of ones are scored only until the quadrant reaches 6, as more could
        // not change either decision.
        if (iMax[j] >= 2) {
          iScore[k] += 9;
        } else if (iScore[k] < 6) {
          iScore[k] += pFunc->pfCalculateSingleCtr4x4(pBlockLevel);
        }
      }
    } else {
      const bool kbNonZero =
          kbTrellis ? VaroTrellisQuantBlock(pCtx, pSlice, pQuadRes, g_kiQuantMultiplier8x8[q],
                                            g_kiQuantRoundOffset8x8[q], VaroTrellisDequant8x8(q), g_kuiTrellisScan8x8,
                                            5, VaroTrellisLambda2(q), 0, 64) != 0
                    : pFunc->pfQuantization8x8(pQuadRes, g_kiQuantMultiplier8x8[q], g_kiQuantRoundOffset8x8[q]) != 0;
      if (!kbNonZero) {
        pFunc->pfSetMemZeroSize64(pQuadLevel, 64 * sizeof(int16_t));
      } else {
        pFunc->pfScan8x8(pQuadLevel, pQuadRes);
        iScore[k] = pFunc->pfDecimateScore64(pQuadLevel);
      }
    }
  }
  // Done before the decimation so that its early return and its dropped quadrants leave zero
  // counts. The chroma counts from 16 on are not touched.
  std::memset(pCurMb->pNonZeroCount, 0, 16);

  auto finish = [&](int32_t k) {
    int16_t* pQuadRes = pRes + 64 * k;
    int16_t* pQuadLevel = pLevel + 64 * k;
    if (!kb8x8) {
      for (int32_t j = 0; j < 4; ++j) {
        pCurMb->pNonZeroCount[g_kuiMbCountScan4Idx[4 * k + j]] =
            static_cast<uint8_t>(pFunc->pfGetNoneZeroCount(pQuadLevel + 16 * j));
      }
      if (kiPass == 0) {
        pFunc->pfDequantizationFour4x4(pQuadRes, g_kuiDequantCoeff4x4[q]);
      } else {
        for (int32_t j = 0; j < 4; ++j) pFunc->pfDequantization4x4Flat(pQuadRes + 16 * j, g_kuiDequantCoeff4x4[q]);
      }
    } else {
      // An 8x8 block has one count, the sum over its four groups of 16 levels, and all four 4x4
      // positions get it so that a neighbour finds it whichever one it looks at.
      int32_t iCount = 0;
      for (int32_t j = 0; j < 4; ++j) iCount += pFunc->pfGetNoneZeroCount(pQuadLevel + 16 * j);
      for (int32_t j = 0; j < 4; ++j)
        pCurMb->pNonZeroCount[g_kuiMbCountScan4Idx[4 * k + j]] = static_cast<uint8_t>(iCount);
      pFunc->pfDequantization8x8(pQuadRes, g_kiDequantCoeff8x8, q);
    }
  };

  const bool kbCamera = kpParam->iUsageType == CAMERA_VIDEO_REAL_TIME || kpParam->iUsageType == CAMERA_VIDEO_OTHER;
  // The switch against decimation is honoured only for the two camera usage types; for other
  // content it has no effect.
  const bool kbDecimate = !kbTrellis && !(kpParam->bNoDecimation && kbCamera);
  if (kbDecimate) {
    // Scores of 4, 2, 0 and 0 total 6, so the macroblock survives, but only quadrant 0 is kept as
    // 2 is within the limit of 3 below. Scores of 4, 1, 0 and 0 total 5 and drop everything.
    if (iScore[0] + iScore[1] + iScore[2] + iScore[3] <= 5) {
      pFunc->pfSetMemZeroSize64(pRes, 256 * sizeof(int16_t));
      return;
    }
    for (int32_t k = 0; k < 4; ++k) {
      if (iScore[k] <= 3) {
        pFunc->pfSetMemZeroSize64(pRes + 64 * k, 64 * sizeof(int16_t));
        continue;
      }
      finish(k);
      pCurMb->uiCbp |= static_cast<uint8_t>(1 << k);
    }
    return;
  }
  for (int32_t k = 0; k < 4; ++k) {
    finish(k);
    const uint8_t* n = pCurMb->pNonZeroCount;
    bool bCoded = false;
    for (int32_t j = 0; j < 4; ++j) bCoded |= n[g_kuiMbCountScan4Idx[4 * k + j]] > 0;
    if (bCoded) pCurMb->uiCbp |= static_cast<uint8_t>(1 << k);
  }
}

// Quantises one chroma component, 1 or 2, and keeps its residual only if that pays. The chroma
// part of uiCbp is shared by both components: 0 for nothing, 16 for DC only, 32 for AC as well. It
// must be clear before the first component, and the second may raise it but not lower it.
void VaroEncRecUV(SVaroFuncPtrList* pFunc, SDqLayer* pCurLayer, SMB* pCurMb, SMbCache* pMbCache, int16_t* pRes,
                  int32_t iComp) {
  const int32_t qc = pCurMb->uiChromaQp;
  const bool kbIntra = IS_INTRA(pCurMb->uiMbType);
  const uint16_t* kpFF = g_kiQuantRoundOffset[kbIntra ? qc + 6 : qc];
  const uint16_t* kpMF = g_kiQuantMultiplier[qc];
  const uint8_t kuiEntryCbp = pCurMb->uiCbp;
  int16_t* pDcLevel = pMbCache->pDct + 400 + 4 * (iComp - 1);
  int16_t* pAcLevel = ChromaAcLevels(pMbCache, iComp);
  uint8_t* pCount = pCurMb->pNonZeroCount;
  const int32_t kiCountBase = 16 + 4 * (iComp - 1);

  int16_t iDc[4];
  // The DCs go first because this call also takes them out of pRes, so the maxima found next speak
  // for AC alone.
  const int32_t kiDcCount =
      pFunc->pfQuantizationHadamard2x2(pRes, VaroDcRounding(kpFF), VaroDcMultiplier(kpMF), pDcLevel, iDc);
  int16_t iMax[4];
  pFunc->pfQuantizationFour4x4Max(pRes, kpFF, kpMF, iMax);

  int32_t iScore = 0;
  bool bAnyAc = false;
  for (int32_t k = 0; k < 4; ++k) {
    if (iMax[k] == 0) {
      pFunc->pfSetMemZeroSize8(pAcLevel + 16 * k, 16 * sizeof(int16_t));
      continue;
    }
    bAnyAc = true;
    pFunc->pfScan4x4Ac(pAcLevel + 16 * k, pRes + 16 * k);
    // Inter AC must score more than 6 to be kept, so scoring stops at 7 and a level of 2 or more
    // settles it with 9. Intra keeps any AC.
    if (!kbIntra && iScore < 7) {
      iScore += iMax[k] >= 2 ? 9 : pFunc->pfCalculateSingleCtr4x4(pAcLevel + 16 * k);
    }
  }
  const bool kbKeepAc = bAnyAc && (kbIntra || iScore > 6);
  if (kbKeepAc) {
    for (int32_t k = 0; k < 4; ++k) {
      pCount[g_kuiMbCountScan4Idx[kiCountBase + k]] =
          static_cast<uint8_t>(pFunc->pfGetNoneZeroCount(pAcLevel + 16 * k));
    }
    pFunc->pfDequantizationFour4x4(pRes, g_kuiDequantCoeff4x4[qc]);
    pCurMb->uiCbp = static_cast<uint8_t>((pCurMb->uiCbp & 15) | 32);
  } else {
    // The DCs were taken out by the DC quantiser: the rest are AC.
    pFunc->pfSetMemZeroSize64(pRes, 64 * sizeof(int16_t));
    for (int32_t k = 0; k < 4; ++k) pCount[g_kuiMbCountScan4Idx[kiCountBase + k]] = 0;
    // Nothing is left to code: pRes is all zero, uiCbp is as it was on entry and pDecMb has not
    // been written.
    if (kiDcCount == 0) return;
  }

  if (kiDcCount > 0) {
    VaroDequantIHadamard2x2Dc(iDc, g_kuiDequantCoeff4x4[qc][0]);
    // DC alone must not replace a 32 that this component's AC or the other component has already
    // set.
    if ((pCurMb->uiCbp & 0x30) != 0x20) pCurMb->uiCbp = static_cast<uint8_t>((pCurMb->uiCbp & 15) | 16);
    for (int32_t k = 0; k < 4; ++k) pRes[16 * k] = iDc[k];
  }

  // The residual is kept only when it brings the reconstruction closer to
  // the source than the prediction is.
  const uint8_t* kpPred = (kbIntra ? pMbCache->pBestPredIntraChroma : pMbCache->pMemPredChroma) + 64 * (iComp - 1);
  const int32_t kiRecStride = pCurLayer->iCsStride[1];
  const int32_t kiEncStride = pCurLayer->iEncStride[1];
  uint8_t* pRec = pMbCache->pDecMb[iComp];
  pFunc->pfIDctFourT4(pRec, kiRecStride, kpPred, 8, pRes);
  int32_t iSsdRec[4], iSsdPred[4];
  pFunc->pfSampleSsd4x4Blocks8x8(pMbCache->pEncMb[iComp], kiEncStride, pRec, kiRecStride, iSsdRec);
  pFunc->pfSampleSsd4x4Blocks8x8(pMbCache->pEncMb[iComp], kiEncStride, kpPred, 8, iSsdPred);
  // A tie drops the residual too, since it would cost bits and gain nothing.
  if (iSsdRec[0] + iSsdRec[1] + iSsdRec[2] + iSsdRec[3] >= iSsdPred[0] + iSsdPred[1] + iSsdPred[2] + iSsdPred[3]) {
    // The DC levels have no entry in the counts, so they are cleared in the level array itself.
    std::memset(pDcLevel, 0, 4 * sizeof(int16_t));
    pFunc->pfSetMemZeroSize64(pRes, 64 * sizeof(int16_t));
    for (int32_t k = 0; k < 4; ++k) pCount[g_kuiMbCountScan4Idx[kiCountBase + k]] = 0;
    // Goes back to the entry value rather than to zero, so that a rejected Cr leaves a 32 set by
    // Cb in force.
    pCurMb->uiCbp = kuiEntryCbp;
  }
}

// Tells whether the luma residual is small enough to skip, with the same total limit of 5 as the
// decimation in VaroEncInterY. It quantises pCoeffLevel in place, so a caller that goes on to code
// the macroblock needs the coefficients computed afresh.
bool VaroTryPYskip(sVaroEncCtx* pCtx, SMB* pCurMb, SMbCache* pMbCache) {
  SVaroFuncPtrList* f = pCtx->pFuncList;
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  const int32_t q = pCurMb->uiLumaQp;
  const uint16_t* kpFF = g_kiQuantRoundOffset[q];
  const uint16_t* kpMF = g_kiQuantMultiplier[q];
  int16_t* pRes = pMbCache->pCoeffLevel;
  int16_t* pLevel = pMbCache->pDct;
  int32_t iTotal = 0;
  // The choice follows the encoder settings, not the macroblock's own flag, so under these
  // settings pCoeffLevel must hold 8x8 coefficients.
  if (kpParam->iUsageType != SCREEN_CONTENT_REAL_TIME && kpParam->bEnableTransform8x8) {
    for (int32_t k = 0; k < 4; ++k) {
      if (f->pfQuantization8x8(pRes + 64 * k, g_kiQuantMultiplier8x8[q], g_kiQuantRoundOffset8x8[q]) == 0) continue;
      f->pfScan8x8(pLevel + 64 * k, pRes + 64 * k);
      iTotal += f->pfDecimateScore64(pLevel + 64 * k);
      if (iTotal > 5) return false;
    }
    return iTotal < 6;
  }
  for (int32_t k = 0; k < 4; ++k) {
    int16_t iMax[4];
    f->pfQuantizationFour4x4Max(pRes + 64 * k, kpFF, kpMF, iMax);
    for (int32_t j = 0; j < 4; ++j) {
      if (iMax[j] >= 2) return false;
      if (iMax[j] == 1) {
        const int32_t b = 4 * k + j;
        f->pfScan4x4Portable(pLevel + 16 * b, pRes + 16 * b);
        iTotal += f->pfCalculateSingleCtr4x4(pLevel + 16 * b);
        if (iTotal > 5) return false;
      }
    }
  }
  return true;
}

// Returns 1 if chroma component 1 or 2 can be skipped. Any DC level rules it out, as does an AC
// level of 2 or more or a score above 6, the limit at which VaroEncRecUV starts to keep inter AC.
int32_t VaroTryPUVskip(sVaroEncCtx* pCtx, SMB* pCurMb, SMbCache* pMbCache, int32_t iComp) {
  SVaroFuncPtrList* f = pCtx->pFuncList;
  const SDqLayer* kpLayer = pCtx->pCurDqLayer;
  const int32_t kiOffset = kpLayer->pPps != nullptr ? kpLayer->pPps->uiChromaQpIndexOffset : 0;
  // The chroma QP is derived here from the luma QP, with the sum clipped before the lookup: luma
  // QP 50 with an offset of 4 gives 54 and reads entry 51.
  const int32_t qc = g_kuiChromaQpTable[Clip51(pCurMb->uiLumaQp + kiOffset)];
  const uint16_t* kpFF = g_kiQuantRoundOffset[qc];
  const uint16_t* kpMF = g_kiQuantMultiplier[qc];
  int16_t* pRes = pMbCache->pCoeffLevel + 256 + 64 * (iComp - 1);
  if (f->pfQuantizationHadamard2x2Skip(pRes, VaroDcRounding(kpFF), VaroDcMultiplier(kpMF)) != 0) return 0;
  int16_t iMax[4];
  f->pfQuantizationFour4x4Max(pRes, kpFF, kpMF, iMax);
  int16_t* pAcLevel = ChromaAcLevels(pMbCache, iComp);
  int32_t iTotal = 0;
  for (int32_t k = 0; k < 4; ++k) {
    if (iMax[k] >= 2) return 0;
    if (iMax[k] == 1) {
      f->pfScan4x4Ac(pAcLevel + 16 * k, pRes + 16 * k);
      iTotal += f->pfCalculateSingleCtr4x4(pAcLevel + 16 * k);
    }
  }
  return iTotal > 6 ? 0 : 1;
}

// Reconstructs a skipped macroblock as its prediction alone. pSkipMb holds 256 luma samples at
// stride 16, then 64 for Cb and 64 for Cr at stride 8.
void VaroRecPSkip(SDqLayer* pCurLayer, SVaroFuncPtrList* pFunc, SMB* pCurMb, SMbCache* pMbCache) {
  const uint8_t* kpPred = pMbCache->pSkipMb;
  pFunc->pfCopy16x16Aligned(pMbCache->pCsMb[0], pCurLayer->iCsStride[0], kpPred, 16);
  pFunc->pfCopy8x8(pMbCache->pCsMb[1], pCurLayer->iCsStride[1], kpPred + 256, 8);
  pFunc->pfCopy8x8(pMbCache->pCsMb[2], pCurLayer->iCsStride[2], kpPred + 320, 8);
  // Clears all 16 luma and 8 chroma counts, since neighbours coded later take their contexts from
  // them and a skipped macroblock counts as zero.
  pFunc->pfSetMemZeroSize8(pCurMb->pNonZeroCount, 24);
}

}  // namespace VaroEnc
