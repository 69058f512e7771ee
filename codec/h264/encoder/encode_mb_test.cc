// Macroblock encoding and reconstruction: the tables, the luma DC paths,
// decimation of inter luma, the chroma rules and the transform-skip pass.
#include "codec/h264/encoder/encode_mb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/h264/encoder/md.h"
#include "codec/h264/testing/mb_bench.h"

namespace VaroEnc {
namespace {

using h264test::CMbBench;

TEST(QuantTables, RowsAsDefined) {
  // Rounding rows: a, b, c of QP 0, 6, 12, 51 and the intra row 57.
  const uint16_t kRound[][3] = {{0, 1, 1}, {1, 1, 2}, {2, 3, 4}, {149, 240, 383}, {299, 480, 767}};
  const int kRows[] = {0, 6, 12, 51, 57};
  for (int i = 0; i < 5; ++i) {
    const uint16_t* r = g_kiQuantRoundOffset[kRows[i]];
    EXPECT_EQ(r[0], kRound[i][0]) << kRows[i];
    EXPECT_EQ(r[1], kRound[i][1]) << kRows[i];
    EXPECT_EQ(r[5], kRound[i][2]) << kRows[i];
    // The pattern a, b, a, b, b, c, b, c.
    EXPECT_EQ(r[2], r[0]);
    EXPECT_EQ(r[3], r[1]);
    EXPECT_EQ(r[4], r[1]);
    EXPECT_EQ(r[6], r[1]);
    EXPECT_EQ(r[7], r[5]);
  }
  // Multipliers: the base rows, then halved per 6 QP with halves rounded up.
  EXPECT_EQ(g_kiQuantMultiplier[0][0], 26214);
  EXPECT_EQ(g_kiQuantMultiplier[5][5], 5786);
  EXPECT_EQ(g_kiQuantMultiplier[6][0], 13107);
  EXPECT_EQ(g_kiQuantMultiplier[26][0], (20164 + 8) >> 4);
  EXPECT_EQ(g_kiQuantMultiplier[51][5], (7294 + 128) >> 8);
  // 8x8: row 0 rounds everything to 1, row 51 begins 304, 322, 240, 322.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(g_kiQuantRoundOffset8x8[0][i], 1) << i;
  EXPECT_EQ(g_kiQuantRoundOffset8x8[51][0], 304);
  EXPECT_EQ(g_kiQuantRoundOffset8x8[51][1], 322);
  EXPECT_EQ(g_kiQuantRoundOffset8x8[51][2], 240);
  EXPECT_EQ(g_kiQuantRoundOffset8x8[51][3], 322);
  // The flat 8x8 dequantisation table is 16 x the normalisation values.
  EXPECT_EQ(g_kiDequantCoeff8x8[0][0], 320);
  EXPECT_EQ(g_kiDequantCoeff8x8[5][0], 576);
  EXPECT_EQ(g_kiDequantCoeff8x8[0][9], 16 * 18);
  // The AVX2 kernels load these with aligned loads.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&g_kiQuantMultiplier8x8[0][0]) % 32, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&g_kiQuantRoundOffset8x8[0][0]) % 32, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&g_kiDequantCoeff8x8[0][0]) % 32, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&g_kiQuantMultiplier[0][0]) % 16, 0u);
}

TEST(QuantTables, LambdaByQp) {
  for (int q = 0; q < 52; ++q) {
    const double kExact = std::pow(2.0, (q - 12) / 6.0);
    const uint32_t kWant = std::max<uint32_t>(1, static_cast<uint32_t>(std::floor(kExact + 0.5)));
    EXPECT_EQ(g_kuiLambdaByQp[q], kWant) << q;
  }
  EXPECT_EQ(g_kuiLambdaByQp[15], 1u);
  EXPECT_EQ(g_kuiLambdaByQp[16], 2u);
  EXPECT_EQ(g_kuiLambdaByQp[51], 91u);
}

// Source = prediction + a constant per 4x4 block: only DC coefficients.
void DcOnlySource(CMbBench& b, uint8_t pred, int step) {
  b.FillSource([&](int p, int x, int y) {
    if (p != 0) return uint8_t{128};
    return static_cast<uint8_t>(pred + step * (((x / 4) + (y / 4)) % 3));
  });
}

TEST(IntraLumaDc, ZeroAcWithDcIsReconstructedFromTheDc) {
  CMbBench b(1, 1, 28);
  DcOnlySource(b, 100, 20);
  SMB* pMb = b.StartMb(0, 0);
  std::memset(b.Cache()->pMemPredLuma, 100, 256);
  pMb->uiMbType = MB_TYPE_INTRA16x16;
  VaroEncRecI16x16Y(&b.ctx, pMb, b.Cache());
  EXPECT_EQ(pMb->uiCbp & 15, 0);
  int iDcLevels = 0;
  for (int i = 0; i < 16; ++i) iDcLevels += b.Cache()->pDct[256 + i] != 0;
  EXPECT_GT(iDcLevels, 0);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(pMb->pNonZeroCount[k], 0);
  // Every 4x4 block comes out flat at about its source value.
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      EXPECT_EQ(b.Rec(0, x, y), b.Rec(0, x & ~3, y & ~3));
      EXPECT_NEAR(b.Rec(0, x, y), b.Src(0, x, y), 6) << x << "," << y;
    }
  }
}

uint16_t g_seenScale;
int g_dcCalls;
PDequantizationIHadamardFunc g_realDcDequant;
void SpyDcDequant(int16_t* pRes, uint16_t uiMF) {
  ++g_dcCalls;
  g_seenScale = uiMF;
  g_realDcDequant(pRes, uiMF);
}

TEST(IntraLumaDc, Qp11TakesTheSeparatePathAndQp12TheCombinedOne) {
  for (int qp : {11, 12}) {
    CMbBench b(1, 1, qp);
    DcOnlySource(b, 100, 20);
    g_realDcDequant = b.funcs.pfDequantizationIHadamard4x4;
    b.funcs.pfDequantizationIHadamard4x4 = SpyDcDequant;
    g_dcCalls = 0;
    SMB* pMb = b.StartMb(0, 0);
    std::memset(b.Cache()->pMemPredLuma, 100, 256);
    VaroEncRecI16x16Y(&b.ctx, pMb, b.Cache());
    EXPECT_EQ(g_dcCalls, qp == 12 ? 1 : 0) << qp;
    if (qp == 12) {
      EXPECT_EQ(g_seenScale, 10);
    }
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) EXPECT_NEAR(b.Rec(0, x, y), b.Src(0, x, y), 2) << qp << " " << x << "," << y;
  }
}

// The smallest coefficient at position i that quantises to `level` at QP q
// with the inter rounding.
int16_t UnitCoefficient(int q, int i, int level = 1) {
  for (int c = 1; c < 8192; ++c) {
    int16_t v[16] = {};
    v[i] = static_cast<int16_t>(c);
    VaroQuant4x4_c(v, g_kiQuantRoundOffset[q], g_kiQuantMultiplier[q]);
    if (v[i] == level) return static_cast<int16_t>(c);
  }
  return 0;
}

// Raster positions of zig-zag scan positions 0, 1 and 3 (scores 3, 2, 1 for
// a single level there).
constexpr int kScan0 = 0, kScan1 = 1, kScan3 = 8;

struct InterBench {
  explicit InterBench(int q = 26) : b(1, 1, q) {
    pMb = b.StartMb(0, 0);
    pMb->uiMbType = MB_TYPE_16x16;
    std::memset(b.Cache()->pCoeffLevel, 0, 384 * sizeof(int16_t));
  }
  // A single unit level at raster position i of block j of quadrant k.
  void Unit(int k, int j, int i, int magnitude = 1) {
    b.Cache()->pCoeffLevel[64 * k + 16 * j + i] = UnitCoefficient(pMb->uiLumaQp, i, magnitude);
  }
  void Run() { VaroEncInterY(&b.ctx, &b.funcs, &b.layer, &b.slice, &b.md, pMb); }
  CMbBench b;
  SMB* pMb;
};

TEST(InterLumaDecimation, ScoresDecideWhatIsCoded) {
  {
    InterBench t;  // scores 3, 0, 0, 2: five in all, nothing coded
    t.Unit(0, 0, kScan0);
    t.Unit(3, 2, kScan1);
    t.Run();
    EXPECT_EQ(t.pMb->uiCbp & 15, 0);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(t.b.Cache()->pCoeffLevel[i], 0) << i;
    for (int k = 0; k < 16; ++k) EXPECT_EQ(t.pMb->pNonZeroCount[k], 0);
  }
  {
    InterBench t;  // scores 4, 1, 0, 1: only quadrant 0
    t.Unit(0, 0, kScan0);
    t.Unit(0, 3, kScan3);
    t.Unit(1, 1, kScan3);
    t.Unit(3, 0, kScan3);
    t.Run();
    EXPECT_EQ(t.pMb->uiCbp & 15, 1);
    EXPECT_EQ(t.pMb->pNonZeroCount[0], 1);  // block 0 of quadrant 0
    EXPECT_EQ(t.pMb->pNonZeroCount[5], 1);  // block 3 of quadrant 0
    EXPECT_EQ(t.pMb->pNonZeroCount[g_kuiMbCountScan4Idx[5]], 0);
    for (int i = 64; i < 256; ++i) ASSERT_EQ(t.b.Cache()->pCoeffLevel[i], 0) << i;
  }
  {
    InterBench t;  // one level of magnitude 2 scores 9: its quadrant stays
    t.Unit(2, 1, 15, 2);
    t.Run();
    EXPECT_EQ(t.pMb->uiCbp & 15, 4);
    EXPECT_EQ(t.pMb->pNonZeroCount[g_kuiMbCountScan4Idx[9]], 1);
  }
  {
    // Without decimation for camera content every coded block is kept.
    InterBench t;
    t.b.param.bNoDecimation = true;
    t.Unit(0, 0, kScan0);
    t.Run();
    EXPECT_EQ(t.pMb->uiCbp & 15, 1);
  }
}

TEST(InterChroma, DropRules) {
  // An inter component with one magnitude-1 AC level of run score 3 loses
  // its AC part and keeps its DC.
  CMbBench b(1, 1, 26);
  SMB* pMb = b.StartMb(0, 0);
  pMb->uiMbType = MB_TYPE_16x16;
  b.FillSource(
      [](int p, int x, int y) { return static_cast<uint8_t>(p == 1 ? 100 + 12 * ((x / 4 + y / 4) & 1) : 128); });
  uint8_t* pPred = b.Cache()->pMemPredChroma;
  std::memset(pPred, 100, 128);
  int16_t* pRes = b.Cache()->pCoeffLevel + 256;
  b.funcs.pfDctFourT4(pRes, b.Cache()->pEncMb[1], b.Stride(1), pPred, 8);
  pRes[1] = UnitCoefficient(pMb->uiChromaQp, 1);
  VaroEncRecUV(&b.funcs, &b.layer, pMb, b.Cache(), pRes, 1);
  EXPECT_EQ(pMb->uiCbp >> 4, 1);
  for (int k = 16; k < 24; ++k) EXPECT_EQ(pMb->pNonZeroCount[k], 0);
  int iDc = 0;
  for (int i = 0; i < 4; ++i) iDc += b.Cache()->pDct[400 + i] != 0;
  EXPECT_GT(iDc, 0);

  // A component whose reconstruction is no closer to the source than its
  // prediction keeps no residual, and the pattern is as it was.
  CMbBench c(1, 1, 26);
  SMB* pMb2 = c.StartMb(0, 0);
  pMb2->uiMbType = MB_TYPE_16x16;
  pMb2->uiCbp = 3;
  c.FillSource([](int, int, int) { return uint8_t{90}; });
  std::memset(c.Cache()->pMemPredChroma, 90, 128);
  int16_t* pRes2 = c.Cache()->pCoeffLevel + 320;
  for (int i = 0; i < 64; ++i) pRes2[i] = static_cast<int16_t>(i % 5 == 0 ? 400 : -150);
  VaroEncRecUV(&c.funcs, &c.layer, pMb2, c.Cache(), pRes2, 2);
  EXPECT_EQ(pMb2->uiCbp, 3);
  for (int k = 16; k < 24; ++k) EXPECT_EQ(pMb2->pNonZeroCount[k], 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(c.Cache()->pDct[404 + i], 0);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(pRes2[i], 0) << i;
}

// Intra chroma keeps any AC level, and its counts follow the levels.
TEST(IntraChroma, KeepsSmallLevelsAndReconstructsIntoTheTarget) {
  CMbBench b(1, 1, 20);
  SMB* pMb = b.StartMb(0, 0);
  pMb->uiMbType = MB_TYPE_INTRA16x16;
  b.FillSource([](int p, int x, int y) { return static_cast<uint8_t>(p == 0 ? 128 : 90 + ((x * 7 + y * 3) % 11)); });
  uint8_t* pPred = b.Cache()->pMemPredChroma;
  std::memset(pPred, 95, 128);
  b.Cache()->pBestPredIntraChroma = pPred;
  VaroEncRecIntraChroma(&b.ctx, pMb, &b.slice);
  EXPECT_EQ(pMb->uiCbp >> 4, 2);
  int iCounts = 0;
  for (int k = 16; k < 24; ++k) iCounts += pMb->pNonZeroCount[k];
  EXPECT_GT(iCounts, 0);
  int iBetter = 0;
  for (int p = 1; p < 3; ++p)
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) iBetter += std::abs(b.Rec(p, x, y) - b.Src(p, x, y)) < std::abs(95 - b.Src(p, x, y));
  EXPECT_GT(iBetter, 64);
}

TEST(IntraFourByFour, TransformSkipPass) {
  CMbBench b(1, 1, 20);
  b.FillSource([](int p, int x, int y) { return static_cast<uint8_t>(p == 0 ? 100 + ((x * 13 + y * 7) % 23) : 128); });
  SMB* pMb = b.StartMb(0, 0);
  std::memset(b.Cache()->pMemPredBlk4, 100, 32);
  b.Cache()->pBestPredI4x4Blk4 = b.Cache()->pMemPredBlk4;
  const int kCount = VaroEncRecI4x4Pass(&b.ctx, pMb, b.Cache(), 6, 1);
  EXPECT_EQ(pMb->bTransformSkip[6], 1);
  EXPECT_GT(kCount, 0);
  EXPECT_EQ(pMb->pNonZeroCount[g_kuiMbCountScan4Idx[6]], kCount);
  EXPECT_EQ(pMb->uiCbp & 15, 2);  // block 6 lies in quadrant 1
  // Samples are reconstructed directly from the flat-quantised residual.
  for (int y = 4; y < 8; ++y)
    for (int x = 8; x < 12; ++x) EXPECT_NEAR(b.Rec(0, x, y), b.Src(0, x, y), 4) << x << "," << y;
  // The transform pass clears the flag again.
  VaroEncRecI4x4Pass(&b.ctx, pMb, b.Cache(), 6, 0);
  EXPECT_EQ(pMb->bTransformSkip[6], 0);
}

// An inter macroblock: residual against a prediction, then the final
// reconstruction on the prediction after it is written.
TEST(InterResidual, ReconstructsAfterWritingAndLeavesSkipAlone) {
  CMbBench b(1, 1, 22);
  b.FillSource([](int p, int x, int y) { return static_cast<uint8_t>(80 + ((x * 5 + y * 3 + p * 7) % 40)); });
  SMB* pMb = b.StartMb(0, 0);
  pMb->uiMbType = MB_TYPE_16x16;
  SMbCache* c = b.Cache();
  std::memset(c->pMemPredLuma, 100, 256);
  std::memset(c->pMemPredChroma, 100, 128);
  VaroEncInterMbResidual(&b.ctx, &b.layer, &b.slice, &b.md, pMb);
  VaroEncInterChroma(&b.ctx, &b.slice, pMb);
  EXPECT_EQ(pMb->uiCbp, 15 | 32);
  // The decision copies the prediction into the picture; the residual is
  // added once the macroblock is written.
  for (int y = 0; y < 16; ++y) std::memset(&b.Rec(0, 0, y), 100, 16);
  for (int p = 1; p < 3; ++p)
    for (int y = 0; y < 8; ++y) std::memset(&b.Rec(p, 0, y), 100, 8);
  VaroReconInterMb(&b.ctx, &b.layer, &b.slice, pMb);
  double iErr = 0, iPredErr = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      iErr += std::abs(b.Rec(0, x, y) - b.Src(0, x, y));
      iPredErr += std::abs(100 - b.Src(0, x, y));
    }
  EXPECT_LT(iErr, iPredErr / 4);
  // A skipped macroblock is not touched.
  const uint8_t kBefore = b.Rec(0, 3, 3);
  pMb->uiMbType = MB_TYPE_SKIP;
  VaroReconInterMb(&b.ctx, &b.layer, &b.slice, pMb);
  EXPECT_EQ(b.Rec(0, 3, 3), kBefore);
}

TEST(SkipTests, NegligibleResidualsOnly) {
  CMbBench b(1, 1, 30);
  SMB* pMb = b.StartMb(0, 0);
  int16_t* pRes = b.Cache()->pCoeffLevel;
  std::memset(pRes, 0, 384 * sizeof(int16_t));
  EXPECT_TRUE(VaroTryPYskip(&b.ctx, pMb, b.Cache()));
  EXPECT_EQ(VaroTryPUVskip(&b.ctx, pMb, b.Cache(), 1), 1);
  pRes[15] = UnitCoefficient(30, 15);  // one level 1 late in the scan
  EXPECT_TRUE(VaroTryPYskip(&b.ctx, pMb, b.Cache()));
  std::memset(pRes, 0, 384 * sizeof(int16_t));
  pRes[64] = UnitCoefficient(30, 0, 2);  // magnitude 2
  EXPECT_FALSE(VaroTryPYskip(&b.ctx, pMb, b.Cache()));
  std::memset(pRes, 0, 384 * sizeof(int16_t));
  for (int k = 0; k < 2; ++k) pRes[64 * k] = UnitCoefficient(30, 0);  // scores 3 + 3
  EXPECT_FALSE(VaroTryPYskip(&b.ctx, pMb, b.Cache()));
  // A chroma DC that quantises to a level forbids the skip.
  std::memset(pRes, 0, 384 * sizeof(int16_t));
  for (int k = 0; k < 4; ++k) pRes[256 + 16 * k] = 200;
  EXPECT_EQ(VaroTryPUVskip(&b.ctx, pMb, b.Cache(), 1), 0);
  EXPECT_EQ(VaroTryPUVskip(&b.ctx, pMb, b.Cache(), 2), 1);
  // The skip reconstruction copies the skip prediction and clears the counts.
  std::memset(b.Cache()->pSkipMb, 77, 384);
  std::memset(pMb->pNonZeroCount, 5, 24);
  VaroRecPSkip(&b.layer, &b.funcs, pMb, b.Cache());
  EXPECT_EQ(b.Rec(0, 15, 15), 77);
  EXPECT_EQ(b.Rec(2, 7, 7), 77);
  for (int k = 0; k < 24; ++k) EXPECT_EQ(pMb->pNonZeroCount[k], 0);
}

}  // namespace
}  // namespace VaroEnc
