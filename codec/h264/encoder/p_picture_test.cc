// P pictures through the encoder object: decoded by libavcodec with strict
// error detection and compared with the encoder's reconstruction over a
// pairwise selection of the inter settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/h264/common/mc.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/ref_list.h"
#include "codec/h264/testing/decode_compare.h"
#include "codec/h264/testing/encode_runner.h"
#include "codec/h264/testing/fixtures.h"
#include "testing/required_tool.h"

namespace {

using h264test::FixtureKind;
using h264test::SEncodeResult;
using h264test::SEncodeSettings;
using h264test::SFixture;

// One row of the selection table. The rows are filled by position, so the order of these fields
// must match the order of the values in kInterCases. The tests use the kind to make the clip, and
// EncodeInterCase turns the other five fields into encoder settings.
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

// Builds the label that the checks print on failure, with the settings in table order. The second
// row ends in "tl2 ip32 spr2 cx1 ref2", which is enough to find it again in kInterCases.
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
  // The lambda refers to the caller's case instead of copying it. That holds because the settings
  // object does not outlive this function.
  s.tweak = [&c](SEncParamExt& e) {
    e.iTemporalLayerNum = c.temporalLayers;
    e.iSubPelRefine = c.subPelRefine;
    e.iNumRefFrame = c.refs;
  };
  const std::string kWhat = Describe(c);
  // The last part of the name is the row index, found by pointer subtraction, so c must be an
  // element of kInterCases itself and not a copy. The width is in the name too, which keeps the
  // 360-line and 720-line runs of the same row apart.
  SEncodeResult r = h264test::EncodeFile(f.path, f.width, f.height, s, f.name + "_" + std::to_string(f.width) + "_" +
                                                                          std::to_string(&c - kInterCases.data()));
  EXPECT_EQ(r.initResult, 0) << kWhat;
  EXPECT_EQ(r.encodeResult, 0) << kWhat;
  EXPECT_EQ(static_cast<int>(r.pictures.size()), f.frames) << kWhat;
  int iP = 0;
  for (const auto& p : r.pictures) iP += p.eFrameType == VIDEO_FRAME_TYPE_P ? 1 : 0;
  // Only the first picture may be something other than P. The nonzero intra periods in the table
  // are 32 and 64 and the clips have 10 frames, so no second intra picture falls due and 9 P
  // pictures are expected.
  EXPECT_EQ(iP, f.frames - 1) << kWhat;
  const h264test::SCompareResult cmp = h264test::DecodeAndCompare(r.stream, r.dump, f.width, f.height);
  EXPECT_TRUE(cmp.ok) << kWhat << ": " << cmp.message;
  // The count is checked as well as the match, so a stream that decodes correctly but yields too
  // few pictures still fails.
  EXPECT_EQ(cmp.pictures, f.frames) << kWhat;
  return r;
}

class H264PIntegrationTest : public ::testing::Test {
 protected:
  // Runs before each test of this fixture. TraceHeaders starts the ffmpeg program by name, so the
  // tool has to be found before a test body begins.
  void SetUp() override { LUMEN_REQUIRE_TOOL("ffmpeg"); }
};

TEST_F(H264PIntegrationTest, InterSettingsDecodeBitExact) {
  for (const SInterCase& c : kInterCases) {
    const SFixture f = h264test::MakeFixture(c.kind, 640, 360, 10);
    // A missing clip ends the whole test here, while the checks inside EncodeInterCase only record
    // a failure and let the remaining rows run.
    ASSERT_FALSE(f.path.empty()) << Describe(c);
    EncodeInterCase(f, c);
  }
}

class H264PSlowTest : public ::testing::Test {
 protected:
  void SetUp() override { LUMEN_REQUIRE_TOOL("ffmpeg"); }
};

// Runs the same table at 1280x720, in a fixture of its own so that the longer runs can be selected
// or left out by name.
TEST_F(H264PSlowTest, InterSettings720pDecodeBitExact) {
  for (const SInterCase& c : kInterCases) {
    const SFixture f = h264test::MakeFixture(c.kind, 1280, 720, 10);
    ASSERT_FALSE(f.path.empty()) << Describe(c);
    EncodeInterCase(f, c);
  }
}

}  // namespace

namespace {

// Encodes a clip with the given slice mode and transform choice, checks it against the decoder and
// returns the result, so that a caller can compare two modes picture by picture. The name must
// differ between calls whose outputs should be kept apart.
SEncodeResult EncodeSliceMode(const SFixture& f, uint32_t uiMode, bool b8x8, const std::string& name) {
  SEncodeSettings s;
  s.qp = 26;
  s.intraPeriod = 0;
  s.sliceMode = uiMode;
  s.sliceSize = 60000;  // one slice per picture
  s.tweak = [b8x8](SEncParamExt& e) {
    e.iSubPelRefine = 4;
    e.bEnableTransform8x8 = b8x8;
    // The 8x8 transform belongs to the High profile in H.264, so the profile is raised together
    // with the switch. The 4x4 runs keep the profile that the settings give.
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

// With a size limit large enough for one slice per picture, both slice modes should reach the same
// decisions. The test demands equal macroblock types and an identical reconstruction, once for
// each transform size.
TEST_F(H264PIntegrationTest, SizeLimitedSlicesDecideAsFixedSlices) {
  const SFixture f = h264test::MakeFixture(FixtureKind::kMandelbrot, 640, 360, 4);
  ASSERT_FALSE(f.path.empty());
  for (const bool b8x8 : {false, true}) {
    const std::string kTag = b8x8 ? "t8" : "t4";
    const SEncodeResult kFixed = EncodeSliceMode(f, SM_SINGLE_SLICE, b8x8, "fixed_" + kTag);
    const SEncodeResult kLimited = EncodeSliceMode(f, SM_SIZELIMITED_SLICE, b8x8, "limited_" + kTag);
    // The loop below indexes both results with one counter, so their lengths must agree first.
    ASSERT_EQ(kFixed.pictures.size(), kLimited.pictures.size());
    // Two empty type lists would compare equal and prove nothing, so the types must really have
    // been recorded.
    ASSERT_FALSE(kFixed.pictures.back().mbTypes.empty());
    // Starts at the first P picture. Picture 0 is still covered by the comparison of the whole
    // dumps below.
    for (size_t i = 1; i < kFixed.pictures.size(); ++i) {
      EXPECT_EQ(kFixed.pictures[i].mbTypes, kLimited.pictures[i].mbTypes) << kTag << " picture " << i;
    }
    EXPECT_EQ(kFixed.dump, kLimited.dump) << kTag;
  }
}

}  // namespace

namespace {

// A pan of known quarter-sample speed: each picture is the previous one
// interpolated at (mvx, mvy) by the luma filter (edges repeated), so the
// blocks of picture n are found in picture n - 1 at that vector.
std::string WritePan(int width, int height, int frames, int mvx, int mvy) {
  const std::string kPath = h264test::ScratchDir() + "/pan_" + std::to_string(width) + ".yuv";
  // The border has to cover the whole-sample part of the vector plus the reach of the six-tap luma
  // filter, 2 samples before and 3 after. For (5, -2) the furthest reads lie 3 rows above and 4
  // columns to the right of the picture, well within 8.
  constexpr int kPad = 8;
  const int kStride = width + 2 * kPad;
  std::vector<uint8_t> cur(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Sums three waves that run in different directions. Their amplitudes add up to 105 around a
      // middle of 128, so v stays between 23 and 233 and the clamp changes nothing with these
      // numbers.
      const double v = 128 + 45 * std::sin(x * 0.21 + y * 0.07) + 35 * std::cos(x * 0.05 - y * 0.23) +
                       25 * std::sin((x + 2 * y) * 0.13);
      cur[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
    }
  }
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> padded(static_cast<size_t>(kStride) * (height + 2 * kPad));
  for (int n = 0; n < frames; ++n) {
    // The picture is stored before cur is moved on, so picture 0 is the plain texture and the pan
    // starts with picture 1.
    bytes.insert(bytes.end(), cur.begin(), cur.end());
    // Both chroma planes together take half the luma size in 4:2:0. They are flat grey, so the
    // motion shows in luma alone.
    bytes.insert(bytes.end(), static_cast<size_t>(width) * height / 2, 128);
    // The padded copy is completed before the filter runs, because the filter writes its result
    // back into cur. Reading from cur directly would mix samples of the old and the new picture.
    for (int y = -kPad; y < height + kPad; ++y) {
      for (int x = -kPad; x < width + kPad; ++x) {
        const int cx = std::clamp(x, 0, width - 1), cy = std::clamp(y, 0, height - 1);
        padded[static_cast<size_t>(y + kPad) * kStride + x + kPad] = cur[static_cast<size_t>(cy) * width + cx];
      }
    }
    // The filter works on blocks of up to 16x16.
    for (int by = 0; by < height; by += 16) {
      // Whole 16x16 blocks are written into cur, so width and height must be multiples of 16 or
      // the last row or column of blocks would run past the picture.
      for (int bx = 0; bx < width; bx += 16) {
        // The shift gives the whole-sample part, rounded down: 5 >> 2 is 1 with 1 quarter left,
        // and -2 >> 2 is -1 with 2 quarters left, that is -0.5. The filter is given the full
        // vector for the fraction. The padding also keeps the row number from going negative
        // before the cast: 8 + 0 - 1 = 7 for the first block.
        const uint8_t* kpSrc =
            padded.data() + static_cast<size_t>(kPad + by + (mvy >> 2)) * kStride + kPad + bx + (mvx >> 2);
        LumaMc_c(kpSrc, kStride, cur.data() + static_cast<size_t>(by) * width + bx, width, mvx, mvy, 16, 16);
      }
    }
  }
  // An empty path reports a failed write, which the caller tests before encoding.
  return h264test::WriteFile(kPath, bytes) ? kPath : "";
}

TEST_F(H264PIntegrationTest, PanVectorsAreFoundAndPPicturesAreSmall) {
  // A height of 352 gives 22 full macroblock rows, as WritePan needs; 360 would leave half a row.
  constexpr int kW = 640, kH = 352, kFrames = 4;
  // The vector is in quarter samples: 1.25 to the right and 0.5 up. Both parts are fractional, so
  // a whole-sample search cannot hit it without refinement.
  const std::string kPath = WritePan(kW, kH, kFrames, 5, -2);
  ASSERT_FALSE(kPath.empty());
  for (const int kLevel : {1, 4, 7}) {
    SEncodeSettings s;
    s.qp = 26;
    s.intraPeriod = 0;
    s.complexity = kLevel > 1 ? 1 : 0;  // the low complexity refines at level 1 only
    s.tweak = [kLevel](SEncParamExt& e) {
      e.iSubPelRefine = kLevel;
      // The search alone, at one QP: background macroblocks are skipped
      // unsearched, and adaptive quantisation moves the QP per macroblock.
      e.bEnableBackgroundDetection = false;
      e.bEnableAdaptiveQuant = false;
    };
    const SEncodeResult r = h264test::EncodeFile(kPath, kW, kH, s, "pan_" + std::to_string(kLevel));
    ASSERT_EQ(r.encodeResult, 0);
    ASSERT_EQ(static_cast<int>(r.pictures.size()), kFrames);
    // The vectors are read back from the stream by the decoder, so the test judges what was really
    // coded and not what the encoder believes it chose.
    const std::vector<std::vector<h264test::SExportedMv>> kMvs = h264test::DecodeMotionVectors(r.stream);
    ASSERT_EQ(static_cast<int>(kMvs.size()), kFrames);
    for (int n = 1; n < kFrames; ++n) {
      // Inner macroblocks whose every block carries the pan's vector (5, -2).
      std::vector<int> good((kW / 16) * (kH / 16), 1), seen((kW / 16) * (kH / 16), 0);
      for (const h264test::SExportedMv& v : kMvs[n]) {
        // Turns a sample position into a raster index with 40 macroblocks per row: position (24,
        // 40) gives 2 * 40 + 1 = 81.
        const int kMb = (v.y / 16) * (kW / 16) + v.x / 16;
        if (kMb < 0 || kMb >= static_cast<int>(good.size())) continue;
        seen[kMb] = 1;
        // A single block with another vector spoils its macroblock, whatever the other blocks
        // carry.
        if (v.mvx != 5 || v.mvy != -2) good[kMb] = 0;
      }
      int iInner = 0, iGood = 0;
      // Leaves out the outer ring of macroblocks, where the pan is built from repeated edge
      // samples. That leaves 38 x 20 = 760 of the 880.
      for (int y = 1; y < kH / 16 - 1; ++y) {
        for (int x = 1; x < kW / 16 - 1; ++x) {
          ++iInner;
          const int kMb = y * (kW / 16) + x;
          iGood += seen[kMb] && good[kMb] ? 1 : 0;
        }
      }
      // Both limits are compared after multiplying out, which avoids rounding in a division. With
      // 760 inner macroblocks at least 722 must be good.
      EXPECT_GE(iGood * 100, iInner * 95) << "level " << kLevel << " picture " << n << ": " << iGood << " of "
                                          << iInner;
      // A P picture may take at most 15 percent of the first picture's bytes: if that one has
      // 40000, the limit is 6000. This catches vectors that are right but come with a needless
      // residual.
      EXPECT_LE(r.pictures[n].iFrameSize * 100, r.pictures[0].iFrameSize * 15)
          << "level " << kLevel << " picture " << n;
    }
    const h264test::SCompareResult cmp = h264test::DecodeAndCompare(r.stream, r.dump, kW, kH);
    EXPECT_TRUE(cmp.ok) << cmp.message;
  }
}

}  // namespace

namespace {

}  // namespace

namespace {

// Lines of `ffmpeg -bsf:v trace_headers` for the stream file.
std::vector<std::string> TraceHeaders(const std::string& path) {
  // The filter logs the headers at info level on the error stream, hence the log level and the
  // redirection into the pipe. Copy mode sends the coded packets through the filter without
  // encoding them again, and the null output throws them away.
  const std::string kCmd = "ffmpeg -nostdin -v info -i " + path + " -c:v copy -bsf:v trace_headers -f null - 2>&1";
  std::vector<std::string> lines;
  // If the command cannot be started the list stays empty, and the caller's comparison with the
  // wanted values then fails.
  if (FILE* p = popen(kCmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof(buf), p) != nullptr) lines.emplace_back(buf);
    pclose(p);
  }
  return lines;
}

// The value at the end of a trace line ("... = 2").
int TraceValue(const std::string& line) {
  // Takes the last equals sign, so one earlier in the line does no harm. The conversion skips the
  // blank after it and stops at the line break. A line without the sign gives -1, which matches
  // none of the wanted values.
  const size_t kEq = line.rfind('=');
  return kEq == std::string::npos ? -1 : std::atoi(line.c_str() + kEq + 1);
}

TEST_F(H264PIntegrationTest, ReferenceSyntaxReadsBackThroughTraceHeaders) {
  const SFixture f = h264test::MakeFixture(FixtureKind::kTestsrc2, 320, 192, 12);
  ASSERT_FALSE(f.path.empty());
  SEncodeSettings s;
  s.intraPeriod = 0;
  s.tweak = [](SEncParamExt& e) { e.iTemporalLayerNum = 3; };  // GOP 4: layers 0 2 1 2 0 ...
  const SEncodeResult r = h264test::EncodeFile(f.path, f.width, f.height, s, "trace_tl3");
  ASSERT_EQ(r.encodeResult, 0);
  const h264test::SCompareResult cmp = h264test::DecodeAndCompare(r.stream, r.dump, f.width, f.height);
  EXPECT_TRUE(cmp.ok) << cmp.message;
  // One list modification per P slice, as the decoder reads it. Frame
  // numbers advance after pictures of layers 0 and 1 only, so each picture's
  // reference is the last one (0), except the layer-0 picture that skips
  // back over a layer-1 picture to the previous layer 0 (1).
  std::vector<int> diffs;
  // Each matching line adds one value, so a second modification in a slice, or a second slice in a
  // picture, would lengthen the list and fail the comparison.
  for (const std::string& l : TraceHeaders(r.streamPath)) {
    if (l.find("abs_diff_pic_num_minus1") != std::string::npos) diffs.push_back(TraceValue(l));
  }
  // Eleven values for the P pictures 1 to 11. Picture 3 has frame number 2 and refers to picture 2
  // with number 1: 2 - 1 - 1 = 0. Picture 4 also has number 2 but refers to picture 0 with number
  // 0: 2 - 0 - 1 = 1. Picture 8 repeats this one GOP later.
  const std::vector<int> kWant = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(diffs, kWant);
}

}  // namespace

namespace {

// Bits per second of the coded pictures over the whole clip.
double AchievedBitrate(const SEncodeResult& r, double fps) {
  // Divides by the number of pictures to get the mean size and multiplies by the frame rate. 300
  // pictures with 1875000 bytes in total at 30 per second give 8 * 1875000 * 30 / 300 = 1500000.
  // An empty result gives 0 and avoids the division by zero.
  int64_t iBytes = 0;
  for (const auto& p : r.pictures) iBytes += p.iFrameSize;
  return r.pictures.empty() ? 0 : 8.0 * static_cast<double>(iBytes) * fps / static_cast<double>(r.pictures.size());
}

SEncodeResult EncodeAtBitrate(const std::string& path, int w, int h, int bitrate, const std::string& name) {
  SEncodeSettings s;
  s.intraPeriod = 0;
  s.dump = true;
  s.tweak = [bitrate](SEncParamExt& e) {
    e.iRCMode = RC_BITRATE_MODE;
    // The stream and its spatial layer 0 are given the same figure, so the two targets cannot
    // contradict each other.
    e.iTargetBitrate = bitrate;
    e.iMaxBitrate = 0;
    e.sSpatialLayers[0].iSpatialBitrate = bitrate;
    e.sSpatialLayers[0].iMaxSpatialBitrate = 0;
    // With frame skipping off, the rate control has to meet the target without leaving pictures
    // out.
    e.bEnableFrameSkip = false;
  };
  return h264test::EncodeFile(path, w, h, s, name);
}

TEST_F(H264PSlowTest, BitrateModeHoldsTheTargetOverTenSeconds) {
  // 300 pictures at 30 per second make the ten seconds.
  constexpr int kW = 1280, kH = 720, kFrames = 300, kRate = 1500000;
  // Steady content.
  const SFixture f = h264test::MakeFixture(FixtureKind::kTestsrc2, kW, kH, kFrames);
  ASSERT_FALSE(f.path.empty());
  const SEncodeResult r = EncodeAtBitrate(f.path, kW, kH, kRate, "rate_steady");
  ASSERT_EQ(r.encodeResult, 0);
  ASSERT_EQ(static_cast<int>(r.pictures.size()), kFrames);
  const double kSteady = AchievedBitrate(r, 30.0);
  // Allows 5 percent either way, from 1425000 to 1575000 bits per second.
  EXPECT_NEAR(kSteady, kRate, 0.05 * kRate);
  const h264test::SCompareResult cmp = h264test::DecodeAndCompare(r.stream, r.dump, kW, kH);
  EXPECT_TRUE(cmp.ok) << cmp.message;

  // Scene cuts: 100 pictures each of three clips, the last cut back to the first.
  std::vector<uint8_t> cuts;
  const size_t kFrameBytes = static_cast<size_t>(kW) * kH * 3 / 2;
  for (FixtureKind k : {FixtureKind::kTestsrc2, FixtureKind::kMandelbrot, FixtureKind::kTestsrc2}) {
    const SFixture part = h264test::MakeFixture(k, kW, kH, kFrames / 3);
    ASSERT_FALSE(part.path.empty());
    const std::vector<uint8_t> kBytes = h264test::ReadFile(part.path);
    // The exact size matters because the parts are joined without any marker: each must hold 100
    // pictures of 1382400 bytes for the cuts to fall at pictures 100 and 200.
    ASSERT_EQ(kBytes.size(), kFrameBytes * (kFrames / 3));
    cuts.insert(cuts.end(), kBytes.begin(), kBytes.end());
  }
  const std::string kCutsPath = h264test::ScratchDir() + "/cuts_720.yuv";
  ASSERT_TRUE(h264test::WriteFile(kCutsPath, cuts));
  const SEncodeResult c = EncodeAtBitrate(kCutsPath, kW, kH, kRate, "rate_cuts");
  ASSERT_EQ(c.encodeResult, 0);
  // The margin is twice as wide as for steady content, because the pictures after a cut cannot be
  // predicted well from the ones before it.
  EXPECT_NEAR(AchievedBitrate(c, 30.0), kRate, 0.10 * kRate);
}

}  // namespace

namespace {

// Counts the macroblocks whose type is exactly 0x100, over all pictures but the first, which is
// intra coded. The types must have been recorded, or the count is 0.
int CountSkips(const SEncodeResult& r) {
  int n = 0;
  for (size_t i = 1; i < r.pictures.size(); ++i) {
    for (uint32_t t : r.pictures[i].mbTypes) n += t == 0x100 ? 1 : 0;
  }
  return n;
}

TEST_F(H264PIntegrationTest, TopQpWithFastConvergenceSkips) {
  const SFixture f = h264test::MakeFixture(FixtureKind::kMandelbrot, 640, 360, 4);
  ASSERT_FALSE(f.path.empty());
  int iSkips[2] = {0, 0};
  for (const bool kbFast : {false, true}) {
    SEncodeSettings s;
    s.qp = 51;
    s.intraPeriod = 0;
    s.tweak = [kbFast](SEncParamExt& e) {
      e.bRCFastConverge = kbFast;
      // The upper limit equals the requested QP, so it does not hold the QP below 51.
      e.iMaxQp = 51;
      // The rule under test alone: background macroblocks are skipped
      // either way, and adaptive quantisation moves the QP per macroblock.
      e.bEnableBackgroundDetection = false;
      e.bEnableAdaptiveQuant = false;
    };
    const SEncodeResult r = h264test::EncodeFile(f.path, f.width, f.height, s, kbFast ? "qp51_fast" : "qp51");
    ASSERT_EQ(r.encodeResult, 0);
    const h264test::SCompareResult cmp = h264test::DecodeAndCompare(r.stream, r.dump, f.width, f.height);
    EXPECT_TRUE(cmp.ok) << cmp.message;
    iSkips[kbFast ? 1 : 0] = CountSkips(r);
  }
  // Every inter macroblock whose cost reaches half the skip cost is skipped.
  EXPECT_GT(iSkips[1], iSkips[0]);
}

TEST_F(H264PIntegrationTest, StillContentIsSkipped) {
  // A flat picture: every skip prediction has SAD 0 and is taken.
  const SFixture f = h264test::MakeFixture(FixtureKind::kFlat, 640, 360, 3);
  ASSERT_FALSE(f.path.empty());
  SEncodeSettings s;
  s.intraPeriod = 0;
  const SEncodeResult r = h264test::EncodeFile(f.path, f.width, f.height, s, "flat_skip");
  ASSERT_EQ(r.encodeResult, 0);
  ASSERT_EQ(r.pictures.size(), 3u);
  // Two P pictures of 40 x 23 macroblocks, 1840 in all. 360 lines are 22.5 rows, rounded up to 23.
  // The count must be exact, so one macroblock coded in another way fails the test.
  EXPECT_EQ(CountSkips(r), 2 * 40 * 23);
}

}  // namespace

namespace {

// Takes the references away between two pictures, through a hook that runs after each one, and
// checks that the encoder reports this and asks for an IDR picture.
TEST_F(H264PIntegrationTest, PPictureWithoutReferenceForcesAnIdr) {
  const SFixture f = h264test::MakeFixture(FixtureKind::kTestsrc2, 320, 192, 4);
  ASSERT_FALSE(f.path.empty());
  h264test::CInspectingCore core;
  std::vector<int32_t> results;
  bool bIdrNext = false;
  core.afterPicture = [&](VaroEnc::sVaroEncCtx* c, int32_t iRet) {
    // The result is stored first, so the size of the list tells which picture has just ended: 1
    // after the first, 2 after the second.
    results.push_back(iRet);
    if (results.size() == 2) bIdrNext = c->pSvcParam->sDependencyLayers[0].bEncCurFrmAsIdrFlag;
    if (results.size() != 1) return;
    // After the first picture no short-term picture may serve as reference.
    VaroEnc::SRefList* pList = c->ppRefPicListExt[0];
    // Clears the mark on each listed picture but leaves the list and its count alone, so the
    // encoder meets entries that it may not use.
    for (int i = 0; i < pList->uiShortRefCount; ++i) pList->pShortRefList[i]->bUsedAsRef = false;
  };
  SEncodeSettings s;
  s.intraPeriod = 0;
  s.dump = false;
  // The returned result is not used, because an error is expected here; the codes collected by the
  // hook are checked instead.
  h264test::EncodeFile(f.path, f.width, f.height, s, "no_ref", &core);
  // Asks for two results and not four, since the encoding may end at the failing picture.
  ASSERT_GE(results.size(), 2u);
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 8);
  EXPECT_TRUE(bIdrNext);
}

}  // namespace

namespace {

// Target and maximum are set to the same low rate and skipping is allowed, so the encoder has to
// drop pictures to stay under the limit.
TEST_F(H264PIntegrationTest, FrameSkippingEngagesAboveTheMaximumBitrate) {
  const SFixture f = h264test::MakeFixture(FixtureKind::kMandelbrot, 640, 360, 30);
  ASSERT_FALSE(f.path.empty());
  SEncodeSettings s;
  s.intraPeriod = 0;
  s.tweak = [](SEncParamExt& e) {
    e.iRCMode = RC_BITRATE_MODE;
    e.iTargetBitrate = 250000;
    e.iMaxBitrate = 250000;
    e.sSpatialLayers[0].iSpatialBitrate = 250000;
    e.sSpatialLayers[0].iMaxSpatialBitrate = 250000;
    e.bEnableFrameSkip = true;
  };
  const SEncodeResult r = h264test::EncodeFile(f.path, f.width, f.height, s, "skip_max");
  ASSERT_EQ(r.encodeResult, 0);
  int iSkipped = 0, iP = 0;
  for (const auto& p : r.pictures) {
    iSkipped += p.eFrameType == VIDEO_FRAME_TYPE_SKIP ? 1 : 0;
    iP += p.eFrameType == VIDEO_FRAME_TYPE_P ? 1 : 0;
  }
  EXPECT_GT(iSkipped, 0);
  // Guards against the opposite extreme, in which everything after the first picture is dropped.
  EXPECT_GT(iP, 0);
  const h264test::SCompareResult cmp = h264test::DecodeAndCompare(r.stream, r.dump, f.width, f.height);
  EXPECT_TRUE(cmp.ok) << cmp.message;
  // A skipped picture leaves nothing to decode, so with 6 of the 30 skipped the decoder must
  // return 24.
  EXPECT_EQ(cmp.pictures, f.frames - iSkipped);
}

}  // namespace
