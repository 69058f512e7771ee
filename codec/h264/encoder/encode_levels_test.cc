// The whole encoder at every feature level the processor runs: the same
// bytes as the portable kernels, and pictures that decode bit-exact against
// the reconstruction dump.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/h264/common/cpu.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/testing/decode_compare.h"
#include "codec/h264/testing/encode_runner.h"
#include "codec/h264/testing/fixtures.h"
#include "codec/h264/testing/kernel_harness.h"
#include "testing/required_tool.h"

namespace {

using h264test::FixtureKind;
using h264test::SEncodeResult;
using h264test::SEncodeSettings;
using h264test::SFixture;

// Restores the detection mask when a test ends.
class MaskGuard {
 public:
  MaskGuard() : saved_(VaroGetCpuFlagsMaskForTesting()) {}
  ~MaskGuard() { VaroSetCpuFlagsMaskForTesting(saved_); }

 private:
  VaroCpuFlags saved_;
};

struct SVariant {
  const char* name;
  bool cabac, transform8x8;
  uint32_t intraPeriod;
  int complexity = 0;
  int subPelRefine = 1;  // 2 and above predict from the half-sample planes
  int refs = 1;
};

// Entropy coders, the 8x8 transform and intra-only pictures, and P pictures
// predicted from the half-sample planes (plane builders, plane averages and
// copies) as well as from the picture (the six-tap positions).
const std::vector<SVariant> kLevelVariants = {{"cavlc", false, false, 0},
                                              {"cabac8x8", true, true, 0},
                                              {"intra", false, true, 1},
                                              {"planes", true, true, 0, 1, 4, 2}};
// The slow suite adds the deepest refinement at high complexity.
const std::vector<SVariant> kSlowLevelVariants = {
    {"cavlc", false, false, 0},       {"cabac8x8", true, true, 0},         {"intra", false, true, 1},
    {"planes", true, true, 0, 1, 4, 2}, {"planes_deep", false, false, 0, 2, 7, 3}};

// The non-portable levels this processor runs. Detection is under the test
// mask, so this must be judged before the mask is lowered.
std::vector<h264test::KernelLevel> RunnableLevels() {
  std::vector<h264test::KernelLevel> levels;
  for (const auto& level : h264test::AllLevels())
    if (level.flags != 0 && h264test::HostCanRun(level.flags)) levels.push_back(level);
  return levels;
}

// Encodes each variant at the portable level and at every level the host
// runs; every stream equals the portable one and decodes bit-exact.
void CheckEveryLevel(const SFixture& f, int frames, const std::vector<SVariant>& variants = kLevelVariants) {
  MaskGuard guard;
  const std::vector<h264test::KernelLevel> kLevels = RunnableLevels();
  for (const SVariant& v : variants) {
    for (int qp : {v.cabac ? 30 : 24}) {
      SEncodeSettings s;
      s.qp = qp;
      s.frames = frames;
      s.intraPeriod = v.intraPeriod;
      s.deblockIdc = 0;
      s.complexity = v.complexity;
      s.tweak = [&](SEncParamExt& e) {
        e.iEntropyCodingModeFlag = v.cabac ? 1 : 0;
        e.bEnableTransform8x8 = v.transform8x8;
        e.iSubPelRefine = v.subPelRefine;
        e.iNumRefFrame = v.refs;
      };
      VaroSetCpuFlagsMaskForTesting(0);
      const std::string what = f.name + " " + v.name + " qp" + std::to_string(qp);
      // The refinement the encoder runs with: at 2 and above it builds and
      // predicts from the half-sample planes.
      int32_t iSubPelRefineUsed = 0;
      h264test::CInspectingCore inspect;
      inspect.afterInit = [&](VaroEnc::sVaroEncCtx* pCtx) { iSubPelRefineUsed = pCtx->pSvcParam->iSubPelRefine; };
      const SEncodeResult portable =
          h264test::EncodeFile(f.path, f.width, f.height, s, f.name + "_levels_c", &inspect);
      ASSERT_EQ(portable.initResult, 0) << what;
      EXPECT_EQ(iSubPelRefineUsed, v.subPelRefine) << what;
      for (const auto& level : kLevels) {
        VaroSetCpuFlagsMaskForTesting(level.flags);
        const SEncodeResult r =
            h264test::EncodeFile(f.path, f.width, f.height, s, f.name + "_levels_" + level.name);
        ASSERT_EQ(r.initResult, 0) << what << " " << level.name;
        EXPECT_EQ(r.encodeResult, 0) << what << " " << level.name;
        ASSERT_EQ(r.stream, portable.stream) << what << " at level " << level.name;
        const h264test::SCompareResult c = h264test::DecodeAndCompare(r.stream, r.dump, f.width, f.height);
        EXPECT_TRUE(c.ok) << what << " " << level.name << ": " << c.message;
      }
    }
  }
}

class H264LevelsIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override { LUMEN_REQUIRE_TOOL("ffmpeg"); }
};

TEST_F(H264LevelsIntegrationTest, EveryLevelGivesThePortableBytes) {
  for (FixtureKind kind : {FixtureKind::kTestsrc2, FixtureKind::kNoise}) {
    const SFixture f = h264test::MakeFixture(kind, 640, 360, 3);
    ASSERT_FALSE(f.path.empty()) << "ffmpeg could not make the fixture";
    CheckEveryLevel(f, 3);
  }
}

// Simulcast layers of 640x360, 320x180 and 160x90 at every level: every
// layer decodes as its reconstruction. The full-size layer has the portable
// bytes everywhere; the lower ones too, except where the SSSE3 halving
// kernels run, whose vertical-first rounding gives other downscaled
// pictures (and so other bytes) on those processors.
TEST_F(H264LevelsIntegrationTest, MultiLayerStreamsDecodeAtEveryLevel) {
  const SFixture f = h264test::MakeFixture(FixtureKind::kTestsrc2, 640, 360, 2);
  ASSERT_FALSE(f.path.empty()) << "ffmpeg could not make the fixture";
  const struct {
    int width, height;
  } kLayers[] = {{160, 90}, {320, 180}, {640, 360}};
  MaskGuard guard;
  const std::vector<h264test::KernelLevel> kLevels = RunnableLevels();
  SEncodeSettings s;
  s.qp = 28;
  s.frames = 2;
  s.intraPeriod = 0;
  s.deblockIdc = 0;
  s.tweak = [&](SEncParamExt& e) {
    e.iSpatialLayerNum = 3;
    e.bSimulcastAVC = true;
    const SSpatialLayerConfig kTop = e.sSpatialLayers[0];
    for (int d = 0; d < 3; ++d) {
      e.sSpatialLayers[d] = kTop;
      e.sSpatialLayers[d].iVideoWidth = kLayers[d].width;
      e.sSpatialLayers[d].iVideoHeight = kLayers[d].height;
    }
  };
  VaroSetCpuFlagsMaskForTesting(0);
  const SEncodeResult portable = h264test::EncodeFile(f.path, f.width, f.height, s, "layers_levels_c");
  ASSERT_EQ(portable.initResult, 0);
  ASSERT_EQ(portable.layerStreams.size(), 3u);
  for (const auto& level : kLevels) {
    VaroSetCpuFlagsMaskForTesting(level.flags);
    const SEncodeResult r =
        h264test::EncodeFile(f.path, f.width, f.height, s, std::string("layers_levels_") + level.name);
    ASSERT_EQ(r.initResult, 0) << level.name;
    ASSERT_EQ(r.layerStreams.size(), 3u) << level.name;
    for (int d = 0; d < 3; ++d) {
      const h264test::SCompareResult c = h264test::DecodeAndCompare(
          r.layerStreams[d], h264test::ReadFile(r.layerDumpPaths[d]), kLayers[d].width, kLayers[d].height);
      EXPECT_TRUE(c.ok) << level.name << " layer " << d << ": " << c.message;
      EXPECT_EQ(c.pictures, 2) << level.name << " layer " << d;
    }
    EXPECT_EQ(r.layerStreams[2], portable.layerStreams[2]) << level.name;
#if !defined(LUMEN_H264_PORTABLE_ONLY)
    const bool kbVerticalFirstHalving = (level.flags & CPU_FLAG_SSSE3) != 0;
#else
    const bool kbVerticalFirstHalving = false;
#endif
    if (!kbVerticalFirstHalving) {
      EXPECT_EQ(r.layerStreams[0], portable.layerStreams[0]) << level.name;
      EXPECT_EQ(r.layerStreams[1], portable.layerStreams[1]) << level.name;
    } else {
      EXPECT_NE(r.layerStreams[1], portable.layerStreams[1]) << level.name;
    }
  }
}

class H264LevelsSlowTest : public ::testing::Test {
 protected:
  void SetUp() override { LUMEN_REQUIRE_TOOL("ffmpeg"); }
};

TEST_F(H264LevelsSlowTest, EveryFixtureAt720pGivesThePortableBytes) {
  for (FixtureKind kind : h264test::AllFixtureKinds()) {
    const SFixture f = h264test::MakeFixture(kind, 1280, 720, 4);
    ASSERT_FALSE(f.path.empty()) << "ffmpeg could not make the fixture";
    CheckEveryLevel(f, 4, kSlowLevelVariants);
  }
}

TEST_F(H264LevelsSlowTest, EveryFixtureAt1080pGivesThePortableBytes) {
  for (FixtureKind kind : h264test::AllFixtureKinds()) {
    const SFixture f = h264test::MakeFixture(kind, 1920, 1080, 2);
    ASSERT_FALSE(f.path.empty()) << "ffmpeg could not make the fixture";
    CheckEveryLevel(f, 2, kSlowLevelVariants);
  }
}

}  // namespace
