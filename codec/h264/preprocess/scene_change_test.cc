// Scene change (camera and screen) and scroll detection on synthetic luma
// planes with known block SADs and known row shifts.
#include "codec/h264/preprocess/scene_change.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>
#include <vector>

#include "codec/h264/common/cpu.h"
#include "codec/h264/preprocess/vp_framework.h"

namespace VaroVP {
namespace {

// Runs the scene change and scroll detectors on small luma planes whose block SADs and row shifts
// are known beforehand, and compares the resulting records and static maps with hand-worked
// values. A Plane owns the samples and lends them out as an SPixelMap; SetBlockSad and
// CopyPageRows shape its content. RunScene and RunScroll then take a new detector through Set,
// Process and Get, in that order, since Process works on the record that Set stored. The last test
// goes through CVpFrameWork instead and hands the scroll it found to the screen comparison.
struct Plane {
  Plane(int32_t iW, int32_t iH, uint8_t uiFill = 100) : w(iW), h(iH), stride(iW + 16), data(stride * iH, uiFill) {}
  uint8_t* Row(int32_t y) { return data.data() + y * stride; }
  // The map borrows the vector's memory, so the Plane must outlive it and its data must not be
  // resized while the map is in use. Only plane 0 gets a pointer; the other planes stay null,
  // which is enough for detectors that read luma alone.
  SPixelMap Map() {
    SPixelMap m{};
    m.pPlane[0] = data.data();
    m.iBitsPerSample = 8;
    m.iStride[0] = stride;
    m.iRectWidth = w;
    m.iRectHeight = h;
    m.eFormat = VP_FORMAT_I420;
    return m;
  }
  // Members are initialised in declaration order, and the constructor sizes data from stride and
  // h, so these three must stay declared before data.
  int32_t w, h, stride;
  std::vector<uint8_t> data;
};

// Raises the 8x8 block (bx, by) so that its SAD against the unchanged
// fill is exactly iSad (at most 64 * 155).
void SetBlockSad(Plane* p, int32_t bx, int32_t by, int32_t iSad) {
  // Spreads the SAD over the 64 samples, with the remainder going to the first ones. For 400, 400
  // / 64 is 6 and 400 % 64 is 16, so 16 samples rise by 7 and 48 by 6: 112 + 288 = 400. The result
  // holds only against a plane still filled with 100, and 155 is the largest rise that fits a
  // byte.
  for (int32_t k = 0; k < 64; ++k) {
    const int32_t kiAdd = iSad / 64 + (k < iSad % 64 ? 1 : 0);
    p->Row(8 * by + k / 8)[8 * bx + k % 8] = static_cast<uint8_t>(100 + kiAdd);
  }
}

// Rows of pseudo-random text-like content, every row different.
void FillPage(std::vector<uint8_t>* pPage, int32_t iW, int32_t iRows) {
  pPage->resize(static_cast<size_t>(iW) * iRows);
  uint32_t uiSeed = 12345;
  for (auto& v : *pPage) {
    // Unsigned arithmetic wraps modulo 2^32, so the fixed seed gives the same page in each run.
    // The top byte is used because the low bits of such a generator repeat after short periods.
    uiSeed = uiSeed * 1664525u + 1013904223u;
    v = static_cast<uint8_t>(uiSeed >> 24);
  }
}

// The page is packed at the plane's width, without stride padding, and must hold at least
// iFirstRow + h rows. The 16 padding bytes of each plane row keep their fill.
void CopyPageRows(Plane* p, const std::vector<uint8_t>& kPage, int32_t iFirstRow) {
  for (int32_t y = 0; y < p->h; ++y) std::memcpy(p->Row(y), &kPage[(iFirstRow + y) * p->w], p->w);
}

struct SceneResult {
  SVpSceneChangeParam param;
  std::vector<uint8_t> map;
};

SceneResult RunScene(bool bScreen, Plane* pSrc, Plane* pRef, SVpScrollParam sScroll = {}, uint32_t uiCpuFlag = 0) {
  SceneResult r{};
  // One entry more than there are whole blocks, filled with a value that is not a map code (0, 1
  // or 2). The last entry shows a write past the end, and it also keeps data() pointing at real
  // memory when a picture has no whole block: 7x64 gives 0 * 8 + 1 = 1 entry.
  r.map.assign(static_cast<size_t>((pSrc->w / 8) * (pSrc->h / 8)) + 1, 0xEE);
  CSceneChangeDetection d(uiCpuFlag, bScreen);
  SVpSceneChangeParam p{};
  // No grade is -1, so a Process that left the level unset would show up in the result.
  p.iSceneChangeLevel = -1;
  p.pBlockStaticMap = r.map.data();
  p.sScroll = sScroll;
  EXPECT_EQ(d.Set(0, &p), VP_RESULT_SUCCESS);
  SPixelMap s = pSrc->Map(), f = pRef->Map();
  EXPECT_EQ(d.Process(0, &s, &f), VP_RESULT_SUCCESS);
  EXPECT_EQ(d.Get(0, &r.param), VP_RESULT_SUCCESS);
  return r;
}

TEST(SceneChangeTest, ThresholdsOfTheRatios) {
  EXPECT_EQ(SceneChangeThreshold(0.85f, 100), 85);
  EXPECT_EQ(SceneChangeThreshold(0.8f, 100), 80);
  EXPECT_EQ(SceneChangeThreshold(0.5f, 100), 50);
  EXPECT_EQ(SceneChangeThreshold(0.85f, 0), 0);
  EXPECT_EQ(SceneChangeThreshold(0.01f, 32400), 324);
}

TEST(SceneChangeTest, IdenticalPicturesAreStaticEverywhere) {
  Plane a(80, 48), b(80, 48);
  for (bool bScreen : {false, true}) {
    SceneResult r = RunScene(bScreen, &a, &b);
    EXPECT_EQ(r.param.iSceneChangeLevel, 0);
    EXPECT_EQ(r.param.iChangedBlockCount, 0);
    EXPECT_EQ(r.param.iChangedSadSum, 0);
    if (bScreen) {
      for (size_t i = 0; i + 1 < r.map.size(); ++i) EXPECT_EQ(r.map[i], 1) << i;
    } else {
      EXPECT_EQ(r.map[0], 0xEE);  // camera never writes a map
    }
    EXPECT_EQ(r.map.back(), 0xEE);  // nothing past the last block
  }
}

// A count equal to a threshold already reaches the grade, so the cases sit in pairs around each
// limit. 84 changed blocks tell the detectors apart: medium for the camera, which needs 85, and
// large for the screen, which needs 80.
TEST(SceneChangeTest, LevelsByChangedBlockCount) {
  // 10 x 10 blocks: thresholds 85 / 50 for camera, 80 / 50 for screen.
  const struct {
    int32_t changed;
    bool screen;
    int32_t level;
  } kCases[] = {
      {85, false, 2}, {85, true, 2}, {84, false, 1}, {84, true, 2}, {80, true, 2}, {79, true, 1},
      {50, false, 1}, {50, true, 1}, {49, false, 0}, {49, true, 0}, {0, false, 0},
  };
  for (const auto& c : kCases) {
    Plane src(80, 80), ref(80, 80);
    for (int32_t i = 0; i < c.changed; ++i) SetBlockSad(&src, i % 10, i / 10, 400);
    SceneResult r = RunScene(c.screen, &src, &ref);
    EXPECT_EQ(r.param.iChangedBlockCount, c.changed) << c.changed << " " << c.screen;
    EXPECT_EQ(r.param.iSceneChangeLevel, c.level) << c.changed << " " << c.screen;
    EXPECT_EQ(r.param.iChangedSadSum, c.screen ? 400 * c.changed : 0);
  }
}

TEST(SceneChangeTest, ABlockCountsOnlyAbove320) {
  Plane src(32, 16), ref(32, 16);
  SetBlockSad(&src, 0, 0, 320);
  SetBlockSad(&src, 1, 0, 321);
  SetBlockSad(&src, 2, 1, 1);
  for (bool bScreen : {false, true}) {
    SceneResult r = RunScene(bScreen, &src, &ref);
    EXPECT_EQ(r.param.iChangedBlockCount, 1);
    // Screen sums every changed block, counted or not.
    EXPECT_EQ(r.param.iChangedSadSum, bScreen ? 642 : 0);
    if (bScreen) {
      // Entries run row by row, four blocks to a row, so block (2, 1) is entry 1 * 4 + 2 = 6. Its
      // SAD of 1 is far below 320 and yet clears the entry: the limit governs the count, not the
      // map.
      EXPECT_EQ(r.map, (std::vector<uint8_t>{0, 0, 1, 1, 1, 1, 0, 1, 0xEE}));
    }
  }
}

// 7 / 8 is 0, so these sizes have no blocks. The threshold for 0 blocks is 0, which a changed
// count of 0 already reaches, hence the large grade even for identical samples.
TEST(SceneChangeTest, PicturesWithoutAWholeBlockAreALargeChange) {
  for (auto [w, h] : {std::pair{7, 64}, std::pair{64, 7}, std::pair{7, 7}}) {
    for (bool bScreen : {false, true}) {
      Plane a(w, h), b(w, h);
      SceneResult r = RunScene(bScreen, &a, &b);
      EXPECT_EQ(r.param.iSceneChangeLevel, 2) << w << "x" << h << " " << bScreen;
      EXPECT_EQ(r.param.iChangedBlockCount, 0);
    }
  }
}

TEST(SceneChangeTest, ScreenBlocksMatchingAfterTheScrollAreMarkedTwo) {
  std::vector<uint8_t> page;
  FillPage(&page, 64, 128);
  Plane src(64, 64), ref(64, 64);
  CopyPageRows(&ref, page, 0);
  CopyPageRows(&src, page, 16);  // source row s shows reference row s + 16
  SVpScrollParam sScroll{};
  sScroll.bScrollFound = true;
  sScroll.iScrollY = 16;
  SceneResult r = RunScene(true, &src, &ref, sScroll);
  for (int32_t by = 0; by < 8; ++by) {
    for (int32_t bx = 0; bx < 8; ++bx) {
      // The last two block rows would need reference rows past the picture.
      EXPECT_EQ(r.map[by * 8 + bx], by < 6 ? 2 : 0) << bx << "," << by;
    }
  }
  // Block row 5 covers source rows 40 to 47 and needs reference rows 56 to 63, the last that
  // exist. Rows 6 and 7 cannot be matched, which leaves 2 * 8 = 16 changed blocks.
  EXPECT_EQ(r.param.iChangedBlockCount, 16);
  // Without the scroll every block changed; a vector with both parts set is ignored.
  sScroll.iScrollX = 8;
  r = RunScene(true, &src, &ref, sScroll);
  EXPECT_EQ(r.param.iChangedBlockCount, 64);
  EXPECT_EQ(r.param.iSceneChangeLevel, 2);
}

// The processor's 8x8 SAD is taken where it has SSE2, and gives the same
// grades, counts, sums and maps as the portable one, at reference offsets
// that split a cache line.
TEST(SceneChangeTest, TheVectorSadGivesThePortableResults) {
  SVpSceneChangeParam p{};
  EXPECT_EQ(CSceneChangeDetectorVideo(0, &p).Sad8x8(), &SampleSad8x8_c);
#if defined(LUMEN_H264_PORTABLE_ONLY)
  GTEST_SKIP() << "built without vector kernels";
#endif
  const uint32_t kuiFlags = VaroCPUFeatureDetect(nullptr);
  if ((kuiFlags & CPU_FLAG_SSE2) == 0) GTEST_SKIP() << "no SSE2";
  EXPECT_NE(CSceneChangeDetectorVideo(kuiFlags, &p).Sad8x8(), &SampleSad8x8_c);
  EXPECT_NE(CSceneChangeDetectorScreen(kuiFlags, &p).Sad8x8(), &SampleSad8x8_c);
  std::vector<uint8_t> page;
  FillPage(&page, 203, 72);
  Plane src(203, 64);
  CopyPageRows(&src, page, 0);
  for (int32_t iShift : {0, 3, 57, 61}) {
    Plane ref(203, 64);
    // Keep some blocks equal so that every kind of block occurs.
    for (int32_t y = 0; y < 64; ++y) {
      std::memcpy(ref.Row(y), src.Row(y), 203);
      // Odd block rows take page content from 8 rows further down and iShift columns to the right,
      // while even ones stay equal to the source. The last row read is 63 + 8 = 71, which is why
      // the page has 72 rows, and the shortened length ends the copy exactly at the end of the
      // page.
      if ((y / 8) % 2 == 1) std::memcpy(ref.Row(y), &page[(y + 8) * 203 + iShift], 203 - iShift);
    }
    for (bool bScreen : {false, true}) {
      const SceneResult kC = RunScene(bScreen, &src, &ref, {}, 0);
      const SceneResult kV = RunScene(bScreen, &src, &ref, {}, kuiFlags);
      // Without a changed block the comparisons below would agree trivially.
      EXPECT_GT(kC.param.iChangedBlockCount, 0);
      EXPECT_EQ(kV.param.iChangedBlockCount, kC.param.iChangedBlockCount) << iShift << bScreen;
      EXPECT_EQ(kV.param.iChangedSadSum, kC.param.iChangedSadSum) << iShift << bScreen;
      EXPECT_EQ(kV.param.iSceneChangeLevel, kC.param.iSceneChangeLevel) << iShift << bScreen;
      EXPECT_EQ(kV.map, kC.map) << iShift << bScreen;
    }
  }
}

TEST(SceneChangeTest, MissingPlaneOrMapIsRefused) {
  Plane a(64, 64), b(64, 64);
  CSceneChangeDetection d(0, true);  // no Set: no static map
  SPixelMap s = a.Map(), f = b.Map();
  EXPECT_EQ(d.Process(0, &s, &f), VP_RESULT_INVALID_PARAM);
  EXPECT_EQ(d.Set(0, nullptr), VP_RESULT_INVALID_PARAM);
  EXPECT_EQ(d.Get(0, nullptr), VP_RESULT_INVALID_PARAM);
  CSceneChangeDetection v(0, false);
  // The camera detector needs no static map, so the missing reference plane is the one reason left
  // for this refusal, although Set was not called here either.
  f.pPlane[0] = nullptr;
  EXPECT_EQ(v.Process(0, &s, &f), VP_RESULT_INVALID_PARAM);
}

// ---- scroll ----

TEST(ScrollDetectionTest, TexturedRows) {
  const struct {
    std::vector<uint8_t> row;
    bool textured;
  } kCases[] = {
      {{5, 5, 5, 5, 5, 5}, false},
      {{1, 2, 3, 4}, true},                    // four values
      {{1, 1, 1, 2, 2, 2}, false},             // two values, one transition
      {{1, 2, 1, 2, 1}, true},                 // two values, four transitions
      {{1, 2, 1, 2}, false},                   // three transitions only
      {{1, 2, 3, 1, 2}, true},                 // three values, four transitions
      {{}, false},
  };
  // The empty case passes length 0 with a data() that may be null, so the row test must not read a
  // sample before it looks at the length.
  for (const auto& c : kCases) {
    EXPECT_EQ(IsTexturedRow(c.row.data(), static_cast<int32_t>(c.row.size())), c.textured) << c.row.size();
  }
}

struct ScrollRun {
  EVpResult result;
  SVpScrollParam param;
  int32_t bands;
};

ScrollRun RunScroll(Plane* pSrc, Plane* pRef, SVpScrollParam in = {}) {
  CScrollDetection d(0);
  EXPECT_EQ(d.Set(0, &in), VP_RESULT_SUCCESS);
  SPixelMap s = pSrc->Map(), f = pRef->Map();
  ScrollRun r{};
  r.result = d.Process(0, &s, &f);
  // Get is called even when Process refused the pictures, so that a caller can check that the
  // stored record was left alone.
  EXPECT_EQ(d.Get(0, &r.param), VP_RESULT_SUCCESS);
  r.bands = d.BandsSearchedForTesting();
  return r;
}

TEST(ScrollDetectionTest, IdenticalPicturesGiveAZeroScrollInEveryBand) {
  std::vector<uint8_t> page;
  FillPage(&page, 320, 240);
  Plane a(320, 240), b(320, 240);
  CopyPageRows(&a, page, 0);
  CopyPageRows(&b, page, 0);
  ScrollRun r = RunScroll(&a, &b);
  EXPECT_EQ(r.result, VP_RESULT_SUCCESS);
  EXPECT_TRUE(r.param.bScrollFound);
  EXPECT_EQ(r.param.iScrollY, 0);
  EXPECT_EQ(r.param.iScrollX, 0);
  EXPECT_EQ(r.bands, 9);  // a zero vector never stops the search
}

TEST(ScrollDetectionTest, PageScrolledUpByFortyRows) {
  std::vector<uint8_t> page;
  FillPage(&page, 320, 280);
  Plane src(320, 240), ref(320, 240);
  CopyPageRows(&ref, page, 0);
  CopyPageRows(&src, page, 40);
  ScrollRun r = RunScroll(&src, &ref);
  EXPECT_TRUE(r.param.bScrollFound);
  // Source row s holds page row s + 40, which is reference row s + 40, and the vector is the
  // reference row minus the source row. The page needs 40 + 240 = 280 rows for this. A nonzero
  // vector ends the search, so one band is enough.
  EXPECT_EQ(r.param.iScrollY, 40);
  EXPECT_EQ(r.param.iScrollX, 0);
  EXPECT_EQ(r.bands, 1);
  // And downwards: the content is found higher in the reference.
  CopyPageRows(&ref, page, 40);
  CopyPageRows(&src, page, 0);
  r = RunScroll(&src, &ref);
  EXPECT_TRUE(r.param.bScrollFound);
  EXPECT_EQ(r.param.iScrollY, -40);
}

// The planes do match at a shift: source row y holds the value y, and so does reference row y - 8.
// No row has a transition, though, so none can serve as evidence of a scroll, and the search goes
// through all nine bands in vain.
TEST(ScrollDetectionTest, UniformRowsHaveNoScroll) {
  Plane src(320, 240), ref(320, 240);
  for (int32_t y = 0; y < 240; ++y) {
    std::memset(src.Row(y), y, 320);
    std::memset(ref.Row(y), (y + 8) & 0xFF, 320);
  }
  ScrollRun r = RunScroll(&src, &ref);
  EXPECT_FALSE(r.param.bScrollFound);
  EXPECT_EQ(r.bands, 9);
}

TEST(ScrollDetectionTest, RegionTooSmallSearchesNothing) {
  std::vector<uint8_t> page;
  FillPage(&page, 320, 240);
  Plane a(320, 240), b(320, 240);
  CopyPageRows(&a, page, 0);
  CopyPageRows(&b, page, 0);
  const struct {
    int32_t width, height;
    bool searched;
  } kCases[] = {{200, 50, false}, {101, 200, false}, {102, 51, true}};
  // All three regions lie inside the picture, so their size alone decides whether a search takes
  // place. A given region is searched as one band instead of nine. The stale vector (7, 9) with
  // its found flag checks that Process clears the old result even when it searches nothing.
  for (const auto& c : kCases) {
    SVpScrollParam in{};
    in.bRegionGiven = true;
    in.iRegionTop = 20;
    in.iRegionLeft = 10;
    in.iRegionWidth = c.width;
    in.iRegionHeight = c.height;
    in.iScrollX = 7;
    in.iScrollY = 9;
    in.bScrollFound = true;
    ScrollRun r = RunScroll(&a, &b, in);
    EXPECT_EQ(r.bands, c.searched ? 1 : 0);
    EXPECT_EQ(r.param.bScrollFound, c.searched);
    EXPECT_EQ(r.param.iScrollX, 0);
    EXPECT_EQ(r.param.iScrollY, 0);
  }
}

TEST(ScrollDetectionTest, RegionsBeyondThePictureReadNothingOutside) {
  // Under the address sanitizer a read past the plane fails the test.
  Plane a(128, 96), b(128, 96);
  // The regions run past the right edge, past the top and bottom, and past the range of int32_t:
  // INT32_MAX - 10 + 400 would overflow if left and width were simply added before clipping.
  for (auto [left, top, width, height] : {std::array{100, 0, 200, 96}, std::array{0, -500, 128, 2000},
                                          std::array{INT32_MAX - 10, 0, 400, 96}}) {
    SVpScrollParam in{};
    in.bRegionGiven = true;
    in.iRegionLeft = left;
    in.iRegionTop = top;
    in.iRegionWidth = width;
    in.iRegionHeight = height;
    ScrollRun r = RunScroll(&a, &b, in);
    EXPECT_EQ(r.result, VP_RESULT_SUCCESS);
  }
}

TEST(ScrollDetectionTest, UnequalPicturesAreRefusedAndTheRecordKept) {
  Plane a(64, 64), b(64, 48), c(64, 64);
  // Row() and Map() read stride at each call, so the data has to grow with it, here from 80 * 64
  // to 96 * 64 bytes. The size stays equal to that of a, which leaves the stride as the only
  // difference.
  c.stride += 16;
  c.data.resize(c.stride * c.h);
  SVpScrollParam in{};
  in.iScrollY = 3;
  in.bScrollFound = true;
  for (Plane* pRef : {&b, &c}) {
    ScrollRun r = RunScroll(&a, pRef, in);
    EXPECT_EQ(r.result, VP_RESULT_INVALID_PARAM);
    EXPECT_EQ(r.param.iScrollY, 3);
    EXPECT_TRUE(r.param.bScrollFound);
  }
}

TEST(ScrollDetectionTest, ReachableThroughTheFrameWork) {
  std::vector<uint8_t> page;
  FillPage(&page, 320, 280);
  Plane src(320, 240), ref(320, 240);
  CopyPageRows(&ref, page, 0);
  CopyPageRows(&src, page, 24);
  EVpResult eResult = VP_RESULT_INVALID_PARAM;
  CVpFrameWork fw(1, eResult);
  SVpScrollParam sScroll{};
  ASSERT_EQ(fw.Set(VP_METHOD_SCROLL, &sScroll), VP_RESULT_SUCCESS);
  SPixelMap s = src.Map(), f = ref.Map();
  ASSERT_EQ(fw.Process(VP_METHOD_SCROLL, &s, &f), VP_RESULT_SUCCESS);
  ASSERT_EQ(fw.Get(VP_METHOD_SCROLL, &sScroll), VP_RESULT_SUCCESS);
  EXPECT_EQ(sScroll.iScrollY, 24);

  std::vector<uint8_t> map(40 * 30);
  SVpSceneChangeParam p{};
  p.pBlockStaticMap = map.data();
  // Has to follow the Get above, which brings the found vector into sScroll. Without that vector,
  // block 0 could not be marked 2.
  p.sScroll = sScroll;
  ASSERT_EQ(fw.Set(VP_METHOD_SCENE_CHANGE_SCREEN, &p), VP_RESULT_SUCCESS);
  ASSERT_EQ(fw.Process(VP_METHOD_SCENE_CHANGE_SCREEN, &s, &f), VP_RESULT_SUCCESS);
  ASSERT_EQ(fw.Get(VP_METHOD_SCENE_CHANGE_SCREEN, &p), VP_RESULT_SUCCESS);
  EXPECT_EQ(map[0], 2);
  EXPECT_EQ(map[40 * 27], 0);  // rows 216.. would need reference rows past 240
}

}  // namespace
}  // namespace VaroVP
