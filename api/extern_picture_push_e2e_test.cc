// The application's own pictures pushed at their own size (`resolution` 7
// with `externMainStream`): NV12 sample buffers reach a private nginx through
// each road a picture can take (the render plugin, the canvas of a turned
// push, straight to the encoder), with either encoder. A picture of an odd
// width or height goes out at the even size just below it, about as many
// frames as a picture of an even size gives on the same road, with its sound.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "api/testing/push_e2e_support.h"
#include "api/tova_live_push_config.h"
#include "api/tova_live_pusher.h"
#include "platform/pixel_buffer/pixel_buffer.h"
#include "platform/pixel_buffer/sample_buffer.h"
#include "publish/testing/rtmp_server_helper.h"
#include "testing/recording_check.h"

namespace {

using avcore::testing::ProbedRecording;
using avcore::testing::RtmpServerHelper;
using Clock = api_testing::E2eClock;

// Where the pictures go on their way to the encoder.
enum class Road { kRender, kCanvas, kEncoder };

const char* NameOf(Road road) {
  switch (road) {
    case Road::kRender: return "render";
    case Road::kCanvas: return "canvas";
    case Road::kEncoder: return "encoder";
  }
  return "?";
}

struct Row {
  Road road;
  int encoder_mode;  // 0 the platform encoder, 1 the library's own
  int width, height;          // the pictures of the row
  int even_width, even_height;  // the control's pictures on the same road
};

void PrintTo(const Row& r, std::ostream* out) {
  *out << NameOf(r.road) << (r.encoder_mode ? " software " : " hardware ") << r.width << "x" << r.height;
}

std::string RowName(const ::testing::TestParamInfo<Row>& info) {
  const Row& r = info.param;
  return std::string(NameOf(r.road)) + (r.encoder_mode ? "_software_" : "_hardware_") +
         std::to_string(r.width) + "x" + std::to_string(r.height);
}

constexpr int kFps = 20;
constexpr int kPictures = 3 * kFps;
constexpr int kRate = 48000;

// An NV12 picture with a pattern that moves with `n`.
plat::PixelBuffer* Picture(int width, int height, int n) {
  plat::PixelBuffer* p = plat::PixelBuffer::Create(plat::PixelFormat::kNV12, width, height);
  if (!p) return nullptr;
  p->LockBaseAddress(0);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = p->BaseAddressOfPlane(0) + static_cast<size_t>(y) * p->BytesPerRowOfPlane(0);
    for (int x = 0; x < width; ++x) row[x] = static_cast<uint8_t>(x + 2 * y + 4 * n);
  }
  for (int y = 0; y < p->HeightOfPlane(1); ++y) {
    uint8_t* row = p->BaseAddressOfPlane(1) + static_cast<size_t>(y) * p->BytesPerRowOfPlane(1);
    for (int x = 0; x < 2 * p->WidthOfPlane(1); ++x) row[x] = static_cast<uint8_t>(96 + (x + n) % 64);
  }
  p->UnlockBaseAddress(0);
  return p;
}

class ExternPicturePushSerialIntegrationTest : public api_testing::PusherE2eTest,
                                               public ::testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    api_testing::PusherE2eTest::SetUp();
    if (HasFatalFailure()) return;
    server_ = std::make_unique<RtmpServerHelper>(dir_.path() + "/rtmp");
    ASSERT_TRUE(server_->ok()) << server_->error();
  }

  // One push of kPictures pictures of `width` x `height`, paced at kFps
  // from the push's start; the recording, probed.
  ProbedRecording Push(const std::string& stream, int width, int height) {
    const Row& row = GetParam();
    auto config = std::make_shared<TovaLivePushConfig>();
    config->setExternMainStream(true);
    config->setResolution(7);
    config->setFps(kFps);
    config->setQualityMode(2);
    config->setAudioFromExternal(true);
    config->setAudioSampleRate(kRate);
    config->setAudioChannel(1);
    config->setVideoEncoderMode(row.encoder_mode);
    if (row.road == Road::kRender) config->setRequireGLSharedContext(true);
    if (row.road == Road::kCanvas) config->setOrientation(1);
    if (row.road == Road::kEncoder) config->setExternVideoFormat(3);
    CreatePusher(config);
    EXPECT_TRUE(pusher_);
    if (!pusher_) return {};
    pusher_->setInfoDelegate(recorder_);
    pusher_->setErrorDelegate(recorder_);
    pusher_->setNetworkDelegate(recorder_);
    const int errors = Errors();
    StartPush(server_->url() + "/" + stream, 10.0);
    const Clock::time_point start = Clock::now();
    for (int n = 0; n < kPictures; ++n) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(1000 * n / kFps));
      plat::PixelBuffer* picture = Picture(width, height, n);
      EXPECT_TRUE(picture);
      if (!picture) break;
      const int64_t ms = 1000 + 1000LL * n / kFps;
      pusher_->sendVideoSampleBuffer(
          std::make_shared<plat::SampleBuffer>(picture, plat::MediaTime{ms * 90, 90000}));
      picture->Release();
      // The sound of the picture's time: a 440 Hz tone.
      std::vector<int16_t> pcm(kRate / kFps);
      for (size_t i = 0; i < pcm.size(); ++i) {
        const double t = static_cast<double>(n * pcm.size() + i) / kRate;
        pcm[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440 * t));
      }
      pusher_->sendPCMData(reinterpret_cast<const char*>(pcm.data()), static_cast<int>(pcm.size() * 2),
                           kRate, 1, static_cast<uint64_t>(ms) * 1000);
    }
    const int stops = recorder_->Count("onPushStoped");
    EXPECT_EQ(pusher_->stopPush(), 0);
    EXPECT_TRUE(recorder_->WaitFor("onPushStoped", 5, stops + 1)) << "no onPushStoped";
    EXPECT_EQ(Errors(), errors) << "an error delegate was called";
    DestroyPusher();
    const std::vector<std::string> files =
        api_testing::FlvRecordings(server_->record_dir(), stream);
    EXPECT_EQ(files.size(), 1u) << "recordings of " << stream;
    if (files.empty()) return {};
    return avcore::testing::ProbeRecording(files.back());
  }

  int Errors() {
    int n = 0;
    for (const char* name : {"onSystemError", "onSDKError", "onConnectFail", "onReconnectError"}) {
      n += recorder_->Count(name);
    }
    return n;
  }

  std::unique_ptr<RtmpServerHelper> server_;
};

// The recording of a push of `sent` pictures decodes and holds video and
// audio.
void ExpectDecodedVideoAndAudio(const ProbedRecording& rec, int sent) {
  ASSERT_EQ(rec.error, "");
  EXPECT_EQ(rec.video.count, 1);
  EXPECT_EQ(rec.video.codec, "h264");
  EXPECT_GT(rec.video.frames, 0);
  EXPECT_LE(rec.video.frames, sent + kFps);  // the repeat timer may add a few
  EXPECT_EQ(rec.audio.count, 1) << "no sound";
  EXPECT_EQ(rec.audio.codec, "aac");
  EXPECT_GT(rec.audio.frames, 0);
  const std::string decoding = avcore::testing::CheckDecoding(rec);
  if (!api_testing::kThreadSanitizerBuild) {
    EXPECT_EQ(decoding, "");
  }
}

TEST_P(ExternPicturePushSerialIntegrationTest, OddPicturesGoOutAtTheEvenSizeBelow) {
  const Row& row = GetParam();
  const ProbedRecording control = Push("even", row.even_width, row.even_height);
  {
    SCOPED_TRACE("control " + std::to_string(row.even_width) + "x" + std::to_string(row.even_height));
    ExpectDecodedVideoAndAudio(control, kPictures);
  }
  const ProbedRecording odd = Push("odd", row.width, row.height);
  SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
  ExpectDecodedVideoAndAudio(odd, kPictures);
  // A turned push (the canvas) lays the pictures on their side.
  const bool turned = row.road == Road::kCanvas;
  const int want_w = turned ? row.height : row.width;
  const int want_h = turned ? row.width : row.height;
  EXPECT_EQ(odd.video.width % 2, 0);
  EXPECT_EQ(odd.video.height % 2, 0);
  EXPECT_LE(odd.video.width, want_w);
  EXPECT_LE(odd.video.height, want_h);
  EXPECT_GE(odd.video.width, want_w - 2);
  EXPECT_GE(odd.video.height, want_h - 2);
  // About as many frames as the control: nine tenths of its count, half in
  // a sanitizer build, where the software encoder sheds frames as it falls
  // behind; ThreadSanitizer's slow pipeline makes the counts meaningless.
  if (!api_testing::kThreadSanitizerBuild) {
    const int64_t tenths = api_testing::kSanitizerBuild ? 5 : 9;
    EXPECT_GE(odd.video.frames * 10, control.video.frames * tenths)
        << "odd " << odd.video.frames << " frames, control " << control.video.frames;
  }
  std::printf("%s %s %dx%d: %lld frames at %dx%d, control %lld frames at %dx%d\n", NameOf(row.road),
              row.encoder_mode ? "software" : "hardware", row.width, row.height,
              static_cast<long long>(odd.video.frames), odd.video.width, odd.video.height,
              static_cast<long long>(control.video.frames), control.video.width,
              control.video.height);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, ExternPicturePushSerialIntegrationTest,
    ::testing::Values(Row{Road::kRender, 0, 367, 641, 368, 640}, Row{Road::kRender, 1, 367, 641, 368, 640},
                      Row{Road::kCanvas, 0, 367, 641, 368, 640}, Row{Road::kCanvas, 1, 367, 641, 368, 640},
                      Row{Road::kEncoder, 0, 367, 641, 368, 640}, Row{Road::kEncoder, 1, 367, 641, 368, 640},
                      Row{Road::kRender, 0, 641, 367, 640, 368}, Row{Road::kCanvas, 1, 641, 367, 640, 368},
                      Row{Road::kEncoder, 0, 641, 367, 640, 368}),
    RowName);

}  // namespace
