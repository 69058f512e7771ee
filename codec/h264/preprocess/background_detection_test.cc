// Background decisions: the first decision per macroblock, the raster
// refine and grow pass, erosion and the chroma edge test.
#include "codec/h264/preprocess/background_detection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace VaroVP {
namespace {

SBgdBlockRecord Rec(int32_t iSad, int32_t iAbsSd, int32_t iMaxMad, int32_t iMinMad = 0, int32_t iSpread = 0) {
  return SBgdBlockRecord{0, iSad, iAbsSd, iMaxMad, iMinMad, iSpread};
}

TEST(BackgroundDetectionTest, FirstDecision) {
  struct Case {
    const char* name;
    SBgdBlockRecord rec;
    int32_t want;
  } const kCases[] = {
      {"all zero", Rec(0, 0, 0), 1},
      {"max MAD 63", Rec(0, 0, 63), 1},
      {"max MAD 64", Rec(0, 0, 64), 0},
      {"SAD 128, |SD| 128", Rec(128, 128, 10), 1},
      {"SAD 200, |SD| 149", Rec(200, 149, 10), 1},
      {"SAD 200, |SD| 150", Rec(200, 150, 10), 0},
      {"SAD 600, |SD| 299", Rec(600, 299, 10), 1},
      {"SAD 600, |SD| 300", Rec(600, 300, 10), 0},
      {"SAD 1024", Rec(1024, 0, 10), 0},
      {"spread 128", Rec(600, 0, 10, 0, 128), 1},
      {"spread 129 above SAD / 8", Rec(600, 0, 10, 0, 129), 0},
      {"spread 129 at the largest SAD", Rec(1023, 0, 10, 0, 129), 0},  // 1023 / 8 = 127
  };
  for (const Case& c : kCases) EXPECT_EQ(BgdFirstDecision(c.rec), c.want) << c.name;
}

// Statistics of a picture of mbW x mbH macroblocks and its 4:2:0 planes.
struct BgdPicture {
  BgdPicture(int32_t iMbW, int32_t iMbH)
      : mbW(iMbW), mbH(iMbH), sad(4 * iMbW * iMbH), sd(4 * iMbW * iMbH), mad(4 * iMbW * iMbH),
        map(iMbW * iMbH, 0xEE), luma(256 * iMbW * iMbH, 50), chromaCur{std::vector<uint8_t>(64 * iMbW * iMbH, 128),
                                                                      std::vector<uint8_t>(64 * iMbW * iMbH, 128)},
        chromaRef{chromaCur[0], chromaCur[1]} {
    vaa.pSad8x8 = sad.data();
    vaa.pSumOfDiff8x8 = sd.data();
    vaa.pMad8x8 = mad.data();
  }
  // Spreads a macroblock's SAD, signed difference and MAD over its four 8x8s.
  void SetMb(int32_t x, int32_t y, int32_t iSad, int32_t iSd, uint8_t uiMaxMad, uint8_t uiMinMad) {
    const int32_t m = 4 * (y * mbW + x);
    for (int32_t b = 0; b < 4; ++b) {
      sad[m + b] = iSad / 4;
      sd[m + b] = iSd / 4;
      mad[m + b] = b == 0 ? uiMaxMad : uiMinMad;
    }
  }
  SPixelMap Map(std::vector<uint8_t>* pChroma) {
    SPixelMap m{};
    m.pPlane[0] = luma.data();
    m.pPlane[1] = pChroma[0].data();
    m.pPlane[2] = pChroma[1].data();
    m.iStride[0] = 16 * mbW;
    m.iStride[1] = m.iStride[2] = 8 * mbW;
    m.iRectWidth = 16 * mbW;
    m.iRectHeight = 16 * mbH;
    m.eFormat = VP_FORMAT_I420;
    m.iBitsPerSample = 8;
    return m;
  }
  std::vector<int32_t> Run() {
    CBackgroundDetection bgd(0);
    SVpBackgroundParam p{map.data(), &vaa};
    EXPECT_EQ(bgd.Set(0, &p), VP_RESULT_SUCCESS);
    SPixelMap cur = Map(chromaCur), ref = Map(chromaRef);
    EXPECT_EQ(bgd.Process(0, &cur, &ref), VP_RESULT_SUCCESS);
    return std::vector<int32_t>(map.begin(), map.end());
  }
  int32_t mbW, mbH;
  std::vector<int32_t> sad, sd;
  std::vector<uint8_t> mad, map, luma;
  std::vector<uint8_t> chromaCur[2], chromaRef[2];
  SVaaCalcResult vaa{};
};

TEST(BackgroundDetectionTest, StillPictureStaysBackground) {
  BgdPicture p(5, 4);
  EXPECT_EQ(p.Run(), std::vector<int32_t>(20, 1));
}

TEST(BackgroundDetectionTest, SmallSadIsNeverChanged) {
  // A background block with SAD 100 among foreground keeps its flag.
  BgdPicture p(3, 3);
  for (int32_t y = 0; y < 3; ++y) {
    for (int32_t x = 0; x < 3; ++x) p.SetMb(x, y, 800, 0, 64, 0);
  }
  p.SetMb(1, 1, 100, 0, 3, 1);
  EXPECT_EQ(p.Run(), (std::vector<int32_t>{0, 0, 0, 0, 1, 0, 0, 0, 0}));
}

TEST(BackgroundDetectionTest, LoneBackgroundWithLargeSadTurnsForeground) {
  BgdPicture p(3, 3);
  for (int32_t y = 0; y < 3; ++y) {
    for (int32_t x = 0; x < 3; ++x) p.SetMb(x, y, 800, 0, 64, 0);
  }
  p.SetMb(1, 1, 132, 0, 3, 1);
  EXPECT_EQ(p.Run(), std::vector<int32_t>(9, 0));
}

TEST(BackgroundDetectionTest, OneMacroblockWideUsesItselfAsSideNeighbours) {
  // Column of three: foreground, background with SAD 200, foreground. The
  // middle one counts itself twice (left and right): n = 2, so it is kept
  // when no chroma edge facing foreground changed, and lost when one did.
  for (bool bEdgeChanged : {false, true}) {
    SCOPED_TRACE(bEdgeChanged);
    BgdPicture p(1, 3);
    p.SetMb(0, 0, 800, 0, 64, 0);
    p.SetMb(0, 1, 200, 0, 4, 4);
    p.SetMb(0, 2, 800, 0, 64, 0);
    if (bEdgeChanged) {
      // Row 0 of the middle block's 8x8 in the second chroma plane, facing
      // the foreground block above: sum of differences 8 x 5 = 40 > 32.
      for (int32_t i = 0; i < 8; ++i) p.chromaCur[1][8 * 8 + i] = 133;
    }
    EXPECT_EQ(p.Run(), (std::vector<int32_t>{0, bEdgeChanged ? 0 : 1, 0}));
  }
}

TEST(BackgroundDetectionTest, ChromaEdgeBelowThresholdKeepsBackground) {
  BgdPicture p(1, 3);
  p.SetMb(0, 0, 800, 0, 64, 0);
  p.SetMb(0, 1, 200, 0, 4, 4);
  p.SetMb(0, 2, 800, 0, 64, 0);
  for (int32_t i = 0; i < 8; ++i) p.chromaCur[0][8 * 8 + 8 * 7 + i] = i < 4 ? 136 : 128;  // bottom row: 32
  EXPECT_EQ(p.Run(), (std::vector<int32_t>{0, 1, 0}));
}

TEST(BackgroundDetectionTest, ForegroundGrowsBetweenBackground) {
  // A foreground block (MAD 64) between background blocks, with a small SAD
  // against theirs and an even MAD (64 <= 2 x 32), becomes background.
  BgdPicture p(3, 1);
  p.SetMb(0, 0, 400, 0, 20, 20);
  p.SetMb(1, 0, 200, 0, 64, 32);
  p.SetMb(2, 0, 400, 0, 20, 20);
  EXPECT_EQ(p.Run(), (std::vector<int32_t>{1, 1, 1}));
  // Its own MAD counts as foreground neighbour above and below (the block
  // itself at the edge): 64 > 4 x 10 keeps it foreground.
  BgdPicture q(3, 1);
  q.SetMb(0, 0, 400, 0, 20, 20);
  q.SetMb(1, 0, 200, 0, 64, 10);
  q.SetMb(2, 0, 400, 0, 20, 20);
  EXPECT_EQ(q.Run(), (std::vector<int32_t>{1, 0, 1}));
}

TEST(BackgroundDetectionTest, ErosionOfTheBlockAbove) {
  // Row 1: foreground, background, background; row 2: foreground,
  // background, foreground; row 0 foreground. The middle block of row 1
  // passes the raster pass with two background neighbours (right, below).
  // When the block below it turns foreground (a changed chroma edge facing
  // its left neighbour), the middle block is left with one and is eroded.
  for (bool bBelowTurns : {false, true}) {
    SCOPED_TRACE(bBelowTurns);
    BgdPicture p(3, 3);
    for (int32_t x = 0; x < 3; ++x) p.SetMb(x, 0, 800, 0, 64, 0);
    p.SetMb(0, 1, 800, 0, 64, 0);
    p.SetMb(1, 1, 200, 0, 4, 4);
    p.SetMb(2, 1, 200, 0, 4, 4);
    p.SetMb(0, 2, 800, 0, 64, 0);
    p.SetMb(1, 2, 200, 0, 4, 4);
    p.SetMb(2, 2, 800, 0, 64, 0);
    if (bBelowTurns) {
      // Column 0 of block (1, 2) in the first chroma plane (stride 24).
      for (int32_t i = 0; i < 8; ++i) p.chromaCur[0][8 + 16 * 24 + i * 24] = 133;
    }
    const std::vector<int32_t> kKept{0, 0, 0, 0, 1, 1, 0, 1, 0};
    const std::vector<int32_t> kEroded{0, 0, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(p.Run(), bBelowTurns ? kEroded : kKept);
  }
}

TEST(BackgroundDetectionTest, PartialMacroblocksAndMissingSet) {
  // 40x24: two whole macroblocks per row, three in the statistics and map.
  BgdPicture p(3, 2);
  SPixelMap cur = p.Map(p.chromaCur);
  cur.iRectWidth = 40;
  cur.iRectHeight = 24;
  CBackgroundDetection bgd(0);
  EXPECT_EQ(bgd.Process(0, &cur, &cur), VP_RESULT_INVALID_PARAM);  // no Set yet
  EXPECT_EQ(bgd.Set(0, nullptr), VP_RESULT_INVALID_PARAM);
  SVpBackgroundParam prm{p.map.data(), &p.vaa};
  ASSERT_EQ(bgd.Set(0, &prm), VP_RESULT_SUCCESS);
  EXPECT_EQ(bgd.Process(0, &cur, &cur), VP_RESULT_SUCCESS);
  EXPECT_EQ(std::vector<int32_t>(p.map.begin(), p.map.end()), (std::vector<int32_t>{1, 1, 0xEE, 0xEE, 0xEE, 0xEE}));
}

TEST(BackgroundDetectionTest, StatisticsOfWholeMacroblocksAgainstAMapOfAll) {
  // 40x32: the statistics hold two macroblocks per row (as method 6 writes
  // them), the map three. Macroblock (1, 1) is the fourth statistics entry
  // and the fifth map byte.
  BgdPicture p(3, 2);
  std::fill(p.mad.begin(), p.mad.end(), 0);
  for (int32_t b = 0; b < 4; ++b) p.mad[4 * 3 + b] = 64;
  SPixelMap cur = p.Map(p.chromaCur), ref = p.Map(p.chromaRef);
  cur.iRectWidth = ref.iRectWidth = 40;
  CBackgroundDetection bgd(0);
  SVpBackgroundParam prm{p.map.data(), &p.vaa};
  ASSERT_EQ(bgd.Set(0, &prm), VP_RESULT_SUCCESS);
  ASSERT_EQ(bgd.Process(0, &cur, &ref), VP_RESULT_SUCCESS);
  EXPECT_EQ(std::vector<int32_t>(p.map.begin(), p.map.end()), (std::vector<int32_t>{1, 1, 0xEE, 1, 0, 0xEE}));
}

}  // namespace
}  // namespace VaroVP
