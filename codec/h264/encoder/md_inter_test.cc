// Partition choice, partition hint and skip thresholds of the inter
// decision, with the motion search replaced by fixed costs per block size.
#include "codec/h264/encoder/md_inter.h"

#include <gtest/gtest.h>

#include <vector>

#include "codec/h264/testing/mb_bench.h"
#include "codec/h264/vaa_record.h"

namespace VaroEnc {
namespace {

using h264test::CMbBench;

uint32_t g_uiCost[7];

void FixedCostSearch(sVaroEncCtx*, SVaroFuncPtrList*, SDqLayer*, SBlockMe* pMe, SSlice*) {
  pMe->sMv = SMVUnitXY{0, 0};
  pMe->pRefMb = pMe->pRefMbAtZero;
  pMe->uiSatdCost = g_uiCost[pMe->uiBlockSize];
}

struct SPartitionBench {
  CMbBench b{2, 2};
  SMB* pMb = nullptr;
  SPartitionBench() {
    b.param.bMeDisableEarlyStop = false;
    b.param.bEnableSubMbPartition = true;
    b.layer.pRefPic = &b.dec;
    for (PMeSearchFunc& p : b.funcs.pfMeSearch) p = FixedCostSearch;
    pMb = b.StartMb(1, 1);
    SMbCache* c = b.Cache();
    c->pRefMb[0] = c->pDecMb[0];
    c->pRefMb[1] = c->pDecMb[1];
    c->pRefMb[2] = c->pDecMb[2];
    b.md.pSvcParam = &b.param;
    pMb->uiMbType = MB_TYPE_16x16;
  }
  void Decide(int32_t iCost16x16) {
    b.md.iCostLuma = iCost16x16;
    VaroMdInterFinePartition(&b.ctx, &b.md, &b.slice, pMb, iCost16x16);
  }
};

TEST(InterPartitionChoice, EightByEightMustBeStrictlyCheaper) {
  SPartitionBench s;
  g_uiCost[BLOCK_8x8] = 100;  // 400 in all, equal to 16x16
  g_uiCost[BLOCK_16x8] = g_uiCost[BLOCK_8x16] = 1;
  s.Decide(400);
  EXPECT_EQ(s.pMb->uiMbType, MB_TYPE_16x16);
  EXPECT_EQ(s.b.md.iCostLuma, 400);
}

TEST(InterPartitionChoice, HalvesWinTies) {
  SPartitionBench s;
  g_uiCost[BLOCK_8x8] = 99;                            // 396
  g_uiCost[BLOCK_16x8] = g_uiCost[BLOCK_8x16] = 198;  // 396 each
  g_uiCost[BLOCK_4x4] = g_uiCost[BLOCK_8x4] = g_uiCost[BLOCK_4x8] = 1000;
  s.Decide(400);
  EXPECT_EQ(s.pMb->uiMbType, MB_TYPE_8x16);
  EXPECT_EQ(s.b.md.iCostLuma, 396);
  g_uiCost[BLOCK_8x16] = 199;
  s.pMb->uiMbType = MB_TYPE_16x16;
  s.Decide(400);
  EXPECT_EQ(s.pMb->uiMbType, MB_TYPE_16x8);
}

TEST(InterPartitionChoice, SubPartitionsNeedATenthLess) {
  struct {
    uint32_t c4x4, c8x4, c4x8;
    uint8_t want;
  } const kCases[] = {
      {25, 1000, 1000, SUB_MB_TYPE_8x8},  // 110 against 1.1 x 100: not below
      {24, 1000, 1000, SUB_MB_TYPE_4x4},  // 110 against 1.1 x 96
      {24, 48, 1000, SUB_MB_TYPE_8x4},    // 96 ties 96
      {24, 48, 48, SUB_MB_TYPE_4x8},
  };
  for (const auto& c : kCases) {
    SPartitionBench s;
    g_uiCost[BLOCK_8x8] = 110;
    g_uiCost[BLOCK_16x8] = g_uiCost[BLOCK_8x16] = 1000;
    g_uiCost[BLOCK_4x4] = c.c4x4;
    g_uiCost[BLOCK_8x4] = c.c8x4;
    g_uiCost[BLOCK_4x8] = c.c4x8;
    s.Decide(2000);
    ASSERT_EQ(s.pMb->uiMbType, MB_TYPE_8x8);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(s.pMb->uiSubMbType[i], c.want) << c.c4x4 << " " << i;
  }
}

TEST(InterPartitionChoice, HintWithoutPreprocessingUsesTheSearchBlock) {
  SPartitionBench s;
  s.b.param.bSkipVaaAnalysis = true;
  s.b.FillSource([](int, int, int) { return static_cast<uint8_t>(100); });
  // The reference matches the top half of the macroblock only.
  s.b.FillRec([](int p, int, int y) { return static_cast<uint8_t>(p == 0 && (y % 16) >= 8 ? 0 : 100); });
  SMbCache* c = s.b.Cache();
  s.b.md.sMe16x16.pRefMb = c->pDecMb[0];
  EXPECT_EQ(VaroMdInterPartitionHint(&s.b.ctx, &s.b.md, &s.b.slice, s.pMb), 3);  // bottom blocks above the mean
}

TEST(BackgroundDecision, FlaggedStillMacroblockIsCodedWithTheZeroVector) {
  CMbBench b(3, 3);
  b.FillSource([](int p, int x, int y) { return static_cast<uint8_t>(p == 0 ? (x * 5 + y * 3) & 255 : 100 + p); });
  // The reference holds the same picture; the reconstruction starts grey.
  std::vector<uint8_t> refY(static_cast<size_t>(b.Stride(0)) * 48), refC[2];
  SMB* pMb = b.StartMb(1, 1);
  SMbCache* c = b.Cache();
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) refY[static_cast<size_t>(y) * 16 + x] = b.Src(0, 16 + x, 16 + y);
  for (int k = 0; k < 2; ++k) {
    refC[k].assign(64, static_cast<uint8_t>(101 + k));
    c->pRefMb[1 + k] = refC[k].data();
  }
  c->pRefMb[0] = refY.data();
  SPicture ref{};
  ref.iLineSize[0] = 16;
  ref.iLineSize[1] = ref.iLineSize[2] = 8;
  ref.iPictureType = P_SLICE;
  b.layer.pRefPic = &ref;
  SVAAFrameInfo vaa{};
  std::vector<uint8_t> flags(9, 0);
  flags[pMb->iMbXY] = 1;
  vaa.pVaaBackgroundMbFlag = flags.data();
  b.ctx.pVaa = &vaa;
  b.slice.sSliceHeader.eSliceType = P_SLICE;
  b.param.bEnableBackgroundDetection = true;
  for (int i = 0; i < 30; ++i) c->iRefIndexCache[i] = -1;  // intra neighbours
  bool bKeep = true;
  ASSERT_TRUE(VaroMdBackgroundDecision(&b.ctx, &b.md, &b.slice, pMb, c, &bKeep));
  EXPECT_TRUE(bKeep);  // no neighbour flagged background
  EXPECT_EQ(pMb->uiMbType, MB_TYPE_BACKGROUND);
  EXPECT_EQ(pMb->uiCbp, 0);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_EQ(c->pCsMb[0][y * b.Stride(0) + x], refY[static_cast<size_t>(y) * 16 + x]);
  // Not flagged: left to the other decisions.
  flags[pMb->iMbXY] = 0;
  pMb->uiMbType = 0;
  EXPECT_FALSE(VaroMdBackgroundDecision(&b.ctx, &b.md, &b.slice, pMb, c, &bKeep));
  EXPECT_EQ(pMb->uiMbType, 0u);
}

TEST(SkipThreshold, FourTemporalLayersUseTheLastFactor) {
  EXPECT_FLOAT_EQ(g_kfSkipThresholdFactor[0], 1.0f);
  EXPECT_FLOAT_EQ(g_kfSkipThresholdFactor[1], 1.3f);
  EXPECT_FLOAT_EQ(g_kfSkipThresholdFactor[2], 1.3f);
  EXPECT_FLOAT_EQ(g_kfSkipThresholdFactor[3], 1.3f);
}


// Block copy from the current picture: a skip vector is refused unless the
// block it names lies 16 rows above, or 16 columns to the left and not
// below; a taken vector is rounded down to whole samples.
TEST(IbcSkipVector, RefusedUnlessTheBlockIsReconstructed) {
  struct Case {
    int16_t x, y;
    bool taken;
    int16_t outX, outY;
  };
  const Case kCases[] = {
      {-60, -80, true, -60, -80}, {-40, 0, false, -40, 0}, {-64, 2, true, -64, 0},
      {-64, 3, true, -64, 0},     {-64, 4, false, -64, 4}, {0, -61, true, 0, -64},
      {0, -60, false, 0, -60},    {-61, -61, true, -64, -64},
  };
  for (const Case& c : kCases) {
    SMVUnitXY v{c.x, c.y};
    EXPECT_EQ(VaroIbcSkipVector(&v), c.taken) << c.x << "," << c.y;
    if (c.taken) {
      EXPECT_EQ(v.iMvX, c.outX) << c.x << "," << c.y;
      EXPECT_EQ(v.iMvY, c.outY) << c.x << "," << c.y;
    }
  }
}

}  // namespace
}  // namespace VaroEnc
