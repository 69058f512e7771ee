// IDR pictures through the encoder object, decoded by libavcodec and by the
// ffmpeg command line and compared with the encoder's reconstruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codec/h264/encoder/macroblock.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/rate_control.h"
#include "codec/h264/syntax_test_util.h"
#include "codec/h264/testing/decode_compare.h"
#include "codec/h264/testing/encode_runner.h"
#include "codec/h264/testing/fixtures.h"
#include "testing/required_tool.h"

namespace {

using h264test::FixtureKind;
using h264test::SEncodeResult;
using h264test::SEncodeSettings;
using h264test::SFixture;

// Every fixture sweep by QP uses these four values, at 640x360 and at 1280x720, so adding one adds
// an encode and a decode for each fixture in those sweeps.
constexpr int kQps[] = {12, 22, 32, 45};

// Positions are not kept, only sizes, so a slice's extent in macroblocks has to be worked out from
// the firstMb of the slice after it.
struct SNal {
  int type;
  size_t size;  // header and payload, without the start code
  int firstMb;  // slices only
};

// The NAL units of an Annex B stream (start codes 00 00 00 01).
std::vector<SNal> SplitNals(const std::vector<uint8_t>& s) {
  // Each entry is the index just past a start code, which is the NAL header byte.
  std::vector<size_t> starts;
  for (size_t i = 0; i + 4 <= s.size(); ++i) {
    // Emulation prevention keeps 00 00 00 out of a NAL unit, so a match is a real boundary and not
    // payload. Only four-byte start codes are recognised; a unit behind a three-byte one would be
    // counted into the unit before it.
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1) starts.push_back(i + 4);
  }
  std::vector<SNal> nals;
  for (size_t k = 0; k < starts.size(); ++k) {
    // The next entry points past its start code, so 4 bytes are taken off again: with entries 4
    // and 30 the first unit covers bytes 4 to 25, 22 bytes.
    const size_t kEnd = k + 1 < starts.size() ? starts[k + 1] - 4 : s.size();
    // The low five bits of the header are the unit type, for example 0x65 & 31 = 5 for an IDR
    // slice. The -1 stays for units that are not slices.
    SNal n{s[starts[k]] & 31, kEnd - starts[k], -1};
    if (n.type == 1 || n.type == 5) {
      // A slice header opens with the address of its first macroblock as an Exp-Golomb code, right
      // after the NAL header byte. Eight bytes are ample: the highest address used here, 3599,
      // takes 23 bits. The minimum keeps the reader inside a shorter unit.
      VaroEnc::testing_syntax::BitReader r(s.data() + starts[k] + 1, std::min<size_t>(8, kEnd - starts[k] - 1));
      n.firstMb = static_cast<int>(r.Ue());
    }
    nals.push_back(n);
  }
  return nals;
}

std::string Describe(const SFixture& f, const std::string& what) {
  return f.name + " " + std::to_string(f.width) + "x" + std::to_string(f.height) + " " + what;
}

// Encodes and checks: every picture decodes with strict error detection
// and equals the reconstruction dump.
SEncodeResult EncodeAndCheck(const SFixture& f, const SEncodeSettings& s, const std::string& what) {
  // The width is part of the name because the same fixture and settings label occur at 640 and at
  // 1280.
  const std::string kName = f.name + "_" + std::to_string(f.width) + "_" + what;
  SEncodeResult r = h264test::EncodeFile(f.path, f.width, f.height, s, kName);
  // EXPECT is used throughout because a googletest ASSERT cannot be used in a function that
  // returns a value. A failed encode is therefore recorded and the decode is still attempted.
  EXPECT_EQ(r.initResult, 0) << Describe(f, what);
  EXPECT_EQ(r.encodeResult, 0) << Describe(f, what);
  // A negative frame setting means the whole fixture; a positive one is capped by the frames the
  // fixture has.
  const int kFrames = s.frames < 0 ? f.frames : std::min(s.frames, f.frames);
  EXPECT_EQ(static_cast<int>(r.pictures.size()), kFrames) << Describe(f, what);
  // This limits the helper to settings under which every picture is an IDR picture. Streams with
  // skipped pictures go through CheckBitrateModeIdrStream instead.
  for (const auto& p : r.pictures) EXPECT_EQ(p.eFrameType, VIDEO_FRAME_TYPE_IDR) << Describe(f, what);
  const h264test::SCompareResult c = h264test::DecodeAndCompare(r.stream, r.dump, f.width, f.height);
  EXPECT_TRUE(c.ok) << Describe(f, what) << ": " << c.message;
  // The count is checked apart from the sample comparison, so a stream that lost a picture does
  // not pass on the pictures that remain.
  EXPECT_EQ(c.pictures, kFrames) << Describe(f, what);
  return r;
}

// Size-limited slices stay within the constraint, except a slice of one
// macroblock and the last slice of the picture.
void ExpectSlicesWithin(const SEncodeResult& r, uint32_t uiConstraint, int iMbCount, const std::string& what) {
  const std::vector<SNal> kNals = SplitNals(r.stream);
  std::vector<SNal> slices;
  for (const SNal& n : kNals) {
    if (n.type == 1 || n.type == 5) slices.push_back(n);
  }
  // ASSERT ends only this helper; the calling test goes on with its next encode.
  ASSERT_FALSE(slices.empty()) << what;
  int iMultiSlicePictures = 0;
  for (size_t i = 0; i < slices.size(); ++i) {
    // Address 0 can only be the start of a picture, so a slice is the last one if the next starts
    // at 0 or the stream ends.
    const bool kbLastOfPicture = i + 1 == slices.size() || slices[i + 1].firstMb == 0;
    // Slices cover the picture in raster order, so the distance to the next first address is the
    // slice's macroblock count. In a picture of 920, slices starting at 0, 310 and 700 hold 310,
    // 390 and 220.
    const int kiNextFirst = kbLastOfPicture ? iMbCount : slices[i + 1].firstMb;
    const int kiMbs = kiNextFirst - slices[i].firstMb;
    EXPECT_GT(kiMbs, 0) << what << " slice " << i;
    // Adds one per picture that has at least two slices: it counts at the slice with address 0,
    // and only if that slice is not also the last.
    if (slices[i].firstMb != 0 || !kbLastOfPicture) iMultiSlicePictures += slices[i].firstMb == 0;
    // A single macroblock cannot be divided between slices, so such a slice may exceed the limit.
    // The compared size leaves out the four start code bytes.
    if (kiMbs > 1 && !kbLastOfPicture) {
      EXPECT_LE(slices[i].size, uiConstraint) << what << " slice " << i << " of " << kiMbs << " macroblocks";
    }
  }
  // Without this the test could pass without checking a size: in a stream of one-slice pictures
  // every slice is the last of its picture and so exempt.
  EXPECT_GT(iMultiSlicePictures, 0) << what << ": no picture was cut";
}

// The output record of IDR pictures: parameter sets as a record of their
// own, then the slices; lengths that add up; start codes; time stamps.
TEST(H264OutputRecord, IdrPicturesAndTimeStamps) {
  ISVCEncoder* pEncoder = nullptr;
  ASSERT_EQ(VaroCreateSVCEncoder(&pEncoder), 0);
  SEncParamExt param;
  pEncoder->GetDefaultParams(&param);
  param.iPicWidth = 160;
  param.iPicHeight = 96;
  param.iRCMode = RC_OFF_MODE;
  param.fMaxFrameRate = 30;
  // A period of 1 makes each of the five pictures an IDR picture, so parameter sets are expected
  // in every output record below.
  param.uiIntraPeriod = 1;
  param.sSpatialLayers[0].iVideoWidth = 160;
  param.sSpatialLayers[0].iVideoHeight = 96;
  param.sSpatialLayers[0].fFrameRate = 30;
  param.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
  param.sSpatialLayers[0].sSliceArgument.uiSliceNum = 2;
  ASSERT_EQ(pEncoder->InitializeExt(&param), 0);
  // I420 at 160x96 takes 15360 luma bytes and twice 3840 chroma bytes, 23040 in all. The picture
  // struct only points into this vector, which has to stay alive and unresized through the loop.
  std::vector<uint8_t> frame(160 * 96 * 3 / 2);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7);
  SSourcePicture pic{};
  pic.iColorFormat = VIDEO_FORMAT_I420;
  pic.iPicWidth = 160;
  pic.iPicHeight = 96;
  pic.iStride[0] = 160;
  pic.iStride[1] = pic.iStride[2] = 80;
  pic.pData[0] = frame.data();
  pic.pData[1] = frame.data() + 160 * 96;
  // Derived from the Cb pointer, so it has to follow that assignment; Cr starts at byte 19200.
  pic.pData[2] = pic.pData[1] + 80 * 48;
  // Equal time stamps advance by one frame interval: 1000 / 30 rounded.
  const int64_t kIn[] = {100, 100, 100, 1000, 0};
  // An input later than the previous output passes unchanged, as 1000 does after 166. Any other
  // becomes the previous output plus 33, even when it runs backwards: 0 after 1000 gives 1033.
  const int64_t kOut[] = {100, 133, 166, 1000, 1033};
  for (int n = 0; n < 5; ++n) {
    SFrameBSInfo info{};
    pic.uiTimeStamp = kIn[n];
    ASSERT_EQ(pEncoder->EncodeFrame(&pic, &info), cmResultSuccess);
    EXPECT_EQ(info.uiTimeStamp, kOut[n]) << n;
    EXPECT_EQ(info.eFrameType, VIDEO_FRAME_TYPE_IDR);
    // Fatal, because both records are indexed below.
    ASSERT_EQ(info.iLayerNum, 2);
    const SLayerBSInfo& kSets = info.sLayerInfo[0];
    const SLayerBSInfo& kSlices = info.sLayerInfo[1];
    EXPECT_EQ(kSets.uiLayerType, NON_VIDEO_CODING_LAYER);
    EXPECT_EQ(kSets.iNalCount, 2);  // SPS, PPS
    EXPECT_EQ(kSlices.uiLayerType, VIDEO_CODING_LAYER);
    EXPECT_EQ(kSlices.iNalCount, 2);
    EXPECT_EQ(kSlices.eFrameType, VIDEO_FRAME_TYPE_IDR);
    EXPECT_EQ(kSlices.iSubSeqId, 0);
    int iTotal = 0;
    // This pointer walks through both records by the reported NAL lengths alone, so one wrong
    // length shows up as a missing start code or as a record that does not begin where the last
    // one ended.
    const uint8_t* p = kSets.pBsBuf;
    for (int l = 0; l < 2; ++l) {
      const SLayerBSInfo& kLayer = info.sLayerInfo[l];
      EXPECT_EQ(kLayer.pBsBuf, p) << "records follow each other";
      for (int k = 0; k < kLayer.iNalCount; ++k) {
        const int kiLen = kLayer.pNalLengthInByte[k];
        // Four start code bytes and the header make 5, so a unit needs at least one byte more. It
        // also keeps the reads of p[0] to p[4] within the unit.
        ASSERT_GT(kiLen, 5);
        EXPECT_EQ(p[0], 0);
        EXPECT_EQ(p[1], 0);
        EXPECT_EQ(p[2], 0);
        EXPECT_EQ(p[3], 1);
        const int kType = p[4] & 31;
        // Type 7 is the SPS and 8 the PPS, in that order since the PPS refers to the SPS; 5 is a
        // slice of an IDR picture.
        EXPECT_EQ(kType, l == 0 ? (k == 0 ? 7 : 8) : 5);
        p += kiLen;
        iTotal += kiLen;
      }
    }
    EXPECT_EQ(iTotal, info.iFrameSizeInBytes);
  }
  pEncoder->Uninitialize();
  VaroDestroySVCEncoder(pEncoder);
}


// The rate control's view of one EncodeFrame call: the state after it.
struct SRcTrace {
  // -1 lies outside the QP range 0..51, so a value that was never filled in cannot match an
  // expected QP.
  int sliceQp = -1;
  int globalQp = -1;
  int target = 0;
  int64_t complexity = 0;
  int64_t intraComplexity = 0;
  int64_t intraMean = 0;
  int idrNum = 0;
};

// IDR-only pictures in the bitrate mode: the stream decodes bit-exact, the
// first picture takes the QP of its size and bits per pixel, and every later
// one the QP its target gives under the intra model of the pictures before,
// within the bounds of its rate class. Returns the pictures skipped.
int CheckBitrateModeIdrStream(const SFixture& f, int bitrate, bool frameSkip, int firstQp, int lower, int upper,
                              const std::string& what, uint32_t intraPeriod = 1) {
  // The hook records the rate control state after each picture. The loop after the encode then
  // recomputes each QP from the complexity and target of the picture itself and the intra state
  // left by the last coded picture before it.
  h264test::CInspectingCore core;
  std::vector<SRcTrace> trace;
  core.afterPicture = [&trace](VaroEnc::sVaroEncCtx* c, int32_t) {
    SRcTrace t;
    const VaroEnc::SVaroSvcRc& rc = c->pVaroSvcRc[0];
    const VaroEnc::SSliceHeader& h = c->ppDqLayerList[0]->ppSliceInLayer[0]->sSliceHeader;
    // The slice header carries only a difference to the QP of the PPS: 26 with a delta of 2 gives
    // 28. Without a PPS pointer 26 is taken as the base, the value the standard's syntax is
    // centred on.
    t.sliceQp = (h.pPps != nullptr ? h.pPps->iPicInitQp : 26) + h.iSliceQpDelta;
    t.globalQp = c->iGlobalQp;
    t.target = rc.iTargetBits;
    t.complexity = c->pVaa->iFrameComplexity;
    t.intraComplexity = rc.iIntraComplexity;
    t.intraMean = rc.iIntraCmplxMean;
    t.idrNum = rc.iIdrNum;
    trace.push_back(t);
  };
  SEncodeSettings s;
  s.intraPeriod = intraPeriod;
  s.tweak = [&](SEncParamExt& e) {
    e.iRCMode = RC_BITRATE_MODE;
    e.iTargetBitrate = bitrate;
    e.iMaxBitrate = 0;
    e.sSpatialLayers[0].iSpatialBitrate = bitrate;
    e.sSpatialLayers[0].iMaxSpatialBitrate = 0;
    e.bEnableFrameSkip = frameSkip;
    e.bEnableAdaptiveQuant = false;
    e.bRCFastConverge = false;
    // The whole QP range is opened, so that the narrower bounds handed in as lower and upper are
    // those of the rate class and not of the settings.
    e.iMinQp = 0;
    e.iMaxQp = 51;
  };
  const std::string kName = f.name + "_" + std::to_string(f.width) + "_" + what;
  const SEncodeResult r = h264test::EncodeFile(f.path, f.width, f.height, s, kName, &core);
  EXPECT_EQ(r.initResult, 0) << what;
  EXPECT_EQ(r.encodeResult, 0) << what;
  // The loop uses one index for both lists, so the hook has to have run for skipped pictures as
  // well.
  EXPECT_EQ(r.pictures.size(), trace.size()) << what;
  int iSkipped = 0, iCoded = 0;
  // Points into the trace, which is safe to do only because the encode is over and the vector no
  // longer grows.
  const SRcTrace* pPrev = nullptr;
  for (size_t i = 0; i < r.pictures.size() && i < trace.size(); ++i) {
    // A skipped picture has no QP to check and does not become the previous picture of the model.
    if (r.pictures[i].eFrameType == VIDEO_FRAME_TYPE_SKIP) {
      ++iSkipped;
      continue;
    }
    EXPECT_EQ(r.pictures[i].eFrameType, VIDEO_FRAME_TYPE_IDR) << what << " picture " << i;
    const SRcTrace& t = trace[i];
    int iWant = firstQp;
    if (pPrev != nullptr) {
      // The complexity in percent of the running mean, rounded to nearest: 110000 against a mean
      // of 100000 gives 110. A mean of zero is not divided by; the clamp below then turns any
      // complexity of 2 or more into 120.
      int64_t iRatio = pPrev->intraMean != 0 ? (100 * t.complexity + pPrev->intraMean / 2) / pPrev->intraMean
                                             : 100 * t.complexity;
      iRatio = std::clamp<int64_t>(iRatio, 80, 120);
      // The step is the previous intra complexity, scaled by the percentage, over the target bits;
      // 50 times the target is half the divisor and rounds to nearest. With 110, 4000000 and
      // 100000 the result is 445000000 / 10000000 = 44. The target must not be zero for any coded
      // picture after the first.
      const int64_t kiStep = (iRatio * pPrev->intraComplexity + 50LL * t.target) / (100LL * t.target);
      iWant = std::clamp(VaroEnc::RcQpFromStep(static_cast<int32_t>(kiStep)), lower, upper);
    }
    EXPECT_EQ(t.sliceQp, iWant) << what << " picture " << i;
    EXPECT_EQ(t.globalQp, iWant) << what << " picture " << i;
    pPrev = &t;
    ++iCoded;
  }
  const h264test::SCompareResult c = h264test::DecodeAndCompare(r.stream, r.dump, f.width, f.height);
  EXPECT_TRUE(c.ok) << what << ": " << c.message;
  // A skipped picture leaves nothing to decode, so the decoder has to return the coded pictures
  // only.
  EXPECT_EQ(c.pictures, iCoded) << what;
  return iSkipped;
}

// The check for ffmpeg runs before each test, because the fixtures are made with it.
class H264IdrIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LUMEN_REQUIRE_TOOL("ffmpeg");
  }
  // A fixture that could not be made is recorded as a failure but still returned, with an empty
  // path, so each caller has to test the path before encoding. At 640x360 a picture has 40 x 23 =
  // 920 macroblocks, the last row being only half filled.
  static SFixture Fixture(FixtureKind kind, int frames = 2) {
    SFixture f = h264test::MakeFixture(kind, 640, 360, frames);
    EXPECT_FALSE(f.path.empty()) << "ffmpeg could not make " << f.name;
    return f;
  }
};

TEST_F(H264IdrIntegrationTest, FixturesAtFourQpsDecodeBitExact) {
  for (FixtureKind kind : h264test::AllFixtureKinds()) {
    const SFixture f = Fixture(kind);
    if (f.path.empty()) continue;
    for (int qp : kQps) {
      SEncodeSettings s;
      s.qp = qp;
      EncodeAndCheck(f, s, "qp" + std::to_string(qp));
    }
  }
}

TEST_F(H264IdrIntegrationTest, BitrateModeQpsFollowTheIntraModel) {
  // The first of the 12 pictures tests the starting QP, the other 11 the intra model.
  const SFixture f = Fixture(FixtureKind::kTestsrc2, 12);
  if (f.path.empty()) return;
  // 640x360 at 800 kbit/s and 30 fps: 0.116 bit per pixel, QP 28 within (35, 23).
  EXPECT_EQ(CheckBitrateModeIdrStream(f, 800000, false, 28, 23, 35, "rc800k"), 0);
}

TEST_F(H264IdrIntegrationTest, BitrateModeSkipsAPictureTheBudgetCannotHold) {
  // Two pictures, the second outside the IDR period: the first overfills
  // the skip buffer (100 kbit/s, 0.014 bit per pixel, QP 32 above 31 within
  // (37, 25)) and the second is skipped, reported as frame type 4. An IDR
  // picture is never skipped.
  const SFixture f = Fixture(FixtureKind::kMandelbrot, 2);
  if (f.path.empty()) return;
  // Only the first picture is coded, so this run tests the starting QP and the skip; the model
  // branch is not reached.
  EXPECT_EQ(CheckBitrateModeIdrStream(f, 100000, true, 32, 25, 37, "rc100k_skip", 30), 1);
}

TEST_F(H264IdrIntegrationTest, SliceLayoutsDecodeBitExact) {
  struct Layout {
    const char* name;
    uint32_t mode, num;
    std::vector<uint32_t> counts;
  };
  // The raster counts add up to the 920 macroblocks of the picture. Their slices start at
  // macroblocks 100 and 401, columns 20 and 1 of a 40-wide row, so slice edges fall inside rows
  // too. Raster mode without counts gives one slice per row.
  const std::vector<Layout> kLayouts = {
      {"one", SM_SINGLE_SLICE, 1, {}},         {"fixed3", SM_FIXEDSLCNUM_SLICE, 3, {}},
      {"fixed8", SM_FIXEDSLCNUM_SLICE, 8, {}}, {"raster", SM_RASTER_SLICE, 3, {100, 301, 519}},
      {"rows", SM_RASTER_SLICE, 0, {}},
  };
  for (FixtureKind kind : {FixtureKind::kTestsrc2, FixtureKind::kNoise}) {
    const SFixture f = Fixture(kind);
    if (f.path.empty()) continue;
    for (const Layout& l : kLayouts) {
      SEncodeSettings s;
      s.qp = 22;
      s.sliceMode = l.mode;
      s.sliceNum = l.num;
      s.sliceMbNum = l.counts;
      const SEncodeResult r = EncodeAndCheck(f, s, l.name);
      int iSlices = 0;
      for (const SNal& n : SplitNals(r.stream)) iSlices += n.type == 5;
      // 23 is the number of macroblock rows, expected when raster mode has no counts; the other
      // layouts give their slice number.
      const int kWant = l.mode == SM_RASTER_SLICE && l.counts.empty() ? 23 : static_cast<int>(std::max(l.num, 1u));
      EXPECT_EQ(iSlices, kWant * static_cast<int>(r.pictures.size())) << f.name << " " << l.name;
    }
  }
}

TEST_F(H264IdrIntegrationTest, SizeLimitedSlicesStayWithin1500Bytes) {
  for (FixtureKind kind : {FixtureKind::kTestsrc2, FixtureKind::kMandelbrot, FixtureKind::kNoise}) {
    const SFixture f = Fixture(kind);
    if (f.path.empty()) continue;
    for (int qp : {12, 32}) {
      SEncodeSettings s;
      s.qp = qp;
      s.sliceMode = SM_SIZELIMITED_SLICE;
      s.sliceSize = 1500;
      const std::string kWhat = "sizelimited_qp" + std::to_string(qp);
      const SEncodeResult r = EncodeAndCheck(f, s, kWhat);
      // The macroblock count closes the last slice of each picture, which has no following address
      // to measure against.
      ExpectSlicesWithin(r, 1500, 40 * 23, Describe(f, kWhat));
    }
  }
}

// Filtering across slice edges (idc 0), off (1) and inside slices only (2),
// with one slice, fixed slices and size-limited slices.
TEST_F(H264IdrIntegrationTest, DeblockingModesDecodeBitExact) {
  const SFixture f = Fixture(FixtureKind::kMandelbrot);
  if (f.path.empty()) return;
  for (int idc : {0, 1, 2}) {
    for (uint32_t mode : {SM_SINGLE_SLICE, SM_FIXEDSLCNUM_SLICE, SM_SIZELIMITED_SLICE}) {
      SEncodeSettings s;
      // The filter thresholds of the standard are zero at low QPs, where the three modes would
      // give the same samples; at 32 they are not.
      s.qp = 32;
      s.deblockIdc = idc;
      s.sliceMode = mode;
      // Slice number and slice size are set for all modes alike, so one settings block serves the
      // three.
      s.sliceNum = 3;
      s.sliceSize = 1500;
      EncodeAndCheck(f, s, "deblock" + std::to_string(idc) + "_mode" + std::to_string(mode));
    }
  }
}

TEST_F(H264IdrIntegrationTest, CommandLineDecodeMatchesTheDump) {
  for (FixtureKind kind : {FixtureKind::kTestsrc2, FixtureKind::kNoise, FixtureKind::kStripes}) {
    const SFixture f = Fixture(kind, 3);
    if (f.path.empty()) continue;
    SEncodeSettings s;
    s.qp = 22;
    s.sliceMode = SM_FIXEDSLCNUM_SLICE;
    s.sliceNum = 3;
    const SEncodeResult r = h264test::EncodeFile(f.path, f.width, f.height, s, f.name + "_cli");
    ASSERT_EQ(r.encodeResult, 0);
    // Works on the files written by the encode, where the other tests hand the stream and the dump
    // over in memory.
    const h264test::SCompareResult c = h264test::FfmpegDecodeAndCompare(r.streamPath, r.dumpPath, f.width, f.height);
    EXPECT_TRUE(c.ok) << f.name << ": " << c.message;
    EXPECT_EQ(c.pictures, 3) << f.name;
  }
}

// The encoder's macroblock types, read from its macroblock records after
// each picture, against what the decoder reports.
TEST_F(H264IdrIntegrationTest, MacroblockTypesMatchTheDecoder) {
  for (FixtureKind kind : {FixtureKind::kTestsrc2, FixtureKind::kMandelbrot}) {
    const SFixture f = Fixture(kind);
    if (f.path.empty()) continue;
    for (int complexity : {0, 2}) {
      SEncodeSettings s;
      s.qp = 26;
      s.complexity = complexity;
      const SEncodeResult r = h264test::EncodeFile(f.path, f.width, f.height, s, f.name + "_mbtypes");
      ASSERT_EQ(r.encodeResult, 0);
      const auto kDecoded = h264test::FfmpegIntraMbCounts(r.streamPath);
      // Fatal, because the decoder's list is indexed by the encoder's picture number below.
      ASSERT_EQ(kDecoded.size(), r.pictures.size()) << f.name;
      for (size_t i = 0; i < r.pictures.size(); ++i) {
        const auto& kTypes = r.pictures[i].mbTypes;
        const int kiI4 = static_cast<int>(std::count(kTypes.begin(), kTypes.end(), uint32_t{MB_TYPE_INTRA4x4}));
        const int kiI16 = static_cast<int>(std::count(kTypes.begin(), kTypes.end(), uint32_t{MB_TYPE_INTRA16x16}));
        // The sum over all 920 macroblocks also shows that no third type occurs, which the two
        // comparisons with the decoder would not reveal by themselves.
        EXPECT_EQ(kiI4 + kiI16, 920);
        // Both types have to occur, or a match with the decoder could be one of zero against zero.
        EXPECT_GT(kiI4, 0) << f.name << " complexity " << complexity;
        EXPECT_GT(kiI16, 0) << f.name << " complexity " << complexity;
        EXPECT_EQ(kDecoded[i].first, kiI4) << f.name << " picture " << i;
        EXPECT_EQ(kDecoded[i].second, kiI16) << f.name << " picture " << i;
      }
    }
  }
}

// The command-line tool writes a stream and a dump that agree.
TEST_F(H264IdrIntegrationTest, EncodeToolWritesADecodableStream) {
  const SFixture f = Fixture(FixtureKind::kTestsrc2);
  if (f.path.empty()) return;
  const std::string kOut = h264test::ScratchDir() + "/tool.264";
  const std::string kRec = h264test::ScratchDir() + "/tool_rec.yuv";
  const auto [status, out] =
      VaroEnc::testing_syntax::RunCommand(std::string(H264_ENCODE_TOOL) + " -i " + f.path + " -W 640 -H 360 -o " +
                                          kOut + " -r " + kRec + " -q 30 -m 1 -s 2 -d 2");
  ASSERT_EQ(status, 0) << out;
  const h264test::SCompareResult c = h264test::FfmpegDecodeAndCompare(kOut, kRec, 640, 360);
  EXPECT_TRUE(c.ok) << c.message;
  // No frame count is passed to the tool, so it has to code both pictures of the fixture by
  // itself.
  EXPECT_EQ(c.pictures, 2);
  // An incomplete command line has to end with a non-zero status and a usage text in the captured
  // output.
  const auto [badStatus, badOut] = VaroEnc::testing_syntax::RunCommand(std::string(H264_ENCODE_TOOL) + " -W 640");
  EXPECT_NE(badStatus, 0);
  EXPECT_NE(badOut.find("usage"), std::string::npos);
}

// Larger pictures and longer runs; not run in CI.
class H264IdrSlowTest : public H264IdrIntegrationTest {
 protected:
  // The same contract as the smaller fixture: callers check for an empty path. A picture here has
  // 80 x 45 = 3600 macroblocks. The inherited 640x360 fixture remains available to the tests of
  // this class.
  static SFixture Fixture720(FixtureKind kind, int frames = 3) {
    SFixture f = h264test::MakeFixture(kind, 1280, 720, frames);
    EXPECT_FALSE(f.path.empty()) << "ffmpeg could not make " << f.name;
    return f;
  }
};

TEST_F(H264IdrSlowTest, Fixtures720pAtFourQpsDecodeBitExact) {
  for (FixtureKind kind : h264test::AllFixtureKinds()) {
    const SFixture f = Fixture720(kind);
    if (f.path.empty()) continue;
    for (int qp : kQps) {
      SEncodeSettings s;
      s.qp = qp;
      EncodeAndCheck(f, s, "qp" + std::to_string(qp));
    }
  }
}

TEST_F(H264IdrSlowTest, SliceLayouts720pDecodeBitExact) {
  for (FixtureKind kind : h264test::AllFixtureKinds()) {
    const SFixture f = Fixture720(kind);
    if (f.path.empty()) continue;
    // Each fixture is encoded 21 times: for each of the three filter modes two fixed layouts, one
    // raster layout and four size-limited ones.
    for (int idc : {0, 1, 2}) {
      for (uint32_t num : {3u, 8u}) {
        SEncodeSettings s;
        s.qp = 22;
        s.deblockIdc = idc;
        s.sliceMode = SM_FIXEDSLCNUM_SLICE;
        s.sliceNum = num;
        EncodeAndCheck(f, s, "fixed" + std::to_string(num) + "_idc" + std::to_string(idc));
      }
      // 45 rows are more slices than a picture may have: raster counts.
      SEncodeSettings raster;
      raster.qp = 32;
      raster.deblockIdc = idc;
      raster.sliceMode = SM_RASTER_SLICE;
      raster.sliceNum = 3;
      // The counts have to add up to 3600. The second and third slices start at macroblocks 1000
      // and 2037, both in the middle of an 80-wide row.
      raster.sliceMbNum = {1000, 1037, 1563};
      EncodeAndCheck(f, raster, "raster_idc" + std::to_string(idc));
      for (int qp : kQps) {
        SEncodeSettings sized;
        sized.qp = qp;
        sized.deblockIdc = idc;
        sized.sliceMode = SM_SIZELIMITED_SLICE;
        sized.sliceSize = 1500;
        const std::string kWhat = "sized_qp" + std::to_string(qp) + "_idc" + std::to_string(idc);
        const SEncodeResult r = EncodeAndCheck(f, sized, kWhat);
        // A flat picture can be small enough for a single slice, which would fail the check that
        // some picture was cut; it is still decoded and compared.
        if (kind != FixtureKind::kFlat) ExpectSlicesWithin(r, 1500, 80 * 45, Describe(f, kWhat));
      }
    }
  }
}

TEST_F(H264IdrSlowTest, Testsrc2At720pQp22IsAbove40dB) {
  const SFixture f = Fixture720(FixtureKind::kTestsrc2, 10);
  if (f.path.empty()) return;
  SEncodeSettings s;
  s.qp = 22;
  const SEncodeResult r = EncodeAndCheck(f, s, "psnr");
  // The dump is measured and not the decoded stream; EncodeAndCheck has already compared the two,
  // so the figure holds for both.
  const double kPsnr = h264test::FfmpegPsnrY(r.dumpPath, f.path, f.width, f.height);
  std::printf("testsrc2 1280x720 QP 22: PSNR-Y %.2f dB, %zu bytes for %zu pictures\n", kPsnr, r.stream.size(),
              r.pictures.size());
  EXPECT_GE(kPsnr, 40.0);
}

TEST_F(H264IdrSlowTest, BitrateMode720pQpsFollowTheIntraModel) {
  const SFixture f = Fixture720(FixtureKind::kTestsrc2, 10);
  if (f.path.empty()) return;
  // 1280x720 at 2.5 Mbit/s and 30 fps: 0.090 bit per pixel, QP 30 within (35, 23).
  EXPECT_EQ(CheckBitrateModeIdrStream(f, 2500000, false, 30, 23, 35, "rc2500k"), 0);
}

TEST_F(H264IdrSlowTest, SixtyPicturesDecodeBitExact) {
  for (FixtureKind kind : {FixtureKind::kTestsrc2, FixtureKind::kMandelbrot}) {
    // These runs use the 640x360 fixture; it is the length of 60 pictures that puts them among the
    // slow tests.
    const SFixture f = Fixture(kind, 60);
    if (f.path.empty()) continue;
    SEncodeSettings s;
    s.qp = 26;
    s.sliceMode = SM_SIZELIMITED_SLICE;
    EncodeAndCheck(f, s, "sixty");
  }
}

}  // namespace
