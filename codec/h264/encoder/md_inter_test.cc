// Partition choice, partition hint and skip thresholds of the inter
// decision, with the motion search replaced by fixed costs per block size.
#include "codec/h264/encoder/md_inter.h"

#include <gtest/gtest.h>

#include <vector>

#include "codec/h264/mv_pred.h"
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
  // Without the analysed pictures nothing is copied; with them see below.
  // Not flagged: left to the other decisions.
  flags[pMb->iMbXY] = 0;
  pMb->uiMbType = 0;
  EXPECT_FALSE(VaroMdBackgroundDecision(&b.ctx, &b.md, &b.slice, pMb, c, &bKeep));
  EXPECT_EQ(pMb->uiMbType, 0u);
}

// The background macroblock's samples of the compared picture replace its
// samples in the picture background detection keeps, clipped to the picture.
TEST(BackgroundDecision, CopyIntoTheKeptPictureStaysInsideIt) {
  struct Case {
    int w, h, mbX, mbY;
    int lumaW, lumaH, chromaW, chromaH;
  } const kCases[] = {
      {48, 48, 1, 1, 16, 16, 8, 8},
      {40, 36, 2, 2, 8, 4, 4, 2},   // bottom-right macroblock past the picture's edge
      {40, 36, 3, 0, 0, 16, 0, 8},  // wholly outside: nothing written
  };
  for (const Case& k : kCases) {
    const int kStride = 64, kStrideUV = 32;
    std::vector<uint8_t> cur[3], ref[3];
    SVAAFrameInfo vaa{};
    vaa.iPicWidth = k.w;
    vaa.iPicHeight = k.h;
    vaa.iPicStride = kStride;
    vaa.iPicStrideUV = kStrideUV;
    for (int p = 0; p < 3; ++p) {
      const size_t kSize = p == 0 ? kStride * 64 : kStrideUV * 32;
      cur[p].assign(kSize, 0);
      ref[p].resize(kSize);
      for (size_t i = 0; i < kSize; ++i) ref[p][i] = static_cast<uint8_t>(1 + i % 251);
      vaa.pCurPlanes[p] = cur[p].data();
      vaa.pRefPlanes[p] = ref[p].data();
    }
    VaroCopyBackgroundMb(&vaa, k.mbX, k.mbY);
    for (int p = 0; p < 3; ++p) {
      const int kSizeMb = p == 0 ? 16 : 8, kS = p == 0 ? kStride : kStrideUV;
      const int kW = p == 0 ? k.lumaW : k.chromaW, kH = p == 0 ? k.lumaH : k.chromaH;
      int copied = 0;
      for (int y = 0; y < (p == 0 ? 64 : 32); ++y)
        for (int x = 0; x < kS; ++x) {
          const size_t i = static_cast<size_t>(y * kS + x);
          const bool kInside = x >= k.mbX * kSizeMb && x < k.mbX * kSizeMb + kW && y >= k.mbY * kSizeMb &&
                               y < k.mbY * kSizeMb + kH;
          ASSERT_EQ(cur[p][i], kInside ? ref[p][i] : 0) << k.w << "x" << k.h << " plane " << p << " " << x << "," << y;
          copied += kInside;
        }
      EXPECT_EQ(copied, kW * kH) << p;
    }
  }
  VaroCopyBackgroundMb(nullptr, 0, 0);  // no analysis: nothing to do
}

// The top spatial layer's decision: the lower layer's co-located vector,
// doubled, seeds the searches; the skip needs left, top and top-right
// skipped only; an intra macroblock below leaves Intra16x16 against skip.
int g_iEnhSearches = 0;
void CountingSearch(sVaroEncCtx*, SVaroFuncPtrList*, SDqLayer*, SBlockMe* pMe, SSlice*) {
  ++g_iEnhSearches;
  pMe->sMv = SMVUnitXY{0, 0};
  pMe->pRefMb = pMe->pRefMbAtZero;
  pMe->uiSadCost = pMe->uiSatdCost = 1000;
}

struct SEnhLayerBench {
  CMbBench b{3, 2};
  SDqLayer lower{};
  std::vector<SMB> lowerMbs = std::vector<SMB>(2);
  std::vector<SMVUnitXY> lowerMv = std::vector<SMVUnitXY>(32);
  SPicture ref{};
  SMB* pMb = nullptr;
  explicit SEnhLayerBench(uint32_t uiLowerType) {
    g_iEnhSearches = 0;
    b.param.bMeDisableEarlyStop = false;
    for (PMeSearchFunc& p : b.funcs.pfMeSearch) p = CountingSearch;
    b.FillSource([](int p, int x, int y) { return static_cast<uint8_t>(p == 0 ? (x * 7 + y * 3) & 255 : 90 + p); });
    b.FillRec([&](int p, int x, int y) { return b.Src(p, x, y); });
    for (int i = 0; i < 2; ++i) {
      lowerMbs[i].uiMbType = uiLowerType;
      lowerMbs[i].sMv = &lowerMv[static_cast<size_t>(16 * i)];
    }
    for (int i = 0; i < 16; ++i) lowerMv[static_cast<size_t>(i)] = SMVUnitXY{-9, 9};
    lowerMv[10] = SMVUnitXY{3, -5};  // first block of the bottom-right quadrant
    lower.iMbWidth = 2;
    lower.iMbHeight = 1;
    lower.pMbList = lowerMbs.data();
    b.layer.pRefLayer = &lower;
    b.layer.bUseRefLayer = 1;
    ref = b.dec;
    ref.iPictureType = P_SLICE;
    b.layer.pRefPic = &ref;
    b.slice.sSliceHeader.eSliceType = P_SLICE;
    b.md.pSvcParam = &b.param;
  }
  // Macroblock (1, 1) with the given neighbour types, predicted from the
  // reconstruction itself.
  void Decide(uint32_t uiLeft, uint32_t uiTop, uint32_t uiTopRight, uint32_t uiTopLeft) {
    b.Mb(0, 1)->uiMbType = uiLeft;
    b.Mb(1, 0)->uiMbType = uiTop;
    b.Mb(2, 0)->uiMbType = uiTopRight;
    b.Mb(0, 0)->uiMbType = uiTopLeft;
    pMb = b.StartMb(1, 1);
    SMbCache* c = b.Cache();
    for (int p = 0; p < 3; ++p) c->pRefMb[p] = c->pDecMb[p];
    c->uiRefMbType = MB_TYPE_16x16;
    b.md.iLambda = 4;
    VaroMdInterMbEnhLayer(&b.ctx, &b.md, &b.slice, pMb, c);
  }
};

TEST(EnhLayerDecision, LowerVectorSeedsAndThreeSkippedNeighboursSkip) {
  SEnhLayerBench e(MB_TYPE_16x16);
  e.Decide(MB_TYPE_SKIP, MB_TYPE_SKIP, MB_TYPE_SKIP, MB_TYPE_16x16);
  EXPECT_EQ(e.pMb->uiMbType, MB_TYPE_SKIP);
  EXPECT_EQ(g_iEnhSearches, 0);  // skipped without search
  const SVaroMD& md = e.b.md;
  for (const SBlockMe* me : {&md.sMe16x16, &md.sMe8x8[0], &md.sMe8x8[3], &md.sMe16x8[1], &md.sMe8x16[0]}) {
    EXPECT_EQ(me->sMvSeed.iMvX, 6);
    EXPECT_EQ(me->sMvSeed.iMvY, -10);
  }
  EXPECT_EQ(md.sMe4x4[0][0].sMvSeed.iMvX, 0);  // sub-8x8 records keep theirs
}

TEST(EnhLayerDecision, IntraBelowChoosesIntraUnlessSkipped) {
  for (uint32_t uiBelow : {static_cast<uint32_t>(MB_TYPE_INTRA16x16), 0x400u}) {
    // No neighbour skipped, the co-located reference macroblock inter: no
    // skip is tried, and intra is coded without any motion search.
    SEnhLayerBench e(uiBelow);
    e.Decide(MB_TYPE_16x16, MB_TYPE_16x16, MB_TYPE_16x16, MB_TYPE_16x16);
    EXPECT_TRUE(IS_INTRA(e.pMb->uiMbType)) << uiBelow;
    EXPECT_EQ(g_iEnhSearches, 0);
    EXPECT_EQ(e.b.md.sMe16x16.sMvSeed.iMvX, 0);
  }
  // A skipped neighbour and a skip prediction of SAD 0: skip is cheaper
  // than any intra cost.
  SEnhLayerBench e(MB_TYPE_INTRA16x16);
  e.Decide(MB_TYPE_SKIP, MB_TYPE_16x16, MB_TYPE_16x16, MB_TYPE_16x16);
  EXPECT_EQ(e.pMb->uiMbType, MB_TYPE_SKIP);
}

TEST(EnhLayerDecision, NoLowerMacroblockDecidesAsTheBaseLayer) {
  SEnhLayerBench e(MB_TYPE_16x16);
  e.lower.iMbWidth = 0;  // nothing co-located
  // All four neighbours skipped: the base layer skips at once too.
  e.Decide(MB_TYPE_SKIP, MB_TYPE_SKIP, MB_TYPE_SKIP, MB_TYPE_SKIP);
  EXPECT_EQ(e.pMb->uiMbType, MB_TYPE_SKIP);
  EXPECT_EQ(e.b.md.sMe16x16.sMvSeed.iMvX, 0);
}

// The skip SAD a P reference keeps per macroblock is the threshold below
// which a skip prediction is taken (its co-located macroblock skipped). It
// grows by three tenths for a picture one or more temporal layers above the
// reference, with the distance counted up to three. The prediction here is
// 8 below the source in luma: SAD 2048, too far for the residual checks.
TEST(SkipThreshold, GrowsByThreeTenthsAboveTheReferencesTemporalLayer) {
  const struct {
    uint8_t refTid, curTid;
    int32_t skipSad;
    bool taken;
  } kCases[] = {
      {0, 0, 2048, false}, {0, 0, 2049, true},  // 2048 is not below 2048
      {2, 1, 2048, false}, {2, 1, 2049, true},  // below the reference's layer
      {0, 1, 1576, false}, {0, 1, 1577, true},  // 1.3 x 1576 = 2048.8, 1.3 x 1577 = 2050.1
      {1, 3, 1576, false}, {1, 3, 1577, true},  {0, 3, 1576, false},
      {0, 3, 1577, true},  {0, 7, 1576, false}, {0, 7, 1577, true},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(::testing::Message() << "reference layer " << int{k.refTid} << ", picture layer "
                                      << int{k.curTid} << ", skip SAD " << k.skipSad);
    CMbBench b(3, 3);
    b.param.bMeDisableEarlyStop = true;
    b.FillRec([](int p, int x, int y) { return static_cast<uint8_t>(p == 0 ? 60 + ((x * 7 + y * 3) & 63) : 120 + p); });
    b.FillSource([&b](int p, int x, int y) { return static_cast<uint8_t>(b.Rec(p, x, y) + (p == 0 ? 8 : 0)); });
    SPicture ref = b.dec;
    ref.iPictureType = P_SLICE;
    ref.uiTemporalId = k.refTid;
    b.layer.pRefPic = &ref;
    b.slice.sSliceHeader.eSliceType = P_SLICE;
    b.ctx.uiTemporalId = k.curTid;
    SMB* pMb = b.StartMb(1, 1);
    SMbCache* c = b.Cache();
    for (int p = 0; p < 3; ++p) c->pRefMb[p] = c->pDecMb[p];
    c->iRefIndexCache[1] = c->iRefIndexCache[6] = kRefNotAvailable;  // the zero vector
    c->uiRefMbType = MB_TYPE_SKIP;
    ref.pMbSkipSad[pMb->iMbXY] = k.skipSad;
    EXPECT_EQ(VaroMdPSkipEnc(&b.ctx, &b.md, pMb, c, false), k.taken);
    EXPECT_EQ(b.md.iSadTotal, 2048);
  }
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
