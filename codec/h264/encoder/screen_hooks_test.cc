// Screen hooks: the static and scrolled macroblock checks (with the
// displaced position always inside the picture), the quality flag of the
// fixed vector, the scroll candidate, the 4x4 acceptance and the merging of
// equal 8x8 vectors.
#include "codec/h264/encoder/screen_hooks.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "codec/h264/common/memory_align.h"
#include "codec/h264/common/sample_distortion.h"
#include "codec/h264/encoder/slice.h"
#include "codec/h264/picture.h"
#include "codec/h264/vaa_record.h"

namespace VaroEnc {
namespace {

TEST(ScreenHooksTest, StaticIndicesOfAMacroblock) {
  // 3 x 2 macroblocks: 6 x 4 blocks numbered in raster order.
  std::vector<uint8_t> map(24);
  for (int i = 0; i < 24; ++i) map[i] = static_cast<uint8_t>(i);
  int32_t idc[4];
  VaroMdCopyStaticIndices(map.data(), 3, 2, 1, idc);
  EXPECT_EQ(idc[0], 16);
  EXPECT_EQ(idc[1], 17);
  EXPECT_EQ(idc[2], 22);
  EXPECT_EQ(idc[3], 23);
}

// A 64x48 comparison picture whose chroma the source copies.
struct Chroma {
  Chroma() : ma(16) {
    pic = AllocPicture(&ma, 64, 48, false, 0, false);
    for (int k = 1; k <= 2; ++k)
      for (int y = -8; y < 24 + 8; ++y)
        for (int x = -8; x < 32 + 8; ++x)
          pic->pData[k][y * pic->iLineSize[k] + x] = static_cast<uint8_t>(x * 5 + y * 11 + k * 50);
  }
  ~Chroma() { FreePicture(&ma, &pic); }
  // Source chroma of macroblock (mx, my) taken at luma displacement (dx, dy).
  void Source(int mx, int my, int dx, int dy) {
    for (int k = 0; k < 2; ++k)
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
          src[k][y * 8 + x] =
              pic->pData[k + 1][(8 * my + (dy >> 1) + y) * pic->iLineSize[1] + 8 * mx + (dx >> 1) + x];
  }
  VaroCommon::CMemoryAlign ma;
  SPicture* pic = nullptr;
  uint8_t src[2][64] = {};
};

TEST(ScreenHooksTest, StaticCheck) {
  Chroma c;
  c.Source(1, 1, 0, 0);
  const int32_t kStatic[4] = {1, 1, 1, 1};
  const int32_t kMixed[4] = {1, 1, 1, 2};
  EXPECT_TRUE(VaroMdIsStaticMb(kStatic, SampleSad8x8_c, c.src[0], c.src[1], 8, c.pic, 1, 1));
  EXPECT_FALSE(VaroMdIsStaticMb(kMixed, SampleSad8x8_c, c.src[0], c.src[1], 8, c.pic, 1, 1));
  EXPECT_FALSE(VaroMdIsStaticMb(kStatic, SampleSad8x8_c, c.src[0], c.src[1], 8, nullptr, 1, 1));
  c.src[1][37] ^= 1;  // one chroma sample differs
  EXPECT_FALSE(VaroMdIsStaticMb(kStatic, SampleSad8x8_c, c.src[0], c.src[1], 8, c.pic, 1, 1));
}

TEST(ScreenHooksTest, ScrollCheck) {
  Chroma c;
  const int32_t kScrolled[4] = {2, 2, 2, 2};
  const int32_t kMixed[4] = {1, 1, 1, 2};
  const struct {
    const char* name;
    const int32_t* idc;
    bool found;
    int32_t sx, sy, mx, my;
    bool withPicture;
    bool want;
  } kCases[] = {
      {"scrolled", kScrolled, true, 0, 16, 1, 0, true, true},
      {"odd vertical scroll", kScrolled, true, 0, -6, 1, 1, true, true},
      {"no scroll found", kScrolled, false, 0, 16, 1, 0, true, false},
      {"mixed indices", kMixed, true, 0, 16, 1, 0, true, false},
      {"displaced below the picture", kScrolled, true, 0, 16, 1, 2, true, false},
      {"displaced above the picture", kScrolled, true, 0, -1, 0, 0, true, false},
      // Without a comparison picture the position test still applies.
      {"no picture, inside", kScrolled, true, 0, 16, 1, 0, false, true},
      {"no picture, a whole picture away", kScrolled, true, 0, 48, 1, 0, false, false},
  };
  for (const auto& k : kCases) {
    if (k.my <= 1 && k.sy + 16 * k.my >= 0 && k.sy + 16 * k.my <= 32) c.Source(k.mx, k.my, k.sx, k.sy);
    EXPECT_EQ(VaroMdIsScrolledMb(k.idc, k.found, k.sx, k.sy, SampleSad8x8_c, c.src[0], c.src[1], 8,
                                 k.withPicture ? c.pic : nullptr, k.mx, k.my, 4, 3),
              k.want)
        << k.name;
  }
}

TEST(ScreenHooksTest, QualityFlagOfTheFixedVector) {
  EXPECT_TRUE(VaroMdFixedMvQualityFlag(30, 25));   // 5 above
  EXPECT_FALSE(VaroMdFixedMvQualityFlag(31, 25));  // 6 above, at least 27
  EXPECT_TRUE(VaroMdFixedMvQualityFlag(26, 10));   // far above but below 27
  EXPECT_FALSE(VaroMdFixedMvQualityFlag(27, 21));
}

TEST(ScreenHooksTest, FourByFourMustBeatEightByEightByMoreThanTenPercent) {
  EXPECT_FALSE(VaroMdTakeFourByFour(110, 100));
  EXPECT_TRUE(VaroMdTakeFourByFour(111, 100));
  EXPECT_FALSE(VaroMdTakeFourByFour(0, 0));
}

TEST(ScreenHooksTest, ScrollCandidateGoesToEverySearch) {
  SVAAFrameInfoExt vaa{};
  vaa.sScrollDetectInfo.iScrollX = 0;
  vaa.sScrollDetectInfo.iScrollY = -40;
  auto md = std::make_unique<SVaroMD>();
  VaroMdSetScrollMvCandidate(&vaa, md.get());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(md->sMe8x8[i].sCandidateMv.iMvY, -40);
  EXPECT_EQ(md->sMe16x16.sCandidateMv.iMvY, -40);
  EXPECT_EQ(md->sMe16x16.sCandidateMv.iMvX, 0);
}

struct MergeCase {
  MergeCase() : slice(std::make_unique<SSlice>()), md(std::make_unique<SVaroMD>()) {
    mb.uiMbType = MB_TYPE_8x8;
    mb.pRefIndex = ref;
    for (int i = 0; i < 4; ++i) {
      md->sMe8x8[i].uiSadCost = 10 * (i + 1);
      md->sMe8x8[i].uiSatdCost = 100 * (i + 1);
    }
  }
  void Mvs(SMVUnitXY a, SMVUnitXY b, SMVUnitXY c, SMVUnitXY d) {
    md->sMe8x8[0].sMv = a;
    md->sMe8x8[1].sMv = b;
    md->sMe8x8[2].sMv = c;
    md->sMe8x8[3].sMv = d;
  }
  std::unique_ptr<SSlice> slice;
  std::unique_ptr<SVaroMD> md;
  SMB mb{};
  int8_t ref[4] = {0, 0, 0, 0};
};

TEST(ScreenHooksTest, MergingEqualEightByEightVectors) {
  const SMVUnitXY a{4, 0}, b{-8, 12};
  {
    MergeCase m;  // all four equal: rows and columns both, stays 8x8
    m.Mvs(a, a, a, a);
    EXPECT_FALSE(VaroMdMergeEqual8x8Mvs(m.slice.get(), m.md.get(), &m.mb, false));
    EXPECT_EQ(m.mb.uiMbType, static_cast<uint32_t>(MB_TYPE_8x8));
  }
  {
    MergeCase m;  // columns equal
    m.Mvs(a, b, a, b);
    EXPECT_TRUE(VaroMdMergeEqual8x8Mvs(m.slice.get(), m.md.get(), &m.mb, false));
    EXPECT_EQ(m.mb.uiMbType, static_cast<uint32_t>(MB_TYPE_8x16));
    EXPECT_EQ(m.md->sMe8x16[0].uiSadCost, 10u + 30u);
    // The halves are predicted at their own size.
    EXPECT_EQ(m.md->sMe8x16[0].uiBlockSize, BLOCK_8x16);
    EXPECT_EQ(m.md->sMe8x16[1].uiBlockSize, BLOCK_8x16);
    EXPECT_EQ(m.md->sMe8x16[1].uiSatdCost, 200u + 400u);
    EXPECT_EQ(m.md->sMe8x16[1].sMv.iMvX, -8);
  }
  {
    MergeCase m;  // rows equal
    m.Mvs(a, a, b, b);
    m.slice->uiMvCandidateNum = 3;
    EXPECT_TRUE(VaroMdMergeEqual8x8Mvs(m.slice.get(), m.md.get(), &m.mb, true));
    EXPECT_EQ(m.mb.uiMbType, static_cast<uint32_t>(MB_TYPE_16x8));
    EXPECT_EQ(m.md->sMe16x8[0].uiSadCost, 10u + 20u);
    EXPECT_EQ(m.md->sMe16x8[1].uiSadCost, 30u + 40u);
    EXPECT_EQ(m.md->sMe16x8[0].uiBlockSize, BLOCK_16x8);
    EXPECT_EQ(m.md->sMe16x8[1].uiBlockSize, BLOCK_16x8);
    EXPECT_EQ(m.md->sMe16x8[1].sMv.iMvY, 12);
  }
  {
    MergeCase m;  // neither
    m.Mvs(a, b, b, a);
    EXPECT_FALSE(VaroMdMergeEqual8x8Mvs(m.slice.get(), m.md.get(), &m.mb, false));
  }
}

}  // namespace
}  // namespace VaroEnc
