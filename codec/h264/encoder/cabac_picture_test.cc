// CABAC streams through the encoder object: decoded by libavcodec and by
// ffmpeg with strict error detection and compared with the encoder's
// reconstruction.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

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

struct SCabacCase {
  FixtureKind kind;
  uint32_t intraPeriod;  // 1: I pictures only
  int temporalLayers;
  int refs;
  bool transform8x8;
  uint32_t sliceSize;  // 0: one slice; else size-limited slices of this many bytes
};

// Pairwise over the settings: I and P pictures, each fixture, 1 to 4
// references, temporal layers 1 to 4 (a GOP of 2^(t-1) needs that many
// references at least), the 8x8 transform on and off, and
// size-limited slices of 1200 and 16000 bytes.
const std::vector<SCabacCase> kCases = {
    {FixtureKind::kTestsrc2, 1, 1, 1, false, 0},      {FixtureKind::kMandelbrot, 1, 1, 1, true, 1200},
    {FixtureKind::kNoise, 1, 1, 1, false, 16000},     {FixtureKind::kStripes, 1, 1, 1, true, 0},
    {FixtureKind::kFlat, 1, 1, 1, false, 1200},       {FixtureKind::kTestsrc2, 0, 1, 1, true, 16000},
    {FixtureKind::kMandelbrot, 32, 2, 2, false, 0},   {FixtureKind::kNoise, 0, 3, 3, true, 1200},
    {FixtureKind::kStripes, 64, 4, 4, false, 16000},  {FixtureKind::kFlat, 0, 2, 4, true, 0},
    {FixtureKind::kTestsrc2, 32, 4, 4, false, 1200},  {FixtureKind::kMandelbrot, 0, 3, 2, true, 16000},
    {FixtureKind::kNoise, 64, 2, 1, true, 0},         {FixtureKind::kStripes, 0, 1, 2, true, 1200},
    {FixtureKind::kFlat, 32, 3, 3, false, 16000},     {FixtureKind::kTestsrc2, 0, 2, 4, true, 1200},
};

std::string Describe(const SCabacCase& c) {
  return std::string(h264test::FixtureName(c.kind)) + " ip" + std::to_string(c.intraPeriod) + " tl" +
         std::to_string(c.temporalLayers) + " ref" + std::to_string(c.refs) + (c.transform8x8 ? " 8x8" : "") +
         " slice" + std::to_string(c.sliceSize);
}

SEncodeSettings Settings(const SCabacCase& c, int qp, bool cabac) {
  SEncodeSettings s;
  s.qp = qp;
  s.intraPeriod = c.intraPeriod;
  if (c.sliceSize != 0) {
    s.sliceMode = SM_SIZELIMITED_SLICE;
    s.sliceSize = c.sliceSize;
  }
  s.tweak = [c, cabac](SEncParamExt& e) {
    e.iEntropyCodingModeFlag = cabac ? 1 : 0;
    e.iTemporalLayerNum = c.temporalLayers;
    e.iNumRefFrame = c.refs;
    e.bEnableTransform8x8 = c.transform8x8;
    e.sSpatialLayers[0].uiProfileIdc = c.transform8x8 ? PROFILE_HIGH : (cabac ? PROFILE_MAIN : PROFILE_BASELINE);
  };
  return s;
}

SEncodeResult EncodeCase(const SFixture& f, const SCabacCase& c, int qp, bool cabac, const std::string& tag) {
  SEncodeResult r = h264test::EncodeFile(f.path, f.width, f.height, Settings(c, qp, cabac), f.name + "_" + tag);
  const std::string kWhat = Describe(c) + (cabac ? " cabac" : " cavlc");
  EXPECT_EQ(r.initResult, 0) << kWhat;
  EXPECT_EQ(r.encodeResult, 0) << kWhat;
  EXPECT_EQ(static_cast<int>(r.pictures.size()), f.frames) << kWhat;
  return r;
}

class H264CabacIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override { LUMEN_REQUIRE_TOOL("ffmpeg"); }
};

void RunCases(int width, int height, int frames) {
  for (const SCabacCase& c : kCases) {
    const SFixture f = h264test::MakeFixture(c.kind, width, height, frames);
    ASSERT_FALSE(f.path.empty()) << Describe(c);
    const std::string kTag = "cabac_" + std::to_string(width) + "_" + std::to_string(&c - kCases.data());
    const SEncodeResult r = EncodeCase(f, c, 28, true, kTag);
    if (r.initResult != 0) continue;
    const h264test::SCompareResult cmp = h264test::DecodeAndCompare(r.stream, r.dump, f.width, f.height);
    EXPECT_TRUE(cmp.ok) << Describe(c) << ": " << cmp.message;
    EXPECT_EQ(cmp.pictures, f.frames) << Describe(c);
    const h264test::SCompareResult ff = h264test::FfmpegDecodeAndCompare(r.streamPath, r.dumpPath, f.width, f.height);
    EXPECT_TRUE(ff.ok) << Describe(c) << ": " << ff.message;
  }
}

TEST_F(H264CabacIntegrationTest, StreamsDecodeBitExact) { RunCases(640, 360, 6); }

// Several fixed slices per picture: each starts its own engine and context
// states, and neighbours across a slice boundary count as unavailable.
TEST_F(H264CabacIntegrationTest, FixedSlicesDecodeBitExact) {
  const SFixture f = h264test::MakeFixture(FixtureKind::kMandelbrot, 640, 360, 4);
  ASSERT_FALSE(f.path.empty());
  for (bool b8x8 : {false, true}) {
    SCabacCase c{FixtureKind::kMandelbrot, 0, 1, 2, b8x8, 0};
    SEncodeSettings s = Settings(c, 30, true);
    s.sliceMode = SM_FIXEDSLCNUM_SLICE;
    s.sliceNum = 4;
    const SEncodeResult r = h264test::EncodeFile(f.path, f.width, f.height, s, f.name + "_fixed_slices");
    ASSERT_EQ(r.encodeResult, 0);
    const h264test::SCompareResult cmp = h264test::DecodeAndCompare(r.stream, r.dump, f.width, f.height);
    EXPECT_TRUE(cmp.ok) << cmp.message;
    EXPECT_EQ(cmp.pictures, f.frames);
  }
}

// At equal QP the arithmetic coder saves at least 8 % of CAVLC's bits on
// every fixture, in I and in P pictures.
TEST_F(H264CabacIntegrationTest, FewerBitsThanCavlcOnEveryFixture) {
  for (FixtureKind k : {FixtureKind::kTestsrc2, FixtureKind::kMandelbrot, FixtureKind::kNoise, FixtureKind::kStripes,
                        FixtureKind::kFlat}) {
    const SFixture f = h264test::MakeFixture(k, 640, 360, 6);
    ASSERT_FALSE(f.path.empty());
    const SCabacCase c{k, 0, 1, 1, false, 0};
    const SEncodeResult cavlc = EncodeCase(f, c, 28, false, "bits_cavlc");
    const SEncodeResult cabac = EncodeCase(f, c, 28, true, "bits_cabac");
    ASSERT_FALSE(cavlc.stream.empty());
    const double kRatio = static_cast<double>(cabac.stream.size()) / static_cast<double>(cavlc.stream.size());
    EXPECT_LE(kRatio, 0.92) << f.name << ": CABAC " << cabac.stream.size() << " bytes, CAVLC " << cavlc.stream.size();
    std::printf("%s: CABAC %zu bytes, CAVLC %zu bytes, %.1f %% fewer\n", f.name.c_str(), cabac.stream.size(),
                cavlc.stream.size(), 100.0 * (1.0 - kRatio));
    // Both decode to the same pictures: the coder changes no decision.
    EXPECT_EQ(cabac.dump, cavlc.dump) << f.name;
  }
}

// A picture whose CABAC data exceeds the buffers fails with the
// slice-buffer code instead of overrunning them: QP 0 noise at 1920x1088
// with a picture buffer, and in size-limited slicing a byte-copy buffer,
// much smaller than the data. The encoder codes normally once it is
// initialised again.
TEST_F(H264CabacIntegrationTest, OversizedPicturesFailWithoutOverrun) {
  const SFixture f = h264test::MakeFixture(FixtureKind::kNoise, 1920, 1088, 1);
  ASSERT_FALSE(f.path.empty());
  for (bool bSizeLimited : {false, true}) {
    h264test::CInspectingCore core;
    core.afterInit = [bSizeLimited](VaroEnc::sVaroEncCtx* pCtx) {
      if (bSizeLimited) {
        pCtx->iDynamicSliceBsSize = 3000;  // the slices are allowed 16000 bytes
      } else {
        pCtx->pOut->uiSize = 300000;
      }
    };
    SCabacCase c{FixtureKind::kNoise, 1, 1, 1, true, bSizeLimited ? 16000u : 0u};
    const SEncodeResult r =
        h264test::EncodeFile(f.path, f.width, f.height, Settings(c, 0, true), "overflow", &core);
    EXPECT_EQ(r.initResult, 0);
    EXPECT_EQ(r.encodeResult, cmMallocMemError) << bSizeLimited;
    EXPECT_TRUE(r.pictures.empty()) << bSizeLimited;
  }
  SCabacCase c{FixtureKind::kNoise, 1, 1, 1, true, 0};
  const SEncodeResult r = h264test::EncodeFile(f.path, f.width, f.height, Settings(c, 0, true), "overflow_room");
  EXPECT_EQ(r.encodeResult, 0);
  EXPECT_EQ(r.pictures.size(), 1u);
}

// P slices under cabac_init_idc 1 and 2 (the encoder codes 0 unless a test
// chooses otherwise) start every context from that model's states: the
// pictures decode bit-exact at QPs across the range, with the 8x8 transform
// and without, one stream at a time in libavcodec and all of them in turn
// through ffmpeg. The two streams of a QP differ, so the choice reached the
// slices.
class H264CabacInitIdcIntegrationTest : public H264CabacIntegrationTest {};

TEST_F(H264CabacInitIdcIntegrationTest, OneAndTwoDecodeBitExact) {
  const SFixture f = h264test::MakeFixture(FixtureKind::kMandelbrot, 320, 192, 4);
  ASSERT_FALSE(f.path.empty());
  std::vector<uint8_t> allStreams, allDumps;
  for (bool b8x8 : {false, true}) {
    for (int qp : {8, 28, 46}) {
      const SCabacCase c{FixtureKind::kMandelbrot, 0, 1, 1, b8x8, 0};
      std::vector<uint8_t> streams[2];
      for (int32_t idc : {1, 2}) {
        const std::string kWhat = "idc " + std::to_string(idc) + " qp " + std::to_string(qp) + (b8x8 ? " 8x8" : "");
        h264test::CInspectingCore core;
        core.afterInit = [idc](VaroEnc::sVaroEncCtx* pCtx) { pCtx->iCabacInitIdc = idc; };
        const SEncodeResult r = h264test::EncodeFile(f.path, f.width, f.height, Settings(c, qp, true),
                                                     f.name + "_init_idc", &core);
        ASSERT_EQ(r.encodeResult, 0) << kWhat;
        ASSERT_EQ(static_cast<int>(r.pictures.size()), f.frames) << kWhat;
        streams[idc - 1] = r.stream;
        const h264test::SCompareResult kCmp = h264test::DecodeAndCompare(r.stream, r.dump, f.width, f.height);
        EXPECT_TRUE(kCmp.ok) << kWhat << ": " << kCmp.message;
        EXPECT_EQ(kCmp.pictures, f.frames) << kWhat;
        allStreams.insert(allStreams.end(), r.stream.begin(), r.stream.end());
        allDumps.insert(allDumps.end(), r.dump.begin(), r.dump.end());
      }
      EXPECT_NE(streams[0], streams[1]) << "qp " << qp << (b8x8 ? " 8x8" : "");
    }
  }
  // Each stream starts with its parameter sets and an IDR picture, so one
  // after another they make one stream.
  const std::string kStream = h264test::ScratchDir() + "/init_idc_all.264";
  const std::string kDump = h264test::ScratchDir() + "/init_idc_all_rec.yuv";
  ASSERT_TRUE(h264test::WriteFile(kStream, allStreams));
  ASSERT_TRUE(h264test::WriteFile(kDump, allDumps));
  const h264test::SCompareResult kFf = h264test::FfmpegDecodeAndCompare(kStream, kDump, f.width, f.height);
  EXPECT_TRUE(kFf.ok) << kFf.message;
  EXPECT_EQ(kFf.pictures, 12 * f.frames);
}

class H264CabacSlowTest : public H264CabacIntegrationTest {};

TEST_F(H264CabacSlowTest, Streams720pDecodeBitExact) { RunCases(1280, 720, 6); }

}  // namespace
