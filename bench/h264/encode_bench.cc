// Speed of the software encoder on I pictures and on P pictures in the
// bitrate mode: 1280x720 at a fixed QP of
// 26, one slice, the portable kernels, in process through the encoder
// object as h264_encode drives it. The pictures are testsrc2 made by ffmpeg
// when it is installed, else a synthetic pattern.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "codec/h264/api/svc_encoder.h"
#include "codec/h264/common/cpu.h"

namespace {

constexpr int kWidth = 1280, kHeight = 720, kFrames = 10;
constexpr size_t kFrameBytes = static_cast<size_t>(kWidth) * kHeight * 3 / 2;

// `frames` pictures of ffmpeg's testsrc2 at w x h into `clip` (sized for
// them); false when ffmpeg could not make them.
bool Testsrc2(int w, int h, int frames, std::vector<uint8_t>* clip) {
  const std::string kPath = "/tmp/lumen_encode_bench_" + std::to_string(getpid()) + "_" + std::to_string(w) + ".yuv";
  const std::string kCmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
                           std::to_string(h) + ":rate=30 -frames:v " + std::to_string(frames) +
                           " -pix_fmt yuv420p -f rawvideo " + kPath + " 2>/dev/null";
  bool bOk = false;
  if (std::system(kCmd.c_str()) == 0) {
    if (FILE* f = std::fopen(kPath.c_str(), "rb")) {
      bOk = std::fread(clip->data(), 1, clip->size(), f) == clip->size();
      std::fclose(f);
    }
  }
  std::remove(kPath.c_str());
  return bOk;
}

// A quiet encoder with its default parameters in `param`; null when it
// cannot be made (the benchmark is then skipped).
ISVCEncoder* QuietEncoder(benchmark::State& state, SEncParamExt* param) {
  ISVCEncoder* pEncoder = nullptr;
  if (VaroCreateSVCEncoder(&pEncoder) != 0) {
    state.SkipWithError("cannot create the encoder");
    return nullptr;
  }
  int32_t iLevel = 0;
  pEncoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &iLevel);
  pEncoder->GetDefaultParams(param);
  return pEncoder;
}

std::vector<uint8_t> Clip() {
  std::vector<uint8_t> clip(kFrameBytes * kFrames);
  if (Testsrc2(kWidth, kHeight, kFrames, &clip)) return clip;
  // Gradients, rings and edges that move from picture to picture.
  for (int n = 0; n < kFrames; ++n) {
    uint8_t* p = clip.data() + n * kFrameBytes;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        const double r = std::hypot(x - 640.0 - 8 * n, y - 360.0);
        p[y * kWidth + x] = static_cast<uint8_t>(((x + 4 * n) / 40 % 2 ? 60 : 190) + 40 * std::sin(r / 9.0));
      }
    for (size_t i = kWidth * kHeight; i < kFrameBytes; ++i) p[i] = static_cast<uint8_t>(128 + (i / 97 + n) % 40);
  }
  return clip;
}

// Pictures of one encoder over the clip (which repeats every kFrames).
void RunEncoder(benchmark::State& state, SEncParamExt& param, ISVCEncoder* pEncoder);

void BM_EncodeP720pBitrate(benchmark::State& state) {
  VaroSetCpuFlagsMaskForTesting(0);
  SEncParamExt param;
  ISVCEncoder* pEncoder = QuietEncoder(state, &param);
  if (!pEncoder) return;
  param.iPicWidth = kWidth;
  param.iPicHeight = kHeight;
  param.iRCMode = RC_BITRATE_MODE;
  param.iTargetBitrate = 1500000;
  param.iMaxBitrate = 0;
  param.bEnableFrameSkip = false;
  param.fMaxFrameRate = 30;
  param.uiIntraPeriod = 0;
  param.iMultipleThreadIdc = 1;
  param.iComplexityMode = static_cast<int32_t>(state.range(0));
  param.sSpatialLayers[0].iVideoWidth = kWidth;
  param.sSpatialLayers[0].iVideoHeight = kHeight;
  param.sSpatialLayers[0].fFrameRate = 30;
  param.sSpatialLayers[0].iSpatialBitrate = 1500000;
  param.sSpatialLayers[0].iMaxSpatialBitrate = 0;
  RunEncoder(state, param, pEncoder);
}
BENCHMARK(BM_EncodeP720pBitrate)->Arg(LOW_COMPLEXITY)->Arg(HIGH_COMPLEXITY)->Unit(benchmark::kMillisecond);

void RunEncoder(benchmark::State& state, SEncParamExt& param, ISVCEncoder* pEncoder) {
  static const std::vector<uint8_t> kClip = Clip();
  if (pEncoder->InitializeExt(&param) != 0) {
    state.SkipWithError("InitializeExt failed");
    VaroDestroySVCEncoder(pEncoder);
    return;
  }
  SSourcePicture pic{};
  pic.iColorFormat = VIDEO_FORMAT_I420;
  pic.iPicWidth = kWidth;
  pic.iPicHeight = kHeight;
  pic.iStride[0] = kWidth;
  pic.iStride[1] = pic.iStride[2] = kWidth / 2;
  SFrameBSInfo info{};
  int64_t iPictures = 0, iBytes = 0;
  for (auto _ : state) {
    const uint8_t* p = kClip.data() + (iPictures % kFrames) * kFrameBytes;
    pic.pData[0] = const_cast<uint8_t*>(p);
    pic.pData[1] = pic.pData[0] + kWidth * kHeight;
    pic.pData[2] = pic.pData[1] + kWidth * kHeight / 4;
    pic.uiTimeStamp = iPictures * 33;
    if (pEncoder->EncodeFrame(&pic, &info) != 0) {
      state.SkipWithError("EncodeFrame failed");
      break;
    }
    iBytes += info.iFrameSizeInBytes;
    ++iPictures;
  }
  state.SetItemsProcessed(iPictures);
  state.counters["bytes_per_picture"] = iPictures > 0 ? static_cast<double>(iBytes) / iPictures : 0;
  pEncoder->Uninitialize();
  VaroDestroySVCEncoder(pEncoder);
  VaroSetCpuFlagsMaskForTesting(0xFFFFFFFFu);
}

void BM_EncodeIdr720p(benchmark::State& state) {
  VaroSetCpuFlagsMaskForTesting(0);  // portable kernels
  SEncParamExt param;
  ISVCEncoder* pEncoder = QuietEncoder(state, &param);
  if (!pEncoder) return;
  param.iPicWidth = kWidth;
  param.iPicHeight = kHeight;
  param.iRCMode = RC_OFF_MODE;
  param.fMaxFrameRate = 30;
  param.uiIntraPeriod = 1;
  param.iMultipleThreadIdc = 1;
  param.iComplexityMode = static_cast<int32_t>(state.range(0));
  param.sSpatialLayers[0].iVideoWidth = kWidth;
  param.sSpatialLayers[0].iVideoHeight = kHeight;
  param.sSpatialLayers[0].fFrameRate = 30;
  param.sSpatialLayers[0].iDLayerQp = 26;
  RunEncoder(state, param, pEncoder);
}
BENCHMARK(BM_EncodeIdr720p)->Arg(LOW_COMPLEXITY)->Arg(HIGH_COMPLEXITY)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// Pictures of a given size: testsrc2 by ffmpeg, else moving gradients.
std::vector<uint8_t> SizedClip(int w, int h, int frames) {
  const size_t kBytes = static_cast<size_t>(w) * h * 3 / 2;
  std::vector<uint8_t> clip(kBytes * frames);
  if (Testsrc2(w, h, frames, &clip)) return clip;
  for (int n = 0; n < frames; ++n) {
    uint8_t* p = clip.data() + n * kBytes;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) p[y * w + x] = static_cast<uint8_t>((x + 3 * y + 5 * n) * 7 / 5);
    for (size_t i = static_cast<size_t>(w) * h; i < kBytes; ++i) p[i] = static_cast<uint8_t>(128 + (i / 61 + n) % 30);
  }
  return clip;
}

// Wall-clock speed of an I picture followed by P pictures with four fixed
// slices and load balancing, by thread count (arg 1) at 1280x720 (arg 0 = 0)
// or 1920x1088 (arg 0 = 1). The vector kernels the CPU has are used.
void BM_EncodeSliceThreads(benchmark::State& state) {
  const int w = state.range(0) == 0 ? 1280 : 1920;
  const int h = state.range(0) == 0 ? 720 : 1088;
  constexpr int kClipFrames = 10;
  const std::vector<uint8_t> kClip = SizedClip(w, h, kClipFrames);
  const size_t kBytes = static_cast<size_t>(w) * h * 3 / 2;
  SEncParamExt param;
  ISVCEncoder* pEncoder = QuietEncoder(state, &param);
  if (!pEncoder) return;
  param.iPicWidth = w;
  param.iPicHeight = h;
  param.iRCMode = RC_OFF_MODE;
  param.fMaxFrameRate = 30;
  param.uiIntraPeriod = 0;
  param.iMultipleThreadIdc = static_cast<uint16_t>(state.range(1));
  param.bLoadBalancing = true;
  param.iLoopFilterDisableIdc = 2;
  param.sSpatialLayers[0].iVideoWidth = w;
  param.sSpatialLayers[0].iVideoHeight = h;
  param.sSpatialLayers[0].fFrameRate = 30;
  param.sSpatialLayers[0].iDLayerQp = 26;
  param.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
  param.sSpatialLayers[0].sSliceArgument.uiSliceNum = 4;
  if (pEncoder->InitializeExt(&param) != 0) {
    state.SkipWithError("InitializeExt failed");
    VaroDestroySVCEncoder(pEncoder);
    return;
  }
  SSourcePicture pic{};
  pic.iColorFormat = VIDEO_FORMAT_I420;
  pic.iPicWidth = w;
  pic.iPicHeight = h;
  pic.iStride[0] = w;
  pic.iStride[1] = pic.iStride[2] = w / 2;
  SFrameBSInfo info{};
  int64_t iPictures = 0;
  for (auto _ : state) {
    const uint8_t* p = kClip.data() + (iPictures % kClipFrames) * kBytes;
    pic.pData[0] = const_cast<uint8_t*>(p);
    pic.pData[1] = pic.pData[0] + static_cast<size_t>(w) * h;
    pic.pData[2] = pic.pData[1] + static_cast<size_t>(w) * h / 4;
    pic.uiTimeStamp = iPictures * 33;
    if (pEncoder->EncodeFrame(&pic, &info) != 0) {
      state.SkipWithError("EncodeFrame failed");
      break;
    }
    ++iPictures;
  }
  state.SetItemsProcessed(iPictures);
  pEncoder->Uninitialize();
  VaroDestroySVCEncoder(pEncoder);
}
BENCHMARK(BM_EncodeSliceThreads)
    ->ArgsProduct({{0, 1}, {1, 2, 4}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
