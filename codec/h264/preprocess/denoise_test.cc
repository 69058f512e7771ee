// The denoiser's filters and its walk over the planes: which samples it
// changes, how, and which it leaves alone.
#include "codec/h264/preprocess/denoise.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/h264/preprocess/vp_framework.h"

namespace VaroVP {
namespace {

struct Picture {
  Picture(int32_t w, int32_t h, uint8_t v = 100)
      : width(w), height(h), luma(static_cast<size_t>(w) * h, v), cb(static_cast<size_t>(w / 2) * (h / 2), v),
        cr(cb) {}
  SPixelMap Map() {
    SPixelMap m{};
    m.pPlane[0] = luma.data();
    m.pPlane[1] = cb.data();
    m.pPlane[2] = cr.data();
    m.iStride[0] = width;
    m.iStride[1] = m.iStride[2] = width / 2;
    m.iRectWidth = width;
    m.iRectHeight = height;
    m.iBitsPerSample = 8;
    m.eFormat = VP_FORMAT_I420;
    return m;
  }
  EVpResult Denoise() {
    CDenoiser d(0);
    SPixelMap m = Map();
    return d.Process(0, &m, nullptr);
  }
  void Randomise(uint32_t uiSeed) {
    std::mt19937 rng(uiSeed);
    for (auto* p : {&luma, &cb, &cr}) {
      for (uint8_t& v : *p) v = static_cast<uint8_t>(rng() & 0xFF);
    }
  }
  int32_t width, height;
  std::vector<uint8_t> luma, cb, cr;
};

TEST(DenoiseTest, FlatPictureUnchanged) {
  Picture p(64, 48, 77);
  const Picture kBefore = p;
  ASSERT_EQ(p.Denoise(), VP_RESULT_SUCCESS);
  EXPECT_EQ(p.luma, kBefore.luma);
  EXPECT_EQ(p.cb, kBefore.cb);
  EXPECT_EQ(p.cr, kBefore.cr);
}

TEST(DenoiseTest, BilateralWeights) {
  // 10 columns x 3 rows, all 110, with 100 at the centre of the group.
  std::vector<uint8_t> rows(30, 110);
  rows[10 + 4] = 100;
  BilateralLumaFilter8_c(rows.data() + 10 + 1, 10);
  // 8 x 15 weights: (136 x 100 + 13200) >> 8 = 104.
  EXPECT_EQ(rows[14], 104);
  // Its left neighbour saw the 100 as it was before the group was written:
  // seven weights 32 and one 15.
  EXPECT_EQ(rows[13], ((256 - 7 * 32 - 15) * 110 + 7 * 32 * 110 + 15 * 100) >> 8);
  // A sample 32 or more away from all neighbours keeps its value.
  std::vector<uint8_t> far(30, 200);
  far[14] = 168;
  BilateralLumaFilter8_c(far.data() + 11, 10);
  EXPECT_EQ(far[14], 168);
  far[14] = 169;  // d = 31: weight (1 x 1) >> 5 = 0, still kept
  BilateralLumaFilter8_c(far.data() + 11, 10);
  EXPECT_EQ(far[14], 169);
}

TEST(DenoiseTest, ChromaAverageOfOneBrightSample) {
  // 12 x 5 samples, one 255 at row 2, column 5: outputs of the group at
  // columns 2..9 of row 2.
  std::vector<uint8_t> rows(60, 0);
  rows[24 + 5] = 255;
  WaverageChromaFilter8_c(rows.data() + 24 + 2, 12);
  EXPECT_EQ(rows[24 + 5], 79);
  EXPECT_EQ(rows[24 + 4], 15);
  EXPECT_EQ(rows[24 + 6], 15);
  EXPECT_EQ(rows[24 + 3], (2 * 255) >> 6);

  // Over a plane the row below sees the filtered 79, not 255: plane 12x6
  // (picture 24x12), bright sample at row 2, column 5.
  Picture p(24, 12, 0);
  p.cb[2 * 12 + 5] = 255;
  ASSERT_EQ(p.Denoise(), VP_RESULT_SUCCESS);
  EXPECT_EQ(p.cb[2 * 12 + 5], 79);
  // Row 3, column 5: the centre's upper neighbour (weight 4) is now 79,
  // the row-2 neighbours at columns 4 and 6 (weight 2) are 15, at 3 and 7
  // (weight 1) 7; the rows below are still 0.
  EXPECT_EQ(p.cb[3 * 12 + 5], (4 * 79 + 2 * 15 + 2 * 15 + 7 + 7) >> 6);
}

TEST(DenoiseTest, GaussTail) {
  std::vector<uint8_t> rows(9, 0);
  rows[4] = 160;
  rows[1] = 16;
  rows[0] = 32;
  GaussFilter3x3(rows.data() + 4, 3);
  EXPECT_EQ(rows[4], (4 * 160 + 2 * 16 + 32) >> 4);
}

TEST(DenoiseTest, ColumnsLeftUnfiltered) {
  // W = 64: groups at 1, 9, ..., 49 cover 1..56; the tail would start at 64,
  // so 57..62 stay, and so do column 0 and 63 and the first and last rows.
  Picture p(64, 8);
  p.Randomise(7);
  const Picture kBefore = p;
  ASSERT_EQ(p.Denoise(), VP_RESULT_SUCCESS);
  int32_t iChanged = 0;
  for (int32_t y = 0; y < 8; ++y) {
    for (int32_t x = 0; x < 64; ++x) {
      const bool kbKept = y == 0 || y == 7 || x == 0 || x >= 57;
      const size_t i = static_cast<size_t>(y) * 64 + x;
      if (kbKept) {
        EXPECT_EQ(p.luma[i], kBefore.luma[i]) << x << "," << y;
      }
      iChanged += p.luma[i] != kBefore.luma[i];
    }
  }
  EXPECT_GT(iChanged, 6 * 56 / 4);
  // The groups end at the first column x >= W - 8 (x = 1 mod 8); the 3x3
  // tail would start at x + 7 >= W - 1 and so never runs: columns x..W-1
  // keep their values for every width.
  for (int32_t iWidth : {66, 72, 73, 80}) {
    SCOPED_TRACE(iWidth);
    int32_t iFirstKept = 1;
    while (iFirstKept < iWidth - 8) iFirstKept += 8;
    Picture q(iWidth, 8);
    q.Randomise(iWidth);
    const Picture kBeforeQ = q;
    ASSERT_EQ(q.Denoise(), VP_RESULT_SUCCESS);
    int32_t iLastGroupChanged = 0;
    for (int32_t y = 1; y < 7; ++y) {
      for (int32_t x = iFirstKept; x < iWidth; ++x) EXPECT_EQ(q.luma[y * iWidth + x], kBeforeQ.luma[y * iWidth + x]);
      iLastGroupChanged += q.luma[y * iWidth + iFirstKept - 1] != kBeforeQ.luma[y * iWidth + iFirstKept - 1];
    }
    EXPECT_GT(iLastGroupChanged, 0);
  }
}

TEST(DenoiseTest, SmallPlanesUnchanged) {
  struct Case {
    int32_t w, h;
    bool lumaKept, chromaKept;
  } const kCases[] = {
      {64, 2, true, true},    // H <= 2
      {64, 3, false, true},   // chroma 32x1
      {24, 10, false, false},  // chroma 12x5: the smallest plane filtered
      {22, 64, false, true},  // chroma 11 wide
      {24, 8, false, true},   // chroma 12x4
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    Picture p(c.w, c.h);
    p.Randomise(c.w * 100 + c.h);
    const Picture kBefore = p;
    ASSERT_EQ(p.Denoise(), VP_RESULT_SUCCESS);
    EXPECT_EQ(p.luma == kBefore.luma, c.lumaKept);
    EXPECT_EQ(p.cb == kBefore.cb, c.chromaKept);
    EXPECT_EQ(p.cr == kBefore.cr, c.chromaKept);
  }
}

TEST(DenoiseTest, NullChromaRefusedBeforeAnything) {
  Picture p(64, 16);
  p.Randomise(3);
  const Picture kBefore = p;
  SPixelMap m = p.Map();
  m.pPlane[1] = nullptr;
  CDenoiser d(0);
  EXPECT_EQ(d.Process(0, &m, nullptr), VP_RESULT_INVALID_PARAM);
  EXPECT_EQ(p.luma, kBefore.luma);
  // Through the frame work as the encoder asks.
  EVpResult eResult;
  CVpFrameWork fw(1, eResult);
  SPixelMap ok = p.Map();
  EXPECT_EQ(fw.Process(VP_METHOD_DENOISE, &ok, nullptr), VP_RESULT_SUCCESS);
  EXPECT_NE(p.luma, kBefore.luma);
}

}  // namespace
}  // namespace VaroVP
