/*
 * Checks the output callback and the encoder wrapper without a real encoder. Hand-built byte
 * strings go through the callback into a Sink that keeps the frames, and the tests compare bytes,
 * frame types and pointer identity, where the same pointer means no new frame was made.
 * FakeEncoder closes the loop for the key-frame timing: it calls the callback inside Encode, so
 * the key-frame state is up to date before the next request. Log lines are counted as well, and a
 * LogCapture sees them from the point where it is created.
 */
#include "video/encoder/generic_encoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/rtc_base/testing/log_capture.h"
#include "foundation/rtc_base/time_utils.h"
#include "video/h264_bitstream/h264_common.h"
#include "video/h264_bitstream/h264_test_util.h"
#include "video/h264_bitstream/sps_parser.h"

namespace avbase {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds a 64x48 frame with time 10000 us, a key frame of codec 3 unless told otherwise. The extra
// byte in the malloc gives an empty input a real block too.
std::shared_ptr<EncodedVideoFrame> MakeFrame(const Bytes& bytes, uint32_t frame_type = 1,
                                             uint32_t codec = 3) {
  auto* data = static_cast<uint8_t*>(std::malloc(bytes.size() + 1));
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  auto frame = std::make_shared<EncodedVideoFrame>(data, static_cast<uint32_t>(bytes.size()), 64,
                                                   48, 0, 10, 10000, frame_type, 0, codec);
  return frame;
}

Bytes Of(const EncodedVideoFrame& f) { return Bytes(f.data(), f.data() + f.size_); }

class Sink : public VideoEncoderCallback {
 public:
  int OnEncodedImage(std::shared_ptr<EncodedVideoFrame> frame) override {
    frames.push_back(frame);
    // Results are used in turn and start over: with {-1, 0} the first frame gets -1, the second 0
    // and the third -1. An empty list answers 0.
    return results.empty() ? 0 : results[(frames.size() - 1) % results.size()];
  }
  void OnEvent(std::shared_ptr<VideoEncoderEventBase> event) override { events.push_back(event); }
  std::vector<std::shared_ptr<EncodedVideoFrame>> frames;
  std::vector<std::shared_ptr<VideoEncoderEventBase>> events;
  std::vector<int> results;
};

struct LengthCase {
  const char* name;
  Bytes in;
  Bytes out;
  // True when the conversion must hand back the very frame it was given, false when cutting a
  // trailer forces a new one.
  bool same_frame;
};

TEST(GenericVideoEncoderCallbackTest, StartCodesToLengths) {
  // The trailer case ends in offset 6, where a start code stands, so eight of the 21 bytes go. The
  // case with plain zeros reads offset 5, but bytes 5 to 8 are 1, 2, 3, 5 and no start code, so
  // the zeros stay and the length is 16 - 4 = 12. The three-byte code counts as payload, giving 11
  // - 4 = 7.
  const std::vector<LengthCase> cases = {
      {"three units",
       {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 4, 5, 6},
       {0, 0, 0, 3, 0x67, 1, 2, 0, 0, 0, 2, 0x68, 3, 0, 0, 0, 4, 0x65, 4, 5, 6},
       true},
      {"trailer removed",
       {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x65, 9, 9, 6, 0, 0, 0, 0, 0, 0, 0},
       {0, 0, 0, 2, 0x67, 1, 0, 0, 0, 3, 0x65, 9, 9},
       false},
      {"zeros without a trailer kept",
       {0, 0, 0, 1, 0x65, 1, 2, 3, 5, 0, 0, 0, 0, 0, 0, 0},
       {0, 0, 0, 12, 0x65, 1, 2, 3, 5, 0, 0, 0, 0, 0, 0, 0},
       true},
      {"three-byte code inside a unit kept",
       {0, 0, 0, 1, 0x65, 7, 0, 0, 1, 0x41, 8},
       {0, 0, 0, 7, 0x65, 7, 0, 0, 1, 0x41, 8},
       true},
      {"leading three-byte code unchanged", {0, 0, 1, 0x65, 1, 2}, {0, 0, 1, 0x65, 1, 2}, true},
  };
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = MakeFrame(c.in);
    auto out = GenericVideoEncoderCallback::ConvertStartCodesToLengths(frame);
    EXPECT_EQ(Of(*out), c.out);
    EXPECT_EQ(out == frame, c.same_frame);
    // A cloned frame has to keep the time of its source.
    EXPECT_EQ(out->time_us_, 10000);
  }
  // Created after the table has run, because its last case logs the same message and would be
  // counted too.
  rtc::LogCapture logs;
  GenericVideoEncoderCallback::ConvertStartCodesToLengths(MakeFrame({0, 0, 1, 0x65}));
  EXPECT_EQ(logs.Count("this frame is not AnnexB format to init encode"), 1u);
}

// Joins units, each behind its four-byte big-endian length: {0x68, 3} becomes 0 0 0 2 0x68 3.
Bytes Lp(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const Bytes& u : units) {
    const uint32_t n = static_cast<uint32_t>(u.size());
    out.insert(out.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                           static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// Codec 3 splits after two units and codec 4 after three. In the first case the walk moves from 0
// to 7 to 13, so 13 bytes go out as parameter sets and 8 as the key frame. The second case has two
// units after the prefix, which must stay together.
TEST(GenericVideoEncoderCallbackTest, ParameterSetsAsTheirOwnUnit) {
  struct Case {
    uint32_t codec;
    Bytes prefix, rest;
  } cases[] = {
      {3, Lp({{0x67, 1, 2}, {0x68, 3}}), Lp({{0x65, 4, 5, 6}})},
      {4, Lp({{0x40, 1, 1}, {0x42, 1, 2}, {0x44, 1}}), Lp({{0x26, 1, 7}, {0x26, 1, 8}})},
  };
  for (const Case& c : cases) {
    Sink sink;
    GenericVideoEncoderCallback cb(&sink, GenericVideoEncoderCallback::kSplitParameterSets, false);
    Bytes all = c.prefix;
    all.insert(all.end(), c.rest.begin(), c.rest.end());
    EXPECT_EQ(cb.OnEncodedImage(MakeFrame(all, 1, c.codec)), 0);
    ASSERT_EQ(sink.frames.size(), 2u);
    EXPECT_EQ(sink.frames[0]->frame_type_, kEncodedFrameParameterSets);
    EXPECT_EQ(Of(*sink.frames[0]), c.prefix);
    EXPECT_EQ(sink.frames[1]->frame_type_, kEncodedFrameKey);
    EXPECT_EQ(Of(*sink.frames[1]), c.rest);
    EXPECT_EQ(sink.frames[1]->time_us_, 10000);
    // Delta frames pass unchanged.
    auto delta = MakeFrame(c.rest, 2, c.codec);
    // Pointer equality shows that a delta frame is passed on without a clone.
    cb.OnEncodedImage(delta);
    ASSERT_EQ(sink.frames.size(), 3u);
    EXPECT_EQ(sink.frames[2], delta);
  }
  // A refused parameter-set unit is logged and the rest still goes.
  rtc::LogCapture logs;
  Sink sink;
  // The first answer is for the parameter sets, the second for the rest. OnEncodedImage still
  // returns 0 because it passes on the second.
  sink.results = {-1, 0};
  GenericVideoEncoderCallback cb(&sink, GenericVideoEncoderCallback::kConvertToLengths |
                                            GenericVideoEncoderCallback::kSplitParameterSets,
                                 false);
  // Both flags are set, so the split works on lengths that were start codes in the input. The
  // units take six bytes each, and the last six form the second frame.
  EXPECT_EQ(cb.OnEncodedImage(MakeFrame({0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 0, 1, 0x65, 3})), 0);
  EXPECT_EQ(logs.Count("Send info frame failed"), 1u);
  ASSERT_EQ(sink.frames.size(), 2u);
  EXPECT_EQ(Of(*sink.frames[1]), (Bytes{0, 0, 0, 2, 0x65, 3}));
}

TEST(GenericVideoEncoderCallbackTest, RewritesSpsWhenAskedAndColourIsKnown) {
  using webrtc::testing_util::AppendNalu;
  Bytes au;
  webrtc::testing_util::SpsSpec spec;
  AppendNalu(&au, 0x67, webrtc::testing_util::SpsPayload(spec));
  AppendNalu(&au, 0x68, {0xCE, 0x38, 0x80});
  AppendNalu(&au, 0x65, {0x88, 0x84, 0x21});

  rtc::LogCapture logs;
  Sink sink;
  // With no output flags the start codes survive, so the result can be searched for units again
  // below.
  GenericVideoEncoderCallback cb(&sink, 0, true);
  auto frame = MakeFrame(au);
  // The matrix is 1 and the range 2, so the colour counts as known and the rewrite runs. The range
  // comes back as the full-range flag in the parsed SPS.
  frame->color_space_ = webrtc::ColorSpace(1, 1, 1, 2);
  cb.OnEncodedImage(frame);
  ASSERT_EQ(sink.frames.size(), 1u);
  const Bytes out = Of(*sink.frames[0]);
  EXPECT_NE(out, au);
  EXPECT_EQ(logs.Count("Rewrite vui succed!"), 1u);
  const auto units = webrtc::H264::FindNaluIndices(out.data(), out.size());
  ASSERT_EQ(units.size(), 3u);
  // Parsing starts one byte into the payload, past the NAL header.
  const auto sps = webrtc::SpsParser::ParseSps(out.data() + units[0].payload_start_offset + 1,
                                               units[0].payload_size - 1);
  ASSERT_TRUE(sps);
  EXPECT_EQ(sps->colour_primaries, 1u);
  EXPECT_EQ(sps->video_full_range_flag, 1u);
  // The other units are copied unchanged.
  EXPECT_EQ(Bytes(out.end() - 15, out.end()), Bytes(au.end() - 15, au.end()));

  // Unspecified colour: untouched.
  auto plain = MakeFrame(au);
  cb.OnEncodedImage(plain);
  EXPECT_EQ(sink.frames.back(), plain);
  // No start code.
  auto junk = MakeFrame({1, 2, 3, 4, 5});
  junk->color_space_ = webrtc::ColorSpace(1, 1, 1, 2);
  // The colour is set here, so the frame gets as far as the search for start codes, fails there
  // and comes back as the same object.
  cb.OnEncodedImage(junk);
  EXPECT_EQ(sink.frames.back(), junk);
  EXPECT_EQ(logs.Count("Start code is not found!"), 1u);
}

// An encoder that delivers a key or delta frame synchronously for each Encode.
class FakeEncoder : public VideoEncoder {
 public:
  int InitEncode(const VideoCodecSettings*, int) override { return init_result; }
  int Release() override { return 0; }
  int RegisterEncodeCompleteCallback(VideoEncoderCallback* cb) override {
    callback = cb;
    return 0;
  }
  int Encode(std::shared_ptr<VideoFrame>, int frame_type) override {
    types.push_back(frame_type);
    // Delivers before Encode returns, so the callback stamps a key frame with the fake clock's
    // current time.
    callback->OnEncodedImage(MakeFrame({0, 0, 0, 1, 0x65}, static_cast<uint32_t>(frame_type)));
    return 0;
  }
  int Flush() override { return 0; }
  std::vector<int> GetSupportedBufferTypes() override { return {0}; }
  // The return values 7, 8 and 9 differ so that a call forwarded to the wrong method shows up.
  int SetRates(uint32_t, uint32_t) override { return 7; }
  int SetOption(std::shared_ptr<VideoEncoderOptionBase>) override { return 8; }
  int GetOption(std::shared_ptr<VideoEncoderOptionBase>) override { return 9; }
  VideoEncoderCallback* callback = nullptr;
  std::vector<int> types;
  int init_result = 0;
};

TEST(GenericEncoderTest, KeyFrameRequestsByMode) {
  rtc::ScopedFakeClock clock;
  // The start must be above zero: Encode takes a last key-frame time of 0 as no key frame yet and
  // would skip the gap check.
  clock.SetTimeMillis(100000);
  struct Case {
    int mode;
    int gap_ms;
    std::vector<int> expected;
    // Counts the refusals logged in mode 0. The gap is inclusive, so 599 ms is refused and 600 ms
    // passes; mode 1 hands the type straight through and logs none.
    size_t logs;
  } cases[] = {
      {0, 300, {1, 2}, 1},
      {0, 599, {1, 2}, 1},
      {0, 600, {1, 1}, 0},
      {1, 300, {1, 1}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " gap " << c.gap_ms);
    rtc::LogCapture logs;
    Sink sink;
    FakeEncoder encoder;
    // New for each case, so the key-frame state starts empty although the clock keeps running on.
    GenericVideoEncoderCallback cb(&sink, 1, false);
    GenericEncoder generic(&encoder, &cb);
    EXPECT_EQ(encoder.callback, &cb);
    VideoCodecSettings settings;
    // Zero turns the periodic test off, which leaves the minimum gap as the one thing that can
    // change a request.
    settings.key_frame_interval_s = 0;
    ASSERT_EQ(generic.InitEncode(&settings, c.mode), 0);
    generic.Encode(nullptr, 1);
    clock.AdvanceTimeMillis(c.gap_ms);
    generic.Encode(nullptr, 1);
    EXPECT_EQ(encoder.types, c.expected);
    EXPECT_EQ(logs.Count("key frame required time < 600ms, set key_frame = false"), c.logs);
  }
}

TEST(GenericEncoderTest, ForwardsAndLogsInitErrors) {
  rtc::LogCapture logs;
  Sink sink;
  FakeEncoder encoder;
  encoder.init_result = -13;
  GenericVideoEncoderCallback cb(&sink, 0, false);
  GenericEncoder generic(&encoder, &cb);
  VideoCodecSettings settings;
  EXPECT_EQ(generic.InitEncode(&settings, 1), -13);
  EXPECT_EQ(logs.Count("encoder init error=-13"), 1u);
  EXPECT_EQ(generic.SetRates(1, 2), 7);
  EXPECT_EQ(generic.SetOption(std::make_shared<VideoEncoderOptionBase>()), 8);
  EXPECT_EQ(generic.GetOption(std::make_shared<VideoEncoderOptionBase>()), 9);
  // Equal counts mean that the encoder lines logged so far all carry the GenericEncoder name.
  EXPECT_EQ(logs.Count("<Video:encoder> [GenericEncoder:"), logs.Count("<Video:encoder>"));
  // No sink: -1.
  GenericVideoEncoderCallback lonely(nullptr, 1, false);
  EXPECT_EQ(lonely.OnEncodedImage(MakeFrame({0, 0, 0, 1, 0x65})), -1);
}

// Pins the defaults and the exact event texts, so a changed default or field order fails here.
// Flags print as 0 or 1, and fields left unset show their defaults.
TEST(VideoEncoderRecordsTest, DefaultsAndEventTexts) {
  VideoCodecSettings s;
  EXPECT_EQ(s.settings_flag, 1);
  EXPECT_EQ(s.codec.info_reserved2, 1u);
  EXPECT_EQ(s.codec.temporal_layers, 1);
  EXPECT_EQ(s.codec.min_qp, 15u);
  EXPECT_EQ(s.codec.max_qp, 45u);
  EXPECT_EQ(s.codec.info_flag, 1);
  EXPECT_EQ(s.width, 0);
  EXPECT_EQ(s.b_frames, 0);

  VideoEncoderEventCreate create;
  create.imp_name = "VideoToolbox";
  create.result = 0;
  create.cost_ms = 3;
  create.width = 720;
  create.height = 1280;
  EXPECT_EQ(create.ToString(),
            "encoder_create: imp_name:VideoToolbox, specific_imp_name:, result:0, cost_ms:3, "
            "width:720, height:1280");
  VideoEncoderEventDestroy destroy;
  destroy.imp_name = "x";
  destroy.cost_ms = 2;
  EXPECT_EQ(destroy.ToString(), "encoder_destroy: imp_name:x, result:0, cost_ms:2");
  VideoEncoderEventReconfigure re;
  re.imp_name = "x";
  re.reason = 3;
  re.old_width = 1;
  re.old_height = 2;
  re.new_width = 3;
  re.new_height = 4;
  EXPECT_EQ(re.ToString(),
            "encoder_reconfigure: imp_name:x, result:0, cost_ms:0, reason:3, old_width:1, "
            "old_height2, new_width:3, new_height:4");
  VideoEncoderEventError err;
  err.imp_name = "x";
  err.label = "L";
  err.ssrc = 5;
  err.major_error_code = -11101001;
  err.minor_error_code = -12903;
  EXPECT_EQ(err.ToString(),
            "encoder_error: imp_name:x label:L ssrc:5 direction:0, major_error_code:-11101001, "
            "minor_error_code:-12903");
  VideoEncoderEventImpSwitch sw;
  sw.direction = 1;
  sw.is_fallback = true;
  sw.cost_ms = 9;
  EXPECT_EQ(sw.ToString(),
            "encoder_imp_switch: direction:1, result:0, is_fallback:1, cached_hardware_encoder:0, "
            "cost_ms:9");
  EXPECT_EQ(VideoEncodingFirstFrame().type, 5u);
  // Has a type but no text of its own.
  EXPECT_EQ(VideoEncodingFirstFrame().ToString(), "");
  EXPECT_EQ(VideoEncoderAndroidSurfaceWindowUpdate().type, 1u);
}

}  // namespace
}  // namespace avbase
