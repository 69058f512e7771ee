// Screen-content analyses at 1920x1080: scroll detection (typical: a page
// scrolled by 40 rows; worst: no scroll anywhere), screen scene change
// against a scrolled page, the feature index of a reference picture, and
// the screen motion searches of one 16x16 block on a text page, and the
// scroll candidate hook of the inter decision.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "codec/h264/api/svc_encoder.h"
#include "codec/h264/common/cpu.h"
#include "codec/h264/common/memory_align.h"
#include "codec/h264/common/func_list.h"
#include "codec/h264/encoder/feature_search.h"
#include "codec/h264/encoder/md.h"
#include "codec/h264/encoder/motion_search.h"
#include "codec/h264/encoder/screen_hooks.h"
#include "codec/h264/encoder/screen_search.h"
#include "codec/h264/encoder/slice.h"
#include "codec/h264/picture.h"
#include "codec/h264/preprocess/scene_change.h"
#include "codec/h264/vaa_record.h"

namespace {

using namespace VaroVP;

constexpr int32_t kW = 1920, kH = 1080, kStride = kW + 64;

// Text-like page: mostly background with short runs of dark samples.
std::vector<uint8_t> MakePage(int32_t iRows, uint32_t uiSeed) {
  // Starts as a uniform background of 240. The 64 samples to the right of the 1920 keep that
  // value, since text is only drawn inside the picture width.
  std::vector<uint8_t> page(static_cast<size_t>(kStride) * iRows, 240);
  std::mt19937 rng(uiSeed);
  for (int32_t y = 0; y < iRows; ++y) {
    // Of every 20 rows, 14 carry text and 6 stay blank.
    if (y % 20 >= 14) continue;  // line spacing
    // Steps of 1 to 6 average 3.5 samples, so about two samples in seven turn dark, with values
    // from 0 to 95.
    for (int32_t x = 0; x < kW; x += 1 + static_cast<int32_t>(rng() % 6)) page[y * kStride + x] = rng() % 96;
  }
  return page;
}

// Wraps a luma plane without copying or owning it, so the page must outlive the map. The chroma
// pointers stay null.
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
  // The 40 extra rows let the source start at row 40 and still have 1080 rows of its own.
  std::vector<uint8_t> page = MakePage(kH + 40, 1);
  uint8_t* pRef = page.data();
  uint8_t* pSrc = page.data() + 40 * kStride;  // scrolled up by 40 rows
  CScrollDetection d(0);
  for (auto _ : state) {
    // A zeroed parameter block goes in through Set on each pass and the answer comes back through
    // Get after Process, so a result from an earlier pass cannot satisfy the check below.
    SVpScrollParam p{};
    d.Set(0, &p);
    SPixelMap s = Map(pSrc), r = Map(pRef);
    d.Process(0, &s, &r);
    d.Get(0, &p);
    // Row y of the source is row y + 40 of the reference, so the expected answer is exactly 40.
    if (p.iScrollY != 40) state.SkipWithError("scroll not found");
  }
}
BENCHMARK(BM_ScrollDetectionTypical)->Unit(benchmark::kMicrosecond);

void BM_ScrollDetectionNoScroll(benchmark::State& state) {
  // Different seeds give different text, but both pages share the same line spacing, so their
  // blank rows still coincide.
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
  // One byte for each 8x8 block: 240 x 135 = 32400.
  std::vector<uint8_t> map((kW / 8) * (kH / 8));
  CSceneChangeDetection d(0, true);
  for (auto _ : state) {
    SVpSceneChangeParam p{};
    p.pBlockStaticMap = map.data();
    // The scroll is supplied as already found. It matches the two maps below, where source row y
    // equals reference row y + 40, so the whole picture agrees once shifted.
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
  // The size and flags repeat those given to AllocPicture, because the preprocess call uses this
  // buffer together with the picture's own feature storage.
  VaroEnc::RequestFeatureSearchPreparation(&ma, kW, kH, VaroEnc::kScreenFeatureStorageFlags, &prep);
  std::vector<uint8_t> page = MakePage(kH, 5);
  // Copied row by row because the picture has its own line size, which need not equal kStride.
  for (int32_t y = 0; y < kH; ++y) std::memcpy(pic->pData[0] + y * pic->iLineSize[0], &page[y * kStride], kW);
  SVaroFuncPtrList f{};
  // Argument 0: portable kernels; 1: those of this processor.
  VaroEnc::VaroInitFeatureSearchFuncs(&f, state.range(0) != 0 ? VaroCPUFeatureDetect(nullptr) : 0, true);
  for (auto _ : state) {
    VaroEnc::PerformFMEPreprocess(&f, pic, prep.pFeatureOfBlock, pic->pScreenBlockFeatureStorage);
    if (!pic->pScreenBlockFeatureStorage->bIndexValid) state.SkipWithError("index not built");
  }
  // Both allocations came from ma, so they are handed back before it goes out of scope.
  VaroEnc::ReleaseFeatureSearchPreparation(&ma, &prep.pFeatureOfBlock);
  FreePicture(&ma, &pic);
}
BENCHMARK(BM_PerformFMEPreprocess)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One 16x16 block of a text page displaced by (13, -7) from its place in the
// reference: the diamond (0) or hexagon (1) search followed by the cross
// search, whose early-stop threshold is 0 so that it always runs.
void BM_ScreenSearch16x16(benchmark::State& state) {
  using namespace VaroEnc;
  std::vector<uint8_t> page = MakePage(kH, 8);
  SVaroFuncPtrList f{};
  VaroInitSampleSadFunc(&f, VaroCPUFeatureDetect(nullptr));
  VaroInitScreenMeFuncs(&f, VaroCPUFeatureDetect(nullptr));
  std::vector<uint16_t> costs(8001);
  // The cost is the distance from zero, capped at 60: 13 costs 13, -7 costs 7 and 200 costs 60.
  // Index 4000 is the zero difference, which is why the search gets a pointer to the middle of the
  // table and can index it with negative values.
  for (int32_t d = -4000; d <= 4000; ++d) costs[d + 4000] = static_cast<uint16_t>(std::min(d < 0 ? -d : d, 60));
  SScreenBlockFeatureStorage storage{};
  SSlice slice{};
  // The allowed range of 64 in each direction contains the displacement (13, -7).
  slice.sMvMin = SMVUnitXY{-64, -64};
  slice.sMvMax = SMVUnitXY{64, 64};
  constexpr int32_t kX = 960, kY = 520;
  alignas(16) uint8_t src[256];
  // The block is cut from row 513, column 973 of the same page, so an exact match with a SAD of 0
  // exists at (13, -7) from (960, 520).
  for (int32_t y = 0; y < 16; ++y) std::memcpy(src + 16 * y, &page[(kY - 7 + y) * kStride + kX + 13], 16);
  const PIntegerSearchFunc kpfSearch = state.range(0) == 0 ? VaroMeScreenDiamondCross : VaroMeScreenHexagonCross;
  for (auto _ : state) {
    // Rebuilt on each pass, because the search leaves its result in it and a second run would
    // otherwise start from the first one's answer.
    SBlockMe me{};
    me.pMvdCostTable = costs.data() + 4000;
    me.uiBlockSize = BLOCK_16x16;
    me.pEncMb = src;
    me.pRefMbAtZero = me.pRefMb = &page[kY * kStride + kX];
    me.iBlockPixX = kX;
    me.iBlockPixY = kY;
    // Starting from the infinite cost means that no earlier result limits the search.
    me.uiSadCost = kMeInfiniteCost;
    me.pRefFeatureIndex = &storage;
    kpfSearch(&f, &me, &slice, 16, kStride);
    benchmark::DoNotOptimize(me.sMv);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScreenSearch16x16)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The scroll candidate hook alone, called through the function table as the
// inter decision calls it, once per macroblock of a 1080p picture with a
// scroll of 40 rows found. Items are macroblocks.
void BM_ScrollMvHook(benchmark::State& state) {
  using namespace VaroEnc;
  SVaroFuncPtrList f{};
  f.pfScrollMvHook = VaroMdSetScrollMvCandidate;
  SVAAFrameInfoExt vaa{};
  vaa.sScrollDetectInfo.bScrollFound = true;
  vaa.sScrollDetectInfo.iScrollY = 40;
  // The height is rounded up to whole macroblocks: 1080 rows make 68, and 120 x 68 = 8160.
  constexpr int32_t kMbs = (kW / 16) * ((kH + 15) / 16);
  std::vector<SVaroMD> md(64);
  for (auto _ : state) {
    for (int32_t i = 0; i < kMbs; ++i) {
      // The 64 records are reused in turn. The mask works as a remainder because 64 is a power of
      // two, so the vector size and the mask have to change together.
      SVaroMD* pMd = &md[static_cast<size_t>(i) & 63];
      PScrollMvHookFunc pfHook = f.pfScrollMvHook;
      // Hides the pointer's value from the compiler, which could otherwise see the one assignment
      // above and turn the indirect call into a direct or inlined one.
      benchmark::DoNotOptimize(pfHook);
      pfHook(&vaa, pMd);
      benchmark::DoNotOptimize(pMd->sMe16x16.sCandidateMv);
    }
  }
  // Record 0 is written on every pass, so one look after the loop shows that the hook took over
  // the scroll without adding to the time.
  if (md[0].sMe16x16.sCandidateMv.iMvY != 40) state.SkipWithError("candidate not set");
  state.SetItemsProcessed(state.iterations() * kMbs);
}
BENCHMARK(BM_ScrollMvHook)->Unit(benchmark::kMicrosecond);

// The screen encoder over 1080p pictures: a still desktop with a small box
// moving, or text scrolling 8 rows per picture. Items are pictures.
void EncodeScreen(benchmark::State& state, bool bScroll) {
  ISVCEncoder* pEnc = nullptr;
  if (VaroCreateSVCEncoder(&pEnc) != 0) {
    state.SkipWithError("no encoder");
    return;
  }
  int32_t iLevel = 0;
  pEnc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &iLevel);
  SEncParamExt param;
  // The defaults come first, since the fields set below would be lost if they were filled in
  // afterwards.
  pEnc->GetDefaultParams(&param);
  param.iUsageType = SCREEN_CONTENT_REAL_TIME;
  param.iPicWidth = kW;
  param.iPicHeight = kH;
  param.iTargetBitrate = 2500000;
  param.fMaxFrameRate = 30.0f;
  param.sSpatialLayers[0].iVideoWidth = kW;
  param.sSpatialLayers[0].iVideoHeight = kH;
  param.sSpatialLayers[0].fFrameRate = 30.0f;
  param.sSpatialLayers[0].iSpatialBitrate = 2500000;
  if (pEnc->InitializeExt(&param) != 0) {
    state.SkipWithError("init failed");
    // From here on the encoder exists, so an early return has to destroy it; the failure above had
    // nothing to release.
    VaroDestroySVCEncoder(pEnc);
    return;
  }
  constexpr int32_t kPictures = 64;
  // The last position starts at row 8 x 63 = 504 and needs rows up to 1583 of the 1592 made here.
  std::vector<uint8_t> page = MakePage(kH + 8 * kPictures, 6);
  std::vector<uint8_t> luma(static_cast<size_t>(kW) * kH), chroma(static_cast<size_t>(kW / 2) * (kH / 2), 128);
  SSourcePicture pic{};
  pic.iColorFormat = VIDEO_FORMAT_I420;
  pic.iPicWidth = kW;
  pic.iPicHeight = kH;
  pic.iStride[0] = kW;
  pic.iStride[1] = pic.iStride[2] = kW / 2;
  pic.pData[0] = luma.data();
  // Both chroma planes share one buffer of constant 128, which is grey.
  pic.pData[1] = pic.pData[2] = chroma.data();
  SFrameBSInfo info{};
  int64_t iFrame = 0;
  for (auto _ : state) {
    const int32_t i = static_cast<int32_t>(iFrame % kPictures);
    const int32_t kiFirst = bScroll ? 8 * i : 0;
    // The full luma copy also wipes out the box drawn for the previous picture. It is inside the
    // timed loop, so it counts towards the time per picture.
    for (int32_t y = 0; y < kH; ++y) std::memcpy(&luma[y * kW], &page[(kiFirst + y) * kStride], kW);
    if (!bScroll) {
      // A 32x32 box of value 20 moves 4 samples to the right per picture. Its left edge goes from
      // 100 to 352, well inside the width.
      for (int32_t y = 400; y < 432; ++y) std::memset(&luma[y * kW + 100 + 4 * i], 20, 32);
    }
    // Taken from iFrame and not from the wrapped index, so the timestamps keep rising. Steps of 33
    // ms approximate 30 pictures per second.
    pic.uiTimeStamp = iFrame * 33;
    if (pEnc->EncodeFrame(&pic, &info) != 0) state.SkipWithError("encode failed");
    ++iFrame;
  }
  state.SetItemsProcessed(state.iterations());
  pEnc->Uninitialize();
  VaroDestroySVCEncoder(pEnc);
}

void BM_EncodeStillDesktop(benchmark::State& state) { EncodeScreen(state, false); }
// 64 iterations equal kPictures, so each position is encoded once and the content never jumps back
// to its start. The first picture is part of the average.
BENCHMARK(BM_EncodeStillDesktop)->Unit(benchmark::kMillisecond)->Iterations(64);

void BM_EncodeScrollingText(benchmark::State& state) { EncodeScreen(state, true); }
BENCHMARK(BM_EncodeScrollingText)->Unit(benchmark::kMillisecond)->Iterations(64);

}  // namespace
