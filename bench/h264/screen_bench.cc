// Screen-content analyses at 1920x1080: scroll detection (typical: a page
// scrolled by 40 rows; worst: no scroll anywhere), screen scene change
// against a scrolled page, and the feature index of a reference picture.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder/feature_search.h"
#include "codec/h264/picture.h"
#include "codec/h264/preprocess/scene_change.h"

namespace {

using namespace VaroVP;

constexpr int32_t kW = 1920, kH = 1080, kStride = kW + 64;

// Text-like page: mostly background with short runs of dark samples.
std::vector<uint8_t> MakePage(int32_t iRows, uint32_t uiSeed) {
  std::vector<uint8_t> page(static_cast<size_t>(kStride) * iRows, 240);
  std::mt19937 rng(uiSeed);
  for (int32_t y = 0; y < iRows; ++y) {
    if (y % 20 >= 14) continue;  // line spacing
    for (int32_t x = 0; x < kW; x += 1 + static_cast<int32_t>(rng() % 6)) page[y * kStride + x] = rng() % 96;
  }
  return page;
}

SPixelMap Map(uint8_t* p) {
  SPixelMap m{};
  m.pPlane[0] = p;
  m.iBitsPerSample = 8;
  m.iStride[0] = kStride;
  m.iRectWidth = kW;
  m.iRectHeight = kH;
  m.eFormat = VP_FORMAT_I420;
  return m;
}

void BM_ScrollDetectionTypical(benchmark::State& state) {
  std::vector<uint8_t> page = MakePage(kH + 40, 1);
  uint8_t* pRef = page.data();
  uint8_t* pSrc = page.data() + 40 * kStride;  // scrolled up by 40 rows
  CScrollDetection d(0);
  for (auto _ : state) {
    SVpScrollParam p{};
    d.Set(0, &p);
    SPixelMap s = Map(pSrc), r = Map(pRef);
    d.Process(0, &s, &r);
    d.Get(0, &p);
    if (p.iScrollY != 40) state.SkipWithError("scroll not found");
  }
}
BENCHMARK(BM_ScrollDetectionTypical)->Unit(benchmark::kMicrosecond);

void BM_ScrollDetectionNoScroll(benchmark::State& state) {
  std::vector<uint8_t> a = MakePage(kH, 2), b = MakePage(kH, 3);
  CScrollDetection d(0);
  for (auto _ : state) {
    SVpScrollParam p{};
    d.Set(0, &p);
    SPixelMap s = Map(a.data()), r = Map(b.data());
    d.Process(0, &s, &r);
    d.Get(0, &p);
    if (p.bScrollFound) state.SkipWithError("unexpected scroll");
  }
}
BENCHMARK(BM_ScrollDetectionNoScroll)->Unit(benchmark::kMicrosecond);

void BM_SceneChangeScreen(benchmark::State& state) {
  std::vector<uint8_t> page = MakePage(kH + 40, 4);
  std::vector<uint8_t> map((kW / 8) * (kH / 8));
  CSceneChangeDetection d(0, true);
  for (auto _ : state) {
    SVpSceneChangeParam p{};
    p.pBlockStaticMap = map.data();
    p.sScroll.bScrollFound = true;
    p.sScroll.iScrollY = 40;
    d.Set(0, &p);
    SPixelMap s = Map(page.data() + 40 * kStride), r = Map(page.data());
    d.Process(0, &s, &r);
    benchmark::DoNotOptimize(map.data());
  }
}
BENCHMARK(BM_SceneChangeScreen)->Unit(benchmark::kMicrosecond);

void BM_PerformFMEPreprocess(benchmark::State& state) {
  VaroCommon::CMemoryAlign ma(16);
  SPicture* pic = AllocPicture(&ma, kW, kH, false, VaroEnc::kScreenFeatureStorageFlags, false);
  VaroEnc::SFeatureSearchPreparation prep{};
  VaroEnc::RequestFeatureSearchPreparation(&ma, kW, kH, VaroEnc::kScreenFeatureStorageFlags, &prep);
  std::vector<uint8_t> page = MakePage(kH, 5);
  for (int32_t y = 0; y < kH; ++y) std::memcpy(pic->pData[0] + y * pic->iLineSize[0], &page[y * kStride], kW);
  SVaroFuncPtrList f{};
  VaroEnc::VaroInitFeatureSearchFuncs(&f, true);
  for (auto _ : state) {
    VaroEnc::PerformFMEPreprocess(&f, pic, prep.pFeatureOfBlock, pic->pScreenBlockFeatureStorage);
    if (!pic->pScreenBlockFeatureStorage->bIndexValid) state.SkipWithError("index not built");
  }
  VaroEnc::ReleaseFeatureSearchPreparation(&ma, &prep.pFeatureOfBlock);
  FreePicture(&ma, &pic);
}
BENCHMARK(BM_PerformFMEPreprocess)->Unit(benchmark::kMillisecond);

}  // namespace
