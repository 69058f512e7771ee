// CABAC streams with trellis quantisation through the encoder object: decoded
// by libavcodec and ffmpeg and compared with the encoder's reconstruction,
// with the vector kernels and with the portable ones alone; and, in the slow
// suite, the rate saving measured as a BD-rate over four QPs.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "codec/h264/common/cpu.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/testing/decode_compare.h"
#include "codec/h264/testing/encode_runner.h"
#include "codec/h264/testing/fixtures.h"
#include "testing/required_tool.h"

namespace {

using h264test::FixtureKind;
using h264test::SEncodeResult;
using h264test::SEncodeSettings;
using h264test::SFixture;

SEncodeSettings Settings(int qp, bool trellis, bool transform8x8, uint32_t intraPeriod) {
  SEncodeSettings s;
  s.qp = qp;
  s.intraPeriod = intraPeriod;
  s.tweak = [trellis, transform8x8](SEncParamExt& e) {
    e.iEntropyCodingModeFlag = 1;
    e.bTrellis = trellis;
    e.bNoDecimation = true;  // as preset 2 sets it for camera content
    e.bEnableTransform8x8 = transform8x8;
    e.bCalcPSNR = true;
    e.iNumRefFrame = 2;
    e.sSpatialLayers[0].uiProfileIdc = PROFILE_HIGH;
  };
  return s;
}

// Encodes and checks that the trellis was on as asked.
SEncodeResult Encode(const SFixture& f, const SEncodeSettings& s, bool trellis, const std::string& tag) {
  h264test::CInspectingCore core;
  bool seen = !trellis;
  core.afterInit = [&seen](VaroEnc::sVaroEncCtx* pCtx) { seen = pCtx->pSvcParam->bTrellis; };
  SEncodeResult r = h264test::EncodeFile(f.path, f.width, f.height, s, f.name + "_" + tag, &core);
  EXPECT_EQ(r.initResult, 0) << tag;
  EXPECT_EQ(r.encodeResult, 0) << tag;
  EXPECT_EQ(seen, trellis) << tag;
  return r;
}

void RunFixtures(int width, int height, int frames) {
  for (FixtureKind kind : h264test::AllFixtureKinds()) {
    const SFixture f = h264test::MakeFixture(kind, width, height, frames);
    ASSERT_FALSE(f.path.empty()) << h264test::FixtureName(kind);
    for (int variant = 0; variant < 2; ++variant) {
      const bool k8x8 = variant == 1;
      const std::string tag = "trellis_" + std::to_string(width) + (k8x8 ? "_8x8" : "_4x4");
      const SEncodeResult r = Encode(f, Settings(variant ? 30 : 24, true, k8x8, 0), true, tag);
      if (r.initResult != 0) continue;
      const h264test::SCompareResult cmp = h264test::DecodeAndCompare(r.stream, r.dump, f.width, f.height);
      EXPECT_TRUE(cmp.ok) << f.name << " " << tag << ": " << cmp.message;
      EXPECT_EQ(cmp.pictures, f.frames) << f.name << " " << tag;
      const h264test::SCompareResult ff =
          h264test::FfmpegDecodeAndCompare(r.streamPath, r.dumpPath, f.width, f.height);
      EXPECT_TRUE(ff.ok) << f.name << " " << tag << ": " << ff.message;
    }
  }
}

class H264TrellisIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override { LUMEN_REQUIRE_TOOL("ffmpeg"); }
};

TEST_F(H264TrellisIntegrationTest, StreamsDecodeBitExact) { RunFixtures(640, 360, 3); }

TEST_F(H264TrellisIntegrationTest, PortableKernelsAloneDecodeBitExact) {
  const VaroCpuFlags saved = VaroGetCpuFlagsMaskForTesting();
  VaroSetCpuFlagsMaskForTesting(0);
  RunFixtures(640, 360, 2);
  VaroSetCpuFlagsMaskForTesting(saved);
}

TEST_F(H264TrellisIntegrationTest, TrellisChangesTheLevelsItChooses) {
  const SFixture f = h264test::MakeFixture(FixtureKind::kTestsrc2, 640, 360, 3);
  ASSERT_FALSE(f.path.empty());
  const SEncodeResult on = Encode(f, Settings(27, true, true, 0), true, "trellis_on");
  const SEncodeResult off = Encode(f, Settings(27, false, true, 0), false, "trellis_off");
  EXPECT_NE(on.stream, off.stream);
}

// Encoders initialised while another codes with trellis: the coding one's
// stream is the one it makes alone (a thread-sanitiser build checks the
// shared tables as well).
TEST_F(H264TrellisIntegrationTest, EncodersInitialisingWhileAnotherCodes) {
  const SFixture f = h264test::MakeFixture(FixtureKind::kMandelbrot, 640, 360, 3);
  ASSERT_FALSE(f.path.empty());
  const SEncodeSettings s = Settings(26, true, true, 0);
  const SEncodeResult alone = Encode(f, s, true, "trellis_alone");
  SEncodeResult busy, other[2];
  std::thread coder([&] { busy = h264test::EncodeFile(f.path, f.width, f.height, s, f.name + "_trellis_busy"); });
  std::thread init0([&] { other[0] = h264test::EncodeFile(f.path, f.width, f.height, s, f.name + "_trellis_o0"); });
  std::thread init1([&] { other[1] = h264test::EncodeFile(f.path, f.width, f.height, s, f.name + "_trellis_o1"); });
  coder.join();
  init0.join();
  init1.join();
  EXPECT_EQ(busy.initResult, 0);
  EXPECT_EQ(busy.stream, alone.stream);
  for (const SEncodeResult& r : other) EXPECT_EQ(r.stream, alone.stream);
}

// Bjøntegaard delta rate: the mean log-rate difference over the overlapping
// PSNR range of two cubic fits of log-rate against PSNR, as a percentage.
double FitCubicIntegral(const std::vector<double>& psnr, const std::vector<double>& logRate, double lo, double hi) {
  // Least squares (exact for four points) of logRate = a + b p + c p^2 + d p^3.
  double m[4][5] = {};
  for (size_t k = 0; k < psnr.size(); ++k) {
    double pw[7] = {1};
    for (int j = 1; j < 7; ++j) pw[j] = pw[j - 1] * psnr[k];
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 4; ++c) m[r][c] += pw[r + c];
      m[r][4] += pw[r] * logRate[k];
    }
  }
  for (int c = 0; c < 4; ++c) {
    int piv = c;
    for (int r = c + 1; r < 4; ++r)
      if (std::fabs(m[r][c]) > std::fabs(m[piv][c])) piv = r;
    for (int j = 0; j < 5; ++j) std::swap(m[c][j], m[piv][j]);
    for (int r = 0; r < 4; ++r) {
      if (r == c) continue;
      const double f = m[r][c] / m[c][c];
      for (int j = c; j < 5; ++j) m[r][j] -= f * m[c][j];
    }
  }
  double coef[4];
  for (int c = 0; c < 4; ++c) coef[c] = m[c][4] / m[c][c];
  auto prim = [&](double p) {
    return coef[0] * p + coef[1] * p * p / 2 + coef[2] * p * p * p / 3 + coef[3] * p * p * p * p / 4;
  };
  return prim(hi) - prim(lo);
}

double BdRate(const std::vector<double>& rateA, const std::vector<double>& psnrA, const std::vector<double>& rateB,
              const std::vector<double>& psnrB) {
  std::vector<double> la, lb;
  for (double r : rateA) la.push_back(std::log(r));
  for (double r : rateB) lb.push_back(std::log(r));
  const double lo = std::max(*std::min_element(psnrA.begin(), psnrA.end()), *std::min_element(psnrB.begin(), psnrB.end()));
  const double hi = std::min(*std::max_element(psnrA.begin(), psnrA.end()), *std::max_element(psnrB.begin(), psnrB.end()));
  const double avgA = FitCubicIntegral(psnrA, la, lo, hi) / (hi - lo);
  const double avgB = FitCubicIntegral(psnrB, lb, lo, hi) / (hi - lo);
  return (std::exp(avgB - avgA) - 1) * 100;
}

class H264TrellisSlowTest : public ::testing::Test {
 protected:
  void SetUp() override { LUMEN_REQUIRE_TOOL("ffmpeg"); }
};

TEST_F(H264TrellisSlowTest, Streams720pDecodeBitExact) { RunFixtures(1280, 720, 4); }

// Measured, not gated: prints the BD-rate of PSNR-Y of trellis against the
// same settings without it, per fixture.
TEST_F(H264TrellisSlowTest, BdRateAgainstNoTrellis) {
  for (FixtureKind kind : h264test::AllFixtureKinds()) {
    if (kind == FixtureKind::kFlat) continue;  // no residual to quantise
    const SFixture f = h264test::MakeFixture(kind, 1280, 720, 10);
    ASSERT_FALSE(f.path.empty());
    for (bool k8x8 : {false, true}) {
      std::vector<double> rate[2], psnr[2];
      for (int t = 0; t < 2; ++t) {
        for (int qp : {22, 27, 32, 37}) {
          const std::string tag = std::string("bd_") + (t ? "on_" : "off_") + std::to_string(qp);
          const SEncodeResult r = Encode(f, Settings(qp, t == 1, k8x8, 0), t == 1, tag);
          double sum = 0;
          for (const auto& p : r.pictures) sum += p.psnr[0];
          rate[t].push_back(static_cast<double>(r.stream.size()));
          psnr[t].push_back(sum / std::max<size_t>(1, r.pictures.size()));
        }
      }
      const double bd = BdRate(rate[0], psnr[0], rate[1], psnr[1]);
      std::printf("BD-rate %s %s: %.2f %% (off %.0f..%.0f bytes, on %.0f..%.0f)\n", f.name.c_str(),
                  k8x8 ? "8x8" : "4x4", bd, rate[0].back(), rate[0].front(), rate[1].back(), rate[1].front());
      RecordProperty(f.name + (k8x8 ? "_8x8" : "_4x4"), std::to_string(bd));
    }
  }
}

}  // namespace
