// The software encoder wrapper over the real encoder: the stand-in camera's
// pattern through the wrapper and the generic callback, decoded by ffmpeg.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libyuv/convert.h"
#include "platform/camera/camera.h"
#include "testing/command.h"
#include "testing/recording_check.h"
#include "testing/required_tool.h"
#include "video/encoder/component/ruzu_r264_encoder.h"
#include "video/encoder/generic_encoder.h"

namespace avbase {
namespace {

using avcore::testing::CheckDecoding;
using avcore::testing::ProbedRecording;
using avcore::testing::ProbeRecording;
using avcore::testing::RunCommand;

class Collector : public VideoEncoderCallback {
 public:
  int OnEncodedImage(std::shared_ptr<EncodedVideoFrame> frame) override {
    payloads.emplace_back(frame->data(), frame->data() + frame->size_);
    keys.push_back(frame->IsKeyFrame());
    ibc += frame->ibc_flag_ != 0;
    return 0;
  }
  void OnEvent(std::shared_ptr<VideoEncoderEventBase>) override {}
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<bool> keys;
  int ibc = 0;
};

// 4-byte big-endian lengths back to start codes; false on a length past the end.
bool ToAnnexB(const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
  size_t at = 0;
  while (at + 4 <= in.size()) {
    const size_t len = (size_t{in[at]} << 24) | (size_t{in[at + 1]} << 16) | (size_t{in[at + 2]} << 8) | in[at + 3];
    at += 4;
    if (len > in.size() - at) return false;
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    out->insert(out->end(), kStart, kStart + 4);
    out->insert(out->end(), in.begin() + static_cast<std::ptrdiff_t>(at),
                in.begin() + static_cast<std::ptrdiff_t>(at + len));
    at += len;
  }
  return at == in.size();
}

std::shared_ptr<VideoFrame> PatternFrame(int w, int h, uint32_t number, int64_t time_ms) {
  std::vector<uint8_t> y(static_cast<size_t>(w) * h);
  std::vector<uint8_t> uv(static_cast<size_t>(w) * ((h + 1) / 2));
  plat::DrawPattern(y.data(), w, uv.data(), w, w, h, number, 0, false);
  const int cw = (w + 1) / 2;
  const size_t luma = static_cast<size_t>(w) * h;
  const size_t chroma = static_cast<size_t>(cw) * ((h + 1) / 2);
  auto* data = static_cast<uint8_t*>(std::malloc(luma + 2 * chroma));
  const int32_t strides[4] = {w, cw, cw, 0};
  auto frame = std::make_shared<VideoFrame>(data, data, data + luma, data + luma + chroma,
                                            static_cast<uint32_t>(luma + 2 * chroma), strides,
                                            static_cast<uint32_t>(w), static_cast<uint32_t>(h), kVideoFrameI420, 0);
  libyuv::NV12ToI420(y.data(), w, uv.data(), w, frame->MutableDataY(), frame->strides_[0], frame->MutableDataU(),
                     frame->strides_[1], frame->MutableDataV(), frame->strides_[2], w, h);
  frame->time_ms_ = time_ms;
  frame->time_us_ = time_ms * 1000;
  return frame;
}

// The pattern with fresh noise (luma +-12) below the code rows in every frame:
// the plain pattern predicts so well that even the lowest quantiser the
// encoder may use stays far under 1.5 Mbit/s at 1280x720.
std::shared_ptr<VideoFrame> NoisyPatternFrame(int w, int h, uint32_t number, int64_t time_ms) {
  auto frame = PatternFrame(w, h, number, time_ms);
  uint32_t state = 0x9E3779B9u ^ (number * 0x85EBCA6Bu);
  for (int r = h / 4; r < h; ++r) {
    uint8_t* row = frame->MutableDataY() + static_cast<size_t>(r) * frame->strides_[0];
    for (int x = 0; x < w; ++x) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      const int v = row[x] + static_cast<int>(state % 25) - 12;
      row[x] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
  }
  return frame;
}

std::string TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/ruzu_r264_XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  const char* made = mkdtemp(buf.data());
  return made ? std::string(made) : std::string();
}

// Called before each frame; may change the running encoder.
using BeforeFrame = std::function<void(RuzuR264EncoderImpl&, int)>;

void EncodeAndDecode(int mode, int w, int h, int frames, bool check_bitrate, uint32_t content_mode = 0,
                     const BeforeFrame& before_frame = {}) {
  LUMEN_REQUIRE_TOOL("ffmpeg");
  LUMEN_REQUIRE_TOOL("ffprobe");
  const uint32_t kbps = 1500;
  Collector collector;
  GenericVideoEncoderCallback generic(&collector, GenericVideoEncoderCallback::kConvertToLengths, false);
  RuzuR264EncoderImpl encoder(MakeSupportedFormat(kVideoCodecH264));
  encoder.RegisterEncodeCompleteCallback(&generic);
  VideoCodecSettings s;
  s.width = static_cast<uint16_t>(w);
  s.height = static_cast<uint16_t>(h);
  s.start_bitrate_kbps = kbps;
  s.max_bitrate_kbps = kbps;
  s.max_framerate = 25;
  s.key_frame_interval_s = 2;
  s.codec.codec_type = kVideoCodecH264;
  s.codec.h264_profile = 3;
  s.content_mode = content_mode;
  ASSERT_EQ(encoder.InitEncode(&s, mode), 0);
  const int64_t base_ms = 1000000;
  int skipped = 0;
  for (int i = 0; i < frames; ++i) {
    const auto number = static_cast<uint32_t>(i);
    const int64_t time_ms = base_ms + i * 40;
    if (before_frame) before_frame(encoder, i);
    const int r = encoder.Encode(
        check_bitrate ? NoisyPatternFrame(w, h, number, time_ms) : PatternFrame(w, h, number, time_ms), 2);
    ASSERT_TRUE(r == 0 || r == 1) << "frame " << i << " answered " << r;
    skipped += r == 1;
    ASSERT_FALSE(encoder.params_for_testing().bEnableIBC) << "frame " << i;
  }
  EXPECT_EQ(collector.ibc, 0);
  encoder.Release();

  std::vector<uint8_t> stream;
  size_t bytes = 0;
  for (const auto& p : collector.payloads) {
    ASSERT_TRUE(ToAnnexB(p, &stream));
    bytes += p.size();
  }
  const std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  const std::string file = dir + "/out.h264";
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
  }
  const ProbedRecording rec = ProbeRecording(file, "h264");
  EXPECT_EQ(rec.error, "");
  EXPECT_EQ(CheckDecoding(rec), "");
  EXPECT_EQ(rec.video.codec, "h264");
  EXPECT_EQ(rec.video.profile, "Main");
  EXPECT_EQ(rec.video.width, w);
  EXPECT_EQ(rec.video.height, h);
  EXPECT_EQ(rec.video.frames, static_cast<int64_t>(collector.payloads.size()));
  if (mode == 1 && !before_frame) {
    std::vector<int> keys, want;
    for (size_t i = 0; i < collector.keys.size(); ++i) {
      if (collector.keys[i]) keys.push_back(static_cast<int>(i));
    }
    for (int i = 0; i < frames - skipped; i += 50) want.push_back(i);
    EXPECT_EQ(keys, want);
  }
  if (check_bitrate) {
    const double bps = static_cast<double>(bytes) * 8.0 / (frames / 25.0);
    std::printf("mode %d, %dx%d, %d frames: %.0f bit/s for a target of %u000\n", mode, w, h, frames, bps, kbps);
    EXPECT_NEAR(bps, kbps * 1000.0, kbps * 100.0) << "bytes " << bytes;
  }

  // Frame counters read back from the decoded pictures.
  const std::string raw = file + ".y";
  int status = -1;
  RunCommand("ffmpeg -hide_banner -nostdin -v error -y -i '" + file + "' -f rawvideo -pix_fmt gray '" + raw + "' 2>&1",
             &status);
  EXPECT_EQ(status, 0);
  std::ifstream in(raw, std::ios::binary);
  std::vector<uint8_t> plane(static_cast<size_t>(w) * h);
  std::vector<int64_t> counters;
  while (in.read(reinterpret_cast<char*>(plane.data()), static_cast<std::streamsize>(plane.size()))) {
    const auto counter = plat::ReadFrameCounter(plane.data(), w, w, h);
    counters.push_back(counter ? static_cast<int64_t>(*counter) : -1);
  }
  ASSERT_FALSE(counters.empty());
  for (size_t i = 0; i < counters.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(counters[i], 0);
    if (i > 0) {
      EXPECT_GT(counters[i], counters[i - 1]);
    }
  }
  EXPECT_LE(frames - static_cast<int>(counters.size()), frames / 100) << "frames missing";
  RunCommand("rm -rf '" + dir + "'");
}

class RuzuR264EncoderStreamTest : public ::testing::TestWithParam<int> {};

TEST_P(RuzuR264EncoderStreamTest, DecodesAt360p) { EncodeAndDecode(GetParam(), 640, 360, 100, false); }

INSTANTIATE_TEST_SUITE_P(Modes, RuzuR264EncoderStreamTest, ::testing::Values(0, 1, 2));

class RuzuR264EncoderStreamSlowTest : public ::testing::TestWithParam<int> {};

TEST_P(RuzuR264EncoderStreamSlowTest, DecodesAt720pWithinTheBitrate) {
  EncodeAndDecode(GetParam(), 1280, 720, 300, true);
}

INSTANTIATE_TEST_SUITE_P(Modes, RuzuR264EncoderStreamSlowTest, ::testing::Values(0, 1, 2));


TEST(RuzuR264EncoderScreenStreamTest, ScreenContentDecodesAt360p) { EncodeAndDecode(0, 640, 360, 100, false, 1); }

TEST(RuzuR264EncoderScreenStreamSlowTest, ScreenContentDecodesAt720p) {
  EncodeAndDecode(0, 1280, 720, 150, false, 1);
}

// Three temporal layers from frame 40 on: the encoder rebuilds its context
// and the stream goes on decoding.
TEST(RuzuR264EncoderLayerStreamTest, TemporalLayersRaisedMidStream) {
  EncodeAndDecode(1, 640, 360, 100, false, 0, [](RuzuR264EncoderImpl& encoder, int i) {
    if (i == 40) {
      ASSERT_EQ(encoder.params_for_testing().iTemporalLayerNum, 1);
      auto option = std::make_shared<VideoEncoderSoftwareSwitchesOption>();
      option->switches.b_op_raise_temporal_layers_ = 1;
      ASSERT_EQ(encoder.SetOption(option), 0);
    }
    if (i == 41) {
      ASSERT_EQ(encoder.params_for_testing().iTemporalLayerNum, 3);
    }
  });
}

}  // namespace
}  // namespace avbase
