// Intra mode decision: candidate sets by neighbour availability, tie order,
// the early stop of the 4x4 search and the variance gate.
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <utility>
#include <vector>

#include "codec/h264/encoder/encode_mb.h"
#include "codec/h264/encoder/md.h"
#include "codec/h264/md_helpers.h"
#include "codec/h264/testing/mb_bench.h"

namespace VaroEnc {
namespace {

using h264test::CMbBench;

// Every predictor call: kind (16, 4 or 8 for chroma), predictor index and
// the reference pointer it was given.
struct SPredCall {
  int kind;
  int mode;
  const uint8_t* ref;
};
std::vector<SPredCall> g_calls;
PfIntraPredictor g_real16[I16x16_PRED_MODES], g_real4[I4x4_PRED_MODES], g_realC[CHROMA_PRED_MODES];

template <int M>
void Rec16(uint8_t* p, const uint8_t* r, int32_t s) {
  g_calls.push_back({16, M, r});
  g_real16[M](p, r, s);
}
template <int M>
void Rec4(uint8_t* p, const uint8_t* r, int32_t s) {
  g_calls.push_back({4, M, r});
  g_real4[M](p, r, s);
}
template <int M>
void RecC(uint8_t* p, const uint8_t* r, int32_t s) {
  g_calls.push_back({8, M, r});
  g_realC[M](p, r, s);
}

template <size_t... I>
void InstallRecorders(SVaroFuncPtrList& f, std::index_sequence<I...>) {
  ((I < I16x16_PRED_MODES ? (g_real16[I % I16x16_PRED_MODES] = f.pfLumaI16x16Pred[I % I16x16_PRED_MODES],
                             f.pfLumaI16x16Pred[I % I16x16_PRED_MODES] = Rec16<I % I16x16_PRED_MODES>)
                          : nullptr),
   ...);
  ((I < CHROMA_PRED_MODES ? (g_realC[I % CHROMA_PRED_MODES] = f.pfChromaPred[I % CHROMA_PRED_MODES],
                             f.pfChromaPred[I % CHROMA_PRED_MODES] = RecC<I % CHROMA_PRED_MODES>)
                          : nullptr),
   ...);
  ((g_real4[I] = f.pfLumaI4x4Pred[I], f.pfLumaI4x4Pred[I] = Rec4<I>), ...);
}

void Record(CMbBench& b) {
  g_calls.clear();
  if (b.funcs.pfLumaI16x16Pred[0] != Rec16<0>) InstallRecorders(b.funcs, std::make_index_sequence<I4x4_PRED_MODES>());
}

// Modes tried, by kind; 4x4 calls of one block (coding order) only.
std::vector<int> Tried(int kind, const CMbBench& b, int block = -1) {
  static constexpr int kX[16] = {0, 4, 0, 4, 8, 12, 8, 12, 0, 4, 0, 4, 8, 12, 8, 12};
  static constexpr int kY[16] = {0, 0, 4, 4, 0, 0, 4, 4, 8, 8, 12, 12, 8, 8, 12, 12};
  std::vector<int> modes;
  for (const SPredCall& c : g_calls) {
    if (c.kind != kind) continue;
    if (block >= 0) {
      const int64_t kOff = c.ref - b.layer.pCsData[0];
      const int64_t kStride = b.layer.iCsStride[0];
      const int64_t x = kOff % kStride, y = kOff / kStride;
      if (x % 16 != kX[block] || y % 16 != kY[block]) continue;
    }
    modes.push_back(c.mode);
  }
  return modes;
}

// A source with detail everywhere, so that no mode is free.
void Texture(CMbBench& b) {
  b.FillSource(
      [](int p, int x, int y) { return static_cast<uint8_t>((x * 37 + y * 91 + p * 13 + (x * y) % 7) & 255); });
  b.FillRec([](int p, int x, int y) { return static_cast<uint8_t>((x * 11 + y * 29 + p * 5) & 255); });
}

TEST(IntraCandidates, TopLeftMacroblockOffersOnlyDc128) {
  CMbBench b(3, 3);
  Texture(b);
  Record(b);
  b.StartMb(0, 0);
  VaroMdI16x16(&b.funcs, &b.layer, b.Cache(), b.md.iLambda);
  EXPECT_EQ(Tried(16, b), std::vector<int>({6}));
  EXPECT_EQ(b.Cache()->uiLumaI16x16Mode, 6);
  VaroMdIntraChroma(&b.funcs, &b.layer, b.Cache(), b.md.iLambda);
  EXPECT_EQ(Tried(8, b), std::vector<int>({6, 6}));  // Cb and Cr
  b.md.iCostLuma = INT_MAX;
  VaroMdI4x4(&b.ctx, &b.md, b.Mb(0, 0), b.Cache());
  EXPECT_EQ(Tried(4, b, 0), std::vector<int>({11}));
  EXPECT_EQ(Tried(4, b, 1), std::vector<int>({9, 1, 8}));      // left only
  EXPECT_EQ(Tried(4, b, 2), std::vector<int>({10, 0, 3, 7}));  // top and top-right only
}

TEST(IntraCandidates, FirstRowAndColumnUseTheRestrictedLists) {
  CMbBench b(3, 3);
  Texture(b);
  struct Case {
    int x, y;
    std::vector<int> i16, chroma, block0;
  };
  const Case kCases[] = {
      {1, 0, {4, 1}, {4, 1}, {9, 1, 8}},      // first row: left only
      {0, 1, {5, 0}, {5, 2}, {10, 0, 3, 7}},  // first column: top and top-right
      {1, 1, {0, 1, 2, 3}, {2, 1, 0, 3}, {2, 1, 0, 8, 3, 7, 4, 5, 6}},
  };
  for (const Case& c : kCases) {
    Record(b);
    b.StartMb(c.x, c.y);
    VaroMdI16x16(&b.funcs, &b.layer, b.Cache(), b.md.iLambda);
    EXPECT_EQ(Tried(16, b), c.i16) << c.x << "," << c.y;
    g_calls.clear();
    VaroMdIntraChroma(&b.funcs, &b.layer, b.Cache(), b.md.iLambda);
    std::vector<int> chroma;
    const std::vector<int> kBoth = Tried(8, b);
    for (size_t i = 0; i < kBoth.size(); i += 2) chroma.push_back(kBoth[i]);
    EXPECT_EQ(chroma, c.chroma) << c.x << "," << c.y;
    g_calls.clear();
    b.md.iCostLuma = INT_MAX;
    VaroMdI4x4(&b.ctx, &b.md, b.Mb(c.x, c.y), b.Cache());
    EXPECT_EQ(Tried(4, b, 0), c.block0) << c.x << "," << c.y;
  }
}

// Diagonal down-left (3) and vertical-left (7) read the top-right samples.
TEST(IntraCandidates, TopRightRule) {
  for (int fast = 0; fast < 2; ++fast) {
    CMbBench b(3, 3);
    Texture(b);
    auto run = [&](int x) {
      Record(b);
      b.StartMb(x, 1);
      b.md.iCostLuma = INT_MAX;
      if (fast) {
        VaroMdI4x4Fast(&b.ctx, &b.md, b.Mb(x, 1), b.Cache());
      } else {
        VaroMdI4x4(&b.ctx, &b.md, b.Mb(x, 1), b.Cache());
      }
    };
    auto triesDiagonalLeft = [&](int block) {
      const std::vector<int> kModes = Tried(4, b, block);
      return std::count(kModes.begin(), kModes.end(), 3) + std::count(kModes.begin(), kModes.end(), 7) > 0;
    };
    run(2);  // the last column: no top-right macroblock
    EXPECT_EQ(b.Cache()->uiNeighborAvailIntra & 8, 0);
    for (int blk : {3, 5, 7, 11, 13, 15}) EXPECT_FALSE(triesDiagonalLeft(blk)) << "block " << blk << " fast " << fast;
    if (!fast) {
      EXPECT_TRUE(triesDiagonalLeft(0));
    }
    run(1);  // top-right macroblock available
    EXPECT_EQ(b.Cache()->uiNeighborAvailIntra & 8, 8);
    for (int blk : {3, 7, 11, 13, 15}) EXPECT_FALSE(triesDiagonalLeft(blk)) << "block " << blk << " fast " << fast;
    if (!fast) {
      EXPECT_TRUE(triesDiagonalLeft(5));
    }
  }
  // The class of block 5 follows the top-right bit alone.
  EXPECT_EQ(VaroIntra4x4BlockClass(7, 5), 7);
  EXPECT_EQ(VaroIntra4x4BlockClass(15, 5), 15);
  EXPECT_EQ(VaroIntra4x4BlockClass(9, 5), 9);
  EXPECT_EQ(VaroIntra4x4BlockClass(1, 5), 1);
}

// Predictors that fill their block with one value per mode, and costs by
// that value: the decision's tie order is then visible.
int g_cost16[7], g_costC[7], g_cost4[14];
template <int M, int N>
void Flat(uint8_t* p, const uint8_t*, int32_t) {
  for (int i = 0; i < N * N; ++i) p[i] = static_cast<uint8_t>(M + 1);
}
int32_t Cost16(const uint8_t*, int32_t, const uint8_t* pred, int32_t) { return g_cost16[pred[0] - 1]; }
int32_t CostC(const uint8_t*, int32_t, const uint8_t* pred, int32_t) { return g_costC[pred[0] - 1]; }
int32_t Cost4(const uint8_t*, int32_t, const uint8_t* pred, int32_t) { return g_cost4[pred[0] - 1]; }

template <size_t... I>
void InstallFlat(SVaroFuncPtrList& f, std::index_sequence<I...>) {
  ((f.pfLumaI4x4Pred[I] = Flat<I, 4>), ...);
  ((I < 7 ? (f.pfLumaI16x16Pred[I % 7] = Flat<I % 7, 16>, f.pfChromaPred[I % 7] = Flat<I % 7, 8>) : nullptr), ...);
}

struct FlatBench {
  FlatBench() : b(3, 3) {
    InstallFlat(b.funcs, std::make_index_sequence<14>());
    for (PSampleSadSatdCostFunc& pf : costs) pf = nullptr;
    costs[BLOCK_16x16] = Cost16;
    costs[BLOCK_8x8] = CostC;
    costs[BLOCK_4x4] = Cost4;
    b.funcs.pfMdCost = costs;
    b.funcs.pfSampleSatd[BLOCK_4x4] = Cost4;
    b.StartMb(1, 1);
  }
  CMbBench b;
  PSampleSadSatdCostFunc costs[BLOCK_SIZE_ALL];
};

TEST(IntraTies, SixteenBySixteenAndChromaPreferVerticalThenHorizontal) {
  FlatBench fb;
  const int l = 10;  // costs are D + l x bits(mode): 1 bit for mode 0, 3 for modes 1 and 2, 5 for mode 3
  struct Case {
    int d[4];
    int want16;
  };
  const Case kCases[] = {
      {{120, 100, 100, 1000}, 0},  // vertical, horizontal and DC all cost 130
      {{200, 100, 100, 1000}, 1},  // horizontal and DC tie
      {{200, 100, 99, 1000}, 2},
      {{130, 110, 110, 100}, 0},  // plane 150 loses
  };
  for (const Case& c : kCases) {
    for (int m = 0; m < 7; ++m) g_cost16[m] = m < 4 ? c.d[m] : 100000;
    const int kCost = VaroMdI16x16(&fb.b.funcs, &fb.b.layer, fb.b.Cache(), l);
    EXPECT_EQ(fb.b.Cache()->uiLumaI16x16Mode, c.want16) << c.d[0] << " " << c.d[1] << " " << c.d[2];
    EXPECT_EQ(fb.b.Cache()->pMemPredLuma[0], c.want16 + 1);  // the winner's prediction is kept
    EXPECT_EQ(kCost, c.d[c.want16] + l * (c.want16 == 0 ? 1 : c.want16 == 3 ? 5 : 3));
  }
  // Chroma: predictor 0 DC (1 bit), 1 horizontal (3), 2 vertical (3), 3
  // plane (5); both components cost c each, so a mode costs 2c + l x bits.
  struct CaseC {
    int c[4];
    int want;
  };
  const CaseC kChroma[] = {
      {{60, 50, 50, 1000}, 2},   // vertical, horizontal and DC all cost 130
      {{60, 50, 100, 1000}, 1},  // horizontal ties DC
      {{59, 50, 100, 1000}, 0},
  };
  for (const CaseC& c : kChroma) {
    for (int m = 0; m < 7; ++m) g_costC[m] = m < 4 ? c.c[m] : 100000;
    const int kCost = VaroMdIntraChroma(&fb.b.funcs, &fb.b.layer, fb.b.Cache(), l);
    EXPECT_EQ(fb.b.Cache()->uiChmaI8x8Mode, c.want) << c.c[0] << " " << c.c[1] << " " << c.c[2];
    EXPECT_EQ(fb.b.Cache()->pBestPredIntraChroma[0], c.want + 1);
    EXPECT_EQ(kCost, 2 * c.c[c.want] + l * (c.want == 0 ? 1 : 3));
  }
}

TEST(IntraTies, FourByFourPrefersDcThenHorizontal) {
  FlatBench fb;
  const int l = fb.b.md.iLambda;
  // Block 0 of macroblock (1, 1): its neighbours are not Intra4x4, so the
  // predicted mode is DC: DC costs D + l, the others D + 4l.
  struct Case {
    int dc, h, v;
    int want;
  };
  const Case kCases[] = {
      {100 + 3 * l, 100, 100, 2},
      {1000, 100, 100, 1},
      {1000, 101, 100, 0},
  };
  for (const Case& c : kCases) {
    for (int& v : g_cost4) v = 100000;
    g_cost4[2] = c.dc;
    g_cost4[1] = c.h;
    g_cost4[0] = c.v;
    fb.b.StartMb(1, 1);
    fb.b.md.iCostLuma = INT_MAX;
    VaroMdI4x4(&fb.b.ctx, &fb.b.md, fb.b.Mb(1, 1), fb.b.Cache());
    EXPECT_EQ(fb.b.Cache()->iIntraPredMode[g_kuiCache48CountScan4Idx[0]], c.want) << c.dc << " " << c.h;
  }
}

// The 4x4 search stops as soon as its running total reaches the cost to
// beat, codes no further block and returns a cost that cannot win.
TEST(IntraFourByFour, StopsOnceTheTotalReachesTheCostToBeat) {
  FlatBench fb;
  for (int& v : g_cost4) v = 1000;
  g_cost4[2] = 100;  // DC: 100 + l every block
  const int l = fb.b.md.iLambda;
  const int kBlockCost = 100 + l;
  for (int fast = 0; fast < 2; ++fast) {
    fb.b.StartMb(1, 1);
    fb.b.md.iCostLuma = 2 * kBlockCost;
    std::fill(fb.b.Cache()->pPrevIntra4x4PredModeFlag, fb.b.Cache()->pPrevIntra4x4PredModeFlag + 16, -7);
    const int kCost = fast ? VaroMdI4x4Fast(&fb.b.ctx, &fb.b.md, fb.b.Mb(1, 1), fb.b.Cache())
                           : VaroMdI4x4(&fb.b.ctx, &fb.b.md, fb.b.Mb(1, 1), fb.b.Cache());
    EXPECT_GE(kCost, fb.b.md.iCostLuma);
    EXPECT_EQ(kCost, 2 * kBlockCost + 24 * l);
    EXPECT_EQ(fb.b.Cache()->pPrevIntra4x4PredModeFlag[0], 1);   // block 0 was coded
    EXPECT_EQ(fb.b.Cache()->pPrevIntra4x4PredModeFlag[1], -7);  // block 1 reached the total: not coded
    EXPECT_EQ(fb.b.Cache()->pPrevIntra4x4PredModeFlag[2], -7);
    // The fine decision keeps Intra16x16.
    SMB* pMb = fb.b.StartMb(1, 1);
    pMb->uiMbType = MB_TYPE_INTRA16x16;
    fb.b.md.iCostLuma = 2 * kBlockCost;
    VaroMdIntraFinePartition(&fb.b.ctx, &fb.b.md, pMb, fb.b.Cache());
    EXPECT_EQ(pMb->uiMbType, uint32_t{MB_TYPE_INTRA16x16});
  }
}

// A macroblock whose 16 4x4 means make the given variance measure.
void FillVariance(CMbBench& b, bool bAbove) {
  // 149: five blocks at 105, one at 110; 150: six at 105, one at 110.
  const int kAt105 = bAbove ? 6 : 5;
  b.FillSource([&](int p, int x, int y) {
    if (p != 0 || x >= 16 || y >= 16) return uint8_t{100};
    const int kBlock = (y / 4) * 4 + x / 4;
    if (kBlock == 15) return uint8_t{110};
    return static_cast<uint8_t>(kBlock < kAt105 ? 105 : 100);
  });
}

TEST(IntraVarianceGate, VarianceOf149NeverTriesIntra4x4) {
  for (bool bAbove : {false, true}) {
    CMbBench b(2, 2);
    FillVariance(b, bAbove);
    EXPECT_EQ(AnalysisVaaInfoIntra_c(b.layer.pEncData[0], b.layer.iEncStride[0]), bAbove ? 150 : 149);
    EXPECT_EQ(MdIntraAnalysisVaaInfo(&b.ctx, b.layer.pEncData[0]), bAbove);
    Record(b);
    SMB* pMb = b.StartMb(0, 0);
    pMb->uiMbType = MB_TYPE_INTRA16x16;
    b.md.iCostLuma = INT_MAX;
    VaroMdIntraFinePartitionVaa(&b.ctx, &b.md, pMb, b.Cache());
    EXPECT_EQ(Tried(4, b).empty(), !bAbove);
    EXPECT_EQ(pMb->uiMbType, bAbove ? uint32_t{MB_TYPE_INTRA4x4} : uint32_t{MB_TYPE_INTRA16x16});
  }
  CMbBench flat(1, 1);
  EXPECT_EQ(AnalysisVaaInfoIntra_c(flat.layer.pEncData[0], flat.layer.iEncStride[0]), 0);
}

// Camera content at the lowest complexity takes the gated fast search and
// the SAD; every other case the full search and the SATD.
TEST(IntraSelection, PerPictureSlotsFollowUsageAndComplexity) {
  CMbBench low(1, 1);
  EXPECT_EQ(low.funcs.pfIntraFineMd, VaroMdIntraFinePartitionVaa);
  EXPECT_EQ(low.funcs.pfMdCost, low.funcs.pfSampleSad);
  CMbBench high(1, 1, 26, [](SVaroSvcCodingParam& p) { p.iComplexityMode = HIGH_COMPLEXITY; });
  EXPECT_EQ(high.funcs.pfIntraFineMd, VaroMdIntraFinePartition);
  EXPECT_EQ(high.funcs.pfMdCost, high.funcs.pfSampleSatd);
  CMbBench screen(1, 1, 26, [](SVaroSvcCodingParam& p) { p.iUsageType = SCREEN_CONTENT_REAL_TIME; });
  EXPECT_EQ(screen.funcs.pfIntraFineMd, VaroMdIntraFinePartition);  // an I picture of screen content
}

// The whole decision of a macroblock leaves a consistent record: a type,
// the chroma mode, and counts that agree with the coded block pattern.
TEST(IntraMacroblock, DecisionLeavesAConsistentRecord) {
  CMbBench b(3, 3);
  Texture(b);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 3; ++x) {
      SMB* pMb = b.StartMb(x, y);
      VaroMdIntraMb(&b.ctx, &b.md, pMb, b.Cache());
      EXPECT_TRUE(pMb->uiMbType == MB_TYPE_INTRA4x4 || pMb->uiMbType == MB_TYPE_INTRA16x16);
      EXPECT_EQ(pMb->uiChromaPredMode, b.Cache()->uiChmaI8x8Mode);
      for (int q = 0; q < 4; ++q) {
        int iCount = 0;
        for (int j = 0; j < 4; ++j) iCount += pMb->pNonZeroCount[g_kuiMbCountScan4Idx[4 * q + j]];
        if (pMb->uiMbType == MB_TYPE_INTRA4x4) {
          EXPECT_EQ((pMb->uiCbp >> q) & 1, iCount > 0 ? 1 : 0);
        }
      }
      int iChroma = 0;
      for (int k = 16; k < 24; ++k) iChroma += pMb->pNonZeroCount[k];
      if (iChroma > 0) {
        EXPECT_EQ(pMb->uiCbp >> 4, 2);
      }
    }
  }
}

}  // namespace
}  // namespace VaroEnc
