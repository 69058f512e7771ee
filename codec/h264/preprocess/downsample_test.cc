// Downsampling: the kernels' sample rules, the choice of path and kernel
// for each size pair, and the quality against ffmpeg's scaler.
#include "codec/h264/preprocess/downsample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/h264/preprocess/vp_framework.h"
#include "codec/h264/testing/fixtures.h"

namespace VaroVP {
namespace {

TEST(DownsampleTest, BlockAverages) {
  // 6x6 source, samples 10 * row + column.
  std::vector<uint8_t> src(36);
  // Neighbours differ by 1 across and 10 down, so a 2x2 cell starting at a has the mean a + 5.5
  // and the double rounding yields a + 6.
  for (int32_t y = 0; y < 6; ++y) {
    for (int32_t x = 0; x < 6; ++x) src[y * 6 + x] = static_cast<uint8_t>(10 * y + x);
  }
  auto avg = [](int a, int b, int c, int d) { return (((a + b + 1) >> 1) + ((c + d + 1) >> 1) + 1) >> 1; };
  // The 0xEE fill differs from all expected averages, so an output that was skipped shows up as a
  // mismatch.
  std::vector<uint8_t> half(9, 0xEE);
  HalveDownsample_c(half.data(), 3, src.data(), 6, 6, 6);
  for (int32_t j = 0; j < 3; ++j) {
    for (int32_t i = 0; i < 3; ++i) {
      const int32_t a = src[2 * j * 6 + 2 * i];
      EXPECT_EQ(half[j * 3 + i], avg(a, a + 1, a + 10, a + 11)) << i << "," << j;
    }
  }
  // Rounding: 1, 2 / 2, 2 -> (2 + 2 + 1) >> 1 = 2; 0, 1 / 0, 0 -> (1 + 0 + 1) >> 1 = 1.
  const uint8_t kOdd[4] = {0, 1, 0, 0};
  uint8_t uiOut = 0;
  HalveDownsample_c(&uiOut, 1, kOdd, 2, 2, 2);
  EXPECT_EQ(uiOut, 1);
  // Third and quarter read the top-left 2x2 of each cell only.
  std::vector<uint8_t> third(4, 0xEE);
  // The last two arguments are a source width of 6 and a destination height of 2, giving 2x2
  // outputs from cells starting at 0, 3, 30 and 33.
  OneThirdDownsample_c(third.data(), 2, src.data(), 6, 6, 2);
  EXPECT_EQ(third, (std::vector<uint8_t>{static_cast<uint8_t>(avg(0, 1, 10, 11)), static_cast<uint8_t>(avg(3, 4, 13, 14)),
                                         static_cast<uint8_t>(avg(30, 31, 40, 41)),
                                         static_cast<uint8_t>(avg(33, 34, 43, 44))}));
  std::vector<uint8_t> quarter(1, 0xEE);
  // 6 >> 2 is 1, so a 6x6 source has one whole 4x4 cell; the remaining two columns and rows play
  // no part.
  QuarterDownsample_c(quarter.data(), 1, src.data(), 6, 6, 6);
  EXPECT_EQ(quarter[0], avg(0, 1, 10, 11));
  // Too small: nothing written.
  std::vector<uint8_t> none(4, 0xEE);
  // Each call falls under a different limit: width 1 below 2, width 3 below 4, and no destination
  // rows.
  HalveDownsample_c(none.data(), 2, src.data(), 6, 1, 6);
  QuarterDownsample_c(none.data(), 2, src.data(), 6, 3, 6);
  OneThirdDownsample_c(none.data(), 2, src.data(), 6, 6, 0);
  EXPECT_EQ(none, std::vector<uint8_t>(4, 0xEE));
}

TEST(DownsampleTest, ScaleFactors) {
  // An exact ratio of 3 gives 3 x 65536; the 2:1 case at the end gives 2 x 32768.
  EXPECT_EQ(DownsampleScaleFactor(1920, 640, 16), 196608);
  // The single-precision 1280 / 426 times 65536 is 196915.68..: rounded up.
  EXPECT_EQ(DownsampleScaleFactor(1280, 426, 16), 196916);
  EXPECT_EQ(DownsampleScaleFactor(1280, 426, 15), 98458);  // 98457.84..
  EXPECT_EQ(DownsampleScaleFactor(720, 360, 15), 65536);
}

// Checks the copied last row and column against positions recomputed from the scale factors, then
// one interpolated sample against the range of its four neighbours. Both kernels share the checks
// and differ only in the horizontal shift.
TEST(DownsampleTest, BilinearEdgesAreCopies) {
  // 16x8 source of a ramp; 5x3 output.
  const int32_t kiSw = 16, kiSh = 8, kiDw = 5, kiDh = 3;
  std::vector<uint8_t> src(kiSw * kiSh);
  for (int32_t y = 0; y < kiSh; ++y) {
    for (int32_t x = 0; x < kiSw; ++x) src[y * kiSw + x] = static_cast<uint8_t>(7 * x + 29 * y + (x * y) % 5);
  }
  for (bool bFast : {true, false}) {
    SCOPED_TRACE(bFast ? "fast" : "accurate");
    std::vector<uint8_t> dst(kiDw * kiDh, 0);
    (bFast ? GeneralDownsampleFast_c : GeneralDownsampleAccurate_c)(dst.data(), kiDw, kiDw, kiDh, src.data(), kiSw,
                                                                    kiSw, kiSh);
    const int32_t kiShiftX = bFast ? 16 : 15;
    const uint32_t kuiScaleX = DownsampleScaleFactor(kiSw, kiDw, kiShiftX);
    const uint32_t kuiScaleY = DownsampleScaleFactor(kiSh, kiDh, 15);
    // Rows 0 and 1 end in the sample at the last position; row 2 copies all.
    for (int32_t j = 0; j < kiDh; ++j) {
      // The vertical step is 87381, so the three output rows sit at source rows 0, 3 and 5.
      // Columns step by 3.2 from 0.5 and land on 0, 3, 6, 10 and 13.
      const uint32_t r = (16384 + j * kuiScaleY) >> 15;
      for (int32_t i = 0; i < kiDw; ++i) {
        // Interpolated outputs are skipped here, as they need not equal any one source sample.
        if (j < kiDh - 1 && i < kiDw - 1) continue;
        const uint32_t c = ((1u << (kiShiftX - 1)) + i * kuiScaleX) >> kiShiftX;
        EXPECT_EQ(dst[j * kiDw + i], src[r * kiSw + c]) << i << "," << j;
      }
    }
    // Inside: between the four samples around the position.
    const uint32_t x = (1u << (kiShiftX - 1)) + kuiScaleX, y = 16384 + kuiScaleY;
    const uint32_t c = x >> kiShiftX, r = y >> 15;
    const uint8_t kLo = std::min({src[r * kiSw + c], src[r * kiSw + c + 1], src[(r + 1) * kiSw + c],
                                  src[(r + 1) * kiSw + c + 1]});
    const uint8_t kHi = std::max({src[r * kiSw + c], src[r * kiSw + c + 1], src[(r + 1) * kiSw + c],
                                  src[(r + 1) * kiSw + c + 1]});
    EXPECT_GE(dst[kiDw + 1], kLo);
    EXPECT_LE(dst[kiDw + 1], kHi);
  }
  // At a whole position the accurate form gives the sample itself; the
  // fast form's weights fall a little short of one.
  std::vector<uint8_t> flat(64, 200), out(16, 0);
  // The weights sum to 32767 x 32767, slightly under 2^30, so a flat 200 comes to about 199.99
  // before rounding restores it.
  GeneralDownsampleAccurate_c(out.data(), 4, 4, 4, flat.data(), 8, 8, 8);
  EXPECT_EQ(out, std::vector<uint8_t>(16, 200));
  // One row or column: copies only.
  std::vector<uint8_t> one(3, 0);
  // With one output row the interpolating loop has no iterations, leaving just the final copying
  // row.
  GeneralDownsampleFast_c(one.data(), 3, 3, 1, src.data(), kiSw, kiSw, kiSh);
  EXPECT_EQ(one, (std::vector<uint8_t>{src[0], src[5], src[11]}));  // x = 0.5 + i x 5.33
}

// Kernels that record their calls instead of scaling.
struct KernelCall {
  // Sizes are recorded as the kernel received them. For Third the height is therefore the
  // destination's, while the other kernels report source sizes.
  std::string kernel;
  int32_t width, height;
  int32_t into;  // 0, 1: sample set; 2: the destination
};
// Kernels are plain function pointers with no context argument, so the recorders reach their log
// and the strategy under test through globals. RunRecorded resets both, and runs must not overlap.
std::vector<KernelCall> g_calls;
const CDownsampling* g_pStrategy = nullptr;

// Identifies a target by comparing it with the start of each scratch plane, which works because
// kernels are handed whole planes. It must run while g_pStrategy is set, so the recorders call it
// during Process and store the result.
int32_t Into(const uint8_t* p) {
  for (int32_t k = 0; k < 2; ++k) {
    for (int32_t i = 0; i < 3; ++i) {
      if (p == g_pStrategy->SampleBufferForTesting(k, i)) return k;
    }
  }
  return 2;
}
// The stringised macro argument becomes the kernel name in the log, so the names used here must
// match the expected strings below. Samples and strides are ignored.
#define RECORDER(NAME)                                                                       \
  void NAME(uint8_t* pDst, int32_t, const uint8_t*, int32_t, int32_t iW, int32_t iH) {      \
    g_calls.push_back({#NAME, iW, iH, Into(pDst)});                                          \
  }
RECORDER(Halve32)
RECORDER(Halve16)
RECORDER(Third)
RECORDER(Quarter)
#undef RECORDER
void GeneralLuma(uint8_t* pDst, int32_t, int32_t, int32_t, const uint8_t*, int32_t, int32_t iSw, int32_t iSh) {
  // Logs the last two arguments, the source size, because that shows whether a halving came before
  // the bilinear step.
  g_calls.push_back({"GeneralLuma", iSw, iSh, Into(pDst)});
}
void GeneralChroma(uint8_t* pDst, int32_t, int32_t, int32_t, const uint8_t*, int32_t, int32_t iSw, int32_t iSh) {
  g_calls.push_back({"GeneralChroma", iSw, iSh, Into(pDst)});
}

// Turns calls into text such as "Halve32 1920x1080 -> set0", so a failed comparison prints
// readable steps.
std::vector<std::string> Describe(const std::vector<KernelCall>& kCalls) {
  std::vector<std::string> out;
  for (const KernelCall& c : kCalls) {
    out.push_back(c.kernel + " " + std::to_string(c.width) + "x" + std::to_string(c.height) + " -> " +
                  (c.into == 2 ? "dst" : "set" + std::to_string(c.into)));
  }
  return out;
}

std::vector<std::string> RunRecorded(int32_t iSw, int32_t iSh, int32_t iSrcStride, int32_t iDw, int32_t iDh) {
  // Sixteen bytes can stand for planes of any size because the recorders touch no samples. Process
  // still needs non-null pointers, and the destination's must differ from the scratch planes.
  static uint8_t s_uiDummy[16];
  CDownsampling ds(0);
  EXPECT_FALSE(ds.BuffersMissing());
  SDownsampleFuncs& f = ds.FuncsForTesting();
  // Filled by position, so the order must follow the members of SDownsampleFuncs.
  f = {Halve32, Halve16, Third, Quarter, GeneralLuma, GeneralChroma};
  g_pStrategy = &ds;
  g_calls.clear();
  SPixelMap src{{s_uiDummy, s_uiDummy, s_uiDummy}, 8, {iSrcStride, iSrcStride / 2, iSrcStride / 2}, 0, 0, iSw, iSh,
                VP_FORMAT_I420};
  // Rounding up to 32 gives 640 for a 625-wide destination and 320 for its chroma. Tighter strides
  // would make Halve cut the widths that the table expects.
  const int32_t kiDstStride = (iDw + 31) / 32 * 32, kiDstCStride = (iDw / 2 + 31) / 32 * 32;
  SPixelMap dst{{s_uiDummy + 1, s_uiDummy + 1, s_uiDummy + 1}, 8, {kiDstStride, kiDstCStride, kiDstCStride}, 0, 0,
                iDw, iDh, VP_FORMAT_I420};
  EXPECT_EQ(ds.Process(0, &src, &dst), VP_RESULT_SUCCESS);
  // ds is about to be destroyed; the log already holds set numbers rather than pointers, so
  // Describe does not need it.
  g_pStrategy = nullptr;
  return Describe(g_calls);
}

TEST(DownsampleTest, HalvingStaysInsideRows) {
  // The kernels round the width up to 16 or 32 samples; a source or
  // destination whose rows end sooner is never read or written past them.
  const int32_t kiW = 36, kiH = 4;
  // The extra last byte is a guard. Stride 36 selects 16-wide runs, and 36 would round up to 48;
  // writing 24 outputs from the second row's start at 18 would run over index 36.
  std::vector<uint8_t> src(kiW * kiH, 9), dst(18 * 2 + 1, 0);
  SPixelMap s{{src.data(), src.data(), src.data()}, 8, {kiW, kiW, kiW}, 0, 0, kiW, kiH, VP_FORMAT_I420};
  SPixelMap d{{dst.data(), dst.data(), dst.data()}, 8, {18, 18, 18}, 0, 0, 18, 2, VP_FORMAT_I420};
  CDownsampling ds(0);
  ASSERT_EQ(ds.Process(0, &s, &d), VP_RESULT_SUCCESS);
  EXPECT_EQ(dst.back(), 0);
  // The last sample of the second row must still be written, so the width may not be cut below the
  // picture either.
  EXPECT_EQ(dst[35], 9);
}

TEST(DownsampleTest, PathAndKernelChoice) {
  using V = std::vector<std::string>;
  // stride is the luma source stride; RunRecorded halves it for chroma. The expected calls are in
  // order, luma before the two chroma planes at each step. Sources 4096 or 6144 wide exceed the
  // scratch width of 1920 once halved, which is what brings in the direct route.
  struct Case {
    const char* name;
    int32_t sw, sh, stride, dw, dh;
    V want;
  } const kCases[] = {
      {"720p to half: straight into the destination", 1280, 720, 1280, 640, 360,
       V{"Halve32 1280x720 -> dst", "Halve32 640x360 -> dst", "Halve32 640x360 -> dst"}},
      {"1080p to quarter: two halvings, no quarter kernel", 1920, 1080, 1920, 480, 270,
       V{"Halve32 1920x1080 -> set0", "Halve32 960x540 -> set0", "Halve32 960x540 -> set0",
         "Halve32 960x540 -> dst", "Halve32 480x270 -> dst", "Halve32 480x270 -> dst"}},
      {"1080p to third: halving then bilinear from 960x540", 1920, 1080, 1920, 640, 360,
       V{"Halve32 1920x1080 -> set0", "Halve32 960x540 -> set0", "Halve32 960x540 -> set0",
         "GeneralLuma 960x540 -> dst", "GeneralChroma 480x270 -> dst", "GeneralChroma 480x270 -> dst"}},
      {"4096x2160 to 720p: direct bilinear", 4096, 2160, 4096, 1280, 720,
       V{"GeneralLuma 4096x2160 -> dst", "GeneralChroma 2048x1080 -> dst", "GeneralChroma 2048x1080 -> dst"}},
      {"2160p to 1080p: buffered single halving", 3840, 2160, 3840, 1920, 1080,
       V{"Halve32 3840x2160 -> dst", "Halve32 1920x1080 -> dst", "Halve32 1920x1080 -> dst"}},
      {"4096x2160 to a quarter: direct quarter kernel", 4096, 2160, 4096, 1024, 540,
       V{"Quarter 4096x2160 -> dst", "Quarter 2048x1080 -> dst", "Quarter 2048x1080 -> dst"}},
      {"6144x1152 to a third: direct third kernel", 6144, 1152, 6144, 2048, 384,
       V{"Third 6144x384 -> dst", "Third 3072x192 -> dst", "Third 3072x192 -> dst"}},
      {"stride 1296: 16-wide halving", 1250, 720, 1296, 625, 360,
       V{"Halve16 1264x720 -> dst", "Halve16 624x360 -> dst", "Halve16 624x360 -> dst"}},
      {"stride 1280: 32-wide halving", 1250, 720, 1280, 625, 360,
       V{"Halve32 1280x720 -> dst", "Halve32 640x360 -> dst", "Halve32 640x360 -> dst"}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(RunRecorded(c.sw, c.sh, c.stride, c.dw, c.dh), c.want) << c.name;
  }
}

// ---- against ffmpeg's scaler ----

double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  // Sums squared differences over n samples. A mean squared error of 1 comes out at about 48.1 dB,
  // and higher means closer.
  double dSse = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    dSse += d * d;
  }
  // Identical planes would divide by zero, so they get a fixed high score that passes any limit
  // used here.
  if (dSse == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(n) / dSse);
}

// Scales one 1280x720 frame with both scalers and compares plane by plane. It needs an ffmpeg
// executable that the shell can find. The 640x360 cases exercise exact halving; the 426x240 ones
// halve to 640x360 first and then interpolate.
TEST(DownsampleIntegrationTest, CloseToFfmpegScaler) {
  struct Case {
    h264test::FixtureKind kind;
    int32_t dw, dh;
    const char* flags;
  } const kCases[] = {
      {h264test::FixtureKind::kTestsrc2, 640, 360, "area"},
      {h264test::FixtureKind::kMandelbrot, 640, 360, "area"},
      {h264test::FixtureKind::kTestsrc2, 426, 240, "bilinear"},
      {h264test::FixtureKind::kMandelbrot, 426, 240, "bilinear"},
  };
  const int32_t kiSw = 1280, kiSh = 720;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(h264test::FixtureName(c.kind)) + " " + c.flags);
    const h264test::SFixture kFix = h264test::MakeFixture(c.kind, kiSw, kiSh, 1);
    ASSERT_FALSE(kFix.path.empty());
    std::vector<uint8_t> src = h264test::ReadFile(kFix.path);
    ASSERT_EQ(src.size(), static_cast<size_t>(kiSw * kiSh * 3 / 2));
    // The name holds the flags and width but not the picture kind, so two cases share each file.
    // That works because ffmpeg overwrites it with -y and the result is read back before the next
    // case.
    const std::string kOut = h264test::ScratchDir() + "/scaled_" + c.flags + "_" + std::to_string(c.dw) + ".yuv";
    const std::string kCmd = "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt yuv420p -s " + std::to_string(kiSw) +
                             "x" + std::to_string(kiSh) + " -i " + kFix.path + " -vf scale=" + std::to_string(c.dw) +
                             ":" + std::to_string(c.dh) + ":flags=" + c.flags + " -f rawvideo -pix_fmt yuv420p " + kOut;
    ASSERT_EQ(std::system(kCmd.c_str()), 0);
    const std::vector<uint8_t> kRef = h264test::ReadFile(kOut);
    const int32_t kiCw = c.dw / 2, kiCh = c.dh / 2;
    const size_t kuiLuma = static_cast<size_t>(c.dw) * c.dh, kuiChroma = static_cast<size_t>(kiCw) * kiCh;
    ASSERT_EQ(kRef.size(), kuiLuma + 2 * kuiChroma);

    // Planes with strides of multiples of 32 and room for the kernels.
    const int32_t kiDstStride = (c.dw + 31) / 32 * 32, kiDstCStride = (kiCw + 31) / 32 * 32;
    // For a width of 426 the strides are 448 for luma and 224 for the 213-wide chroma, so the rows
    // carry padding that ffmpeg's output does not have.
    std::vector<uint8_t> y(static_cast<size_t>(kiDstStride) * c.dh), u(static_cast<size_t>(kiDstCStride) * kiCh),
        v(u.size());
    // The planes point into src without copying, so src must stay alive and unresized through
    // Process. Cr starts after luma and one quarter-size plane, hence the factor 5/4.
    SPixelMap sSrc{{src.data(), src.data() + kiSw * kiSh, src.data() + kiSw * kiSh * 5 / 4}, 8,
                   {kiSw, kiSw / 2, kiSw / 2}, 0, 0, kiSw, kiSh, VP_FORMAT_I420};
    SPixelMap sDst{{y.data(), u.data(), v.data()}, 8, {kiDstStride, kiDstCStride, kiDstCStride}, 0, 0, c.dw, c.dh,
                   VP_FORMAT_I420};
    EVpResult eResult;
    CVpFrameWork fw(1, eResult);
    ASSERT_EQ(fw.Process(VP_METHOD_DOWNSAMPLE, &sSrc, &sDst), VP_RESULT_SUCCESS);
    // Packs the rows without their padding, in Y, U, V order, so that the same offsets address
    // both pictures in the comparison.
    std::vector<uint8_t> ours;
    for (int32_t r = 0; r < c.dh; ++r) ours.insert(ours.end(), y.begin() + r * kiDstStride, y.begin() + r * kiDstStride + c.dw);
    for (auto* p : {&u, &v}) {
      for (int32_t r = 0; r < kiCh; ++r) {
        ours.insert(ours.end(), p->begin() + r * kiDstCStride, p->begin() + r * kiDstCStride + kiCw);
      }
    }
    const double kLuma = Psnr(ours.data(), kRef.data(), kuiLuma);
    const double kCb = Psnr(ours.data() + kuiLuma, kRef.data() + kuiLuma, kuiChroma);
    const double kCr = Psnr(ours.data() + kuiLuma + kuiChroma, kRef.data() + kuiLuma + kuiChroma, kuiChroma);
    std::printf("%s %s %dx%d: PSNR Y %.2f U %.2f V %.2f dB\n", h264test::FixtureName(c.kind), c.flags, c.dw, c.dh,
                kLuma, kCb, kCr);
    // 35 dB allows a mean squared error of about 20.6 and 30 dB about 65, so the two scalers need
    // to be close but not identical.
    EXPECT_GE(kLuma, 35.0);
    EXPECT_GE(kCb, 30.0);
    EXPECT_GE(kCr, 30.0);
  }
}

}  // namespace
}  // namespace VaroVP
