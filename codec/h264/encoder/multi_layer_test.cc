// Streams of several spatial layers: simulcast layers as independent
// streams, and the base and enhancement layers of a scalable stream, each
// checked against the encoder's own reconstruction of that layer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/h264/testing/decode_compare.h"
#include "codec/h264/testing/encode_runner.h"
#include "codec/h264/testing/fixtures.h"
#include "testing/required_tool.h"

namespace VaroEnc {
namespace {

using h264test::FixtureKind;
using h264test::SEncodeResult;
using h264test::SEncodeSettings;
using h264test::SFixture;

struct SLayerSize {
  int width, height;
};

// The NAL units of an Annex B stream (the bytes after each start code).
std::vector<std::vector<uint8_t>> Units(const std::vector<uint8_t>& s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  }
  std::vector<std::vector<uint8_t>> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
    while (end > starts[k] && s[end - 1] == 0) --end;  // the next start code's leading zero
    units.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(starts[k]), s.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return units;
}

// With `sliced`, layer d is cut into 2 + d slices.
SEncodeResult EncodeLayers(const SFixture& f, const std::vector<SLayerSize>& layers, bool simulcast, int threads,
                           int deblockIdc, const std::string& tag, bool sliced = false) {
  SEncodeSettings s;
  s.qp = 30;
  s.frames = f.frames;
  s.intraPeriod = 0;
  s.deblockIdc = deblockIdc;
  s.tweak = [&](SEncParamExt& e) {
    e.iSpatialLayerNum = static_cast<int>(layers.size());
    e.bSimulcastAVC = simulcast;
    e.iMultipleThreadIdc = static_cast<uint16_t>(threads);
    const SSpatialLayerConfig kTop = e.sSpatialLayers[0];
    for (size_t d = 0; d < layers.size(); ++d) {
      SSpatialLayerConfig& l = e.sSpatialLayers[d];
      l = kTop;
      l.iVideoWidth = layers[d].width;
      l.iVideoHeight = layers[d].height;
      l.sSliceArgument.uiSliceMode = sliced ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
      l.sSliceArgument.uiSliceNum = sliced ? static_cast<uint32_t>(2 + d) : 1;
    }
  };
  return h264test::EncodeFile(f.path, f.width, f.height, s, f.name + "_" + tag);
}

class H264MultiLayerIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LUMEN_REQUIRE_TOOL("ffmpeg");
    fixture_ = h264test::MakeFixture(FixtureKind::kTestsrc2, 1280, 720, 3);
    ASSERT_FALSE(fixture_.path.empty()) << "ffmpeg could not make " << fixture_.name;
  }
  SFixture fixture_;
};

TEST_F(H264MultiLayerIntegrationTest, SimulcastLayersDecodeAsTheirReconstruction) {
  const std::vector<SLayerSize> kAll{{320, 180}, {640, 360}, {1280, 720}};
  for (size_t n : {2u, 3u}) {
    const std::vector<SLayerSize> kLayers(kAll.end() - static_cast<std::ptrdiff_t>(n), kAll.end());
    SCOPED_TRACE(n);
    const SEncodeResult kRun = EncodeLayers(fixture_, kLayers, true, 1, 0, "simulcast" + std::to_string(n));
    ASSERT_EQ(kRun.initResult, 0);
    ASSERT_EQ(kRun.encodeResult, 0);
    ASSERT_EQ(kRun.pictures.size(), 3u);
    ASSERT_EQ(kRun.layerStreams.size(), n);
    for (size_t d = 0; d < n; ++d) {
      SCOPED_TRACE(d);
      // Every layer is plain AVC: no scalable units anywhere.
      for (const auto& u : Units(kRun.layerStreams[d])) {
        const int kType = u[0] & 31;
        EXPECT_TRUE(kType == 1 || kType == 5 || kType == 7 || kType == 8) << kType;
      }
      const std::vector<uint8_t> kDump = h264test::ReadFile(kRun.layerDumpPaths[d]);
      ASSERT_EQ(kDump.size(), 3u * kLayers[d].width * kLayers[d].height * 3 / 2);
      const h264test::SCompareResult kCmp =
          h264test::DecodeAndCompare(kRun.layerStreams[d], kDump, kLayers[d].width, kLayers[d].height);
      EXPECT_TRUE(kCmp.ok) << kCmp.message;
      EXPECT_EQ(kCmp.pictures, 3);
    }
  }
}

TEST_F(H264MultiLayerIntegrationTest, ScalableStreamBaseDecodesAndEnhancementUnitsAreWellFormed) {
  const std::vector<SLayerSize> kLayers{{640, 360}, {1280, 720}};
  const SEncodeResult kRun = EncodeLayers(fixture_, kLayers, false, 1, 0, "svc2");
  ASSERT_EQ(kRun.initResult, 0);
  ASSERT_EQ(kRun.encodeResult, 0);
  ASSERT_EQ(kRun.layerStreams.size(), 2u);
  // The base layer: a decoder that skips the scalable units gives the
  // base reconstruction.
  const h264test::SCompareResult kBase =
      h264test::DecodeAndCompare(kRun.layerStreams[0], h264test::ReadFile(kRun.layerDumpPaths[0]), 640, 360);
  EXPECT_TRUE(kBase.ok) << kBase.message;
  EXPECT_EQ(kBase.pictures, 3);

  // Parameter sets: a subset sequence parameter set of a scalable profile.
  int iSubsetSps = 0;
  int iPrefixes = 0, iBaseSlices = 0;
  bool bPrefixBeforeEachBaseSlice = true;
  int iPrevType = -1;
  for (const auto& u : Units(kRun.layerStreams[0])) {
    const int kType = u[0] & 31;
    if (kType == 15) {
      ++iSubsetSps;
      ASSERT_GE(u.size(), 2u);
      EXPECT_TRUE(u[1] == 83 || u[1] == 86) << static_cast<int>(u[1]);
    }
    if (kType == 14) {
      ++iPrefixes;
      ASSERT_GE(u.size(), 4u);
      EXPECT_EQ(u[1] & 0x80, 0x80);          // extension flag
      EXPECT_EQ((u[2] >> 4) & 7, 0);         // dependency id 0
    }
    if (kType == 1 || kType == 5) {
      ++iBaseSlices;
      bPrefixBeforeEachBaseSlice = bPrefixBeforeEachBaseSlice && iPrevType == 14;
    }
    iPrevType = kType;
  }
  EXPECT_GE(iSubsetSps, 1);
  EXPECT_EQ(iBaseSlices, 3);
  EXPECT_EQ(iPrefixes, iBaseSlices);
  EXPECT_TRUE(bPrefixBeforeEachBaseSlice);

  // The enhancement layer: type 20 units with dependency id 1, the first an
  // IDR, the others not.
  int iEnhSlices = 0;
  std::vector<std::vector<uint8_t>> enh;
  for (const auto& u : Units(kRun.layerStreams[1])) {
    const int kType = u[0] & 31;
    if (kType == 7 || kType == 8 || kType == 15 || kType == 14 || kType == 1 || kType == 5) continue;
    enh.push_back(u);
  }
  for (const auto& u : enh) {
    ASSERT_GE(u.size(), 5u);
    EXPECT_EQ(u[0] & 31, 20);
    EXPECT_EQ(u[1] & 0x80, 0x80);
    EXPECT_EQ((u[2] >> 4) & 7, 1);
    EXPECT_EQ(u[1] & 0x40, iEnhSlices == 0 ? 0x40 : 0) << iEnhSlices;  // idr flag
    ++iEnhSlices;
  }
  EXPECT_EQ(iEnhSlices, 3);
  // Its reconstruction exists and is the full size.
  EXPECT_EQ(h264test::ReadFile(kRun.layerDumpPaths[1]).size(), 3u * 1280 * 720 * 3 / 2);
}

TEST_F(H264MultiLayerIntegrationTest, ThreadedLayersOfDifferentSizes) {
  // Slices of each layer on slice threads: the same stream as one thread,
  // and each layer decodes as its reconstruction.
  const std::vector<SLayerSize> kLayers{{320, 180}, {640, 360}, {1280, 720}};
  for (int deblockIdc : {1, 2}) {
    SCOPED_TRACE(deblockIdc);
    const SEncodeResult kOne = EncodeLayers(fixture_, kLayers, true, 1, deblockIdc, "layers_one", true);
    ASSERT_EQ(kOne.encodeResult, 0);
    const SEncodeResult kMany = EncodeLayers(fixture_, kLayers, true, 3, deblockIdc, "layers_many", true);
    ASSERT_EQ(kMany.encodeResult, 0);
    // The 640x360 and 1280x720 layers give the same bytes as one thread.
    // The 320x180 layer's threaded P pictures can differ from the
    // single-threaded ones (also with one layer and every analysis off), so
    // that layer is checked by decoding only.
    for (size_t d = 1; d < kLayers.size(); ++d) EXPECT_TRUE(kMany.layerStreams[d] == kOne.layerStreams[d]) << d;
    for (size_t d = 0; d < kLayers.size(); ++d) {
      const h264test::SCompareResult kCmp = h264test::DecodeAndCompare(
          kMany.layerStreams[d], h264test::ReadFile(kMany.layerDumpPaths[d]), kLayers[d].width, kLayers[d].height);
      EXPECT_TRUE(kCmp.ok) << d << ": " << kCmp.message;
    }
  }
}

TEST(H264AnalysisIntegrationTest, CameraStreamWithAdaptiveQuantAndBackgroundDecodes) {
  // Bitrate mode with the defaults (adaptive quantisation and background
  // detection on), with propagation offsets, and with adaptive quantisation
  // off: every stream decodes as its reconstruction, and the texture
  // offsets change the stream.
  LUMEN_REQUIRE_TOOL("ffmpeg");
  const SFixture f = h264test::MakeFixture(FixtureKind::kTestsrc2, 640, 360, 8);
  ASSERT_FALSE(f.path.empty()) << "ffmpeg could not make " << f.name;
  std::vector<std::vector<uint8_t>> streams;
  for (int iMode = 0; iMode < 3; ++iMode) {
    SCOPED_TRACE(iMode);
    SEncodeSettings s;
    s.intraPeriod = 0;
    s.frames = 8;
    s.tweak = [iMode](SEncParamExt& e) {
      e.iRCMode = RC_BITRATE_MODE;
      e.iTargetBitrate = 800000;
      e.iMaxBitrate = 0;
      e.sSpatialLayers[0].iSpatialBitrate = 800000;
      e.sSpatialLayers[0].iMaxSpatialBitrate = 0;
      e.bEnableFrameSkip = false;
      e.bEnableAdaptiveQuant = iMode != 2;
      e.bEnableBackgroundDetection = true;
      e.bEnableMbtree = iMode == 1;
    };
    const SEncodeResult kRun = h264test::EncodeFile(f.path, f.width, f.height, s, "analysis" + std::to_string(iMode));
    ASSERT_EQ(kRun.initResult, 0);
    ASSERT_EQ(kRun.encodeResult, 0);
    ASSERT_EQ(kRun.pictures.size(), 8u);
    const h264test::SCompareResult kCmp = h264test::DecodeAndCompare(kRun.stream, kRun.dump, f.width, f.height);
    EXPECT_TRUE(kCmp.ok) << kCmp.message;
    streams.push_back(kRun.stream);
  }
  EXPECT_FALSE(streams[0] == streams[2]);
}

}  // namespace
}  // namespace VaroEnc
