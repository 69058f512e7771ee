// The intra neighbour cache and the texture hint of a source macroblock.
#include "codec/h264/md_helpers.h"

#include <gtest/gtest.h>

#include <random>

#include "codec/h264/common/dispatch_registry.h"
#include "codec/h264/testing/mb_bench.h"

namespace VaroEnc {
namespace {

using h264test::CMbBench;

// Block (1, 1) of a 3 x 2 grid has all four neighbours, so the bits add up to 1 + 2 + 4 + 8 = 15.
// The fills of 100 + i and 200 + i make each cached value name its neighbour and the index it was
// copied from.
TEST(IntraNeighbourCache, CopiesTheNeighboursEdges) {
  CMbBench b(3, 2);
  SMB* pLeft = b.Mb(0, 1);
  SMB* pTop = b.Mb(1, 0);
  SMB* pCur = b.Mb(1, 1);
  pLeft->uiMbType = MB_TYPE_INTRA4x4;
  for (int i = 0; i < 24; ++i) pLeft->pNonZeroCount[i] = static_cast<uint8_t>(100 + i);
  for (int i = 0; i < 7; ++i) pLeft->pIntra4x4PredMode[i] = static_cast<int8_t>(i + 1);
  pTop->uiMbType = MB_TYPE_INTRA16x16;
  for (int i = 0; i < 24; ++i) pTop->pNonZeroCount[i] = static_cast<uint8_t>(200 + i);
  SMbCache* c = b.Cache();
  FillNeighborCacheIntra(c, pCur, 3);
  EXPECT_EQ(c->uiNeighborAvailIntra, 15);
  // Left: the right column of luma, Cb and Cr; its modes 4, 5, 6, 3.
  const int kLeftPos[8] = {8, 16, 24, 32, 13, 21, 37, 45};
  // Chroma counts follow the 16 luma ones in rows of four that hold two Cb and then two Cr
  // entries, so the right columns are 17 and 21 for Cb, 19 and 23 for Cr.
  const int kLeftCount[8] = {3, 7, 11, 15, 17, 21, 19, 23};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(c->iNonZeroCoeffCount[kLeftPos[i]], 100 + kLeftCount[i]) << kLeftPos[i];
  // Slot i holds i + 1, so the top row's 5 proves slot 4 was read, and the bottom row's 4 proves
  // slot 3.
  EXPECT_EQ(c->iIntraPredMode[8], 5);
  EXPECT_EQ(c->iIntraPredMode[16], 6);
  EXPECT_EQ(c->iIntraPredMode[24], 7);
  EXPECT_EQ(c->iIntraPredMode[32], 4);
  // Top: the bottom row; not Intra4x4, so DC modes.
  const int kTopPos[8] = {1, 2, 3, 4, 6, 7, 30, 31};
  const int kTopCount[8] = {12, 13, 14, 15, 20, 21, 22, 23};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(c->iNonZeroCoeffCount[kTopPos[i]], 200 + kTopCount[i]) << kTopPos[i];
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(c->iIntraPredMode[i], 2);

  // The first macroblock sees nothing.
  FillNeighborCacheIntra(c, b.Mb(0, 0), 3);
  EXPECT_EQ(c->uiNeighborAvailIntra, 0);
  for (int pos : {1, 2, 3, 4, 6, 7, 30, 31, 8, 16, 24, 32, 13, 21, 37, 45}) {
    // The same cache is filled again, so stale counts of the previous macroblock must be
    // overwritten, not merely skipped.
    EXPECT_EQ(c->iNonZeroCoeffCount[pos], 0xFF) << pos;
  }
  for (int pos : {1, 2, 3, 4, 8, 16, 24, 32}) EXPECT_EQ(c->iIntraPredMode[pos], -1) << pos;
  // Availability bits: the top-right of the last column is missing.
  FillNeighborCacheIntra(c, b.Mb(2, 1), 3);
  // Column 2 of 3 has left, top and top-left: 1 + 2 + 4.
  EXPECT_EQ(c->uiNeighborAvailIntra, 7);
  FillNeighborCacheIntra(c, b.Mb(0, 1), 3);
  EXPECT_EQ(c->uiNeighborAvailIntra, 2 | 8);
}

// Each block mean is truncated before it is summed, and the order matters for an exact match. One
// block of mean 16 among zeros gives 256 - 256 / 16 = 240.
int32_t ReferenceVariance(const uint8_t* p, int stride) {
  int32_t sum = 0, squares = 0;
  for (int b = 0; b < 16; ++b) {
    int32_t s = 0;
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) s += p[(4 * (b / 4) + y) * stride + 4 * (b % 4) + x];
    sum += s / 16;
    squares += (s / 16) * (s / 16);
  }
  return squares - sum * sum / 16;
}

TEST(IntraVarianceHint, MatchesTheMeansFormula) {
  std::mt19937 rng(5);
  // The stride of 24 exceeds the 16 columns read, so code that assumed packed rows would pick up
  // different pixels.
  std::vector<uint8_t> mb(24 * 20);
  for (int rep = 0; rep < 200; ++rep) {
    const int kRange = 1 + static_cast<int>(rng() % 256);
    for (uint8_t& v : mb) v = static_cast<uint8_t>(rng() % kRange);
    EXPECT_EQ(AnalysisVaaInfoIntra_c(mb.data(), 24), ReferenceVariance(mb.data(), 24));
  }
  std::fill(mb.begin(), mb.end(), 255);
  // Sixteen means of 255 give 1040400 for both terms, so a flat block yields 0 even at the largest
  // values.
  EXPECT_EQ(AnalysisVaaInfoIntra_c(mb.data(), 24), 0);
  SVaroFuncPtrList f{};
  InitIntraAnalysisVaaInfo(&f, 0);
  EXPECT_EQ(f.pfGetVarianceFromIntraVaa, AnalysisVaaInfoIntra_c);
}

}  // namespace
}  // namespace VaroEnc
