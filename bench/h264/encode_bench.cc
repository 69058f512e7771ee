// Speed of the software encoder on I pictures and on P pictures in the
// bitrate mode: 1280x720 at a fixed QP of
// 26, one slice, the portable kernels, in process through the encoder
// object as h264_encode drives it. The pictures are testsrc2 made by ffmpeg
// when it is installed, else a synthetic pattern.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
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

// Picture n of a w x h I420 clip of `frames` pictures.
SSourcePicture ClipPicture(const std::vector<uint8_t>& clip, int w, int h, int frames, int64_t n) {
  const size_t kBytes = static_cast<size_t>(w) * h * 3 / 2;
  SSourcePicture pic{};
  pic.iColorFormat = VIDEO_FORMAT_I420;
  pic.iPicWidth = w;
  pic.iPicHeight = h;
  pic.iStride[0] = w;
  pic.iStride[1] = pic.iStride[2] = w / 2;
  pic.pData[0] = const_cast<uint8_t*>(clip.data() + (n % frames) * kBytes);
  pic.pData[1] = pic.pData[0] + static_cast<size_t>(w) * h;
  pic.pData[2] = pic.pData[1] + static_cast<size_t>(w) * h / 4;
  pic.uiTimeStamp = n * 33;
  return pic;
}

void CloseEncoder(ISVCEncoder* pEncoder) {
  if (pEncoder == nullptr) return;
  pEncoder->Uninitialize();
  VaroDestroySVCEncoder(pEncoder);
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
  SFrameBSInfo info{};
  int64_t iPictures = 0, iBytes = 0;
  for (auto _ : state) {
    SSourcePicture pic = ClipPicture(kClip, kWidth, kHeight, kFrames, iPictures);
    if (pEncoder->EncodeFrame(&pic, &info) != 0) {
      state.SkipWithError("EncodeFrame failed");
      break;
    }
    iBytes += info.iFrameSizeInBytes;
    ++iPictures;
  }
  state.SetItemsProcessed(iPictures);
  state.counters["bytes_per_picture"] = iPictures > 0 ? static_cast<double>(iBytes) / iPictures : 0;
  CloseEncoder(pEncoder);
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

// A w x h encoder at a fixed QP with `slices` fixed slices and load balancing
// on `threads` threads; null after SkipWithError when it cannot be set up.
ISVCEncoder* SliceThreadEncoder(benchmark::State& state, int w, int h, int threads, int slices) {
  SEncParamExt param;
  ISVCEncoder* pEncoder = QuietEncoder(state, &param);
  if (!pEncoder) return nullptr;
  param.iPicWidth = w;
  param.iPicHeight = h;
  param.iRCMode = RC_OFF_MODE;
  param.fMaxFrameRate = 30;
  param.uiIntraPeriod = 0;
  param.iMultipleThreadIdc = static_cast<uint16_t>(threads);
  param.bLoadBalancing = true;
  param.iLoopFilterDisableIdc = 2;
  param.sSpatialLayers[0].iVideoWidth = w;
  param.sSpatialLayers[0].iVideoHeight = h;
  param.sSpatialLayers[0].fFrameRate = 30;
  param.sSpatialLayers[0].iDLayerQp = 26;
  param.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
  param.sSpatialLayers[0].sSliceArgument.uiSliceNum = static_cast<uint32_t>(slices);
  if (pEncoder->InitializeExt(&param) != 0) {
    state.SkipWithError("InitializeExt failed");
    VaroDestroySVCEncoder(pEncoder);
    return nullptr;
  }
  return pEncoder;
}

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Wall-clock speed of an I picture followed by P pictures with fixed slices
// (arg 2: four, or as many as threads, which the automatic set-up gives) and
// load balancing, by thread count (arg 1) at 1280x720 (arg 0 = 0) or
// 1920x1088 (arg 0 = 1). The vector kernels the CPU has are used.
void BM_EncodeSliceThreads(benchmark::State& state) {
  const int w = state.range(0) == 0 ? 1280 : 1920;
  const int h = state.range(0) == 0 ? 720 : 1088;
  constexpr int kClipFrames = 10;
  const std::vector<uint8_t> kClip = SizedClip(w, h, kClipFrames);
  ISVCEncoder* pEncoder =
      SliceThreadEncoder(state, w, h, static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
  if (!pEncoder) return;
  SFrameBSInfo info{};
  int64_t iPictures = 0;
  for (auto _ : state) {
    SSourcePicture pic = ClipPicture(kClip, w, h, kClipFrames, iPictures);
    if (pEncoder->EncodeFrame(&pic, &info) != 0) {
      state.SkipWithError("EncodeFrame failed");
      break;
    }
    ++iPictures;
  }
  state.SetItemsProcessed(iPictures);
  CloseEncoder(pEncoder);
}
BENCHMARK(BM_EncodeSliceThreads)
    ->ArgsProduct({{0, 1}, {1, 2, 4}, {4}})
    ->ArgsProduct({{0, 1}, {1, 2}, {2}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The speed-up of threads over one thread on a machine whose speed drifts:
// a 1-thread and an N-thread encoder (arg 1) with the same slices (arg 2)
// code the same pictures in turn, picture by picture, so a slow spell of the
// machine falls on both, and each goes first every other picture. Counter
// "speedup" is the 1-thread time over the N-thread time; "ms_1" and "ms_n" are
// their times a picture, and "cpu_n_over_1" is the processor time all threads
// of the process spent on the N-thread pictures over that of the 1-thread ones
// (the pool's threads only work for the N-thread encoder). Sizes as above.
void BM_SliceThreadSpeedup(benchmark::State& state) {
  const int w = state.range(0) == 0 ? 1280 : 1920;
  const int h = state.range(0) == 0 ? 720 : 1088;
  const int kSlices = static_cast<int>(state.range(2));
  constexpr int kClipFrames = 10;
  const std::vector<uint8_t> kClip = SizedClip(w, h, kClipFrames);
  // The threaded encoder comes first: the first encoder sizes the shared pool.
  ISVCEncoder* pThreaded = SliceThreadEncoder(state, w, h, static_cast<int>(state.range(1)), kSlices);
  ISVCEncoder* pSingle = pThreaded ? SliceThreadEncoder(state, w, h, 1, kSlices) : nullptr;
  if (!pSingle) {
    CloseEncoder(pThreaded);
    return;
  }
  SFrameBSInfo info{};
  int64_t iPictures = 0;
  double fSingle = 0, fThreaded = 0, fSingleCpu = 0, fThreadedCpu = 0;
  for (auto _ : state) {
    SSourcePicture pic = ClipPicture(kClip, w, h, kClipFrames, iPictures);
    // Each goes first every other picture, so neither always finds the
    // source picture in the cache.
    bool bFailed = false;
    for (int k = 0; k < 2; ++k) {
      const bool kbSingle = (k == 0) == (iPictures % 2 == 0);
      const double kfCpu0 = ProcessCpuSeconds();
      const auto t0 = std::chrono::steady_clock::now();
      bFailed |= (kbSingle ? pSingle : pThreaded)->EncodeFrame(&pic, &info) != 0;
      (kbSingle ? fSingle : fThreaded) += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      (kbSingle ? fSingleCpu : fThreadedCpu) += ProcessCpuSeconds() - kfCpu0;
    }
    if (bFailed) {
      state.SkipWithError("EncodeFrame failed");
      break;
    }
    ++iPictures;
  }
  if (iPictures > 0 && fThreaded > 0) {
    state.counters["speedup"] = fSingle / fThreaded;
    state.counters["ms_1"] = 1e3 * fSingle / static_cast<double>(iPictures);
    state.counters["ms_n"] = 1e3 * fThreaded / static_cast<double>(iPictures);
    if (fSingleCpu > 0) state.counters["cpu_n_over_1"] = fThreadedCpu / fSingleCpu;
  }
  CloseEncoder(pSingle);
  CloseEncoder(pThreaded);
}
BENCHMARK(BM_SliceThreadSpeedup)
    ->ArgsProduct({{0, 1}, {2, 4}, {4}})
    ->ArgsProduct({{0, 1}, {2}, {2}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
