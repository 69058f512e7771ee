// Motion search and sub-sample refinement on hand-made pictures.
#include "codec/h264/encoder/motion_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "codec/h264/common/func_list.h"
#include "codec/h264/encoder/md.h"
#include "codec/h264/encoder/slice.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/mv_cost.h"
#include "codec/h264/sub_pel_refine.h"

namespace VaroEnc {
namespace {

constexpr int kMargin = 48;
constexpr int kSize = 128;
constexpr int kStride = kSize + 2 * kMargin;

// A reference picture with margins, a 16x16 source block and a motion-search
// record for the block at (kX, kY).
class MeBench {
 public:
  static constexpr int kX = 48, kY = 48;

  MeBench() : ref(static_cast<size_t>(kStride) * kStride, 128), costs(8001, 0) {
    VaroInitSampleSadFunc(&f, 0);
    InitMcFunc(&f.sMcFuncList, 0);
    f.pfMdCost = f.pfSampleSad;
    for (PIntegerSearchFunc& p : f.pfIntegerSearch) p = VaroMeDiamondSearch;
    for (PMeSearchFunc& p : f.pfMeSearch) p = VaroMeSearch;
    f.pfMeSatdCost = VaroMeSadOnlyCost;
    param.FillDefault();
    param.iSubPelRefine = 1;
    param.bMeDisableEarlyStop = true;
    ctx.pSvcParam = &param;
    ctx.pFuncList = &f;
    ctx.pCurDqLayer = &layer;
    refPic.iLineSize[0] = kStride;
    layer.pRefPic = &refPic;
    layer.iEncStride[0] = 16;
    slice.sMvMin = SMVUnitXY{-32, -32};
    slice.sMvMax = SMVUnitXY{32, 32};
    me.pSvcParam = &param;
    me.pMvdCostTable = costs.data() + 4000;
    me.uiBlockSize = BLOCK_16x16;
    me.pEncMb = src;
    me.pRefMbAtZero = me.pRefMb = At(kX, kY);
    me.uiSadPred = kMeInfiniteCost;
    me.uiSadCost = kMeInfiniteCost;
    me.bSubPelAllowed = 1;
  }
  uint8_t* At(int x, int y) { return ref.data() + static_cast<size_t>(y + kMargin) * kStride + x + kMargin; }
  // Fills the reference (margins included) from v(x, y).
  template <typename F>
  void FillRef(F v) {
    for (int y = -kMargin; y < kSize + kMargin; ++y) {
      for (int x = -kMargin; x < kSize + kMargin; ++x) *At(x, y) = static_cast<uint8_t>(v(x, y));
    }
  }
  // The source is the reference block at whole-sample offset (dx, dy).
  void SourceFromRef(int dx, int dy) {
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) src[16 * y + x] = *At(kX + dx + x, kY + dy + y);
    }
  }
  // Half-sample planes of the reference, pointed at the block.
  void BuildPlanes() {
    for (int k = 1; k < 4; ++k) planes[k].assign(ref.size(), 0);
    std::vector<int16_t> scratch(kStride + 32);
    const int64_t kStart = static_cast<int64_t>(8) * kStride + 8;
    f.sMcFuncList.pfHalfSamplePlanes(planes[1].data() + kStart, planes[2].data() + kStart, planes[3].data() + kStart,
                                     ref.data() + kStart, kStride, kStride - 16, kStride - 24, scratch.data());
    const int64_t kOffset = static_cast<int64_t>(kY + kMargin) * kStride + kX + kMargin;
    me.pRefMbPlanes[0] = ref.data() + kOffset;
    for (int k = 1; k < 4; ++k) me.pRefMbPlanes[k] = planes[k].data() + kOffset;
  }

  SVaroFuncPtrList f{};
  SVaroSvcCodingParam param;
  sVaroEncCtx ctx{};
  SDqLayer layer{};
  SPicture refPic{};
  SSlice slice{};
  SBlockMe me{};
  std::vector<uint8_t> ref;
  std::vector<uint8_t> planes[4];
  std::vector<uint16_t> costs;
  alignas(16) uint8_t src[256] = {};
};

int Texture(int x, int y) {
  return static_cast<int>(128 + 50 * std::sin(x * 0.37 + y * 0.11) + 40 * std::cos(x * 0.09 - y * 0.41));
}

TEST(MotionSearch, StartPointsAreClampedIntoTheWindow) {
  MeBench b;
  b.param.bMeDisableEarlyStop = false;
  b.FillRef(Texture);
  b.SourceFromRef(3, 2);
  b.me.uiSadPred = 0x7FFFFFF0;  // every start stops early
  // No candidate: the clamped prediction is the start (quarter samples out).
  b.me.sMvp = SMVUnitXY{400, -8};
  b.slice.uiMvCandidateNum = 0;
  VaroMeSearch(&b.ctx, &b.f, &b.layer, &b.me, &b.slice);
  EXPECT_EQ(b.me.sMv.iMvX, 4 * 32);
  EXPECT_EQ(b.me.sMv.iMvY, -8);
  EXPECT_EQ(b.me.uiSatdCost, b.me.uiSadCost);
  // A candidate beyond the window is clamped onto its border, not dropped.
  b.SourceFromRef(32, 2);
  b.me.sMvp = SMVUnitXY{0, 0};
  b.slice.sMvCandidate[0] = static_cast<uint16_t>(4 * 100) | (static_cast<uint32_t>(8) << 16);
  b.slice.uiMvCandidateNum = 1;
  VaroMeSearch(&b.ctx, &b.f, &b.layer, &b.me, &b.slice);
  EXPECT_EQ(b.me.sMv.iMvX, 4 * 32);
  EXPECT_EQ(b.me.sMv.iMvY, 4 * 2);
  EXPECT_EQ(b.me.uiSadCost, 0u);
}

TEST(MotionSearch, LevelOneReturnsWholeSamplesTimesFour) {
  MeBench b;
  b.FillRef(Texture);
  b.SourceFromRef(-5, 3);
  b.me.sMvp = SMVUnitXY{-16, 8};
  VaroMeSearch(&b.ctx, &b.f, &b.layer, &b.me, &b.slice);
  EXPECT_EQ(b.me.sMv.iMvX, -20);
  EXPECT_EQ(b.me.sMv.iMvY, 12);
  EXPECT_EQ(b.me.uiSadCost, 0u);
  EXPECT_EQ(b.me.pRefMb, b.At(MeBench::kX - 5, MeBench::kY + 3));
}

// A source of one value over a ramp: the SAD falls by 256 per step right,
// so every move improves and only the move limit stops the search.
TEST(MotionSearch, DiamondStopsAfterSixteenMoves) {
  MeBench b;
  b.FillRef([](int x, int) { return std::clamp(40 + x, 0, 255); });
  for (uint8_t& s : b.src) s = 200;
  b.slice.sMvMin = SMVUnitXY{-40, -40};
  b.slice.sMvMax = SMVUnitXY{40, 40};
  b.me.sMv = SMVUnitXY{0, 0};
  b.me.uiSadCost = static_cast<uint32_t>(b.f.pfSampleSad[0](b.src, 16, b.me.pRefMb, kStride));
  VaroMeDiamondSearch(&b.f, &b.me, &b.slice, 16, kStride);
  EXPECT_EQ(b.me.sMv.iMvX, 16);
  EXPECT_EQ(b.me.sMv.iMvY, 0);
  EXPECT_EQ(b.me.pRefMb, b.At(MeBench::kX + 16, MeBench::kY));
}

TEST(MotionSearch, HexagonStopsAfterFifteenStepsOrLeavingTheWindow) {
  for (const int kMaxX : {60, 10}) {
    MeBench b;
    b.FillRef([](int x, int) { return std::clamp(20 + x, 0, 255); });
    for (uint8_t& s : b.src) s = 250;
    b.slice.sMvMin = SMVUnitXY{-40, -40};
    b.slice.sMvMax = SMVUnitXY{static_cast<int16_t>(kMaxX), 40};
    b.me.sMv = SMVUnitXY{0, 0};
    b.me.uiSadCost = static_cast<uint32_t>(b.f.pfSampleSad[0](b.src, 16, b.me.pRefMb, kStride));
    VaroMeHexagonSearch(&b.f, &b.me, &b.slice, 16, kStride);
    // First stage +2, then +2 per step; the final ring adds 1.
    EXPECT_EQ(b.me.sMv.iMvX, kMaxX == 60 ? 2 + 2 * 15 + 1 : 10 + 1) << kMaxX;
    EXPECT_EQ(b.me.sMv.iMvY, 0) << kMaxX;
  }
}

// A cost surface given point by point: the SAD of the block at whole-sample
// offset (x, y) from the bench's block is read from a table.
const MeBench* g_pHexSurfaceBench = nullptr;
int g_iHexCheapX = 0;
int32_t HexSurfaceSad(const uint8_t*, int32_t, const uint8_t* pRef, int32_t) {
  const int64_t kOffset = pRef - const_cast<MeBench*>(g_pHexSurfaceBench)->At(MeBench::kX, MeBench::kY);
  const int64_t kY = (kOffset + kStride * int64_t{64}) / kStride - 64;
  const int64_t kX = kOffset - kY * kStride;
  if (kY == 0 && kX == 0) return 1000;
  if (kY == 0 && kX == 2) return 900;
  if (kY == 0 && kX == g_iHexCheapX) return 10;
  return 5000;
}

// From (0, 0) the first stage moves to (2, 0), then every step ahead is
// worse: five idle steps move the centre on to (12, 0), and the sixth ends
// the search. A cheap point met at the sixth step is taken; one that only a
// seventh step would reach is not.
TEST(MotionSearch, HexagonStopsAtTheSixthIdleStep) {
  struct Case {
    int cheapX;
    int wantX;
    uint32_t wantCost;
  } const kCases[] = {{12, 12, 10}, {14, 14, 10}, {16, 2, 900}};
  for (const Case& k : kCases) {
    MeBench b;
    g_pHexSurfaceBench = &b;
    g_iHexCheapX = k.cheapX;
    b.f.pfSampleSad[BLOCK_16x16] = HexSurfaceSad;
    b.slice.sMvMin = SMVUnitXY{-40, -40};
    b.slice.sMvMax = SMVUnitXY{40, 40};
    b.me.sMv = SMVUnitXY{0, 0};
    b.me.uiSadCost = 1000;
    VaroMeHexagonSearch(&b.f, &b.me, &b.slice, 16, kStride);
    EXPECT_EQ(b.me.sMv.iMvX, k.wantX) << k.cheapX;
    EXPECT_EQ(b.me.sMv.iMvY, 0) << k.cheapX;
    EXPECT_EQ(b.me.uiSadCost, k.wantCost) << k.cheapX;
    EXPECT_EQ(b.me.pRefMb, b.At(MeBench::kX + k.wantX, MeBench::kY)) << k.cheapX;
  }
  g_pHexSurfaceBench = nullptr;
}

TEST(MotionSearch, EarlyThresholds) {
  uint32_t t[7];
  VaroInitMeThresholds(26, t);
  const uint32_t kWant[7] = {1380, 690, 690, 345, 86, 172, 172};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(t[i], kWant[i]) << i;
  VaroResetMeThresholds(t);
  for (uint32_t v : t) EXPECT_EQ(v, 0xFFFFFFFFu);
  EXPECT_EQ(g_kiQpToQstep16[51], 3584u);
}

// The source is the reference interpolated at a known quarter-sample vector.
void SourceAtQuarter(MeBench& b, int mvx, int mvy) {
  const uint8_t* kpSrc = b.At(MeBench::kX + (mvx >> 2), MeBench::kY + (mvy >> 2));
  b.f.sMcFuncList.pfLumaMc(kpSrc, kStride, b.src, 16, mvx, mvy, 16, 16);
}

TEST(SubSampleRefinement, BothFormsFindKnownQuarterOffsets) {
  struct {
    int mvx, mvy;
  } const kCases[] = {{5, -2}, {3, 0}, {-6, 1}, {8, 6}, {2, -3}};
  for (const auto& c : kCases) {
    MeBench b;
    b.FillRef(Texture);
    b.BuildPlanes();
    SourceAtQuarter(b, c.mvx, c.mvy);
    // Whole-sample start at the nearest whole vector.
    const int kWx = (c.mvx + 2) >> 2, kWy = (c.mvy + 2) >> 2;
    auto Start = [&]() {
      b.me.sMv = SMVUnitXY{static_cast<int16_t>(4 * kWx), static_cast<int16_t>(4 * kWy)};
      b.me.pRefMb = b.At(MeBench::kX + kWx, MeBench::kY + kWy);
      b.me.uiSadCost = static_cast<uint32_t>(b.f.pfSampleSad[0](b.src, 16, b.me.pRefMb, kStride));
      b.me.uiSatdCost = b.me.uiSadCost;
    };
    Start();
    MeRefineFracPixelExt(&b.slice, &b.f, &b.layer, &b.me, nullptr, nullptr, 16, 16, 2, 3, false);
    EXPECT_EQ(b.me.sMv.iMvX, c.mvx) << c.mvx << "," << c.mvy;
    EXPECT_EQ(b.me.sMv.iMvY, c.mvy) << c.mvx << "," << c.mvy;
    EXPECT_EQ(b.me.uiSadPred, 0u);

    Start();
    SMbCache cache{};
    std::vector<uint8_t> buf(2560);
    cache.pBufferInterPredMe = buf.data();
    SMeRefinePointer sRefine{};
    InitMeRefinePointer(&sRefine, &cache, 0);
    uint8_t pred[256];
    b.me.uiSadPred = b.me.uiSadCost;
    MeRefineFracPixel(&b.ctx, pred, &b.me, &sRefine, 16, 16);
    EXPECT_EQ(b.me.sMv.iMvX, c.mvx) << "classic " << c.mvx << "," << c.mvy;
    EXPECT_EQ(b.me.sMv.iMvY, c.mvy) << "classic " << c.mvx << "," << c.mvy;
    EXPECT_EQ(std::vector<uint8_t>(pred, pred + 256), std::vector<uint8_t>(b.src, b.src + 256));
  }
}

int g_iSatdCalls = 0;
int32_t CountingSatd(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef, int32_t iRefStride) {
  ++g_iSatdCalls;
  return SampleSatd16x16_c(pSrc, iSrcStride, pRef, iRefStride);
}

TEST(SubSampleRefinement, EqualHalfCostsStopAndQuarterStageNeverStepsBack) {
  MeBench b;
  b.FillRef([](int, int) { return 90; });
  b.BuildPlanes();
  for (uint8_t& s : b.src) s = 100;
  b.me.sMv = SMVUnitXY{8, 4};
  b.me.uiSadCost = b.me.uiSatdCost = 256 * 10;
  MeRefineFracPixelExt(&b.slice, &b.f, &b.layer, &b.me, nullptr, nullptr, 16, 16, 4, 0, false);
  EXPECT_EQ(b.me.sMv.iMvX, 8);
  EXPECT_EQ(b.me.sMv.iMvY, 4);

  // Vector costs that fall to the right: the quarter stage walks right, and
  // after a move the step back is not measured (3 + 3 after the first 4).
  MeBench q;
  q.FillRef([](int, int) { return 90; });
  q.BuildPlanes();
  for (uint8_t& s : q.src) s = 90;
  for (int d = -4000; d <= 4000; ++d) q.costs[4000 + d] = static_cast<uint16_t>(d < 0 ? 1000 : 100 - d);
  q.me.sMvp = SMVUnitXY{0, 500};  // vertical moves stay at the flat 1000
  q.me.sMv = SMVUnitXY{0, 0};
  q.me.uiSadCost = q.me.uiSatdCost = 1100;
  g_iSatdCalls = 0;
  q.f.pfSampleSatd[0] = CountingSatd;
  MeRefineFracPixelExt(&q.slice, &q.f, &q.layer, &q.me, nullptr, nullptr, 16, 16, 0, 3, false);
  EXPECT_EQ(q.me.sMv.iMvX, 3);
  EXPECT_EQ(q.me.sMv.iMvY, 0);
  EXPECT_EQ(g_iSatdCalls, 4 + 3 + 3);
}

TEST(SubSampleRefinement, LevelsSixAndSevenKeepTheSearchResult) {
  for (const int kLevel : {6, 7}) {
    MeBench b;
    b.FillRef(Texture);
    b.BuildPlanes();
    SourceAtQuarter(b, 5, -2);
    b.costs.assign(8001, 0);
    for (int d = -4000; d <= 4000; ++d) b.costs[4000 + d] = static_cast<uint16_t>(std::abs(d));
    b.me.sMvp = SMVUnitXY{1, 1};
    b.me.sMv = SMVUnitXY{6, -1};
    b.me.uiSatdCost = 777;
    b.me.uiSadCost = 999;
    MeRefineFracPixelExt(&b.slice, &b.f, &b.layer, &b.me, nullptr, nullptr, 16, 16,
                         g_kuiSubPelRefineLevels[kLevel][0], g_kuiSubPelRefineLevels[kLevel][1], true);
    EXPECT_EQ(b.me.sMv.iMvX, 6);
    EXPECT_EQ(b.me.sMv.iMvY, -1);
    EXPECT_EQ(b.me.uiSatdCost, 777u);
    EXPECT_EQ(b.me.uiSadPred, 777u - (5 + 2));
    EXPECT_EQ(b.me.pRefMb, b.At(MeBench::kX + 1, MeBench::kY - 1));
  }
}

TEST(MvdCosts, TableIsLambdaTimesSignedCodeLength) {
  constexpr int kN = 8 * 162 + 1;
  std::vector<uint16_t> t(static_cast<size_t>(kN) * 52);
  FillMvdCostTable(t.data(), kN);
  const int kLambda[52] = {1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  2,  2,  2,  2,
                           2,  2,  3,  3,  3,  3,  4,  4,  4,  5,  5,  6,  7,  7,  8,  9,  10, 11,
                           12, 13, 15, 16, 18, 20, 23, 25, 28, 31, 34, 38, 42, 47, 52, 58};
  for (int qp = 0; qp < 52; ++qp) {
    for (int d = -(kN - 1) / 2; d <= (kN - 1) / 2; ++d) {
      const int kBits = d == 0 ? 1 : 2 * static_cast<int>(std::floor(std::log2(2.0 * std::abs(d)))) + 1;
      ASSERT_EQ(t[static_cast<size_t>(qp) * kN + (kN - 1) / 2 + d], kLambda[qp] * kBits) << qp << " " << d;
    }
  }
}

// Block copy from the current picture: a start point naming a block that
// may not be reconstructed yet costs 0x7FFFFFFF and names no block; one 16
// columns to the left is costed.
TEST(MotionSearch, BlockCopyStartFailingTheRuleCostsInfinite) {
  struct Case {
    int16_t mvpX, mvpY;
    bool costed;
  };
  const Case kCases[] = {{0, 0, false}, {-40, 0, false}, {-64, 0, true}, {0, -64, true}, {-64, 8, false}};
  for (const Case& c : kCases) {
    MeBench b;
    b.FillRef(Texture);
    b.SourceFromRef(-16, 0);
    b.f.pfIntegerSearch[BLOCK_16x16] = [](SVaroFuncPtrList*, SBlockMe*, SSlice*, int32_t, int32_t) {};
    b.slice.bEnableIBC = 1;
    b.slice.sMbCache.pRefMb[0] = b.slice.sMbCache.pDecMb[0] = b.At(MeBench::kX, MeBench::kY);
    b.slice.sIbcMvMin = SMVUnitXY{-32, -32};
    b.slice.sIbcMvMax = SMVUnitXY{32, 1};
    b.slice.uiMvCandidateNum = 0;
    b.me.bIbcRef = 1;
    b.me.sMvp = SMVUnitXY{c.mvpX, c.mvpY};
    VaroMeSearch(&b.ctx, &b.f, &b.layer, &b.me, &b.slice);
    if (c.costed) {
      EXPECT_LT(b.me.uiSadCost, kMeInfiniteCost) << c.mvpX << "," << c.mvpY;
      EXPECT_NE(b.me.pRefMb, nullptr);
    } else {
      EXPECT_EQ(b.me.uiSadCost, kMeInfiniteCost) << c.mvpX << "," << c.mvpY;
      EXPECT_EQ(b.me.pRefMb, nullptr);
    }
  }
}

}  // namespace
}  // namespace VaroEnc
