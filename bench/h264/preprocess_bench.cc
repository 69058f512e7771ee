// Speed of the encoder's pre-processing: the statistics (method 6) of a
// 1280x720 picture pair through the frame work with the portable, SSE2 or
// every kernel the CPU has; downsampling and denoising at the portable and
// vector levels; background detection and adaptive quantisation with the
// portable kernels; and the copy of a
// 1280x720 input into the layer's source picture.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "codec/h264/common/cpu.h"
#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/encoder_init.h"
#include "codec/h264/preprocess/encoder_preprocess.h"
#include "codec/h264/preprocess/vp_framework.h"

namespace {

using namespace VaroVP;

constexpr int kWidth = 1280, kHeight = 720;
// 80 * 45 = 3600 macroblocks, the unit in which the statistics arrays are sized.
constexpr int kMbs = (kWidth / 16) * (kHeight / 16);
constexpr int kBorder = 32, kStride = kWidth + 2 * kBorder;

// A luma plane with a border, as the encoder's source pictures have:
// gradients and noise, the reference moved by a few samples.
struct LumaPlane {
  // Both planes use the same seed, so the noise is identical at equal positions and only the
  // gradient shifts. With a shift of 3, the value before noise at row 0 goes from 0 to 1 at x = 0
  // and from 1 to 3 at x = 2, which keeps the differences small but rarely zero.
  explicit LumaPlane(int iShift) : data(static_cast<size_t>(kStride) * (kHeight + 2 * kBorder)) {
    std::mt19937 rng(7);
    for (int y = 0; y < kHeight + 2 * kBorder; ++y) {
      for (int x = 0; x < kStride; ++x) {
        // The gradient reaches 1119 at the far corner, so the mask wraps it into a repeating ramp
        // of 0 to 255.
        const int v = ((x + iShift) * 3 + y * 2) / 5 + static_cast<int>(rng() % 24);
        data[static_cast<size_t>(y) * kStride + x] = static_cast<uint8_t>(v & 0xFF);
      }
    }
  }
  uint8_t* Picture() { return data.data() + kBorder * kStride + kBorder; }
  // The map borrows the plane's storage, so the plane must outlive it. Only the luma pointer is
  // set; the chroma pointers stay null.
  SPixelMap Map() {
    SPixelMap m{};
    m.pPlane[0] = Picture();
    m.iBitsPerSample = 8;
    m.iStride[0] = kStride;
    m.iRectWidth = kWidth;
    m.iRectHeight = kHeight;
    m.eFormat = VP_FORMAT_I420;
    return m;
  }
  std::vector<uint8_t> data;
};

// Argument: 0 SAD and sums (variance), 1 with SSD, 2 with SSD and the
// background statistics, 3 background then variance (two passes), 4 and 5
// variance with the 16x16 or the 8x8 intra estimates. Second argument: 0
// portable kernels, 1 SSE2 at most, 2 everything the CPU has.
void BM_VaaStatistics720p(benchmark::State& state) {
  // The mask is process-wide state, so it is saved here and put back at the end; otherwise later
  // benchmarks would run at this one's level.
  const VaroCpuFlags kMask = VaroGetCpuFlagsMaskForTesting();
  const VaroCpuFlags kLevels[] = {0, CPU_FLAG_MMX | CPU_FLAG_MMXEXT | CPU_FLAG_SSE | CPU_FLAG_SSE2, ~0u};
  // Set before the framework is built, so that kernel choices made from then on see the limited
  // features.
  VaroSetCpuFlagsMaskForTesting(kLevels[state.range(1)]);
  EVpResult eResult = VP_RESULT_SUCCESS;
  CVpFrameWork fw(1, eResult);
  LumaPlane cur(0), ref(3);
  // Fields kept for 8x8 blocks need four entries per macroblock, 14400 in all, and those for 16x16
  // blocks need 3600. The result structure only points at these vectors.
  std::vector<int32_t> sad(4 * kMbs), ssd(kMbs), sum(kMbs), sq(kMbs), diff(4 * kMbs), intra8(4 * kMbs),
      intra16(kMbs);
  std::vector<uint8_t> mad(4 * kMbs);
  SVaaCalcResult result{};
  result.pSad8x8 = sad.data();
  result.pSsd16x16 = ssd.data();
  result.pSum16x16 = sum.data();
  result.pSumOfSquare16x16 = sq.data();
  result.pSumOfDiff8x8 = diff.data();
  result.pMad8x8 = mad.data();
  result.pIntraSad8x8 = intra8.data();
  result.pIntraSad16x16 = intra16.data();
  const int64_t kMode = state.range(0);
  SVaaCalcParam param{};
  // Modes 0, 3, 4 and 5 ask for variance, 1 and 2 for SSD, and 2 and 3 for background as well.
  // Mode 3 is thus the one that combines variance with background.
  param.iCalcVariance = kMode != 1 && kMode != 2 ? 1 : 0;
  param.iCalcSsd = kMode == 1 || kMode == 2 ? 1 : 0;
  param.iCalcBackground = kMode == 2 || kMode == 3 ? 1 : 0;
  param.pResult = &result;
  result.iIntraEstimate = kMode >= 4 ? 1 : 0;
  result.iIntraBlockSize = kMode == 4 ? 16 : 8;
  SPixelMap c = cur.Map(), r = ref.Map();
  for (auto _ : state) {
    // Set comes before Process, and both are timed. A failure leaves through break rather than
    // return, so the mask is still restored below.
    if (fw.Set(VP_METHOD_VAA, &param) != VP_RESULT_SUCCESS || fw.Process(VP_METHOD_VAA, &c, &r) != VP_RESULT_SUCCESS) {
      state.SkipWithError("method 6 failed");
      break;
    }
    benchmark::DoNotOptimize(result.iFrameSad);
    benchmark::ClobberMemory();
  }
  // The factor 2 counts the luma of both pictures, 1,843,200 bytes per pass.
  state.SetBytesProcessed(state.iterations() * 2 * kWidth * kHeight);
  VaroSetCpuFlagsMaskForTesting(kMask);
}
BENCHMARK(BM_VaaStatistics720p)->ArgsProduct({{0, 1, 2, 3, 4, 5}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

// A 4:2:0 picture of gradients and noise with strides of multiples of 32.
struct Picture420 {
  // Strides round up to 32: a width of 426 gives 448 for luma, and its chroma width of 213 gives
  // 224. The initialisers rely on the member order below, as y and u are sized from the strides
  // and v from u, so the vectors must stay declared after the integers.
  Picture420(int iWidth, int iHeight, uint32_t uiSeed)
      : width(iWidth), height(iHeight), stride((iWidth + 31) / 32 * 32), cstride((iWidth / 2 + 31) / 32 * 32),
        y(static_cast<size_t>(stride) * iHeight), u(static_cast<size_t>(cstride) * (iHeight / 2)), v(u.size()) {
    std::mt19937 rng(uiSeed);
    for (int r = 0; r < iHeight; ++r) {
      for (int c = 0; c < stride; ++c) y[static_cast<size_t>(r) * stride + c] = static_cast<uint8_t>((c * 3 + r * 2) / 5 + rng() % 24);
    }
    for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(100 + rng() % 40), v[i] = static_cast<uint8_t>(140 + rng() % 40);
  }
  SPixelMap Map() {
    SPixelMap m{};
    m.pPlane[0] = y.data();
    m.pPlane[1] = u.data();
    m.pPlane[2] = v.data();
    m.iBitsPerSample = 8;
    m.iStride[0] = stride;
    m.iStride[1] = m.iStride[2] = cstride;
    m.iRectWidth = width;
    m.iRectHeight = height;
    m.eFormat = VP_FORMAT_I420;
    return m;
  }
  int width, height, stride, cstride;
  std::vector<uint8_t> y, u, v;
};

// Feature masks by benchmark argument: portable, SSE2, SSSE3, SSE4.1, AVX2.
constexpr VaroCpuFlags kLevelMasks[] = {0, 0xF, 0x21F, 0x63F, 0x40E3F};
constexpr const char* kLevelNames[] = {"c", "sse2", "ssse3", "sse41", "avx2"};

// Method 5. Arguments: source and destination sizes, level.
void BM_Downsample(benchmark::State& state) {
  const VaroCpuFlags kMask = VaroGetCpuFlagsMaskForTesting();
  VaroSetCpuFlagsMaskForTesting(kLevelMasks[state.range(4)]);
  state.SetLabel(kLevelNames[state.range(4)]);
  EVpResult eResult = VP_RESULT_SUCCESS;
  CVpFrameWork fw(1, eResult);
  Picture420 src(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 1);
  Picture420 dst(static_cast<int>(state.range(2)), static_cast<int>(state.range(3)), 2);
  SPixelMap s = src.Map(), d = dst.Map();
  for (auto _ : state) {
    fw.Process(VP_METHOD_DOWNSAMPLE, &s, &d);
    benchmark::ClobberMemory();
  }
  // 4:2:0 data has one and a half bytes per pixel; only the source is counted, 3,110,400 bytes for
  // 1920x1080.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(src.width) * src.height * 3 / 2);
  VaroSetCpuFlagsMaskForTesting(kMask);
}
// The two products add up to eight runs: an exact halving at three levels, and a reduction to
// about a third at five.
BENCHMARK(BM_Downsample)
    ->ArgsProduct({{1920}, {1080}, {960}, {540}, {0, 1, 2}})
    ->ArgsProduct({{1280}, {720}, {426}, {240}, {0, 1, 2, 3, 4}})
    ->Unit(benchmark::kMillisecond);

// Method 2 on a 1280x720 picture (in place; the content changes a little
// with every pass).
void BM_Denoise720p(benchmark::State& state) {
  const VaroCpuFlags kMask = VaroGetCpuFlagsMaskForTesting();
  VaroSetCpuFlagsMaskForTesting(kLevelMasks[state.range(0)]);
  state.SetLabel(kLevelNames[state.range(0)]);
  EVpResult eResult = VP_RESULT_SUCCESS;
  CVpFrameWork fw(1, eResult);
  Picture420 pic(kWidth, kHeight, 3);
  const Picture420 kOriginal = pic;
  SPixelMap m = pic.Map();
  for (auto _ : state) {
    state.PauseTiming();
    // The original samples are put back with the clock stopped, so every pass filters the same
    // content. The sizes are equal, so the vectors keep their storage and the pointers in m, taken
    // once before the loop, remain valid.
    pic.y = kOriginal.y;
    pic.u = kOriginal.u;
    pic.v = kOriginal.v;
    state.ResumeTiming();
    // The filter works in place, so there is no second picture to pass.
    fw.Process(VP_METHOD_DENOISE, &m, nullptr);
    benchmark::ClobberMemory();
  }
  VaroSetCpuFlagsMaskForTesting(kMask);
}
BENCHMARK(BM_Denoise720p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Statistics of a 1280x720 pair for methods 7 and 8, computed once.
struct Stats720p {
  // Equal seeds make the two pictures identical, so after the change below only rows 200 to 399
  // differ. That touches macroblock rows 12 to 24 and leaves the rest perfectly static. Flipping
  // the low five bits moves a sample by an odd amount from 1 to 31, such as 0x10 to 0x0F.
  Stats720p() : cur(kWidth, kHeight, 5), ref(kWidth, kHeight, 5) {
    // The reference: the same picture with a moving band.
    for (int r = 200; r < 400; ++r) {
      for (int c = 0; c < kWidth; ++c) ref.y[static_cast<size_t>(r) * ref.stride + c] ^= 0x1F;
    }
    // From here result points into this object's own vectors, so a copy of the object would still
    // refer to the first one's arrays. The benchmarks therefore build it in place and pass its
    // address on.
    result.pSad8x8 = sad.data();
    result.pSsd16x16 = ssd.data();
    result.pSum16x16 = sum.data();
    result.pSumOfSquare16x16 = sq.data();
    result.pSumOfDiff8x8 = diff.data();
    result.pMad8x8 = mad.data();
    result.pIntraSad8x8 = intra8.data();
    result.pIntraSad16x16 = intra16.data();
    result.pLambdaFactor = lambda.data();
    result.pDeltaQp = delta.data();
    result.pMbtreeQp = mbtree.data();
    result.fMbtreeStrength = 0.6f;
    result.iIntraEstimate = 1;
    result.iIntraBlockSize = 8;
    SVaaCalcParam p{};
    // Unlike the modes of the statistics benchmark, this asks for variance, background and SSD
    // together with the intra estimate.
    p.iCalcVariance = 1;
    p.iCalcBackground = 1;
    p.iCalcSsd = 1;
    p.pResult = &result;
    EVpResult e;
    CVpFrameWork fw(1, e);
    SPixelMap c = cur.Map(), r = ref.Map();
    fw.Set(VP_METHOD_VAA, &p);
    fw.Process(VP_METHOD_VAA, &c, &r);
  }
  Picture420 cur, ref;
  std::vector<int32_t> sad = std::vector<int32_t>(4 * kMbs), ssd = std::vector<int32_t>(kMbs),
                       sum = std::vector<int32_t>(kMbs), sq = std::vector<int32_t>(kMbs),
                       diff = std::vector<int32_t>(4 * kMbs), intra8 = std::vector<int32_t>(4 * kMbs),
                       intra16 = std::vector<int32_t>(kMbs);
  std::vector<uint8_t> mad = std::vector<uint8_t>(4 * kMbs);
  std::vector<float> lambda = std::vector<float>(kMbs), delta = std::vector<float>(kMbs),
                     mbtree = std::vector<float>(kMbs);
  SVaaCalcResult result{};
};

void BM_Background720p(benchmark::State& state) {
  // Building the pictures and their statistics happens before the loop and is not part of the
  // measured time.
  Stats720p s;
  EVpResult eResult = VP_RESULT_SUCCESS;
  CVpFrameWork fw(1, eResult);
  std::vector<uint8_t> map(kMbs);
  // The first member is the per-macroblock map handed to the method, the second the statistics
  // computed beforehand.
  SVpBackgroundParam p{map.data(), &s.result};
  SPixelMap c = s.cur.Map(), r = s.ref.Map();
  for (auto _ : state) {
    fw.Set(VP_METHOD_BACKGROUND, &p);
    fw.Process(VP_METHOD_BACKGROUND, &c, &r);
    benchmark::DoNotOptimize(map.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Background720p)->Unit(benchmark::kMicrosecond);

// Argument: 0 texture weights only, 1 with the 8x8 propagation offsets.
void BM_AdaptiveQuant720p(benchmark::State& state) {
  Stats720p s;
  // Changed after the statistics were gathered, so it does not recompute them; it only alters what
  // the quantisation method sees in the result.
  s.result.iIntraEstimate = static_cast<int32_t>(state.range(0));
  EVpResult eResult = VP_RESULT_SUCCESS;
  CVpFrameWork fw(1, eResult);
  std::vector<STextureUnit> texture(kMbs);
  SVpAqParam p{};
  p.pVaaInfo = &s.result;
  p.pMotionTextureUnit = texture.data();
  SPixelMap c = s.cur.Map(), r = s.ref.Map();
  for (auto _ : state) {
    fw.Set(VP_METHOD_ADAPTIVE_QUANT, &p);
    fw.Process(VP_METHOD_ADAPTIVE_QUANT, &c, &r);
    // Get follows Process and is timed with it; the average read on the next line comes from p
    // after this call.
    fw.Get(VP_METHOD_ADAPTIVE_QUANT, &p);
    benchmark::DoNotOptimize(p.fAverageTextureRatio);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_AdaptiveQuant720p)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// BuildSpatialPicList of one 1280x720 layer: the input is copied into the
// layer's current source picture; nothing is denoised or scaled.
void BM_BuildSpatialPicList720p(benchmark::State& state) {
  const VaroCpuFlags kMask = VaroGetCpuFlagsMaskForTesting();
  // Clearing all features before the context is created makes it choose its kernels under an empty
  // mask. Each way out of this function has to restore the saved value.
  VaroSetCpuFlagsMaskForTesting(0);
  SEncParamExt ext;
  VaroEnc::FillDefaultParams(&ext);
  ext.iPicWidth = kWidth;
  ext.iPicHeight = kHeight;
  ext.iRCMode = RC_OFF_MODE;
  ext.fMaxFrameRate = 30.0f;
  ext.uiIntraPeriod = 1;
  // Denoising and scene change detection are switched off, and the layer has the input's size, so
  // the copy dominates the measurement.
  ext.bEnableDenoise = false;
  ext.bEnableSceneChangeDetect = false;
  ext.sSpatialLayers[0].iVideoWidth = kWidth;
  ext.sSpatialLayers[0].iVideoHeight = kHeight;
  ext.sSpatialLayers[0].fFrameRate = 30.0f;
  ext.sSpatialLayers[0].iDLayerQp = 26;
  VaroEnc::SVaroSvcCodingParam p;
  p.FillDefault();
  VaroEnc::ParamTranscode(&p, &ext);
  VaroEnc::sVaroEncCtx* pCtx = nullptr;
  if (VaroEnc::VaroInitEncoderExt(&pCtx, &p, nullptr, nullptr) != 0) {
    state.SkipWithError("initialisation failed");
    VaroSetCpuFlagsMaskForTesting(kMask);
    return;
  }
  // Each chroma plane is a quarter of the luma: 921600 + 2 * 230400 = 1,382,400 bytes, the figure
  // reported per pass. The vectors must live through the loop, since pic holds only pointers to
  // them.
  std::vector<uint8_t> y(static_cast<size_t>(kWidth) * kHeight), u(y.size() / 4), v(y.size() / 4);
  for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>(i * 7 % 251);
  for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(60 + i % 50), v[i] = static_cast<uint8_t>(200 - i % 50);
  SSourcePicture pic{};
  pic.iColorFormat = VIDEO_FORMAT_I420;
  pic.iPicWidth = kWidth;
  pic.iPicHeight = kHeight;
  pic.iStride[0] = kWidth;
  pic.iStride[1] = pic.iStride[2] = kWidth / 2;
  pic.pData[0] = y.data();
  pic.pData[1] = u.data();
  pic.pData[2] = v.data();
  VaroEnc::CVaroPreProcess* pVpp = pCtx->pVpp;
  for (auto _ : state) {
    // With a single layer configured, 1 is the only result accepted. A failure breaks out instead
    // of returning, so the context is still released and the mask restored below.
    if (pVpp->BuildSpatialPicList(pCtx, &pic) != 1) {
      state.SkipWithError("BuildSpatialPicList failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(y.size() + u.size() + v.size()));
  // The context is released while the empty mask is still in force, and the mask is put back last.
  VaroEnc::VaroUninitEncoderExt(&pCtx);
  VaroSetCpuFlagsMaskForTesting(kMask);
}
BENCHMARK(BM_BuildSpatialPicList720p)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
