/*
 * Drives the encoder with synthetic frames, a fake clock and injected session faults, then checks
 * results, events, session properties and the encoded stream. Output arrives in a Sink from
 * another thread, so a test calls WaitFrames or Flush before it reads the frames. Faults, the
 * background property and the system version override are process-wide, which is why the fixture
 * resets them around each test. The integration tests go further and write the stream to a
 * temporary file for ffprobe and ffmpeg to decode.
 */
#include "video/encoder/component/video_toolbox_encoder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/rtc_base/property_database.h"
#include "foundation/rtc_base/testing/log_capture.h"
#include "foundation/rtc_base/time_utils.h"
#include "video/encoder/generic_encoder.h"
#include "video/h264_bitstream/h264_common.h"
#include "platform/device/device.h"

// libx265 keeps some frame-filter buffers past encoder close; the leak
// checker of sanitizer builds is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace avbase {
namespace {

using Bytes = std::vector<uint8_t>;

// Collects output under mu. Tests index frames directly, without the lock, and may do so only once
// the awaited output has arrived.
class Sink : public VideoEncoderCallback {
 public:
  int OnEncodedImage(std::shared_ptr<EncodedVideoFrame> frame) override {
    std::lock_guard<std::mutex> lock(mu);
    frames.push_back(frame);
    return 0;
  }
  void OnEvent(std::shared_ptr<VideoEncoderEventBase> event) override {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(event);
  }
  size_t FrameCount() {
    std::lock_guard<std::mutex> lock(mu);
    return frames.size();
  }
  // Waits (real time) for `n` frames.
  bool WaitFrames(size_t n) {
    // At least five seconds in total. The sleep does not depend on the fake clock, which stands
    // still unless a test advances it.
    for (int i = 0; i < 5000; ++i) {
      if (FrameCount() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // The cast is unchecked, so T must be the event class that belongs to `type`. The result is a
  // copy, so it does not grow when more events arrive.
  template <typename T>
  std::vector<std::shared_ptr<T>> Events(uint32_t type) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::shared_ptr<T>> out;
    for (auto& e : events) {
      if (e->type == type) out.push_back(std::static_pointer_cast<T>(e));
    }
    return out;
  }
  // Major codes in order of arrival. Events takes mu, which is not recursive, so a caller holding
  // mu would deadlock here.
  std::vector<int32_t> Errors() {
    std::vector<int32_t> out;
    for (auto& e : Events<VideoEncoderEventError>(kEventError)) out.push_back(e->major_error_code);
    return out;
  }
  std::mutex mu;
  std::vector<std::shared_ptr<EncodedVideoFrame>> frames;
  std::vector<std::shared_ptr<VideoEncoderEventBase>> events;
};

// The luma is a slanted ramp moved by the seed, so frames with different seeds differ: x 10, y 5
// and seed 2 give 10 + 10 + 6 = 26. Rows are addressed by the buffer's own stride, which may be
// wider than w.
std::shared_ptr<VideoFrame> PixelFrame(int w, int h, int64_t capture_ms, int seed = 0) {
  plat::PixelBuffer* b = plat::PixelBuffer::Create(plat::PixelFormat::kNV12FullRange, w, h);
  b->LockBaseAddress(0);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = b->BaseAddressOfPlane(0) + y * b->BytesPerRowOfPlane(0);
    for (int x = 0; x < w; ++x) row[x] = static_cast<uint8_t>((x + 2 * y + seed * 3) & 0xFF);
  }
  for (int y = 0; y < (h + 1) / 2; ++y) {
    std::memset(b->BaseAddressOfPlane(1) + y * b->BytesPerRowOfPlane(1), 128 + (seed & 15), static_cast<size_t>(w));
  }
  b->UnlockBaseAddress(0);
  auto frame = std::make_shared<VideoFrame>(b, 0, w, h, kVideoFramePixelBuffer, 0);
  // Drops the reference from Create. The buffer lives on only through the reference the frame
  // holds.
  b->Release();
  // Both fields must name the same instant. Within one encoder, tests pass rising capture times,
  // because a frame that is not newer is dropped while Encode still answers 0.
  frame->time_ms_ = capture_ms;
  frame->time_us_ = capture_ms * 1000;
  return frame;
}

// One block holds Y, U and V back to back, with chroma sides rounded up for odd sizes. For 64x64
// the chroma planes are 32x32 and the block is 4096 + 2048 = 6144 bytes.
std::shared_ptr<VideoFrame> I420Frame(int w, int h, int64_t capture_ms, int seed = 0) {
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  const uint32_t size = static_cast<uint32_t>(w * h + 2 * cw * ch);
  auto* data = static_cast<uint8_t*>(std::malloc(size));
  for (int i = 0; i < w * h; ++i) data[i] = static_cast<uint8_t>((i + seed * 5) & 0xFF);
  std::memset(data + w * h, 100 + (seed & 7), static_cast<size_t>(2 * cw * ch));
  const int32_t strides[4] = {w, cw, cw, 0};
  auto frame = std::make_shared<VideoFrame>(data, data, data + w * h, data + w * h + cw * ch, size,
                                            strides, w, h, kVideoFrameI420, 0);
  frame->time_ms_ = capture_ms;
  frame->time_us_ = capture_ms * 1000;
  return frame;
}

// Codec 3 is H.264 and 4 is H.265, and only the profile of the chosen codec is filled in. The
// start bitrate of 1500 kbit/s is the base of the data rate limit that PropertyLogPerMode expects.
VideoCodecSettings Settings(int w, int h, uint32_t codec = 3) {
  VideoCodecSettings s;
  s.width = static_cast<uint16_t>(w);
  s.height = static_cast<uint16_t>(h);
  s.start_bitrate_kbps = 1500;
  s.max_bitrate_kbps = 2000;
  s.max_framerate = 30;
  s.key_frame_interval_s = 20;
  s.codec.codec_type = codec;
  s.codec.h264_profile = codec == 3 ? 5 : 0;
  s.codec.h265_profile = codec == 4 ? 1 : 0;
  return s;
}

// Gives a temporary an address that outlasts the full expression. The next call on the same thread
// overwrites the copy, so the pointer is for immediate use.
const VideoCodecSettings* Ptr(const VideoCodecSettings& s) {
  static thread_local VideoCodecSettings keep;
  keep = s;
  return &keep;
}

// Length-prefixed or Annex B payloads to an Annex B file.
void AppendAnnexB(std::ofstream* f, const EncodedVideoFrame& frame, bool length_prefixed) {
  const uint8_t* p = frame.data();
  if (!length_prefixed) {
    f->write(reinterpret_cast<const char*>(p), frame.size_);
    return;
  }
  // Each 4-byte big-endian length is replaced by a start code of the same size. A unit of 5 bytes
  // is stored as 00 00 00 05 plus payload, is written as 00 00 00 01 plus payload, and moves i by
  // 9.
  size_t i = 0;
  while (i + 4 <= frame.size_) {
    // The bytes are widened before the shift, because a top byte of 0x80 or more shifted by 24
    // would not fit an int.
    const size_t n = (size_t{p[i]} << 24) | (size_t{p[i + 1]} << 16) | (size_t{p[i + 2]} << 8) | p[i + 3];
    // The explicit count is needed: the literal starts with zero bytes, and a plain string write
    // would end at the first of them.
    f->write("\0\0\0\1", 4);
    f->write(reinterpret_cast<const char*>(p + i + 4), static_cast<std::streamsize>(n));
    i += 4 + n;
  }
}

// Standard error is merged into the result, so an empty string means the command printed nothing
// at all. The decode checks rely on that. The command goes through a shell, which is why callers
// quote their paths.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* pipe = popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

// mkstemp needs the X run at the end of a writable array, so the extension is added afterwards.
// The placeholder is removed again, and the returned path names a file that the caller creates and
// deletes.
std::string TempPath(const char* ext) {
  char tmpl[] = "/tmp/lumen_venc_XXXXXX";
  const int fd = mkstemp(tmpl);
  close(fd);
  std::remove(tmpl);
  return std::string(tmpl) + ext;
}

// The clock and the sink are fixture members, so they outlive the encoders made inside a test
// body, which hold the sink by raw pointer.
class VideoToolboxEncoderTest : public testing::Test {
 protected:
  void SetUp() override {
    plat::VTResetFaultsForTesting();
    rtc::PropertyDatabase::Instance()->SetBool(true, "app.bBackground", false);
    // A fixed start in every test. From here time moves only by explicit advances, which makes
    // gaps such as 1999 against 2000 ms exact.
    clock_.SetTimeMillis(1000000);
  }
  void TearDown() override {
    plat::VTResetFaultsForTesting();
    rtc::PropertyDatabase::Instance()->SetBool(true, "app.bBackground", false);
    plat::OverrideMobileOSVersion(std::nullopt);
  }
  // The session does not exist yet when this returns, because the first Encode makes it. Faults
  // set after Make therefore still hit session creation and configuration.
  std::unique_ptr<VideoToolboxEncoder> Make(const VideoCodecSettings& s, int mode) {
    auto e = std::make_unique<VideoToolboxEncoder>(VideoEncoderFormat());
    e->RegisterEncodeCompleteCallback(&sink_);
    EXPECT_EQ(e->InitEncode(&s, mode), 0);
    return e;
  }
  // Names in the order they were set, with repeats kept. The log belongs to the current session,
  // so an Encode must have made one first.
  std::vector<std::string> Keys(VideoToolboxEncoder* e) {
    std::vector<std::string> keys;
    for (auto& [k, v] : plat::VTSessionPropertyLog(e->session_for_testing())) keys.push_back(k);
    return keys;
  }

  rtc::ScopedFakeClock clock_;
  Sink sink_;
};

// Compares the exact order of the properties, not just the set. RealTime appears in modes 0 and 2,
// DataRateLimits in mode 3 alone, and ExpectedFrameRate is left out for mode 1 at 60 frames per
// second while mode 0 keeps it at that rate.
TEST_F(VideoToolboxEncoderTest, PropertyLogPerMode) {
  using V = std::vector<std::string>;
  struct Case {
    int mode;
    uint16_t fps;
    V keys;
  } cases[] = {
      {0, 60, {"RealTime", "ProfileLevel", "AllowFrameReordering", "AverageBitRate", "ExpectedFrameRate",
               "MaxKeyFrameIntervalDuration", "YCbCrMatrix", "PixelTransferProperties"}},
      {1, 30, {"ProfileLevel", "AllowFrameReordering", "AverageBitRate", "ExpectedFrameRate",
               "MaxKeyFrameIntervalDuration", "YCbCrMatrix", "PixelTransferProperties"}},
      {1, 60, {"ProfileLevel", "AllowFrameReordering", "AverageBitRate", "MaxKeyFrameIntervalDuration",
               "YCbCrMatrix", "PixelTransferProperties"}},
      {2, 25, {"RealTime", "ProfileLevel", "AllowFrameReordering", "AverageBitRate", "ExpectedFrameRate",
               "MaxKeyFrameIntervalDuration", "YCbCrMatrix", "PixelTransferProperties"}},
      {3, 25, {"ProfileLevel", "AllowFrameReordering", "AverageBitRate", "ExpectedFrameRate",
               "DataRateLimits", "MaxKeyFrameIntervalDuration", "YCbCrMatrix", "PixelTransferProperties"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto s = Settings(64, 64);
    s.max_framerate = c.fps;
    auto e = Make(s, c.mode);
    ASSERT_EQ(e->Encode(PixelFrame(64, 64, 10), 2), 0);
    EXPECT_EQ(Keys(e.get()), c.keys);
    const auto log = plat::VTSessionPropertyLog(e->session_for_testing());
    if (c.mode == 3) {
      // Index 4 is DataRateLimits in the mode 3 list above. The pair is a number of bytes followed
      // by a window in seconds.
      EXPECT_EQ(log[4].second.ToString(), "[281250, 1]");  // 1.5 Mbit/s * 1.5 / 8
    }
    e->Release();
  }
  // BT.709 colour adds transfer and primaries.
  auto e = Make(Settings(64, 64), 1);
  auto frame = PixelFrame(64, 64, 10);
  frame->color_space_ = webrtc::ColorSpace(1, 1, 1, 2);
  ASSERT_EQ(e->Encode(frame, 2), 0);
  EXPECT_EQ(Keys(e.get()), (V{"ProfileLevel", "AllowFrameReordering", "AverageBitRate", "ExpectedFrameRate",
                              "MaxKeyFrameIntervalDuration", "TransferFunction", "YCbCrMatrix",
                              "PixelTransferProperties", "ColorPrimaries"}));
  const size_t before = Keys(e.get()).size();
  EXPECT_EQ(e->SetRates(1500000, 30), 0);  // unchanged: nothing set
  EXPECT_EQ(Keys(e.get()).size(), before);
  EXPECT_EQ(e->SetRates(800000, 30), 0);
  // A changed rate adds two entries to the same log, so in this mode the running session was
  // adjusted, not replaced.
  EXPECT_EQ(Keys(e.get()).size(), before + 2);
}

// Walks one encoder through the reset reasons in turn: 3 for a long pause, 1 for a new size, 2 for
// a missing pool. The steps build on each other, as the event counts are running totals.
TEST_F(VideoToolboxEncoderTest, ResetTriggers) {
  auto e = Make(Settings(320, 240), 1);
  ASSERT_EQ(e->Encode(PixelFrame(320, 240, 100), 2), 0);
  ASSERT_TRUE(sink_.WaitFrames(1));
  EXPECT_TRUE(sink_.frames[0]->IsKeyFrame());  // first frame forced
  EXPECT_EQ(sink_.Events<VideoEncoderEventCreate>(kEventCreate).size(), 1u);
  // The first session is reported as a creation only. A reconfigure event needs an earlier session
  // to replace.
  EXPECT_TRUE(sink_.Events<VideoEncoderEventReconfigure>(kEventReconfigure).empty());
  EXPECT_EQ(sink_.Events<VideoEncodingFirstFrame>(kEventFirstFrame).size(), 1u);

  // The limit is inclusive: 1999 ms between calls keeps the session and 2000 ms replaces it.
  // Capture times move by just 100 ms at each step, so it is the time of the calls that counts.
  clock_.AdvanceTimeMillis(1999);
  ASSERT_EQ(e->Encode(PixelFrame(320, 240, 200), 2), 0);
  EXPECT_TRUE(sink_.Events<VideoEncoderEventReconfigure>(kEventReconfigure).empty());
  ASSERT_TRUE(sink_.WaitFrames(2));
  EXPECT_FALSE(sink_.frames[1]->IsKeyFrame());
  clock_.AdvanceTimeMillis(2000);
  ASSERT_EQ(e->Encode(PixelFrame(320, 240, 300), 2), 0);
  auto re = sink_.Events<VideoEncoderEventReconfigure>(kEventReconfigure);
  ASSERT_EQ(re.size(), 1u);
  EXPECT_EQ(re[0]->reason, 3);
  // The request was type 2, which asks for no key frame, but a new session has to start with one.
  ASSERT_TRUE(sink_.WaitFrames(3));
  EXPECT_TRUE(sink_.frames[2]->IsKeyFrame());

  ASSERT_EQ(e->Encode(PixelFrame(640, 480, 400), 2), 0);
  re = sink_.Events<VideoEncoderEventReconfigure>(kEventReconfigure);
  ASSERT_EQ(re.size(), 2u);
  EXPECT_EQ(re[1]->reason, 1);
  EXPECT_EQ(re[1]->old_width, 320);
  EXPECT_EQ(re[1]->new_width, 640);

  // I420 data has to be copied into a buffer from the session's pool. With none, the encoder
  // replaces the session once, and Encode fails when the new one has no pool either.
  plat::VTFaults f;
  f.no_pool = true;
  plat::VTSetFaultsForTesting(f);
  ASSERT_EQ(e->Encode(I420Frame(640, 480, 500), 2), -1);  // reset, then still no pool
  re = sink_.Events<VideoEncoderEventReconfigure>(kEventReconfigure);
  ASSERT_EQ(re.size(), 3u);
  EXPECT_EQ(re[2]->reason, 2);
  EXPECT_EQ(sink_.Errors().back(), -11101003);
  plat::VTResetFaultsForTesting();

  // Invalid session: reset and -1.
  f = plat::VTFaults();
  f.encode_frame_status = plat::kVTInvalidSessionErr;
  // Limits the fault to one submission. The frame at 600 still fails after the reset, while the
  // one at 700 goes through on the new session.
  f.encode_frame_failures = 1;
  plat::VTSetFaultsForTesting(f);
  const size_t creates = sink_.Events<VideoEncoderEventCreate>(kEventCreate).size();
  EXPECT_EQ(e->Encode(PixelFrame(640, 480, 600), 2), -1);
  EXPECT_EQ(sink_.Events<VideoEncoderEventCreate>(kEventCreate).size(), creates + 1);
  EXPECT_EQ(sink_.Errors().back(), -11101006);
  EXPECT_EQ(e->Encode(PixelFrame(640, 480, 700), 2), 0);
  e->Release();
  // Releasing twice is allowed and answers 0.
  EXPECT_EQ(e->Release(), 0);
}

TEST_F(VideoToolboxEncoderTest, InjectedFailures) {
  rtc::LogCapture logs;
  {
    // Creation failure ends Encode with -13. The create event is still sent and carries the raw
    // session status, while the error event carries the encoder's own code.
    plat::VTFaults f;
    f.create_status = -12915;
    plat::VTSetFaultsForTesting(f);
    auto e = Make(Settings(64, 64), 1);
    EXPECT_EQ(e->Encode(PixelFrame(64, 64, 10), 2), -13);
    EXPECT_EQ(sink_.Errors(), (std::vector<int32_t>{-11101001}));
    auto created = sink_.Events<VideoEncoderEventCreate>(kEventCreate);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0]->result, -12915);
    plat::VTResetFaultsForTesting();
  }
  // `pixel` picks the kind of input, and `source_w` is the width of its buffer. A width other than
  // 64 sends the frame through crop and scale.
  struct Case {
    const char* name;
    plat::VTFaults faults;
    bool pixel;
    int source_w;
    int result;
    int32_t error;
  };
  std::vector<Case> cases;
  {
    // Result 0 with an error event: a refused property is reported but does not stop the frame.
    // DataRateLimits is set in mode 3 only, which is why the loop below uses that mode.
    Case c{"data rate refused", {}, true, 64, 0, -11101002};
    c.faults.refused_property = plat::kVTCompressionPropertyKey_DataRateLimits;
    cases.push_back(c);
  }
  {
    Case c{"pool refuses", {}, false, 64, -1, -11101003};
    c.faults.pool_create_status = plat::kPixelBufferAllocationFailed;
    cases.push_back(c);
  }
  {
    Case c{"lock fails", {}, false, 64, -1, -11101004};
    c.faults.lock_status = -6660;
    cases.push_back(c);
  }
  {
    // Same pool fault as above but a different code, because here the buffer is wanted as the
    // target of crop and scale, not for an I420 copy.
    Case c{"crop and scale fails", {}, true, 96, -1, -11101005};
    c.faults.pool_create_status = plat::kPixelBufferAllocationFailed;
    cases.push_back(c);
  }
  {
    Case c{"frame refused", {}, true, 64, -1, -11101006};
    c.faults.encode_frame_status = -12911;
    cases.push_back(c);
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A sink per case keeps errors of earlier cases out of the check.
    Sink sink;
    auto e = std::make_unique<VideoToolboxEncoder>(VideoEncoderFormat());
    e->RegisterEncodeCompleteCallback(&sink);
    ASSERT_EQ(e->InitEncode(Ptr(Settings(64, 64)), 3), 0);
    plat::VTSetFaultsForTesting(c.faults);
    auto frame = c.pixel ? PixelFrame(c.source_w, 64, 10) : I420Frame(64, 64, 10);
    // The frame claims the session's width while its buffer may be 96 wide. Left at 96, it would
    // ask for a session of that size and skip the crop.
    frame->width_ = 64;
    EXPECT_EQ(e->Encode(frame, 2), c.result);
    ASSERT_FALSE(sink.Errors().empty());
    EXPECT_EQ(sink.Errors().back(), c.error);
    plat::VTResetFaultsForTesting();
  }
  // Output error and dropped frames.
  for (bool dropped : {false, true}) {
    Sink sink;
    auto e = std::make_unique<VideoToolboxEncoder>(VideoEncoderFormat());
    e->RegisterEncodeCompleteCallback(&sink);
    ASSERT_EQ(e->InitEncode(Ptr(Settings(64, 64)), 1), 0);
    plat::VTFaults f;
    if (dropped) {
      f.frame_dropped = true;
    } else {
      f.output_status = -12911;
    }
    plat::VTSetFaultsForTesting(f);
    // Encode answers 0 in both runs, because the failure shows up only in the output handler.
    // Flush waits for that answer, so the counts below are final.
    EXPECT_EQ(e->Encode(PixelFrame(64, 64, 10), 2), 0);
    EXPECT_EQ(e->Flush(), 0);
    EXPECT_EQ(sink.FrameCount(), 0u);
    // A dropped frame is logged and raises no error event, unlike an output with an error status.
    EXPECT_EQ(sink.Errors(), dropped ? std::vector<int32_t>{} : std::vector<int32_t>{-11101007});
    plat::VTResetFaultsForTesting();
  }
  EXPECT_GE(logs.Count("encode dropped frame"), 1u);
  // No callback: -7.
  VideoToolboxEncoder lonely{VideoEncoderFormat()};
  EXPECT_EQ(lonely.Encode(PixelFrame(64, 64, 10), 2), -7);
}

// A size the session cannot encode is refused when the session is made: the
// frame's Encode answers -13 with the creation error, instead of taking
// frames that all fail later. The log says the picture is refused; whether
// anything falls back is not the encoder's to say.
TEST_F(VideoToolboxEncoderTest, SizeTheSessionRefusesIsReported) {
  // Without H.265 the encoder falls back to H.264, whose minimum side is 2, and the 14 and 15
  // pixel cases would be accepted.
  ASSERT_TRUE(IsHevcAvailable());
  struct Case {
    uint32_t codec;
    // One short side is enough for a refusal: 1 is below the H.264 minimum of 2, and 14 and 15 are
    // below the H.265 minimum of 16.
    int w, h;
  } cases[] = {{kVideoCodecH264, 1, 64}, {kVideoCodecH264, 64, 1}, {kVideoCodecH265, 14, 640},
               {kVideoCodecH265, 640, 15}};
  for (const Case& c : cases) {
    const std::string size = std::to_string(c.w) + "x" + std::to_string(c.h);
    SCOPED_TRACE((c.codec == kVideoCodecH265 ? "HEVC " : "H.264 ") + size);
    rtc::LogCapture logs;
    Sink sink;
    auto e = std::make_unique<VideoToolboxEncoder>(VideoEncoderFormat());
    e->RegisterEncodeCompleteCallback(&sink);
    ASSERT_EQ(e->InitEncode(Ptr(Settings(c.w, c.h, c.codec)), 1), 0);
    EXPECT_EQ(e->Encode(PixelFrame(c.w, c.h, 10), 2), -13);
    // A failed creation leaves no session behind, and Flush must cope with that.
    EXPECT_EQ(e->session_for_testing(), nullptr);
    EXPECT_EQ(e->Flush(), 0);
    EXPECT_EQ(sink.Errors(), (std::vector<int32_t>{-11101001}));
    auto created = sink.Events<VideoEncoderEventCreate>(kEventCreate);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0]->result, plat::kVTParameterErr);
    EXPECT_EQ(sink.FrameCount(), 0u);
    EXPECT_EQ(logs.Count("failed to reset session for " + size + ", picture refused"), 1u);
    EXPECT_EQ(logs.Count("fallback"), 0u);
  }
  // A session that ends and cannot be made again.
  rtc::LogCapture logs;
  auto e = Make(Settings(64, 64), 1);
  ASSERT_EQ(e->Encode(PixelFrame(64, 64, 10), 2), 0);
  // The first fault makes the encoder replace its session and the second makes the replacement
  // fail. Encode then answers -13, where a successful replacement gives -1.
  plat::VTFaults f;
  f.encode_frame_status = plat::kVTInvalidSessionErr;
  f.create_status = -12915;
  plat::VTSetFaultsForTesting(f);
  EXPECT_EQ(e->Encode(PixelFrame(64, 64, 20), 2), -13);
  EXPECT_EQ(logs.Count("failed to reset session, picture refused"), 1u);
  EXPECT_EQ(logs.Count("fallback"), 0u);
}

// The smallest picture the encoder tells is its session's for its codec, or
// a larger one set on it; the session takes pictures of that size and
// refuses one a side smaller.
TEST_F(VideoToolboxEncoderTest, MinimumSizeIsTheSessionsOwn) {
  ASSERT_TRUE(IsHevcAvailable());
  struct Case {
    const char* what;
    uint32_t codec;
    const char* os;    // mobile system version, or null for the default
    int32_t set[4];    // set with option 102 before InitEncode; zeros: none
    int32_t told[4];   // option 102, before InitEncode and after
  } cases[] = {
      {"H.264", kVideoCodecH264, nullptr, {0, 0, 0, 0}, {2, 2, 0, 0}},
      {"HEVC", kVideoCodecH265, nullptr, {0, 0, 0, 0}, {16, 16, 0, 0}},
      {"HEVC, a larger minimum set", kVideoCodecH265, nullptr, {640, 360, 7, 9}, {640, 360, 7, 9}},
      {"HEVC, a larger longer side set", kVideoCodecH265, nullptr, {640, 8, 0, 0}, {640, 16, 0, 0}},
      {"H.264, a smaller minimum set", kVideoCodecH264, nullptr, {1, 1, 0, 0}, {2, 2, 0, 0}},
      {"HEVC on a system without it: H.264", kVideoCodecH265, "10.3", {0, 0, 0, 0}, {2, 2, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plat::OverrideMobileOSVersion(c.os ? std::optional<std::string>(c.os) : std::nullopt);
    // The format names the codec at construction, which lets the encoder tell the right minimum
    // before InitEncode has seen any settings.
    VideoEncoderFormat format = MakeSupportedFormat(c.codec);
    auto told = [](VideoEncoder* e) {
      auto option = std::make_shared<VideoEncoderMinSizeOption>();
      EXPECT_EQ(e->GetOption(option), 0);
      return std::vector<int32_t>(option->min_size, option->min_size + 4);
    };
    const std::vector<int32_t> want(c.told, c.told + 4);
    Sink sink;
    VideoToolboxEncoder e{format};
    e.RegisterEncodeCompleteCallback(&sink);
    // Rows with zeros leave the option unset, so what is told is the session's own limit.
    if (c.set[0] || c.set[1]) {
      auto option = std::make_shared<VideoEncoderMinSizeOption>();
      std::memcpy(option->min_size, c.set, sizeof(option->min_size));
      e.SetOption(option);
    }
    EXPECT_EQ(told(&e), want) << "before InitEncode";
    ASSERT_EQ(e.InitEncode(Ptr(Settings(64, 64, c.codec)), 1), 0);
    EXPECT_EQ(told(&e), want);
    // A minimum that was set says nothing about what the session takes, so the encodes below run
    // just for the unset rows.
    if (c.set[0] || c.set[1]) continue;
    // The session's own: the smallest side it takes, and one less.
    const int side = c.told[1];
    // Raised before each use, giving 20, 30, 40 and 50. An equal time would have the frame dropped
    // with result 0.
    int64_t ms = 10;
    EXPECT_EQ(e.Encode(PixelFrame(side, side, ms += 10), 2), 0);
    EXPECT_EQ(e.Flush(), 0);
    EXPECT_EQ(sink.FrameCount(), 1u);
    // Tries 1x64 and 64x1 for H.264, or 15x64 and 64x15 for H.265, so each side is checked on its
    // own.
    EXPECT_EQ(e.Encode(PixelFrame(side - 1, 64, ms += 10), 2), -13);
    EXPECT_EQ(e.Encode(PixelFrame(64, side - 1, ms += 10), 2), -13);
    // The encoder recovers from a refusal: the next frame of a valid size gets a new session and
    // comes out, as the second frame counted.
    EXPECT_EQ(e.Encode(PixelFrame(64, side, ms += 10), 2), 0);
    EXPECT_EQ(e.Flush(), 0);
    EXPECT_EQ(sink.FrameCount(), 2u);
  }
}

TEST_F(VideoToolboxEncoderTest, CropRectangles) {
  // The crop is the largest centred part of the source with the target's shape. For 1280x720 into
  // 720x1280 the full height stays, the width is 720 * 720 / 1280 = 405, and the left edge (1280 -
  // 405) / 2 = 437 becomes 440. Left edges land on multiples of 8, so 3 becomes 0 and 4 becomes 8,
  // while the top edge 25 becomes 26. With equal shapes the whole source is used, even when it is
  // scaled up.
  struct Case {
    int sw, sh, w, h;
    int x, y, cw, ch;
  } cases[] = {
      {1280, 720, 720, 1280, 440, 0, 405, 720},
      {106, 100, 100, 100, 0, 0, 100, 100},
      {109, 100, 100, 100, 8, 0, 100, 100},
      {100, 151, 100, 100, 0, 26, 100, 100},
      {640, 360, 1280, 720, 0, 0, 640, 360},
  };
  for (const Case& c : cases) {
    auto e = Make(Settings(c.w, c.h), 1);
    e->ConfigureCropSizeForTesting(c.sw, c.sh);
    int x, y, w, h;
    e->crop_for_testing(&x, &y, &w, &h);
    EXPECT_EQ(x, c.x) << c.sw << "x" << c.sh;
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(w, c.cw);
    EXPECT_EQ(h, c.ch);
  }
  // A landscape buffer into a portrait session encodes at the session size.
  auto e = Make(Settings(360, 640), 1);
  auto frame = PixelFrame(1280, 720, 10);
  // The buffer stays 1280x720 and only the claimed size changes, so the session is made for
  // 360x640 and a 405x720 part of the buffer is scaled down to it.
  frame->width_ = 360;
  frame->height_ = 640;
  ASSERT_EQ(e->Encode(frame, 2), 0);
  ASSERT_TRUE(sink_.WaitFrames(1));
  EXPECT_EQ(sink_.frames[0]->width_, 360u);
  EXPECT_EQ(sink_.frames[0]->height_, 640u);
}

// A pixel buffer of another size than the session is cropped and scaled by
// its own layout; a layout the scaler does not know is refused with the
// crop-scale error event.
TEST_F(VideoToolboxEncoderTest, CropAndScaleBySourceFormat) {
  // The claimed size is 360x640 whatever the buffer's real size, which is what leads to crop and
  // scale.
  auto buffer_frame = [](plat::PixelFormat format, int w, int h, int64_t capture_ms) {
    plat::PixelBuffer* b = plat::PixelBuffer::Create(format, w, h);
    b->LockBaseAddress(0);
    // A packed format such as BGRA reports zero planes, yet its single block still has to be
    // filled, hence at least one pass.
    for (size_t p = 0; p < std::max<size_t>(1, b->PlaneCount()); ++p)
      std::memset(b->BaseAddressOfPlane(p), 0x60, b->BytesPerRowOfPlane(p) * b->HeightOfPlane(p));
    b->UnlockBaseAddress(0);
    auto frame = std::make_shared<VideoFrame>(b, 0, 360, 640, kVideoFramePixelBuffer, 0);
    b->Release();
    frame->time_ms_ = capture_ms;
    frame->time_us_ = capture_ms * 1000;
    return frame;
  };
  struct Case {
    plat::PixelFormat format;
    bool encoded;
  } cases[] = {
      {plat::PixelFormat::kBGRA, true},
      {plat::PixelFormat::kNV12FullRange, true},
      {plat::PixelFormat::kI420, false},
  };
  int64_t t = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.format));
    Sink sink;
    auto e = std::make_unique<VideoToolboxEncoder>(VideoEncoderFormat());
    e->RegisterEncodeCompleteCallback(&sink);
    ASSERT_EQ(e->InitEncode(Ptr(Settings(360, 640)), 1), 0);
    const int result = e->Encode(buffer_frame(c.format, 1280, 720, t += 40), 2);
    if (c.encoded) {
      EXPECT_EQ(result, 0);
      ASSERT_TRUE(sink.WaitFrames(1));
      EXPECT_EQ(sink.frames[0]->width_, 360u);
      EXPECT_EQ(sink.frames[0]->height_, 640u);
      EXPECT_TRUE(sink.Errors().empty());
    } else {
      // The refusal concerns I420 as the layout of a pixel buffer that needs scaling. I420 frames
      // in plain memory are accepted elsewhere.
      EXPECT_EQ(result, -1);
      EXPECT_EQ(sink.Errors(), std::vector<int32_t>{-11101005});
    }
    e->Release();
  }
}

// Covers the cases where Encode takes a frame without encoding it, then options and fallbacks. The
// parts share one log capture and the process-wide background property.
TEST_F(VideoToolboxEncoderTest, CaptureTimesBackgroundAndOptions) {
  rtc::LogCapture logs;
  auto s = Settings(64, 64);
  auto e = Make(s, 1);
  ASSERT_EQ(e->Encode(PixelFrame(64, 64, 5000), 2), 0);
  EXPECT_EQ(e->Encode(PixelFrame(64, 64, 5000), 2), 0);  // not newer: dropped
  EXPECT_EQ(e->Encode(PixelFrame(64, 64, 4500), 2), 0);  // small step back: dropped
  EXPECT_EQ(e->Flush(), 0);
  // The dropped frames answered 0 just like the encoded one, so the frame count is the only sign
  // of the drop. A step back of 500 ms is dropped, while 2000 ms counts as a changed clock and is
  // encoded.
  EXPECT_EQ(sink_.FrameCount(), 1u);
  EXPECT_EQ(e->Encode(PixelFrame(64, 64, 3000), 2), 0);  // clock step: encoded
  EXPECT_EQ(e->Flush(), 0);
  EXPECT_EQ(sink_.FrameCount(), 2u);
  EXPECT_EQ(logs.Count("capture clock stepped back 2000ms"), 1u);

  rtc::PropertyDatabase::Instance()->SetBool(true, "app.bBackground", true);
  // Accepted with 0 but not encoded, as the unchanged count of two shows below.
  EXPECT_EQ(e->Encode(PixelFrame(64, 64, 6000), 2), 0);
  EXPECT_EQ(e->SetRates(300000, 30), -1);
  EXPECT_EQ(e->Flush(), 0);
  EXPECT_EQ(sink_.FrameCount(), 2u);
  // Marks the end of the log, so that the first property set after the return to the foreground
  // can be looked up by this index.
  const size_t before = plat::VTSessionPropertyLog(e->session_for_testing()).size();
  rtc::PropertyDatabase::Instance()->SetBool(true, "app.bBackground", false);
  // The rate refused with -1 above was kept, and this Encode applies it to the existing session.
  ASSERT_EQ(e->Encode(PixelFrame(64, 64, 7000), 2), 0);
  const auto log = plat::VTSessionPropertyLog(e->session_for_testing());
  ASSERT_GT(log.size(), before);
  EXPECT_EQ(log[before].first, plat::kVTCompressionPropertyKey_AverageBitRate);
  EXPECT_EQ(log[before].second.ToString(), "300000");

  // The same background frame now gets -13 because of this setting, where the first encoder
  // answered 0.
  auto s2 = Settings(64, 64);
  s2.background_switch_to_software = 1;
  Sink sink2;
  VideoToolboxEncoder switching{VideoEncoderFormat()};
  switching.RegisterEncodeCompleteCallback(&sink2);
  switching.InitEncode(&s2, 1);
  rtc::PropertyDatabase::Instance()->SetBool(true, "app.bBackground", true);
  EXPECT_EQ(switching.Encode(PixelFrame(64, 64, 10), 2), -13);
  // Must be put back before the later encoders run: in the background the last one would drop its
  // frame and the wait for it would time out.
  rtc::PropertyDatabase::Instance()->SetBool(true, "app.bBackground", false);

  // The id selects what is asked, and the answer lands in `text` or `value` of the same object, so
  // one option can be reused.
  auto option = std::make_shared<VideoEncoderOptionBase>();
  option->id = 5;
  e->GetOption(option);
  EXPECT_EQ(option->text, "VideoToolbox");
  option->id = 4;
  e->GetOption(option);
  EXPECT_EQ(option->value, 1);
  option->id = 6;
  e->GetOption(option);
  EXPECT_EQ(option->value, 2);
  EXPECT_EQ(e->GetSupportedBufferTypes(), (std::vector<int>{0, 15}));

  // Mode 0 below the minimum size.
  auto min = std::make_shared<VideoEncoderMinSizeOption>();
  min->min_size[0] = 640;
  min->min_size[1] = 360;
  VideoToolboxEncoder small{VideoEncoderFormat()};
  small.SetOption(min);
  // The 64x64 settings are under the 640x360 minimum. Mode 0 refuses them at once, and the same
  // encoder then accepts them in mode 1.
  EXPECT_EQ(small.InitEncode(&s, 0), -13);
  EXPECT_EQ(logs.Count("video size 64x64 is less than min size 640x360, refused"), 1u);
  EXPECT_EQ(logs.Count("fallback to software encoder"), 0u);
  EXPECT_EQ(small.InitEncode(&s, 1), 0);

  // H.265 on a system that cannot: H.264 with the warning.
  plat::OverrideMobileOSVersion("10.3");
  EXPECT_FALSE(IsHevcAvailable());
  Sink sink3;
  VideoToolboxEncoder old_os{VideoEncoderFormat()};
  old_os.RegisterEncodeCompleteCallback(&sink3);
  ASSERT_EQ(old_os.InitEncode(Ptr(Settings(64, 64, 4)), 1), 0);
  EXPECT_EQ(logs.Count("not support h265, fallback to h264!"), 1u);
  ASSERT_EQ(old_os.Encode(PixelFrame(64, 64, 10), 2), 0);
  ASSERT_TRUE(sink3.WaitFrames(1));
  // The frame carries the codec really used, 3, although the settings asked for 4.
  EXPECT_EQ(sink3.frames[0]->codec_type_, 3u);
  plat::OverrideMobileOSVersion(std::nullopt);
  EXPECT_TRUE(IsHevcAvailable());
}

// In mode 1 a request is honoured only when more than 600 ms have passed since the last key frame:
// 600 is ignored and 601 is taken. Mode 0 honours one after 300 ms and mode 2 after exactly 600.
TEST_F(VideoToolboxEncoderTest, KeyFrameRequestsByTime) {
  struct Case {
    int mode;
    int gap;
    bool key;
  } cases[] = {{1, 600, false}, {1, 601, true}, {0, 300, true}, {2, 600, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " " << c.gap);
    Sink sink;
    VideoToolboxEncoder e{VideoEncoderFormat()};
    e.RegisterEncodeCompleteCallback(&sink);
    ASSERT_EQ(e.InitEncode(Ptr(Settings(64, 64)), c.mode), 0);
    ASSERT_EQ(e.Encode(PixelFrame(64, 64, 10), 2), 0);
    // The first key frame has to be out before the clock moves, so that the gap is measured from a
    // finished key frame.
    ASSERT_TRUE(sink.WaitFrames(1));
    clock_.AdvanceTimeMillis(c.gap);
    // Type 1 asks for a key frame, whereas type 2 in the line above leaves the choice to the
    // encoder.
    ASSERT_EQ(e.Encode(PixelFrame(64, 64, 20), 1), 0);
    ASSERT_TRUE(sink.WaitFrames(2));
    EXPECT_EQ(sink.frames[1]->IsKeyFrame(), c.key);
  }
}

// With B-frames the output comes in decode order, so presentation times may step back while decode
// times must keep rising.
TEST_F(VideoToolboxEncoderTest, BFramesFollowTheReorderingRule) {
  auto s = Settings(320, 240);
  s.b_frames = 1;
  auto e = Make(s, 1);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(e->Encode(PixelFrame(320, 240, 1000 + i * 40, i), 2), 0);
  // Frames held back for reordering come out only now. Without this the count could fall short of
  // 20.
  EXPECT_EQ(e->Flush(), 0);
  ASSERT_EQ(sink_.FrameCount(), 20u);
  const int64_t first = sink_.frames[0]->pts_us_ / 1000;
  // The distance between the first two outputs in presentation time. If the output order were
  // 1000, 1080, 1040, it would be 80 ms.
  const int64_t offset = sink_.frames[1]->pts_us_ / 1000 - first;
  bool reordered = false;
  for (size_t i = 0; i < 20; ++i) {
    const auto& f = sink_.frames[i];
    EXPECT_EQ(f->capture_time_ms_ * 1000, f->pts_us_);
    if (i > 0) {
      EXPECT_GT(f->dts_us_, sink_.frames[i - 1]->dts_us_) << i;
      if (f->pts_us_ < sink_.frames[i - 1]->pts_us_) reordered = true;
    }
    // A decode time may run ahead of its presentation time, but by no more than that offset.
    EXPECT_LE(f->dts_us_, f->pts_us_ + offset * 1000);
  }
  // Guards the checks above, which a stream without any reordering would also pass.
  EXPECT_TRUE(reordered);
  EXPECT_GT(offset, 0);
}

TEST(VideoToolboxVideoEncoderFactoryTest, ListsAndMakes) {
  VideoToolboxVideoEncoderFactory factory;
  const auto& formats = factory.GetSupportedFormats();
  ASSERT_EQ(formats.size(), 2u);
  EXPECT_EQ(formats[0].codec_type, 3u);
  EXPECT_EQ(formats[1].codec_type, 4u);
  EXPECT_EQ(formats[0].min_qp, 15u);
  EXPECT_EQ(formats[0].prefer_hardware, 0u);
  // Types outside 3 and 4 give null, and that null goes through DestroyVideoEncoder too, so it
  // must accept one.
  for (uint32_t type : {0u, 1u, 2u, 3u, 4u, 5u}) {
    VideoEncoderFormat f = MakeSupportedFormat(type);
    f.params["ssrc"] = "1234";
    VideoEncoder* e = factory.CreateVideoEncoder(f);
    EXPECT_EQ(e != nullptr, type == 3 || type == 4) << type;
    factory.DestroyVideoEncoder(e);
  }
  factory.DestroyVideoEncoder(nullptr);
}

// 300 pixel buffers of 1280x720 through the generic layer in mode 1.
class VideoToolboxEncoderIntegrationTest : public VideoToolboxEncoderTest {};

TEST_F(VideoToolboxEncoderIntegrationTest, GenericPathDecodesWithForcedKeyFrames) {
  for (uint32_t codec : {3u, 4u}) {
    SCOPED_TRACE(codec);
    const bool hevc = codec == 4;
    const int w = hevc ? 640 : 1280, h = hevc ? 360 : 720, n = hevc ? 60 : 300;
    Sink sink;
    VideoToolboxEncoder encoder{VideoEncoderFormat()};
    // Sits between encoder and sink and turns start codes into 4-byte lengths. That is why
    // AppendAnnexB is called with true further down.
    GenericVideoEncoderCallback callback(&sink, GenericVideoEncoderCallback::kConvertToLengths, false);
    GenericEncoder generic(&encoder, &callback);
    auto s = Settings(w, h, codec);
    ASSERT_EQ(generic.InitEncode(&s, 1), 0);
    // Key-frame requests: 10 (330 ms after the first: ignored), 30 and 48
    // (990 ms, then 594 ms after 30: ignored).
    const std::vector<int> requests = {10, 30, 48};
    for (int i = 0; i < n; ++i) {
      const bool request = std::find(requests.begin(), requests.end(), i) != requests.end();
      // Alternates both input kinds within one stream, so copied and directly submitted buffers
      // must work in the same session without a reset.
      auto frame = i % 2 ? I420Frame(w, h, 1000 + i * 33, i) : PixelFrame(w, h, 1000 + i * 33, i);
      ASSERT_EQ(generic.Encode(frame, request ? 1 : 2), 0) << i;
      // Waiting for each frame before the clock moves ties key frame times to multiples of 33 ms.
      // It works because no frame is held back here; with reordering the wait would time out.
      ASSERT_TRUE(sink.WaitFrames(static_cast<size_t>(i + 1))) << i;
      clock_.AdvanceTimeMillis(33);
    }
    // After this the test reads sink.frames without the lock.
    ASSERT_EQ(generic.Release(), 0);
    const std::string path = TempPath(hevc ? ".hevc" : ".h264");
    {
      std::ofstream f(path, std::ios::binary);
      for (const auto& frame : sink.frames) AppendAnnexB(&f, *frame, true);
    }
    std::vector<int> keys;
    for (int i = 0; i < n; ++i) {
      const auto& f = sink.frames[static_cast<size_t>(i)];
      if (f->IsKeyFrame()) keys.push_back(i);
      if (i > 0) {
        EXPECT_EQ(f->picture_id_, (sink.frames[static_cast<size_t>(i - 1)]->picture_id_ + 1) % 32768);
        EXPECT_GT(f->capture_time_ms_, sink.frames[static_cast<size_t>(i - 1)]->capture_time_ms_);
      }
      EXPECT_EQ(f->hardware_encoded_, 1);
      if (hevc) {
        // The quantizer is read by an H.264 bitstream parser, so H.265 frames report 0.
        EXPECT_EQ(f->qp_, 0);
      } else {
        EXPECT_GT(f->qp_, 0);
      }
      // Bytes 0 to 3 are the length and byte 4 is the unit header. H.264 keeps the type in the low
      // five bits, so 0x67 gives 7, the sequence parameter set. H.265 keeps it in the six bits
      // above the lowest, so 0x40 gives 32, the video parameter set.
      const uint8_t* p = f->data();
      if (f->IsKeyFrame()) {
        // Parameter sets first, each with its 4-byte length.
        const int t0 = hevc ? (p[4] >> 1) & 0x3F : p[4] & 0x1F;
        EXPECT_EQ(t0, hevc ? 32 : 7);
      }
    }
    // No periodic key frame can fall in the run: 300 frames of 33 ms last 9.9 seconds, under the
    // interval of 20 seconds in Settings.
    EXPECT_EQ(keys, (std::vector<int>{0, 30})) << codec;
    const std::string probe = Shell("ffprobe -v error -count_frames -show_streams -select_streams v:0 -f " +
                                    std::string(hevc ? "hevc" : "h264") + " '" + path + "'");
    EXPECT_NE(probe.find("nb_read_frames=" + std::to_string(n)), std::string::npos) << probe;
    EXPECT_NE(probe.find("width=" + std::to_string(w)), std::string::npos);
    EXPECT_NE(probe.find("height=" + std::to_string(h)), std::string::npos);
    // At this log level ffmpeg prints errors only, so empty output means the whole stream was
    // decoded without one.
    EXPECT_EQ(Shell("ffmpeg -hide_banner -nostdin -v error -f " + std::string(hevc ? "hevc" : "h264") +
                    " -i '" + path + "' -f null -"),
              "");
    // Reads a single packet to confirm that a decoder also sees the first frame as a key frame.
    const std::string first = Shell("ffprobe -v error -select_streams v:0 -show_entries frame=key_frame "
                                    "-read_intervals %+#1 -of csv=p=0 '" + path + "'");
    EXPECT_EQ(first.substr(0, 1), "1");
    std::remove(path.c_str());
  }
}

// H.265 asked for with profile 2 on the publishing path: a Main 10 stream,
// and a rate change mid-stream restarts it with a key frame at the next frame.
TEST_F(VideoToolboxEncoderIntegrationTest, HevcMain10AndRateChangeDecode) {
  const int w = 640, h = 360, n = 60, change = 40;
  auto s = Settings(w, h, 4);
  s.codec.h265_profile = 2;
  // Matches the 40 ms step of the capture times and the rate passed to SetRates, so only the
  // bitrate changes at frame 40.
  s.max_framerate = 25;
  auto e = Make(s, 0);
  for (int i = 0; i < n; ++i) {
    if (i == change) {
      ASSERT_EQ(e->SetRates(200000, 25), 0);
    }
    // Only frame 0 asks for a key frame, so one at frame 40 can come from nothing but the rate
    // change.
    ASSERT_EQ(e->Encode(PixelFrame(w, h, 1000 + i * 40, i), i == 0 ? 1 : 2), 0) << i;
    clock_.AdvanceTimeMillis(40);
  }
  ASSERT_EQ(e->Flush(), 0);
  ASSERT_EQ(sink_.FrameCount(), static_cast<size_t>(n));
  const std::string path = TempPath(".hevc");
  std::vector<int> keys;
  {
    std::ofstream f(path, std::ios::binary);
    for (int i = 0; i < n; ++i) {
      const auto& frame = sink_.frames[static_cast<size_t>(i)];
      if (frame->IsKeyFrame()) keys.push_back(i);
      // These frames come straight from the encoder and already have start codes, so they are
      // written as they are.
      AppendAnnexB(&f, *frame, false);
    }
  }
  EXPECT_EQ(keys, (std::vector<int>{0, change}));
  const std::string probe =
      Shell("ffprobe -v error -count_frames -show_streams -select_streams v:0 -f hevc '" + path + "'");
  // Main 10 depends on the machine. Without it the encoder produces an 8-bit Main stream, which
  // ffprobe lists as yuvj420p because the source buffers are full range.
  const bool main10 = plat::VTIsHEVCMain10Supported();
  EXPECT_NE(probe.find(main10 ? "profile=Main 10\n" : "profile=Main\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find(main10 ? "pix_fmt=yuv420p10le" : "pix_fmt=yuvj420p"), std::string::npos) << probe;
  EXPECT_NE(probe.find("nb_read_frames=" + std::to_string(n)), std::string::npos) << probe;
  EXPECT_EQ(Shell("ffmpeg -hide_banner -nostdin -v error -f hevc -i '" + path + "' -f null -"), "");
  std::remove(path.c_str());
  EXPECT_EQ(e->Release(), 0);
}

}  // namespace
}  // namespace avbase
