// The engine with the real plugins: the stand-in camera and microphone are
// previewed off-screen and pushed to a local nginx, and the recordings are
// checked with ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/live_pusher_config.h"
#include "engine/native_live_pusher.h"
#include "engine/testing/recording_callback.h"
#include "foundation/pusher_event_code.h"
#include "platform/audio_session/audio_session.h"
#include "platform/audio_unit/audio_unit.h"
#include "platform/camera/camera.h"
#include "platform/thread/thread.h"
#include "platform/view/gl_layer.h"
#include "platform/view/view.h"
#include "publish/testing/rtmp_server_helper.h"
#include "testing/recording_check.h"
#include "testing/process_threads.h"

namespace engine {
namespace {

using avcore::testing::CheckDecoding;
using avcore::testing::MicrophoneSeconds;
using avcore::testing::ProbedRecording;
using avcore::testing::ProbeRecording;
using avcore::testing::RtmpServerHelper;
using avcore::testing::RunCommand;
using avcore::testing::TempDir;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 368;
constexpr int kHeight = 640;
constexpr int kFps = 25;
constexpr int kPushSeconds = 10;
#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer renders and encodes several times slower than real time:
// the encoder keeps up with only a part of the pictures, so their share is
// not judged.
constexpr bool kJudgedAsAViewer = false;
constexpr double kMinShareOfCamera = 0;
constexpr double kMinShareOfMicrophone = 0;
constexpr size_t kMinKeyFrames = 1;
constexpr int64_t kMaxFirstKeyFrameMs = 3200;
#elif defined(LUMEN_SANITIZED_BUILD)
// Instrumented code renders and encodes more slowly: fewer frames, and the
// first key frame comes later in the push.
constexpr bool kJudgedAsAViewer = false;
constexpr double kMinShareOfCamera = 0.5;
constexpr double kMinShareOfMicrophone = 0.5;
constexpr size_t kMinKeyFrames = 3;
constexpr int64_t kMaxFirstKeyFrameMs = 3200;
#else
// Judged as a viewer meets the push (see the end-to-end tests'
// ExpectVideoFramesOfCamera): every picture the camera offered, the ones it
// discarded as late too, less those offered until the first frames were
// sent (at most a second's worth) and a tenth more, the microphone's sound
// alike; no stall, and no dropout of the sound.
constexpr bool kJudgedAsAViewer = true;
constexpr double kMinShareOfCamera = 0;
constexpr double kMinShareOfMicrophone = 0;
constexpr size_t kMinKeyFrames = 4;
constexpr int64_t kMaxFirstKeyFrameMs = 2400;
#endif
// Pictures taken before the start was seen and sent after it.
constexpr int64_t kPicturesInFlight = 12;
// A push's first frames are sent within this time of its start.
constexpr std::chrono::seconds kFirstFrameBound{30};

// The recording nginx made of stream `name`; "" when there is none.
std::string FindRecording(const std::string& dir, const std::string& name) {
  const std::string out = RunCommand("ls -1 '" + dir + "'/" + name + "-*.flv 2>/dev/null");
  return out.substr(0, out.find('\n'));
}

// Presentation times of the video's key frames.
std::vector<int64_t> KeyFrameTimes(const ProbedRecording& rec) {
  std::vector<int64_t> times;
  for (const auto& p : rec.video.packets) {
    if (p.key) times.push_back(p.pts);
  }
  return times;
}

// Positions of the video's key frames among its packets.
std::vector<size_t> KeyFramePositions(const ProbedRecording& rec) {
  std::vector<size_t> positions;
  for (size_t i = 0; i < rec.video.packets.size(); ++i) {
    if (rec.video.packets[i].key) positions.push_back(i);
  }
  return positions;
}

// One H.264 stream of the preview size and one AAC stream, the decoding
// check (every frame decodes, time stamps strictly increase), no gap of
// 1.5 s in either stream and the microphone's tone in every half second.
void ExpectCleanPush(const ProbedRecording& rec) {
  SCOPED_TRACE(rec.path);
  ASSERT_EQ(rec.error, "");
  avcore::testing::SoundWindow quietest;
  const std::string sound = avcore::testing::CheckSoundThroughout(
      rec, {}, avcore::testing::kQuietestWindowDbfs, avcore::testing::kSoundWindowMs, &quietest);
  std::printf("%s: widest gaps video %lld ms, audio %lld ms; quietest %lld ms of sound %.1f dBFS "
              "from %lld ms\n",
              rec.path.c_str(), static_cast<long long>(avcore::testing::WidestGapMs(rec.video)),
              static_cast<long long>(avcore::testing::WidestGapMs(rec.audio)),
              static_cast<long long>(avcore::testing::kSoundWindowMs), quietest.dbfs,
              static_cast<long long>(quietest.from_ms));
  if (kJudgedAsAViewer) {
    EXPECT_EQ(avcore::testing::CheckWidestGaps(rec), "");
    EXPECT_EQ(sound, "");
  }
  EXPECT_EQ(rec.video.count, 1);
  EXPECT_EQ(rec.video.codec, "h264");
  EXPECT_EQ(rec.video.width, kWidth);
  EXPECT_EQ(rec.video.height, kHeight);
  EXPECT_EQ(rec.audio.count, 1);
  EXPECT_EQ(rec.audio.codec, "aac");
  EXPECT_GT(rec.audio.frames, 0);
  EXPECT_EQ(CheckDecoding(rec), "");
}

// Shares of near-black or near-white pixels in the top and the bottom sixth
// of a picture. The stand-in camera draws its frame code, black and white
// blocks, along the top of an upright picture, over a mid-grey ramp.
std::pair<double, double> CodeShares(const std::vector<uint8_t>& luma, int width, int height) {
  const int band = height / 6;
  auto share = [&](int first_row) {
    int count = 0;
    for (int r = first_row; r < first_row + band; ++r) {
      for (int c = 0; c < width; ++c) {
        const uint8_t v = luma[static_cast<size_t>(r) * width + c];
        count += v < 30 || v > 200;
      }
    }
    return static_cast<double>(count) / (band * width);
  };
  if (luma.size() < static_cast<size_t>(width) * height) return {0, 0};
  return {share(0), share(height - band)};
}

// Luma of picture `index` of the recording's video.
std::vector<uint8_t> DecodedLuma(const std::string& path, int index) {
  const std::string out =
      RunCommand("ffmpeg -nostdin -v error -i '" + path + "' -vf 'select=eq(n\\," +
                 std::to_string(index) + ")' -frames:v 1 -pix_fmt gray -f rawvideo - 2>/dev/null");
  return std::vector<uint8_t>(out.begin(), out.end());
}

// Index of the first event `id`, or -1.
int IndexOf(const std::vector<int>& ids, uint32_t id) {
  auto it = std::find(ids.begin(), ids.end(), static_cast<int>(id));
  return it == ids.end() ? -1 : static_cast<int>(it - ids.begin());
}

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += n + " ";
  return out;
}

class PushToNginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(avcore::testing::MissingPeers(), "");
    server_ = std::make_unique<RtmpServerHelper>(dir_.path() + "/nginx");
    ASSERT_TRUE(server_->ok()) << server_->error();
  }
  void TearDown() override {
    server_.reset();
    if (HasFailure()) dir_.keep();
  }

  static avcore::LivePusherConfig Config() {
    avcore::LivePusherConfig config;
    config.width = kWidth;
    config.height = kHeight;
    config.fps = kFps;
    config.qualityMode = 2;
    return config;
  }
  std::string Url(const std::string& name) const { return server_->url() + "/" + name; }
  // Stops the server, which closes its recordings, and probes stream `name`.
  ProbedRecording Recorded(const std::string& name) {
    server_->Stop();
    const std::string path = FindRecording(server_->record_dir(), name);
    EXPECT_FALSE(path.empty()) << "no recording of " << name << " in " << server_->record_dir();
    if (!path.empty()) return ProbeRecording(path);
    ProbedRecording none;
    none.error = "no recording of " + name;
    return none;
  }

  TempDir dir_{"lumen_engine_push_"};
  std::unique_ptr<RtmpServerHelper> server_;
  engine_testing::RecordingCallback events_;
};

// Measures frame counts: nothing else may load the cores meanwhile.
class NativeLivePusherSerialIntegrationTest : public PushToNginxTest {};
class NativeLivePusherIntegrationTest : public PushToNginxTest {};

TEST_F(NativeLivePusherSerialIntegrationTest, CameraAndMicrophoneReachNginx) {
  const Clock::time_point test_start = Clock::now();
  auto view = plat::View::Create(plat::MakeRect(0, 0, kWidth, kHeight));
  plat::Layer layer = view->layer();
  layer.glLayer = plat::GLLayer::Create(kWidth, kHeight);
  view->setLayer(layer);
  layer.glLayer->set_read_back(true);

  double pushed_s = 0;
  double started_to_stop_s = 0;
  int64_t camera_pictures = 0;  // delivered from the push start to the stop call
  int64_t camera_discarded = 0;  // discarded as late meanwhile
  int64_t camera_to_first_sent = -1;  // offered from the push start to its first frames sent
  // The microphone's time in seconds (see MicrophoneSeconds): from the start
  // call, from the push start and until the first frames were sent (-1
  // without them), to the stop call.
  double microphone_since_call = 0;
  double microphone_seconds = 0;
  double microphone_to_first_sent = -1;
  std::pair<double, double> preview_shares;
  {
    NativeLivePusher pusher;
    avcore::LivePusherConfig config = Config();
    ASSERT_EQ(pusher.InitWithConfig(config, events_.function(), events_.context()), 0);
    ASSERT_EQ(pusher.StartPreview(view->layer().glLayer.get(), kWidth, kHeight, true), 0);
    const Clock::time_point push_start = Clock::now();
    const double microphone_at_call = MicrophoneSeconds();
    ASSERT_EQ(pusher.StartPush(Url("t").c_str(), true), 0);
    EXPECT_TRUE(events_.WaitForId(avcore::kPushStarted, std::chrono::seconds(5)));
    const Clock::time_point started = Clock::now();
    const plat::CaptureVideoDataOutput::Stats camera_at_start = plat::CaptureVideoDataOutput::stats();
    const double microphone_at_start = MicrophoneSeconds();
    if (events_.WaitForId(avcore::kFirstFrameSent, kFirstFrameBound)) {
      const plat::CaptureVideoDataOutput::Stats sent = plat::CaptureVideoDataOutput::stats();
      camera_to_first_sent =
          sent.delivered + sent.discarded - camera_at_start.delivered - camera_at_start.discarded;
      microphone_to_first_sent = MicrophoneSeconds() - microphone_at_start;
    }
    std::this_thread::sleep_until(push_start + std::chrono::seconds(kPushSeconds));
    const plat::CaptureVideoDataOutput::Stats camera = plat::CaptureVideoDataOutput::stats();
    const double microphone = MicrophoneSeconds();
    started_to_stop_s = std::chrono::duration<double>(Clock::now() - started).count();
    camera_pictures = camera.delivered - camera_at_start.delivered;
    camera_discarded = camera.discarded - camera_at_start.discarded;
    microphone_since_call = microphone - microphone_at_call;
    microphone_seconds = microphone - microphone_at_start;
    if (auto image = layer.glLayer->image()) {
      std::vector<uint8_t> luma(static_cast<size_t>(kWidth) * kHeight);
      for (size_t i = 0; i < luma.size(); ++i) luma[i] = image->data()[4 * i + 1];
      preview_shares = CodeShares(luma, kWidth, kHeight);
    }
    EXPECT_EQ(pusher.StopPush(), 0);
    EXPECT_EQ(pusher.StopPreview(), 0);
    EXPECT_EQ(pusher.UnInit(), 0);
    pushed_s = std::chrono::duration<double>(Clock::now() - push_start).count();
  }
  EXPECT_TRUE(test_support::QueueThreadNames().empty()) << Joined(test_support::QueueThreadNames());
  EXPECT_GT(view->layer().glLayer->present_count(), 0);

  const std::vector<int> ids = events_.Ids();
  std::ostringstream seen;
  for (int id : ids) seen << std::hex << "0x" << static_cast<uint32_t>(id) << " ";
  SCOPED_TRACE("events " + seen.str());
  const int initialised = IndexOf(ids, avcore::kEngineInitialised);
  const int previewing = IndexOf(ids, avcore::kPreviewStarted);
  EXPECT_GE(initialised, 0);
  EXPECT_GT(previewing, initialised);
  // The publisher starts before the encoders: either order.
  EXPECT_GT(IndexOf(ids, avcore::kVideoEncoderInitialised), previewing);
  EXPECT_GT(IndexOf(ids, avcore::kPushStarted), previewing);

  const ProbedRecording rec = Recorded("t");
  ExpectCleanPush(rec);
  // Judged against what the camera offered, not the push time.
  EXPECT_GT(rec.video.frames, 0);
  // The start-up is what the camera offered until the first frames were
  // sent, at most a second's worth.
  const double offered = static_cast<double>(camera_pictures + camera_discarded);
  const double second = offered / started_to_stop_s;
  const double start_up = camera_to_first_sent >= 0 ? std::min<double>(camera_to_first_sent, second) : second;
  const double at_least = offered - start_up - 0.1 * offered;
  std::printf("video frames %lld of %.0f camera pictures offered (%lld discarded as late, %lld before the "
              "first frames were sent) in %.3f s: at least %.1f\n",
              static_cast<long long>(rec.video.frames), offered, static_cast<long long>(camera_discarded),
              static_cast<long long>(camera_to_first_sent), started_to_stop_s, at_least);
  if (kJudgedAsAViewer) {
    EXPECT_GE(rec.video.frames, at_least) << offered << " pictures offered";
  } else {
    EXPECT_GE(rec.video.frames, kMinShareOfCamera * camera_pictures) << camera_pictures << " pictures";
  }
  EXPECT_LE(rec.video.frames, camera_pictures + kPicturesInFlight) << camera_pictures << " pictures";
  // The sound alike, in AAC frames of 1024 samples: what the microphone
  // gave from the push start to the stop call (its cycles and the time it
  // lost, which the push fills with silence) less what it gave until the
  // first frames were sent (at most a second's worth) and a tenth more; at
  // most what it gave from the start call and half a second in flight.
  {
    ASSERT_GT(rec.audio.sample_rate, 0);
    const double per_second = rec.audio.sample_rate / 1024.0;
    auto frames_of = [&](double seconds) { return seconds * per_second; };
    const double given = frames_of(microphone_seconds);
    const double to_first_sent = microphone_to_first_sent >= 0 ? frames_of(microphone_to_first_sent) : -1;
    const double start_up = to_first_sent >= 0 ? std::min(to_first_sent, per_second) : per_second;
    const double sound_at_least = given - start_up - 0.1 * given;
    const double sound_at_most = frames_of(microphone_since_call) + per_second / 2;
    std::printf("audio frames %lld of %.1f the microphone gave (%.1f before the first frames were "
                "sent, %.1f since the call, %.1f of all lost to %lld overruns): at least %.1f, at "
                "most %.1f\n",
                static_cast<long long>(rec.audio.frames), given, to_first_sent,
                frames_of(microphone_since_call),
                frames_of(static_cast<double>(plat::AudioIo::stats().input_lost_us) / 1e6),
                static_cast<long long>(plat::AudioIo::stats().overruns), sound_at_least, sound_at_most);
    if (kJudgedAsAViewer) {
      EXPECT_GE(rec.audio.frames, sound_at_least) << given << " frames of sound given";
    } else {
      EXPECT_GE(rec.audio.frames, kMinShareOfMicrophone * given) << given << " frames of sound given";
    }
    EXPECT_LE(rec.audio.frames, sound_at_most) << given << " frames of sound given";
  }
  EXPECT_NEAR(rec.duration_s, kPushSeconds, 1.0);
  // The stream's base time is that of the first audio or video frame the
  // publisher was offered, whichever came first, even one dropped while it
  // waited for a key frame (or the opening key frame, when a lagging encoder
  // made it earlier); earlier frames are not stamped below 0. So the
  // stream opens with a key frame at 0 or later: within a GOP of the start.
  ASSERT_FALSE(rec.video.packets.empty());
  EXPECT_TRUE(rec.video.packets[0].key);
  const std::vector<int64_t> keys = KeyFrameTimes(rec);
  ASSERT_GE(keys.size(), kMinKeyFrames);
  EXPECT_GE(keys[0], 0);
  EXPECT_LE(keys[0], kMaxFirstKeyFrameMs);
  ASSERT_FALSE(rec.audio.packets.empty());
  EXPECT_GE(rec.audio.packets[0].pts, 0);
  // A key frame every GOP of 2 s. A loaded machine captures fewer frames
  // than the frame rate (the time between key frames grows with the frames
  // it dropped), so the GOP is judged in frames: never more than 2 s of them
  // between key frames, and never less than 2 s of time.
  const std::vector<size_t> positions = KeyFramePositions(rec);
  for (size_t i = 1; i < keys.size(); ++i) {
    EXPECT_GE(keys[i] - keys[i - 1], 1960) << "key frame " << i;
    EXPECT_LE(positions[i] - positions[i - 1], static_cast<size_t>(2 * kFps)) << "key frame " << i;
  }
  // Preview and pushed pictures upright: the frame code along the top.
  // Four seconds in, or the middle of a recording with fewer pictures.
  const int sample = static_cast<int>(std::min<int64_t>(kFps * 4, rec.video.frames / 2));
  const auto pushed_shares = CodeShares(DecodedLuma(rec.path, sample), kWidth, kHeight);
  for (const auto& [what, shares] :
       {std::make_pair("preview", preview_shares), std::make_pair("pushed", pushed_shares)}) {
    EXPECT_GT(shares.first, 0.3) << what;
    EXPECT_LT(shares.second, 0.05) << what;
  }
  std::printf("video frames %lld of %lld camera pictures, audio frames %lld, first key frame at "
              "%lld ms, duration %.3f s, pushed %.3f s, test %.3f s\n",
              static_cast<long long>(rec.video.frames), static_cast<long long>(camera_pictures),
              static_cast<long long>(rec.audio.frames),
              static_cast<long long>(keys[0]), rec.duration_s, pushed_s,
              std::chrono::duration<double>(Clock::now() - test_start).count());
}

TEST_F(NativeLivePusherIntegrationTest, AudioOnlyPushKeepsTheConfiguredFormat) {
  {
    NativeLivePusher pusher;
    avcore::LivePusherConfig config = Config();
    config.audioOnly = true;
    ASSERT_EQ(pusher.InitWithConfig(config, events_.function(), events_.context()), 0);
    ASSERT_EQ(pusher.StartPreview(nullptr, 0, 0, true), 0);
    ASSERT_EQ(pusher.StartPush(Url("a").c_str(), true), 0);
    EXPECT_TRUE(events_.WaitForId(avcore::kPushStarted, std::chrono::seconds(5)));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(pusher.StopPush(), 0);
    EXPECT_EQ(pusher.StopPreview(), 0);
    EXPECT_EQ(pusher.UnInit(), 0);
  }
  EXPECT_TRUE(test_support::QueueThreadNames().empty()) << Joined(test_support::QueueThreadNames());
  const ProbedRecording rec = Recorded("a");
  ASSERT_EQ(rec.error, "");
  EXPECT_EQ(rec.video.count, 0);
  EXPECT_EQ(rec.audio.count, 1);
  EXPECT_EQ(rec.audio.codec, "aac");
  // The RTMP path keeps the configuration's rate.
  EXPECT_EQ(rec.audio.sample_rate, 32000);
  EXPECT_EQ(rec.audio.channels, 1);
  EXPECT_NEAR(rec.duration_s, 3.0, 1.0);
  EXPECT_EQ(CheckDecoding(rec), "");
  if (kJudgedAsAViewer) {
    EXPECT_EQ(avcore::testing::CheckWidestGaps(rec), "");
    EXPECT_EQ(avcore::testing::CheckSoundThroughout(rec), "");
  }
}

TEST_F(NativeLivePusherIntegrationTest, PushesAgainAfterStopAndAfterReinitialisation) {
  auto layer = plat::GLLayer::Create(kWidth, kHeight);
  const std::vector<std::vector<std::string>> rounds = {{"p0", "p1"}, {"p2", "p3"}};
  size_t pushes = 0;
  {
    NativeLivePusher pusher;
    for (const auto& names : rounds) {
      avcore::LivePusherConfig config = Config();
      ASSERT_EQ(pusher.InitWithConfig(config, events_.function(), events_.context()), 0);
      ASSERT_EQ(pusher.StartPreview(layer.get(), kWidth, kHeight, true), 0);
      for (const std::string& name : names) {
        ASSERT_EQ(pusher.StartPush(Url(name).c_str(), true), 0) << name;
        // Two seconds from the push's first sent frames, however slowly it starts.
        EXPECT_TRUE(events_.WaitForIdCount(avcore::kFirstFrameSent, ++pushes, kFirstFrameBound)) << name;
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_EQ(pusher.StopPush(), 0);
      }
      EXPECT_EQ(pusher.StopPreview(), 0);
      EXPECT_EQ(pusher.UnInit(), 0);
    }
  }
  EXPECT_TRUE(test_support::QueueThreadNames().empty()) << Joined(test_support::QueueThreadNames());
  const std::vector<int> ids = events_.Ids();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), static_cast<int>(avcore::kPushStarted)), 4);
  server_->Stop();
  for (const auto& names : rounds) {
    for (const std::string& name : names) {
      const ProbedRecording rec = Recorded(name);
      ExpectCleanPush(rec);
      EXPECT_GT(rec.video.frames, 0) << name;
    }
  }
}

// The shortcuts an application may take: the preview stopped under a running
// push, and an engine released while it pushes.
TEST_F(NativeLivePusherIntegrationTest, PreviewStopAndReleaseEndRunningPushes) {
  auto layer = plat::GLLayer::Create(kWidth, kHeight);
  {
    NativeLivePusher pusher;
    avcore::LivePusherConfig config = Config();
    ASSERT_EQ(pusher.InitWithConfig(config, events_.function(), events_.context()), 0);
    ASSERT_EQ(pusher.StartPreview(layer.get(), kWidth, kHeight, true), 0);
    ASSERT_EQ(pusher.StartPush(Url("r0").c_str(), true), 0);
    EXPECT_TRUE(events_.WaitForIdCount(avcore::kFirstFrameSent, 1, kFirstFrameBound));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(pusher.StopPreview(), 0);
    ASSERT_EQ(pusher.StartPreview(layer.get(), kWidth, kHeight, true), 0);
    ASSERT_EQ(pusher.StartPush(Url("r1").c_str(), true), 0);
    EXPECT_TRUE(events_.WaitForIdCount(avcore::kFirstFrameSent, 2, kFirstFrameBound));
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  EXPECT_TRUE(test_support::QueueThreadNames().empty()) << Joined(test_support::QueueThreadNames());
  const std::vector<int> ids = events_.Ids();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), static_cast<int>(avcore::kPushStopped)), 2);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), static_cast<int>(avcore::kPreviewStopped)), 2);
  server_->Stop();
  for (const char* name : {"r0", "r1"}) {
    const ProbedRecording rec = Recorded(name);
    ExpectCleanPush(rec);
    EXPECT_GT(rec.video.frames, 0) << name;
  }
}

}  // namespace
}  // namespace engine
