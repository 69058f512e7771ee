// Screen-content motion searches on hand-made pictures: the candidate check,
// the line and cross searches, the threshold stops, and the per-frame set-up.
#include "codec/h264/encoder/screen_search.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/h264/common/func_list.h"
#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder/feature_search.h"
#include "codec/h264/encoder/md.h"
#include "codec/h264/encoder/md_inter.h"
#include "codec/h264/encoder/motion_search.h"
#include "codec/h264/encoder/screen_hooks.h"
#include "codec/h264/encoder/slice.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/picture.h"
#include "codec/h264/vaa_record.h"

namespace VaroEnc {
namespace {

constexpr int kMargin = 48;
constexpr int kSize = 128;
constexpr int kStride = kSize + 2 * kMargin;

// A noise reference with margins and a 16x16 (or smaller) source block at
// (kX, kY) cut from it at a chosen displacement.
class ScreenMeBench {
 public:
  static constexpr int kX = 48, kY = 48;

  ScreenMeBench() : ref(static_cast<size_t>(kStride) * kStride), costs(8001, 0) {
    std::mt19937 rng(5);
    for (uint8_t& v : ref) v = static_cast<uint8_t>(rng());
    for (int d = -4000; d <= 4000; ++d) costs[d + 4000] = static_cast<uint16_t>(std::min(abs(d), 60));
    VaroInitSampleSadFunc(&f, 0);
    VaroInitScreenMeFuncs(&f, 0);
    slice.sMvMin = SMVUnitXY{-32, -32};
    slice.sMvMax = SMVUnitXY{32, 32};
    me.pMvdCostTable = costs.data() + 4000;
    me.uiBlockSize = BLOCK_16x16;
    me.pEncMb = src;
    me.pRefMbAtZero = me.pRefMb = At(kX, kY);
    me.uiSadCost = kMeInfiniteCost;
  }
  uint8_t* At(int x, int y) { return ref.data() + static_cast<size_t>(y + kMargin) * kStride + x + kMargin; }
  void SourceFromRef(int dx, int dy) {
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) src[16 * y + x] = *At(kX + dx + x, kY + dy + y);
  }
  uint32_t Sad(int dx, int dy) {
    return static_cast<uint32_t>(f.pfSampleSad[me.uiBlockSize](src, 16, At(kX + dx, kY + dy), kStride));
  }

  SVaroFuncPtrList f{};
  SSlice slice{};
  SBlockMe me{};
  std::vector<uint8_t> ref;
  std::vector<uint16_t> costs;
  alignas(16) uint8_t src[256] = {};
};

uint32_t Pack(int x, int y) { return static_cast<uint16_t>(x) | (static_cast<uint32_t>(static_cast<uint16_t>(y)) << 16); }

TEST(ScreenSearchTest, CandidateCheck) {
  struct SCase {
    uint8_t uiBlockSize;
    int x, y;
    uint32_t uiSadCost;
    bool bTaken;
  };
  const SCase kCases[] = {
      {BLOCK_16x16, 5, 7, kMeInfiniteCost, false},  // never for 16x16
      {BLOCK_8x8, 0, 0, kMeInfiniteCost, false},    // the zero vector
      {BLOCK_8x8, 32, 7, kMeInfiniteCost, false},   // upper bound exclusive
      {BLOCK_8x8, -32, 7, kMeInfiniteCost, true},   // lower bound inclusive
      {BLOCK_8x8, 5, 7, kMeInfiniteCost, true},
      {BLOCK_8x8, 5, 7, 0, false},                  // not cheaper
  };
  for (const SCase& c : kCases) {
    ScreenMeBench b;
    b.me.uiBlockSize = c.uiBlockSize;
    b.SourceFromRef(c.x, c.y);
    b.me.sCandidateMv = SMVUnitXY{static_cast<int16_t>(c.x), static_cast<int16_t>(c.y)};
    b.me.uiSadCost = c.uiSadCost;
    int32_t iCost = -1;
    const bool kbTaken = b.f.pfCheckCandidateMv(b.f.pfSampleSad[c.uiBlockSize], &b.me, Pack(-32, -32), Pack(32, 32),
                                                16, kStride, &iCost);
    EXPECT_EQ(kbTaken, c.bTaken) << c.x << "," << c.y;
    if (c.bTaken) {
      EXPECT_EQ(iCost, static_cast<int32_t>(b.Sad(c.x, c.y) + b.costs[4000 + 4 * c.x] + b.costs[4000 + 4 * c.y]));
    }
  }
}

TEST(ScreenSearchTest, LineSearchFindsTheLineWithinItsRange) {
  for (const bool kbVertical : {true, false}) {
    ScreenMeBench b;
    const int kD = -20;
    b.SourceFromRef(kbVertical ? 0 : kD, kbVertical ? kD : 0);
    // Empty range: nothing happens.
    b.f.pfLineSearch[kbVertical ? 0 : 1](&b.f, &b.me, b.me.pMvdCostTable, 16, kStride, 5, 5, kbVertical);
    EXPECT_EQ(b.me.uiSadCost, kMeInfiniteCost);
    // The range ends before the displacement: a worse point is still taken.
    b.f.pfLineSearch[kbVertical ? 0 : 1](&b.f, &b.me, b.me.pMvdCostTable, 16, kStride, -10, 10, kbVertical);
    EXPECT_GT(b.me.uiSadCost, 0u);
    EXPECT_LT(b.me.uiSadCost, kMeInfiniteCost);
    b.f.pfLineSearch[kbVertical ? 0 : 1](&b.f, &b.me, b.me.pMvdCostTable, 16, kStride, -32, 32, kbVertical);
    EXPECT_EQ(b.me.sMv.iMvX, kbVertical ? 0 : kD);
    EXPECT_EQ(b.me.sMv.iMvY, kbVertical ? kD : 0);
    EXPECT_EQ(b.me.uiSadCost, 0u + b.costs[4000] + b.costs[4000 + 4 * kD]);
    EXPECT_EQ(b.me.pRefMb, kbVertical ? b.At(ScreenMeBench::kX, ScreenMeBench::kY + kD)
                                      : b.At(ScreenMeBench::kX + kD, ScreenMeBench::kY));
    // A cost that is not lower leaves the record as it is.
    const uint32_t kuiBefore = b.me.uiSadCost;
    b.me.sMv = SMVUnitXY{1, 1};
    b.f.pfLineSearch[0](&b.f, &b.me, b.me.pMvdCostTable, 16, kStride, -32, 32, true);
    EXPECT_EQ(b.me.uiSadCost, kuiBefore);
    EXPECT_EQ(b.me.sMv.iMvX, 1);
  }
}

// Small blocks under the search limit search the line through the current
// vector, not the co-located block.
TEST(ScreenSearchTest, SmallBlocksUnderTheLimitSearchThroughTheCurrentVector) {
  ScreenMeBench b;
  b.me.uiBlockSize = BLOCK_4x4;
  b.me.bSearchLimitFlag = 1;
  b.SourceFromRef(6, -9);
  b.me.sMv = SMVUnitXY{6, 0};
  b.f.pfLineSearch[0](&b.f, &b.me, b.me.pMvdCostTable, 16, kStride, -32, 32, true);
  EXPECT_EQ(b.me.sMv.iMvX, 6);
  EXPECT_EQ(b.me.sMv.iMvY, -9);
  // The fixed component is costed as zero whatever it is.
  EXPECT_EQ(b.me.uiSadCost, 0u + b.costs[4000] + b.costs[4000 - 36]);
}

// The diamond stage alone cannot reach a block 24 rows away in noise; the
// cross stage runs only when the threshold says the cost is not good enough.
TEST(ScreenSearchTest, CrossStageRunsOnlyAboveTheThreshold) {
  for (const bool kbHexagon : {false, true}) {
    for (const bool kbReset : {true, false}) {
      ScreenMeBench b;
      b.SourceFromRef(0, 24);
      SScreenBlockFeatureStorage storage{};
      if (kbReset) {
        VaroResetMeThresholds(storage.uiEarlyStopCost);
      } else {
        for (uint32_t& t : storage.uiEarlyStopCost) t = 1;
      }
      b.me.pRefFeatureIndex = &storage;
      b.me.uiSadCost = b.Sad(0, 0);
      (kbHexagon ? VaroMeScreenHexagonCross : VaroMeScreenDiamondCross)(&b.f, &b.me, &b.slice, 16, kStride);
      EXPECT_EQ(b.me.uiEarlyStopCost, storage.uiEarlyStopCost[BLOCK_16x16]);
      if (kbReset) {
        EXPECT_NE(b.me.sMv.iMvY, 24) << kbHexagon;
      } else {
        EXPECT_EQ(b.me.sMv.iMvX, 0) << kbHexagon;
        EXPECT_EQ(b.me.sMv.iMvY, 24) << kbHexagon;
      }
    }
  }
}

// The per-frame set-up of a screen P picture.
class ScreenFrameSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    param.FillDefault();
    param.iUsageType = SCREEN_CONTENT_REAL_TIME;
    VaroInitSampleSadFunc(&f, 0);
    VaroInitMeFunc(&f, 0, true);
    ref = AllocPicture(&ma, 64, 48, false, kScreenFeatureStorageFlags, false);
    cur = AllocPicture(&ma, 64, 48, false, kScreenFeatureStorageFlags, false);
    ASSERT_EQ(RequestFeatureSearchPreparation(&ma, 64, 48, kScreenFeatureStorageFlags, &prep), kFeatureOk);
    std::mt19937 rng(9);
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x) ref->pData[0][y * ref->iLineSize[0] + x] = static_cast<uint8_t>(rng());
    ref->iFrameAverageQp = 26;
    layer.pFeatureSearchPreparation = &prep;
    ctx.pSvcParam = &param;
    ctx.pFuncList = &f;
    ctx.pCurDqLayer = &layer;
    ctx.pVaa = &vaa;
    ctx.eSliceType = P_SLICE;
    ctx.pRefPic = ref;
    ctx.pDecPic = cur;
  }
  void TearDown() override {
    ReleaseFeatureSearchPreparation(&ma, &prep.pFeatureOfBlock);
    FreePicture(&ma, &ref);
    FreePicture(&ma, &cur);
  }

  VaroCommon::CMemoryAlign ma{16};
  SVaroFuncPtrList f{};
  SVaroSvcCodingParam param;
  sVaroEncCtx ctx{};
  SDqLayer layer{};
  SVAAFrameInfoExt vaa{};
  SFeatureSearchPreparation prep{};
  SPicture* ref = nullptr;
  SPicture* cur = nullptr;
};

TEST_F(ScreenFrameSetupTest, SwitchOnIndexesTheReferenceAndInstallsTheFeatureStage) {
  for (const bool kbScc : {false, true}) {
    param.bSCCOpt = kbScc;
    ref->pScreenBlockFeatureStorage->bIndexValid = false;
    cur->pScreenBlockFeatureStorage->bIndexValid = true;
    prep.uiFMEGoodFrameCount = 2;
    VaroSetupFrameSearchFuncs(&ctx);
    EXPECT_TRUE(prep.bFMESwitchFlag);
    EXPECT_EQ(prep.pRefStorage, ref->pScreenBlockFeatureStorage);
    EXPECT_TRUE(ref->pScreenBlockFeatureStorage->bIndexValid);
    EXPECT_FALSE(cur->pScreenBlockFeatureStorage->bIndexValid);
    uint32_t want[7];
    VaroInitMeThresholds(26, want);
    EXPECT_EQ(ref->pScreenBlockFeatureStorage->uiEarlyStopCost[3], want[3]);
    EXPECT_EQ(f.pfMeFrameEndHook, VaroMeUpdateFeatureSwitch);
    EXPECT_EQ(f.pfMeSearch[0], VaroMeSearch);
    EXPECT_EQ(f.pfMeSearch[1], VaroMeZeroMvSearch);
    EXPECT_EQ(f.pfMeSearch[2], VaroMeCandidateMvSearch);
    EXPECT_EQ(f.pfIntegerSearch[0], VaroMeScreenDiamondCross);
    EXPECT_EQ(f.pfIntegerSearch[1], VaroMeDiamondSearch);
    EXPECT_EQ(f.pfIntegerSearch[3], VaroMeScreenDiamondCrossFeature);
    for (int b = 4; b < 7; ++b) {
      EXPECT_EQ(f.pfIntegerSearch[b], kbScc ? VaroMeScreenDiamondCrossFeature : VaroMeDiamondSearch) << b;
    }
  }
  param.iMeMethod = 8;
  VaroSetupFrameSearchFuncs(&ctx);
  EXPECT_EQ(f.pfIntegerSearch[0], VaroMeScreenHexagonCross);
  EXPECT_EQ(f.pfIntegerSearch[3], VaroMeScreenHexagonCrossFeature);
  EXPECT_EQ(f.pfIntegerSearch[4], VaroMeScreenDiamondCrossFeature);  // the diamond form whatever the method
}

TEST_F(ScreenFrameSetupTest, SwitchOffLeavesTheFeatureStageOut) {
  prep.uiFMEGoodFrameCount = 0;
  prep.uiFramesWithSwitchOff = 0;
  VaroSetupFrameSearchFuncs(&ctx);
  EXPECT_FALSE(prep.bFMESwitchFlag);
  EXPECT_FALSE(ref->pScreenBlockFeatureStorage->bIndexValid);
  EXPECT_NE(f.pfMeFrameEndHook, VaroMeUpdateFeatureSwitch);
  EXPECT_EQ(f.pfIntegerSearch[0], VaroMeScreenDiamondCross);
  EXPECT_EQ(f.pfIntegerSearch[3], VaroMeDiamondSearch);
  // A non-zero scroll turns it on.
  vaa.sScrollDetectInfo.bScrollFound = true;
  vaa.sScrollDetectInfo.iScrollY = 8;
  VaroSetupFrameSearchFuncs(&ctx);
  EXPECT_TRUE(prep.bFMESwitchFlag);
  EXPECT_EQ(f.pfIntegerSearch[3], VaroMeScreenDiamondCrossFeature);
  // Intra block copy installs the feature stage whatever the switch says.
  vaa.sScrollDetectInfo = {};
  param.bEnableIBC = true;
  prep.uiFMEGoodFrameCount = 0;
  VaroSetupFrameSearchFuncs(&ctx);
  EXPECT_FALSE(prep.bFMESwitchFlag);
  EXPECT_EQ(f.pfIntegerSearch[3], VaroMeScreenDiamondCrossFeature);
}

TEST_F(ScreenFrameSetupTest, FastSpeedsClearTheThresholds) {
  param.iEncSpeedupIdx = 2;
  prep.uiFMEGoodFrameCount = 3;
  VaroSetupFrameSearchFuncs(&ctx);
  EXPECT_TRUE(ref->pScreenBlockFeatureStorage->bIndexValid);
  for (uint32_t t : ref->pScreenBlockFeatureStorage->uiEarlyStopCost) EXPECT_EQ(t, 0xFFFFFFFFu);
  for (uint32_t t : cur->pScreenBlockFeatureStorage->uiEarlyStopCost) EXPECT_EQ(t, 0xFFFFFFFFu);
}

// Under intra block copy the set-up gives both storages the thresholds of
// their picture's QP while the feature search is on and clears them while
// it is off; a slice that turns block copy on with the search off sets them
// again (the reference's only in a P picture).
TEST_F(ScreenFrameSetupTest, IntraBlockCopyThresholds) {
  const uint32_t kAt26[7] = {1380, 690, 690, 345, 86, 172, 172};
  auto expectAll = [](const SPicture* p, const uint32_t* pWant, const char* kpWhat) {
    for (int b = 0; b < 7; ++b) EXPECT_EQ(p->pScreenBlockFeatureStorage->uiEarlyStopCost[b], pWant[b]) << kpWhat << b;
  };
  const uint32_t kCleared[7] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu,
                                0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
  param.bEnableIBC = true;
  cur->iFrameAverageQp = 26;
  prep.uiFMEGoodFrameCount = 3;
  VaroSetupFrameSearchFuncs(&ctx);
  ASSERT_TRUE(prep.bFMESwitchFlag);
  expectAll(ref, kAt26, "on, reference ");
  expectAll(cur, kAt26, "on, current ");
  prep.uiFMEGoodFrameCount = 0;
  prep.uiFramesWithSwitchOff = 0;
  VaroSetupFrameSearchFuncs(&ctx);
  ASSERT_FALSE(prep.bFMESwitchFlag);
  expectAll(ref, kCleared, "off, reference ");
  expectAll(cur, kCleared, "off, current ");
  ctx.eSliceType = I_SLICE;
  VaroSetIbcThresholds(&ctx);
  expectAll(ref, kCleared, "intra picture, reference ");
  expectAll(cur, kAt26, "intra picture, current ");
  ctx.eSliceType = P_SLICE;
  VaroSetIbcThresholds(&ctx);
  expectAll(ref, kAt26, "P picture, reference ");
}

}  // namespace
}  // namespace VaroEnc

namespace VaroEnc {
namespace {

// The per-frame mode-decision hooks: the scroll candidate only with a
// non-zero scroll, and the screen partition decision at low complexity.
TEST_F(ScreenFrameSetupTest, ScrollHookAndPartitionDecisionPerFrame) {
  struct SCase {
    bool bFound;
    int iScrollY;
    int iComplexity;
    PScrollMvHookFunc pfHook;
    PInterPartitionMdFunc pfPartition;
  };
  const SCase kCases[] = {
      {false, 0, LOW_COMPLEXITY, VaroMdScrollHookNone, VaroMdScreenPartitionHook},
      {true, 0, LOW_COMPLEXITY, VaroMdScrollHookNone, VaroMdScreenPartitionHook},
      {true, -8, LOW_COMPLEXITY, VaroMdSetScrollMvCandidate, VaroMdScreenPartitionHook},
      {true, 40, MEDIUM_COMPLEXITY, VaroMdSetScrollMvCandidate, VaroMdInterFinePartition},
  };
  for (const SCase& c : kCases) {
    vaa.sScrollDetectInfo.bScrollFound = c.bFound;
    vaa.sScrollDetectInfo.iScrollY = c.iScrollY;
    param.iComplexityMode = c.iComplexity;
    VaroInitInterMdFuncs(&ctx);
    EXPECT_EQ(f.pfScrollMvHook, c.pfHook) << c.iScrollY;
    EXPECT_EQ(f.pfInterPartitionMd, c.pfPartition) << c.iScrollY;
  }
  // Camera content has neither.
  param.iUsageType = CAMERA_VIDEO_REAL_TIME;
  param.iComplexityMode = LOW_COMPLEXITY;
  VaroInitInterMdFuncs(&ctx);
  EXPECT_EQ(f.pfScrollMvHook, nullptr);
  EXPECT_EQ(f.pfInterPartitionMd, VaroMdInterFinePartitionVaa);
}

}  // namespace
}  // namespace VaroEnc
