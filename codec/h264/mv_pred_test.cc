// Inter neighbour cache, vector and SAD prediction, the partition hint and
// the motion-information stores.
#include "codec/h264/mv_pred.h"

#include <gtest/gtest.h>

#include <cstring>

#include "codec/h264/encoder/slice.h"
#include "codec/h264/testing/mb_bench.h"

namespace VaroEnc {
namespace {

using h264test::CMbBench;

constexpr int8_t NA = kRefNotAvailable;

// A motion cache with every neighbour unavailable and the macroblock's own
// cells cleared, as before a search.
struct SMotion {
  SMbCache c{};
  SMotion() {
    for (int i = 0; i < 30; ++i) c.iRefIndexCache[i] = NA;
  }
  void Set(int pos, int8_t ref, int16_t x, int16_t y) {
    c.iRefIndexCache[pos] = ref;
    c.sMotionVectorCache[pos] = SMVUnitXY{x, y};
  }
};

bool Eq(SMVUnitXY v, int x, int y) { return v.iMvX == x && v.iMvY == y; }

TEST(MvPrediction, MedianAndSingleNeighbourRules) {
  {  // Only the left neighbour: its vector whatever its reference.
    SMotion m;
    m.Set(6, 3, 12, -8);
    SMVUnitXY p{};
    PredMv(&m.c, 0, 4, 0, &p);
    EXPECT_TRUE(Eq(p, 12, -8));
  }
  {  // No neighbour: zero.
    SMotion m;
    SMVUnitXY p{1, 1};
    PredMv(&m.c, 0, 4, 0, &p);
    EXPECT_TRUE(Eq(p, 0, 0));
  }
  {  // Three neighbours of the reference: component-wise median.
    SMotion m;
    m.Set(6, 0, 4, 40);
    m.Set(1, 0, -8, 2);
    m.Set(5, 0, 20, 10);
    SMVUnitXY p{};
    PredMv(&m.c, 0, 4, 0, &p);
    EXPECT_TRUE(Eq(p, 4, 10));
  }
  {  // Exactly one neighbour carries the reference: its vector.
    SMotion m;
    m.Set(6, 1, 4, 40);
    m.Set(1, 0, -8, 2);
    m.Set(5, 1, 20, 10);
    SMVUnitXY p{};
    PredMv(&m.c, 0, 4, 0, &p);
    EXPECT_TRUE(Eq(p, -8, 2));
  }
  {  // C missing: the top-left stands in.
    SMotion m;
    m.Set(6, 1, 4, 40);
    m.Set(1, 1, -8, 2);
    m.Set(0, 0, 7, 7);
    SMVUnitXY p{};
    PredMv(&m.c, 0, 4, 0, &p);
    EXPECT_TRUE(Eq(p, 7, 7));
  }
}

TEST(MvPrediction, DirectionalPartitions) {
  SMotion m;
  m.Set(6, 0, 1, 1);    // left of the upper rows
  m.Set(18, 0, 2, 2);   // left of the lower rows
  m.Set(1, 0, 3, 3);    // top
  m.Set(0, 0, 9, 9);    // top-left
  m.Set(2, 0, 5, 5);    // top of column 1
  SMVUnitXY p{};
  PredInter16x8Mv(&m.c, 0, 0, &p);
  EXPECT_TRUE(Eq(p, 3, 3));
  PredInter16x8Mv(&m.c, 8, 0, &p);
  EXPECT_TRUE(Eq(p, 2, 2));
  PredInter8x16Mv(&m.c, 0, 0, &p);
  EXPECT_TRUE(Eq(p, 1, 1));
  // Right 8x16: top-right missing, so the top-left of the partition (above
  // its first column, cache position 2).
  PredInter8x16Mv(&m.c, 4, 0, &p);
  EXPECT_TRUE(Eq(p, 5, 5));
  m.Set(5, 0, 6, 6);
  PredInter8x16Mv(&m.c, 4, 0, &p);
  EXPECT_TRUE(Eq(p, 6, 6));
  // A directional neighbour of another reference: median fallback.
  m.Set(1, 1, 3, 3);
  PredInter16x8Mv(&m.c, 0, 0, &p);
  SMVUnitXY q{};
  PredMv(&m.c, 0, 4, 0, &q);
  EXPECT_TRUE(Eq(p, q.iMvX, q.iMvY));
}

TEST(MvPrediction, SkipVector) {
  {  // First row of a slice: top missing.
    SMotion m;
    m.Set(6, 0, 8, 8);
    SMVUnitXY p{1, 1};
    PredSkipMv(&m.c, &p);
    EXPECT_TRUE(Eq(p, 0, 0));
  }
  {  // First column: left missing.
    SMotion m;
    m.Set(1, 0, 8, 8);
    SMVUnitXY p{1, 1};
    PredSkipMv(&m.c, &p);
    EXPECT_TRUE(Eq(p, 0, 0));
  }
  {  // A zero-vector neighbour on reference 0.
    SMotion m;
    m.Set(6, 0, 0, 0);
    m.Set(1, 0, 8, 8);
    m.Set(5, 0, 8, 8);
    SMVUnitXY p{1, 1};
    PredSkipMv(&m.c, &p);
    EXPECT_TRUE(Eq(p, 0, 0));
  }
  {  // Otherwise the 16x16 median.
    SMotion m;
    m.Set(6, 0, 4, 4);
    m.Set(1, 0, 8, 8);
    m.Set(5, 0, 12, -4);
    SMVUnitXY p{};
    PredSkipMv(&m.c, &p);
    EXPECT_TRUE(Eq(p, 8, 4));
  }
}

TEST(MvPrediction, BlockCopySubstitutesOtherReferencesAndCollects) {
  SMotion m;
  uint8_t buf[16];
  m.c.pRefMb[0] = m.c.pDecMb[0] = buf;
  m.c.bCollectMvp = 1;
  m.Set(6, 0, 4, 4);
  m.Set(1, 1, 8, 8);
  m.Set(5, 1, 12, 12);
  SMVUnitXY p{};
  PredMv(&m.c, 0, 4, 0, &p, &m.c);
  EXPECT_TRUE(Eq(p, 4, 4));  // only A carries reference 0
  ASSERT_EQ(m.c.uiMvpCollectedBytes, 12);
  EXPECT_EQ(m.c.uiMvpCollected[1], 0xFFC0FFC0u);  // (-64, -64)
  // The list never overflows.
  for (int i = 0; i < 20; ++i) PredMv(&m.c, 0, 4, 0, &p, &m.c);
  EXPECT_EQ(m.c.uiMvpCollectedBytes, sizeof(m.c.uiMvpCollected));
}

TEST(SadPrediction, NeighbourCostsScaled) {
  int8_t ref[30];
  std::memset(ref, NA, sizeof(ref));
  int32_t cost[4] = {0, 0, 0, 64};
  ref[6] = 0;
  int32_t out = 0;
  PredictSad(ref, cost, 0, &out);
  EXPECT_EQ(out, 58);
  // Three matching neighbours: median (top-left stands in for top-right).
  ref[1] = 0;
  ref[0] = 0;
  int32_t cost3[4] = {300, 100, 999, 200};
  PredictSad(ref, cost3, 0, &out);
  EXPECT_EQ(out, (200 * 58 + 32) >> 6);
  // Only the top matches.
  ref[6] = 1;
  ref[0] = 1;
  PredictSad(ref, cost3, 0, &out);
  EXPECT_EQ(out, (100 * 58 + 32) >> 6);
}

TEST(SadPrediction, SkipSadFromSkippedNeighbours) {
  int8_t ref[30];
  std::memset(ref, NA, sizeof(ref));
  ref[6] = ref[1] = ref[5] = 0;
  uint8_t skip[4] = {0, 1, 1, 1};
  uint32_t sad[4] = {0, 50, 90, 70};
  int32_t out = 0;
  PredictSadSkip(ref, skip, sad, 0, false, &out);
  EXPECT_EQ(out, 70);
  PredictSadSkip(ref, skip, sad, 0, true, &out);
  EXPECT_EQ(out, 90);
  // A neighbour whose skip flag is clear counts 0 and is not matched.
  skip[1] = 0;
  skip[2] = 0;
  PredictSadSkip(ref, skip, sad, 0, false, &out);
  EXPECT_EQ(out, 70);
  skip[3] = 0;
  PredictSadSkip(ref, skip, sad, 0, true, &out);
  EXPECT_EQ(out, 0);
}

TEST(InterAnalysisHint, TableOfSads) {
  struct {
    int32_t s[4];
    uint8_t want;
  } const kCases[] = {
      {{100, 100, 100, 100}, 15}, {{1000, 0, 0, 0}, 8},        {{0, 0, 0, 320}, 15},
      {{0, 0, 0, 384}, 1},        {{16320, 16320, 0, 0}, 12},
  };
  for (const auto& c : kCases) {
    int32_t s[4];
    std::memcpy(s, c.s, sizeof(s));
    EXPECT_EQ(MdInterAnalysisVaaInfo_c(s), c.want) << c.s[0] << " " << c.s[1] << " " << c.s[2] << " " << c.s[3];
  }
}

TEST(InterNeighbourCache, CopiesEdgesAndMarksLaterTopRights) {
  CMbBench b(3, 3);
  SMB* pCur = b.Mb(1, 1);
  SMB* pLeft = b.Mb(0, 1);
  SMB* pTop = b.Mb(1, 0);
  SMB* pTopLeft = b.Mb(0, 0);
  SMB* pTopRight = b.Mb(2, 0);
  for (int i = 0; i < 16; ++i) {
    pLeft->sMv[i] = SMVUnitXY{static_cast<int16_t>(100 + i), 0};
    pTop->sMv[i] = SMVUnitXY{static_cast<int16_t>(200 + i), 0};
    pTopLeft->sMv[i] = SMVUnitXY{static_cast<int16_t>(300 + i), 0};
  }
  pLeft->uiMbType = MB_TYPE_16x8;
  pLeft->pRefIndex[1] = 1;
  pLeft->pRefIndex[3] = 2;
  *pLeft->pSadCost = 77;
  pTop->uiMbType = MB_TYPE_SKIP;
  *pTop->pSadCost = 55;
  pTopLeft->uiMbType = MB_TYPE_16x16;
  pTopRight->uiMbType = MB_TYPE_INTRA16x16;
  int32_t* pSkipSad = b.dec.pMbSkipSad;
  pSkipSad[pTop->iMbXY] = 444;
  SMbCache* c = b.Cache();
  c->pMbSkipSadRef = pSkipSad + pCur->iMbXY;
  FillNeighborCacheInterWithoutBgd(c, pCur, 3, nullptr);
  EXPECT_EQ(c->sMotionVectorCache[6].iMvX, 103);
  EXPECT_EQ(c->sMotionVectorCache[24].iMvX, 115);
  EXPECT_EQ(c->iRefIndexCache[6], 1);
  EXPECT_EQ(c->iRefIndexCache[12], 1);
  EXPECT_EQ(c->iRefIndexCache[18], 2);
  EXPECT_EQ(c->iSadCostCache[3], 77);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(c->sMotionVectorCache[1 + i].iMvX, 212 + i);
  EXPECT_EQ(c->sMotionVectorCache[0].iMvX, 315);
  EXPECT_EQ(c->iRefIndexCache[5], -1);  // intra
  EXPECT_EQ(c->bNeighbourSkip[1], 1);
  EXPECT_EQ(c->iSkipSadCache[1], 444u);
  EXPECT_EQ(c->bNeighbourSkip[3], 0);
  for (int p : {9, 11, 17, 21, 23}) EXPECT_EQ(c->iRefIndexCache[p], NA) << p;
  // The background form does not count a background neighbour as skipped.
  int8_t bgd[9] = {};
  bgd[pTop->iMbXY] = 1;
  FillNeighborCacheInterWithBgd(c, pCur, 3, bgd + pCur->iMbXY);
  EXPECT_EQ(c->bNeighbourSkip[1], 0);
  EXPECT_EQ(c->iSkipSadCache[1], 0u);
  // A corner macroblock: nothing available.
  FillNeighborCacheInterWithoutBgd(c, b.Mb(0, 0), 3, nullptr);
  for (int p = 0; p < 6; ++p) EXPECT_EQ(c->iRefIndexCache[p], NA) << p;
  EXPECT_EQ(c->iRefIndexCache[6], NA);
}

TEST(MotionInfoStore, PartitionsWriteTheirBlocksOnly) {
  CMbBench b(1, 1);
  SMB* pMb = b.Mb(0, 0);
  SMbCache* c = b.Cache();
  std::memset(c->iRefIndexCache, NA, sizeof(c->iRefIndexCache));
  SMVUnitXY v{5, -3};
  UpdateP16x16MotionInfo(c, pMb, 0, &v);
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(Eq(pMb->sMv[i], 5, -3));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(c->iRefIndexCache[g_kuiCache30ScanIdx[i]], 0);
  SMVUnitXY w{1, 2};
  UpdateP8x16MotionInfo(c, pMb, 4, 1, &w);  // right half
  EXPECT_EQ(pMb->pRefIndex[1], 1);
  EXPECT_EQ(pMb->pRefIndex[3], 1);
  EXPECT_EQ(pMb->pRefIndex[0], 0);
  for (int r = 0; r < 4; ++r) {
    for (int x = 0; x < 4; ++x) EXPECT_TRUE(Eq(pMb->sMv[4 * r + x], x < 2 ? 5 : 1, x < 2 ? -3 : 2)) << r << x;
  }
  SMVUnitXY u{9, 9};
  UpdateP16x8MotionInfo(c, pMb, 8, 0, &u);  // lower half
  for (int i = 8; i < 16; ++i) EXPECT_TRUE(Eq(pMb->sMv[i], 9, 9));
  EXPECT_TRUE(Eq(pMb->sMv[7], 1, 2));
  SMVUnitXY s{-1, -1};
  UpdateP4x8MotionInfo(c, pMb, 13, 0, &s);  // quadrant 3, right column
  EXPECT_TRUE(Eq(pMb->sMv[11], -1, -1));
  EXPECT_TRUE(Eq(pMb->sMv[15], -1, -1));
  EXPECT_TRUE(Eq(pMb->sMv[10], 9, 9));
  EXPECT_TRUE(Eq(c->sMotionVectorCache[22], -1, -1));
  EXPECT_TRUE(Eq(c->sMotionVectorCache[28], -1, -1));
  UpdateP8x4MotionInfo(c, pMb, 0, 0, &s);
  EXPECT_TRUE(Eq(pMb->sMv[0], -1, -1));
  EXPECT_TRUE(Eq(pMb->sMv[1], -1, -1));
  EXPECT_TRUE(Eq(pMb->sMv[4], 5, -3));
  uint32_t mvs[16];
  UpdateMbMv_c(mvs, 0x00020001u);
  for (uint32_t m : mvs) EXPECT_EQ(m, 0x00020001u);
}

}  // namespace
}  // namespace VaroEnc
