// The software encoder wrapper over the real encoder: the stand-in camera's
// pattern through the wrapper and the generic callback, decoded by ffmpeg.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/rtc_base/logging.h"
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

// Sits behind the generic callback and keeps one payload and one key flag for each encoded
// picture. A picture skipped by rate control adds no entry, so an index here counts outputs and
// not the frames fed in.
class Collector : public VideoEncoderCallback {
 public:
  int OnEncodedImage(std::shared_ptr<EncodedVideoFrame> frame) override {
    payloads.emplace_back(frame->data(), frame->data() + frame->size_);
    keys.push_back(frame->IsKeyFrame());
    // Counts the pictures marked as using intra block copy; the test expects the sum to stay 0.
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
    // Each byte is widened to size_t before its shift, so a top byte of 0x80 or more cannot
    // overflow an int. Bytes 00 00 01 02 give a length of 258.
    const size_t len = (size_t{in[at]} << 24) | (size_t{in[at + 1]} << 16) | (size_t{in[at + 2]} << 8) | in[at + 3];
    at += 4;
    // Comparing with the bytes that are left, and not adding len to at, keeps a huge length from
    // wrapping round.
    if (len > in.size() - at) return false;
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    out->insert(out->end(), kStart, kStart + 4);
    out->insert(out->end(), in.begin() + static_cast<std::ptrdiff_t>(at),
                in.begin() + static_cast<std::ptrdiff_t>(at + len));
    at += len;
  }
  // One to three bytes left over at the end also make the input malformed. An empty input passes
  // and appends nothing.
  return at == in.size();
}

// Draws the camera's pattern as NV12 and converts it to I420. The frame number is drawn into the
// picture itself, which lets the decoded luma tell later which input it came from.
std::shared_ptr<VideoFrame> PatternFrame(int w, int h, uint32_t number, int64_t time_ms) {
  std::vector<uint8_t> y(static_cast<size_t>(w) * h);
  std::vector<uint8_t> uv(static_cast<size_t>(w) * ((h + 1) / 2));
  plat::DrawPattern(y.data(), w, uv.data(), w, w, h, number, 0, false);
  const int cw = (w + 1) / 2;
  const size_t luma = static_cast<size_t>(w) * h;
  const size_t chroma = static_cast<size_t>(cw) * ((h + 1) / 2);
  // One allocation holds the three planes, and the frame gets pointers into it. At 640x360 that is
  // 230400 bytes of luma and twice 57600 of chroma, 345600 together.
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
  // The seed depends on the frame number alone, so a run can be repeated exactly while
  // neighbouring frames still get different noise.
  uint32_t state = 0x9E3779B9u ^ (number * 0x85EBCA6Bu);
  // The top quarter of the picture is left as drawn, because ReadFrameCounter has to read the code
  // rows after lossy coding.
  for (int r = h / 4; r < h; ++r) {
    uint8_t* row = frame->MutableDataY() + static_cast<size_t>(r) * frame->strides_[0];
    for (int x = 0; x < w; ++x) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      // The remainder is 0 to 24, so the offset runs from -12 to 12. The sum is clamped below: 250
      // plus 12 becomes 255 and does not wrap to 6.
      const int v = row[x] + static_cast<int>(state % 25) - 12;
      row[x] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
  }
  return frame;
}

// Makes a fresh directory under TMPDIR, or under /tmp when that is unset or empty. An empty result
// means failure, and callers must check it before building paths from it.
std::string TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/ruzu_r264_XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer that ends
  // in a zero byte.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  const char* made = mkdtemp(buf.data());
  return made ? std::string(made) : std::string();
}

// Called before each frame; may change the running encoder.
using BeforeFrame = std::function<void(RuzuR264EncoderImpl&, int)>;

// Runs a whole stream through the wrapper, writes the output to a file and checks it three ways:
// the probed stream properties, the decoder's errors and the frame counters in the decoded luma.
// The bitrate is checked on request. With before_frame set, the key frame positions are not
// compared, since the hook may reconfigure the encoder.
void EncodeAndDecode(int mode, int w, int h, int frames, bool check_bitrate, uint32_t content_mode = 0,
                     const BeforeFrame& before_frame = {}) {
  LUMEN_REQUIRE_TOOL("ffmpeg");
  LUMEN_REQUIRE_TOOL("ffprobe");
  const uint32_t kbps = 1500;
  Collector collector;
  // The generic callback turns start codes into 4-byte lengths before the collector sees them;
  // ToAnnexB undoes this for the file.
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
    // Steps of 40 ms match the 25 frames per second in the settings.
    const int64_t time_ms = base_ms + i * 40;
    if (before_frame) before_frame(encoder, i);
    const int r = encoder.Encode(
        check_bitrate ? NoisyPatternFrame(w, h, number, time_ms) : PatternFrame(w, h, number, time_ms), 2);
    // An answer of 1 means that rate control skipped the picture. It is allowed and counted, since
    // it leaves no payload behind.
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
    // A 4-byte length takes as much room as the 4-byte start code that replaces it, so this sum is
    // also the size of the written stream.
    bytes += p.size();
  }
  const std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  const std::string file = dir + "/out.h264";
  {
    // The inner block closes the file, which flushes it before ffprobe opens it.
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
    // Two seconds at 25 frames per second put a key frame at each 50th output, so 100 frames give
    // 0 and 50. Skipped frames are taken off because the positions count outputs.
    for (int i = 0; i < frames - skipped; i += 50) want.push_back(i);
    EXPECT_EQ(keys, want);
  }
  if (check_bitrate) {
    // 300 frames last 12 seconds, so 2250000 bytes hit the target exactly. The tolerance is a
    // tenth of it, 150000 bit/s either way.
    const double bps = static_cast<double>(bytes) * 8.0 / (frames / 25.0);
    std::printf("mode %d, %dx%d, %d frames: %.0f bit/s for a target of %u000\n", mode, w, h, frames, bps, kbps);
    EXPECT_NEAR(bps, kbps * 1000.0, kbps * 100.0) << "bytes " << bytes;
  }

  // Frame counters read back from the decoded pictures.
  const std::string raw = file + ".y";
  int status = -1;
  // Gray output holds nothing but a plane of w * h bytes per picture, so reading planes of that
  // size walks the file picture by picture.
  RunCommand("ffmpeg -hide_banner -nostdin -v error -y -i '" + file + "' -f rawvideo -pix_fmt gray '" + raw + "' 2>&1",
             &status);
  EXPECT_EQ(status, 0);
  std::ifstream in(raw, std::ios::binary);
  std::vector<uint8_t> plane(static_cast<size_t>(w) * h);
  std::vector<int64_t> counters;
  while (in.read(reinterpret_cast<char*>(plane.data()), static_cast<std::streamsize>(plane.size()))) {
    const auto counter = plat::ReadFrameCounter(plane.data(), w, w, h);
    // A picture whose counter cannot be read is kept as -1, so the check below reports its
    // position.
    counters.push_back(counter ? static_cast<int64_t>(*counter) : -1);
  }
  ASSERT_FALSE(counters.empty());
  for (size_t i = 0; i < counters.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(counters[i], 0);
    if (i > 0) {
      // Counters must rise but may jump, since a skipped input leaves a gap. A repeated or
      // reordered picture fails here.
      EXPECT_GT(counters[i], counters[i - 1]);
    }
  }
  // Integer division allows one missing picture in 100 or 150 frames and three in 300.
  EXPECT_LE(frames - static_cast<int>(counters.size()), frames / 100) << "frames missing";
  RunCommand("rm -rf '" + dir + "'");
}

class RuzuR264EncoderStreamTest : public ::testing::TestWithParam<int> {};

TEST_P(RuzuR264EncoderStreamTest, DecodesAt360p) { EncodeAndDecode(GetParam(), 640, 360, 100, false); }

INSTANTIATE_TEST_SUITE_P(Modes, RuzuR264EncoderStreamTest, ::testing::Values(0, 1, 2));

class RuzuR264EncoderStreamSlowTest : public ::testing::TestWithParam<int> {};

// Uses the noisy pattern, so the encoder has enough detail to spend the whole bitrate on.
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
  // The hook runs before Encode for the same index. The switch set ahead of frame 40 therefore
  // takes effect inside that call, and the new layer count can be read ahead of frame 41.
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


// The real encoder behind the wrapper with its reconstruction dumped to a
// file; records the IDR id of the last coded picture.
class DumpingSvcEncoder : public ISVCEncoder {
 public:
  // Passes calls on to the real encoder and steps in where parameters are applied and a picture is
  // coded. It does not own the real encoder; the destroy function has to free that first.
  DumpingSvcEncoder(ISVCEncoder* real, std::string dump) : real_(real), dump_(std::move(dump)) {}
  int32_t Initialize(const SEncParamBase* p) override { return real_->Initialize(p); }
  int32_t InitializeExt(const SEncParamExt* p) override {
    // The flag is set on a copy, so the wrapper's own parameters stay as it built them.
    SEncParamExt copy = *p;
    copy.bDumpRecFrame = true;
    const int32_t r = real_->InitializeExt(&copy);
    SetDumpFile();
    return r;
  }
  int32_t GetDefaultParams(SEncParamExt* p) override { return real_->GetDefaultParams(p); }
  int32_t Uninitialize() override { return real_->Uninitialize(); }
  int32_t EncodeFrame(const SSourcePicture* pic, SFrameBSInfo* info) override {
    const int32_t r = real_->EncodeFrame(pic, info);
    idr_pic_id = info->uiIdrPicId;
    return r;
  }
  int32_t EncodeParameterSets(SFrameBSInfo* info) override { return real_->EncodeParameterSets(info); }
  int32_t ForceIntraFrame(bool idr, int32_t layer) override { return real_->ForceIntraFrame(idr, layer); }
  int32_t SetOption(ENCODER_OPTION id, void* value) override {
    if (id != ENCODER_OPTION_SVC_ENCODE_PARAM_EXT) return real_->SetOption(id, value);
    SEncParamExt copy = *static_cast<SEncParamExt*>(value);
    copy.bDumpRecFrame = true;
    const int32_t r = real_->SetOption(id, &copy);
    // The file name is sent after each call that applies full parameters, so a reconfiguration in
    // mid-stream is followed by it as well.
    SetDumpFile();
    return r;
  }
  int32_t GetOption(ENCODER_OPTION id, void* value) override { return real_->GetOption(id, value); }
  ISVCEncoder* real() const { return real_; }
  int32_t idr_pic_id = -1;

 private:
  void SetDumpFile() {
    // The name is copied into a writable, zero-terminated buffer that stays alive until the option
    // call returns.
    std::vector<char> name(dump_.begin(), dump_.end());
    name.push_back('\0');
    SDumpLayer layer{0, name.data()};
    real_->SetOption(ENCODER_OPTION_DUMP_FILE, &layer);
  }
  ISVCEncoder* real_;
  std::string dump_;
};

// Registers itself for log lines while it exists. The encoder's trace can arrive on other threads,
// so each access to the lines takes the lock.
class TraceLines : public rtc::LogSink {
 public:
  TraceLines() { rtc::LogMessage::AddLogToStream(this, rtc::LS_VERBOSE); }
  ~TraceLines() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(line);
  }
  int Count(const std::string& needle, const std::string& also = "") {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    // A line counts when it holds both texts. The empty default is found in any line and so
    // filters nothing.
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos && l.find(also) != std::string::npos;
    return n;
  }
  // The frame number of the last long-term marking, or -1.
  int32_t LastMarked() {
    std::lock_guard<std::mutex> lock(mu_);
    int32_t fn = -1;
    for (const auto& l : lines_) {
      const size_t at = l.find("mmco 6: Mark a cur pic as LTR");
      // Without the marking text, cur takes over npos and the line is passed over. Otherwise the
      // number is looked for behind the marking and read after the six characters of its label.
      const size_t cur = at == std::string::npos ? at : l.find("curFn=", at);
      if (cur != std::string::npos) fn = std::atoi(l.c_str() + cur + 6);
    }
    return fn;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Is registered with the wrapper directly, without the generic callback, so the payloads keep
// their start codes and can be written to a file as they are.
class AnnexBCollector : public VideoEncoderCallback {
 public:
  int OnEncodedImage(std::shared_ptr<EncodedVideoFrame> frame) override {
    frames.push_back(frame);
    return 0;
  }
  void OnEvent(std::shared_ptr<VideoEncoderEventBase>) override {}
  std::vector<std::shared_ptr<EncodedVideoFrame>> frames;
};

// A camera stream with long-term references: the receiver confirms the
// markings, loses pictures and asks for recovery; the encoder recovers from
// the confirmed long-term picture without an IDR.
TEST(RuzuR264EncoderLtrStreamTest, RecoveryFromALongTermReference) {
  LUMEN_REQUIRE_TOOL("ffmpeg");
  const int w = 640, h = 360;
  const std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  const std::string dump = dir + "/rec.yuv";
  DumpingSvcEncoder* dumping = nullptr;
  RuzuR264EncoderImpl encoder(MakeSupportedFormat(kVideoCodecH264));
  encoder.SetEncoderFunctionsForTesting(
      [&](ISVCEncoder** out) {
        ISVCEncoder* real = nullptr;
        const int32_t r = VaroCreateSVCEncoder(&real);
        if (r != 0) return r;
        dumping = new DumpingSvcEncoder(real, dump);
        *out = dumping;
        return 0;
      },
      [](ISVCEncoder* e) {
        auto* d = static_cast<DumpingSvcEncoder*>(e);
        // The real encoder is reached through the dumping object, so it must be destroyed before
        // that object is deleted.
        VaroDestroySVCEncoder(d->real());
        delete d;
      });
  AnnexBCollector collector;
  encoder.RegisterEncodeCompleteCallback(&collector);
  auto switches = std::make_shared<VideoEncoderSoftwareSwitchesOption>();
  switches->switches.i_op_ltr_mode_ = 1;
  switches->switches.b_op_constant_sps_pps_id_ = 1;  // PPS id 0 throughout
  ASSERT_EQ(encoder.SetOption(switches), 0);
  VideoCodecSettings s;
  s.width = w;
  s.height = h;
  s.start_bitrate_kbps = 1500;
  s.max_bitrate_kbps = 1500;
  s.max_framerate = 25;
  s.profile_hint = 1;
  s.codec.codec_type = kVideoCodecH264;
  s.codec.h264_profile = 3;
  s.codec.info_flag = 0;
  TraceLines log;
  ASSERT_EQ(encoder.InitEncode(&s, 0), 0);
  ASSERT_TRUE(encoder.params_for_testing().bEnableLongTermReference);

  int number = 0;
  // Encodes the next picture with the given feedback words attached. An empty list leaves
  // has_feedback false.
  auto encode = [&](const std::vector<uint64_t>& words) {
    auto frame = PatternFrame(w, h, static_cast<uint32_t>(number), 1000000 + number * 40);
    ++number;
    for (size_t i = 0; i < words.size(); ++i) frame->feedback_words[i] = words[i];
    frame->feedback_count = static_cast<uint32_t>(words.size());
    frame->has_feedback = !words.empty();
    return encoder.Encode(frame, 2);
  };
  // Markings are confirmed two pictures after they came out.
  int32_t last_marked = -1, confirmed = -1;
  int pending_at = -1;
  std::vector<uint64_t> due;
  for (int n = 0; n < 12; ++n) {
    ASSERT_EQ(encode(due), 0);
    due.clear();
    const int32_t marked = log.LastMarked();
    if (marked != last_marked) {
      last_marked = marked;
      // number already stands for the next picture here, so the confirmation comes due after two
      // more calls. A newer marking replaces one that still waits.
      pending_at = number + 2;
    }
    if (pending_at == number) {
      // The word carries the marked frame number from bit 32 up, the IDR id in bits 16 to 31 and
      // the notification type 4 in the low bits.
      due.push_back((static_cast<uint64_t>(last_marked) << 32) |
                    (static_cast<uint64_t>(dumping->idr_pic_id & 0xFFFF) << 16) | 4u);
      confirmed = last_marked;
    }
  }
  ASSERT_EQ(encode(due), 0);  // the last confirmation
  ASSERT_GE(confirmed, 1);
  const int marks = log.Count("mmco 6: Mark a cur pic as LTR");
  EXPECT_GE(marks, 2);
  const size_t kept = collector.frames.size();

  // Five pictures are lost; so is the one that carries a request naming the
  // last picture before the gap, which the encoder refuses.
  for (int n = 0; n < 5; ++n) ASSERT_EQ(encode({}), 0);
  const uint64_t idr = static_cast<uint64_t>(dumping->idr_pic_id & 0xFFFF) << 16;
  const uint64_t kRequest = uint64_t{1} << 47;
  // Bit 47 makes the word a recovery request, with current frame number 20 from bit 40, PPS id 0
  // and the last correct frame number in the low 16 bits.
  const uint64_t invalid = kRequest | (uint64_t{20} << 40) | idr | static_cast<uint64_t>(kept - 1);
  ASSERT_EQ(encode({invalid}), 0);
  EXPECT_EQ(log.Count("Receive invalid LTR recovery pRequest"), 1);
  const size_t lost_end = collector.frames.size();

  // Last correct frame number 1, current frame number 0: recover.
  ASSERT_EQ(encode({kRequest | idr | 1u}), 0);
  EXPECT_EQ(log.Count("Receive invalid LTR recovery pRequest"), 1);
  EXPECT_EQ(log.Count("Receive valid LTR recovery pRequest"), 1);
  for (int n = 0; n < 5; ++n) ASSERT_EQ(encode({}), 0);
  encoder.Release();
  // The recovery picture and the five after it make six.
  ASSERT_EQ(collector.frames.size(), lost_end + 6);
  const auto& recovery = collector.frames[lost_end];
  EXPECT_FALSE(recovery->IsKeyFrame());
  // The distance to a picture this far back is reported as 0 and not as a small delta.
  EXPECT_EQ(recovery->ref_picture_id_delta_, 0);
  // The encoder may refer to the long-term picture again later; the recovery
  // picture is one of the pictures logged as such.
  EXPECT_EQ(log.Count("RuzuR264 frame encoding ltr recovery frame", ", picid=" + std::to_string(recovery->picture_id_) + ","),
            1);
  for (size_t i = lost_end; i < collector.frames.size(); ++i) EXPECT_FALSE(collector.frames[i]->IsKeyFrame()) << i;

  // Decoded from the kept pictures and the recovery on, bit-exact with the
  // encoder's reconstruction of those pictures.
  std::vector<uint8_t> stream;
  for (size_t i = 0; i < collector.frames.size(); ++i) {
    // Leaves out the lost pictures, so the decoder gets just what the receiver would have had.
    if (i >= kept && i < lost_end) continue;
    const auto& f = collector.frames[i];
    stream.insert(stream.end(), f->data(), f->data() + f->size_);
  }
  const std::string file = dir + "/ltr.h264";
  const std::string decoded_file = dir + "/ltr.yuv";
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
  }
  int status = -1;
  // With passthrough, ffmpeg writes one picture for each decoded one and neither fills the gap nor
  // drops any.
  const std::string out = RunCommand("ffmpeg -hide_banner -nostdin -nostats -v error -y -f h264 -i '" + file +
                                         "' -fps_mode passthrough -f rawvideo -pix_fmt yuv420p '" + decoded_file +
                                         "' 2>&1",
                                     &status);
  ASSERT_EQ(status, 0) << out;
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const std::vector<uint8_t> decoded = read(decoded_file);
  const std::vector<uint8_t> rec = read(dump);
  const size_t picture = static_cast<size_t>(w) * h * 3 / 2;
  const size_t tail = 6 * picture;
  ASSERT_GE(decoded.size(), tail);
  ASSERT_GE(rec.size(), tail);
  for (size_t p = 0; p < 6; ++p) {
    // The dump also contains the lost pictures and the decoded file does not, so positions agree
    // only when counted from the end. Six pictures of 345600 bytes each are compared.
    const auto d0 = decoded.end() - static_cast<std::ptrdiff_t>(tail - p * picture);
    const auto r0 = rec.end() - static_cast<std::ptrdiff_t>(tail - p * picture);
    EXPECT_TRUE(std::equal(d0, d0 + static_cast<std::ptrdiff_t>(picture), r0)) << "picture " << p << " after the gap";
  }
  RunCommand("rm -rf '" + dir + "'");
}

}  // namespace
}  // namespace avbase
