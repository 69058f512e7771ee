// P pictures through the encoder object: decoded by libavcodec with strict
// error detection and compared with the encoder's reconstruction over a
// pairwise selection of the inter settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/h264/testing/decode_compare.h"
#include "codec/h264/testing/encode_runner.h"
#include "codec/h264/testing/fixtures.h"
#include "testing/required_tool.h"

namespace {

using h264test::FixtureKind;
using h264test::SEncodeResult;
using h264test::SEncodeSettings;
using h264test::SFixture;

struct SInterCase {
  FixtureKind kind;
  int temporalLayers;
  uint32_t intraPeriod;
  int subPelRefine;
  int complexity;
  int refs;
};

// A pairwise-style selection: each value of every setting appears, and
// the settings that interact most (temporal layers with refinement,
// complexity with refinement, references with temporal layers) meet in
// many combinations. Temporal layers need GOP/2 references at least.
const std::vector<SInterCase> kInterCases = {
    {FixtureKind::kTestsrc2, 1, 0, 1, 0, 1},   {FixtureKind::kTestsrc2, 2, 32, 2, 1, 2},
    {FixtureKind::kMandelbrot, 3, 64, 3, 2, 3}, {FixtureKind::kMandelbrot, 4, 0, 4, 0, 4},
    {FixtureKind::kNoise, 1, 32, 5, 2, 4},      {FixtureKind::kStripes, 2, 64, 6, 0, 3},
    {FixtureKind::kTestsrc2, 1, 0, 7, 1, 1},    {FixtureKind::kFlat, 4, 32, 1, 2, 4},
    {FixtureKind::kMandelbrot, 1, 64, 7, 2, 2}, {FixtureKind::kTestsrc2, 4, 64, 5, 1, 4},
    {FixtureKind::kNoise, 3, 32, 6, 1, 2},      {FixtureKind::kStripes, 1, 0, 4, 2, 1},
    {FixtureKind::kFlat, 2, 0, 3, 1, 1},        {FixtureKind::kNoise, 2, 64, 7, 0, 1},
    {FixtureKind::kTestsrc2, 3, 32, 2, 2, 2},
};

std::string Describe(const SInterCase& c) {
  return std::string(h264test::FixtureName(c.kind)) + " tl" + std::to_string(c.temporalLayers) + " ip" +
         std::to_string(c.intraPeriod) + " spr" + std::to_string(c.subPelRefine) + " cx" +
         std::to_string(c.complexity) + " ref" + std::to_string(c.refs);
}

// Encodes a case and checks that every picture decodes bit-exact; returns
// the result for further checks.
SEncodeResult EncodeInterCase(const SFixture& f, const SInterCase& c, int qp = 28) {
  SEncodeSettings s;
  s.qp = qp;
  s.intraPeriod = c.intraPeriod;
  s.complexity = c.complexity;
  s.tweak = [&c](SEncParamExt& e) {
    e.iTemporalLayerNum = c.temporalLayers;
    e.iSubPelRefine = c.subPelRefine;
    e.iNumRefFrame = c.refs;
  };
  const std::string kWhat = Describe(c);
  SEncodeResult r = h264test::EncodeFile(f.path, f.width, f.height, s, f.name + "_" + std::to_string(f.width) + "_" +
                                                                          std::to_string(&c - kInterCases.data()));
  EXPECT_EQ(r.initResult, 0) << kWhat;
  EXPECT_EQ(r.encodeResult, 0) << kWhat;
  EXPECT_EQ(static_cast<int>(r.pictures.size()), f.frames) << kWhat;
  int iP = 0;
  for (const auto& p : r.pictures) iP += p.eFrameType == VIDEO_FRAME_TYPE_P ? 1 : 0;
  EXPECT_EQ(iP, f.frames - 1) << kWhat;
  const h264test::SCompareResult cmp = h264test::DecodeAndCompare(r.stream, r.dump, f.width, f.height);
  EXPECT_TRUE(cmp.ok) << kWhat << ": " << cmp.message;
  EXPECT_EQ(cmp.pictures, f.frames) << kWhat;
  return r;
}

class H264PIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override { LUMEN_REQUIRE_TOOL("ffmpeg"); }
};

TEST_F(H264PIntegrationTest, InterSettingsDecodeBitExact) {
  for (const SInterCase& c : kInterCases) {
    const SFixture f = h264test::MakeFixture(c.kind, 640, 360, 10);
    ASSERT_FALSE(f.path.empty()) << Describe(c);
    EncodeInterCase(f, c);
  }
}

class H264PSlowTest : public ::testing::Test {
 protected:
  void SetUp() override { LUMEN_REQUIRE_TOOL("ffmpeg"); }
};

TEST_F(H264PSlowTest, InterSettings720pDecodeBitExact) {
  for (const SInterCase& c : kInterCases) {
    const SFixture f = h264test::MakeFixture(c.kind, 1280, 720, 10);
    ASSERT_FALSE(f.path.empty()) << Describe(c);
    EncodeInterCase(f, c);
  }
}

}  // namespace

namespace {

SEncodeResult EncodeSliceMode(const SFixture& f, uint32_t uiMode, bool b8x8, const std::string& name) {
  SEncodeSettings s;
  s.qp = 26;
  s.intraPeriod = 0;
  s.sliceMode = uiMode;
  s.sliceSize = 60000;  // one slice per picture
  s.tweak = [b8x8](SEncParamExt& e) {
    e.iSubPelRefine = 4;
    e.bEnableTransform8x8 = b8x8;
    if (b8x8) e.sSpatialLayers[0].uiProfileIdc = PROFILE_HIGH;
  };
  SEncodeResult r = h264test::EncodeFile(f.path, f.width, f.height, s, f.name + "_" + name);
  EXPECT_EQ(r.initResult, 0) << name;
  EXPECT_EQ(r.encodeResult, 0) << name;
  const h264test::SCompareResult cmp = h264test::DecodeAndCompare(r.stream, r.dump, f.width, f.height);
  EXPECT_TRUE(cmp.ok) << name << ": " << cmp.message;
  EXPECT_EQ(cmp.pictures, f.frames) << name;
  return r;
}

TEST_F(H264PIntegrationTest, SizeLimitedSlicesDecideAsFixedSlices) {
  const SFixture f = h264test::MakeFixture(FixtureKind::kMandelbrot, 640, 360, 4);
  ASSERT_FALSE(f.path.empty());
  for (const bool b8x8 : {false, true}) {
    const std::string kTag = b8x8 ? "t8" : "t4";
    const SEncodeResult kFixed = EncodeSliceMode(f, SM_SINGLE_SLICE, b8x8, "fixed_" + kTag);
    const SEncodeResult kLimited = EncodeSliceMode(f, SM_SIZELIMITED_SLICE, b8x8, "limited_" + kTag);
    ASSERT_EQ(kFixed.pictures.size(), kLimited.pictures.size());
    ASSERT_FALSE(kFixed.pictures.back().mbTypes.empty());
    for (size_t i = 1; i < kFixed.pictures.size(); ++i) {
      EXPECT_EQ(kFixed.pictures[i].mbTypes, kLimited.pictures[i].mbTypes) << kTag << " picture " << i;
    }
    EXPECT_EQ(kFixed.dump, kLimited.dump) << kTag;
  }
}

}  // namespace
