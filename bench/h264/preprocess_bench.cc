// Speed of the encoder's pre-processing: the statistics (method 6) of a
// 1280x720 picture pair through the frame work with the portable, SSE2 or
// every kernel the CPU has, and the copy of a 1280x720 input into the layer's source picture.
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
constexpr int kMbs = (kWidth / 16) * (kHeight / 16);
constexpr int kBorder = 32, kStride = kWidth + 2 * kBorder;

// A luma plane with a border, as the encoder's source pictures have:
// gradients and noise, the reference moved by a few samples.
struct LumaPlane {
  explicit LumaPlane(int iShift) : data(static_cast<size_t>(kStride) * (kHeight + 2 * kBorder)) {
    std::mt19937 rng(7);
    for (int y = 0; y < kHeight + 2 * kBorder; ++y) {
      for (int x = 0; x < kStride; ++x) {
        const int v = ((x + iShift) * 3 + y * 2) / 5 + static_cast<int>(rng() % 24);
        data[static_cast<size_t>(y) * kStride + x] = static_cast<uint8_t>(v & 0xFF);
      }
    }
  }
  uint8_t* Picture() { return data.data() + kBorder * kStride + kBorder; }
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
  const VaroCpuFlags kMask = VaroGetCpuFlagsMaskForTesting();
  const VaroCpuFlags kLevels[] = {0, CPU_FLAG_MMX | CPU_FLAG_MMXEXT | CPU_FLAG_SSE | CPU_FLAG_SSE2, ~0u};
  VaroSetCpuFlagsMaskForTesting(kLevels[state.range(1)]);
  EVpResult eResult = VP_RESULT_SUCCESS;
  CVpFrameWork fw(1, eResult);
  LumaPlane cur(0), ref(3);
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
  param.iCalcVariance = kMode != 1 && kMode != 2 ? 1 : 0;
  param.iCalcSsd = kMode == 1 || kMode == 2 ? 1 : 0;
  param.iCalcBackground = kMode == 2 || kMode == 3 ? 1 : 0;
  param.pResult = &result;
  result.iIntraEstimate = kMode >= 4 ? 1 : 0;
  result.iIntraBlockSize = kMode == 4 ? 16 : 8;
  SPixelMap c = cur.Map(), r = ref.Map();
  for (auto _ : state) {
    if (fw.Set(VP_METHOD_VAA, &param) != VP_RESULT_SUCCESS || fw.Process(VP_METHOD_VAA, &c, &r) != VP_RESULT_SUCCESS) {
      state.SkipWithError("method 6 failed");
      break;
    }
    benchmark::DoNotOptimize(result.iFrameSad);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * 2 * kWidth * kHeight);
  VaroSetCpuFlagsMaskForTesting(kMask);
}
BENCHMARK(BM_VaaStatistics720p)->ArgsProduct({{0, 1, 2, 3, 4, 5}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

// BuildSpatialPicList of one 1280x720 layer: the input is copied into the
// layer's current source picture; nothing is denoised or scaled.
void BM_BuildSpatialPicList720p(benchmark::State& state) {
  const VaroCpuFlags kMask = VaroGetCpuFlagsMaskForTesting();
  VaroSetCpuFlagsMaskForTesting(0);
  SEncParamExt ext;
  VaroEnc::FillDefaultParams(&ext);
  ext.iPicWidth = kWidth;
  ext.iPicHeight = kHeight;
  ext.iRCMode = RC_OFF_MODE;
  ext.fMaxFrameRate = 30.0f;
  ext.uiIntraPeriod = 1;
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
    if (pVpp->BuildSpatialPicList(pCtx, &pic) != 1) {
      state.SkipWithError("BuildSpatialPicList failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(y.size() + u.size() + v.size()));
  VaroEnc::VaroUninitEncoderExt(&pCtx);
  VaroSetCpuFlagsMaskForTesting(kMask);
}
BENCHMARK(BM_BuildSpatialPicList720p)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
