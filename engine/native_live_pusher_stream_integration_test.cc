// The external-stream mode with the real plugins: the application's frames,
// PCM and encoded video are pushed to a local nginx, and the recordings are
// checked with ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/testing/aac_test_util.h"
#include "engine/live_pusher_config.h"
#include "engine/native_live_pusher.h"
#include "engine/testing/recording_callback.h"
#include "foundation/pusher_event_code.h"
#include "platform/gl/gl.h"
#include "platform/thread/thread.h"
#include "publish/testing/media_fixture.h"
#include "publish/testing/rtmp_server_helper.h"
#include "testing/recording_check.h"
#include "testing/process_threads.h"

namespace engine {
namespace {

using avcore::testing::CheckDecoding;
using avcore::testing::DecodeErrors;
using avcore::testing::ProbedRecording;
using avcore::testing::ProbeRecording;
using avcore::testing::RtmpServerHelper;
using avcore::testing::RunCommand;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 368;
constexpr int kHeight = 640;
constexpr int kFps = 25;
constexpr int kSampleRate = 48000;
constexpr int kPushSeconds = 5;
#ifdef LUMEN_SANITIZED_BUILD
// Instrumented code converts and encodes more slowly: only a lower bound.
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

std::string FindRecording(const std::string& dir, const std::string& name) {
  const std::string out = RunCommand("ls -1 '" + dir + "'/" + name + "-*.flv 2>/dev/null");
  return out.substr(0, out.find('\n'));
}

// An I420 frame (malloc) with a diagonal pattern that moves with `n`.
uint8_t* MovingI420(int n) {
  const size_t luma = static_cast<size_t>(kWidth) * kHeight;
  auto* frame = static_cast<uint8_t*>(std::malloc(luma * 3 / 2));
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      frame[static_cast<size_t>(y) * kWidth + x] = static_cast<uint8_t>(x + y + 4 * n);
    }
  }
  std::memset(frame + luma, 128, luma / 2);
  return frame;
}

// 10 ms of a 1 kHz tone at -20 dBFS (malloc, 16-bit mono), from sample
// `first` on.
uint8_t* ToneBlock(int64_t first) {
  constexpr int kSamples = kSampleRate / 100;
  auto* block = static_cast<int16_t*>(std::malloc(kSamples * sizeof(int16_t)));
  const double amplitude = 32767.0 * std::pow(10.0, -20.0 / 20.0);
  for (int i = 0; i < kSamples; ++i) {
    const double t = static_cast<double>(first + i) / kSampleRate;
    block[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * 1000.0 * t)));
  }
  return reinterpret_cast<uint8_t*>(block);
}

// Decoded mono PCM of the recording's audio, as doubles.
std::vector<double> DecodedAudio(const std::string& path) {
  const std::string out = RunCommand("ffmpeg -nostdin -v error -i '" + path +
                                     "' -map 0:a -ac 1 -ar 48000 -f s16le - 2>/dev/null");
  std::vector<double> samples(out.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    int16_t v;
    std::memcpy(&v, out.data() + 2 * i, 2);
    samples[i] = v;
  }
  return samples;
}

bool NonDecreasing(const std::vector<avcore::testing::ProbePacket>& packets) {
  for (size_t i = 1; i < packets.size(); ++i) {
    if (packets[i].dts < packets[i - 1].dts) return false;
  }
  return true;
}

class NativeLivePusherStreamSerialIntegrationTest : public ::testing::Test {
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
    config.audioFromExternal = true;
    config.audioSample = kSampleRate;
    config.audioChannel = 1;
    config.useSharpForScreenPush = false;
    config.orientaion = 0;
    config.videoFormat = avcore::I420;
    return config;
  }
  std::string Url(const std::string& name) const { return server_->url() + "/" + name; }
  ProbedRecording Recorded(const std::string& name) {
    server_->Stop();
    const std::string path = FindRecording(server_->record_dir(), name);
    EXPECT_FALSE(path.empty()) << "no recording of " << name;
    if (!path.empty()) return ProbeRecording(path);
    ProbedRecording none;
    none.error = "no recording of " + name;
    return none;
  }

  // Pushes for kPushSeconds, feeding PCM every 10 ms and either raw frames
  // at 25 fps or the fixture's encoded video by its dts. Returns the push
  // time, from the push start call to the stop call.
  double Push(const avcore::LivePusherConfig& config, const std::string& name,
              const avcore::testing::Fixture* encoded = nullptr,
              std::vector<std::string>* threads_while_pushing = nullptr) {
    double pushed_s = 0;
    fed_frames_ = 0;
    NativeLivePusher pusher;
    EXPECT_EQ(pusher.InitStream(config, events_.function(), events_.context()), 0);
    const Clock::time_point push_start = Clock::now();
    EXPECT_EQ(pusher.StartPushStream(Url(name).c_str()), 0);
    EXPECT_TRUE(events_.WaitForId(avcore::kPushStarted, std::chrono::seconds(5)));
    const Clock::time_point feed_start = Clock::now();
    // Wall-clock microseconds, the clock the engine stamps its mixed audio with.
    const int64_t base_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    size_t next_item = 0;
    const int ticks = kPushSeconds * 100;
    for (int tick = 0; tick < ticks; ++tick) {
      std::this_thread::sleep_until(feed_start + std::chrono::milliseconds(10 * tick));
      const int64_t now_us = base_us + tick * 10000LL;
      pusher.InputStreamAudioData(ToneBlock(tick * (kSampleRate / 100LL)), kSampleRate / 50,
                                  kSampleRate, 1, now_us);
      if (!encoded) {
        if (tick % 4 == 0) {
          pusher.InputStreamVideoData(MovingI420(tick / 4), kWidth * kHeight * 3 / 2, now_us,
                                      kWidth, kHeight, kWidth, 0);
          ++fed_frames_;
        }
        continue;
      }
      while (next_item < encoded->items.size() &&
             encoded->items[next_item].dts_us <= tick * 10000LL) {
        const auto& item = encoded->items[next_item++];
        if (!item.video) continue;
        const auto& p = *item.packet;
        auto* copy = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(p.size)));
        std::memcpy(copy, p.data, static_cast<size_t>(p.size));
        const auto* video = static_cast<const avcore::VideoPacket*>(item.packet.get());
        pusher.InputEncodedVideoData(copy, p.size, base_us + item.dts_us + p.cts * 1000,
                                     base_us + item.dts_us, static_cast<int32_t>(p.frame_type),
                                     static_cast<int32_t>(video->width),
                                     static_cast<int32_t>(video->height));
      }
    }
    if (threads_while_pushing) *threads_while_pushing = test_support::QueueThreadNames();
    EXPECT_EQ(pusher.StopPushStream(), 0);
    pushed_s = std::chrono::duration<double>(Clock::now() - push_start).count();
    pusher.DestroyStream();
    return pushed_s;
  }

  // One H.264 stream of `width` x `height`, one AAC stream, time stamps that
  // never go back, no gap of 1.5 s in either stream, the fed tone in every
  // half second, and a silent decode.
  static void ExpectCleanRecording(const ProbedRecording& rec, int width, int height) {
    SCOPED_TRACE(rec.path);
    ASSERT_EQ(rec.error, "");
    ExpectToneThroughout(rec);
    if (!kSanitizedBuild) {
      EXPECT_EQ(avcore::testing::CheckWidestGaps(rec), "");
    }
    EXPECT_EQ(rec.video.count, 1);
    EXPECT_EQ(rec.video.codec, "h264");
    EXPECT_EQ(rec.video.width, width);
    EXPECT_EQ(rec.video.height, height);
    EXPECT_EQ(rec.audio.count, 1);
    EXPECT_EQ(rec.audio.codec, "aac");
    EXPECT_TRUE(NonDecreasing(rec.video.packets));
    EXPECT_TRUE(NonDecreasing(rec.audio.packets));
    EXPECT_EQ(DecodeErrors(rec.path), "");
  }
  // The frames Push fed, within 10 % (at least half of them in an
  // instrumented build), never more. The feed keeps its count however late
  // a loaded machine wakes it; the push time does not.
  void ExpectFrameCount(const ProbedRecording& rec) const {
    const double fed = fed_frames_;
    if (kSanitizedBuild) {
      EXPECT_GE(static_cast<double>(rec.video.frames), fed / 2) << "of " << fed << " frames fed";
    } else {
      EXPECT_GE(static_cast<double>(rec.video.frames), fed * 9 / 10) << "of " << fed << " frames fed";
    }
    EXPECT_LE(static_cast<double>(rec.video.frames), fed);
  }

  // No dropout in the fed tone (CheckSoundThroughout); printed in every
  // build, judged where the gaps are.
  static void ExpectToneThroughout(const ProbedRecording& rec) {
    avcore::testing::SoundWindow quietest;
    const std::string failures = avcore::testing::CheckSoundThroughout(
        rec, {}, avcore::testing::kQuietestWindowDbfs, avcore::testing::kSoundWindowMs, &quietest);
    std::printf("quietest %lld ms of sound: %.1f dBFS from %lld ms\n",
                static_cast<long long>(avcore::testing::kSoundWindowMs), quietest.dbfs,
                static_cast<long long>(quietest.from_ms));
    if (!kSanitizedBuild) {
      EXPECT_EQ(failures, "");
    }
  }

  int fed_frames_ = 0;  // raw frames the last Push fed
  avcore::testing::TempDir dir_{"lumen_engine_stream_"};
  std::unique_ptr<RtmpServerHelper> server_;
  engine_testing::RecordingCallback events_;
};

TEST_F(NativeLivePusherStreamSerialIntegrationTest, RawFramesAndPcmReachNginx) {
  const double pushed_s = Push(Config(), "raw");
  EXPECT_TRUE(test_support::QueueThreadNames().empty());
  const ProbedRecording rec = Recorded("raw");
  ExpectCleanRecording(rec, kWidth, kHeight);
  ExpectFrameCount(rec);
  // One second from the middle of the push: the fed tone.
  const std::vector<double> pcm = DecodedAudio(rec.path);
  ASSERT_GE(pcm.size(), static_cast<size_t>(3 * kSampleRate));
  const std::vector<double> middle(pcm.begin() + 2 * kSampleRate, pcm.begin() + 3 * kSampleRate);
  const auto fit = audio_test::FitSine(middle, kSampleRate);
  EXPECT_NEAR(fit.frequency, 1000.0, 1.0);
  std::printf("raw: video frames %lld of %d fed in %.3f s pushed, tone %.2f Hz\n",
              static_cast<long long>(rec.video.frames), fed_frames_, pushed_s, fit.frequency);
}

TEST_F(NativeLivePusherStreamSerialIntegrationTest, SharpenedFramesReachNginx) {
  avcore::LivePusherConfig config = Config();
  config.useSharpForScreenPush = true;
  std::vector<std::string> threads;
  const double pushed_s = Push(config, "sharp", nullptr, &threads);
  EXPECT_NE(std::find(threads.begin(), threads.end(), "VideoSharp14_tid"), threads.end());
  EXPECT_TRUE(test_support::QueueThreadNames().empty());
  const ProbedRecording rec = Recorded("sharp");
  ExpectCleanRecording(rec, kWidth, kHeight);
  EXPECT_EQ(CheckDecoding(rec), "");
  std::printf("sharpen: video frames %lld in %.3f s pushed\n",
              static_cast<long long>(rec.video.frames), pushed_s);
}

TEST_F(NativeLivePusherStreamSerialIntegrationTest, EncodedVideoReachesNginxUnchanged) {
  std::string error;
  const std::string file = avcore::testing::MakeFixtureFile(
      avcore::testing::FixtureKind::kH264Baseline, kPushSeconds - 1, dir_.path(), &error);
  ASSERT_FALSE(file.empty()) << error;
  avcore::testing::Fixture fixture;
  ASSERT_TRUE(avcore::testing::ReadFixture(file, 0, &fixture, &error)) << error;
  ASSERT_GT(fixture.video_frames, 0);
  const double pushed_s = Push(Config(), "enc", &fixture);
  EXPECT_TRUE(test_support::QueueThreadNames().empty());
  const ProbedRecording rec = Recorded("enc");
  ASSERT_EQ(rec.error, "");
  EXPECT_EQ(rec.video.count, 1);
  EXPECT_EQ(rec.video.codec, "h264");
  EXPECT_NEAR(static_cast<double>(rec.video.frames), fixture.video_frames, 2.0);
  EXPECT_TRUE(NonDecreasing(rec.video.packets));
  EXPECT_EQ(DecodeErrors(rec.path), "");
  ExpectToneThroughout(rec);
  if (!kSanitizedBuild) {
    EXPECT_EQ(avcore::testing::CheckWidestGaps(rec), "");
  }
  std::printf("encoded: %lld of %d frames in %.3f s pushed\n",
              static_cast<long long>(rec.video.frames), fixture.video_frames, pushed_s);
}

TEST_F(NativeLivePusherStreamSerialIntegrationTest, CanvasTurnsRotatedFramesIntoTheEncodingSize) {
  avcore::LivePusherConfig config = Config();
  config.orientaion = 1;
  const double pushed_s = Push(config, "canvas");
  EXPECT_TRUE(test_support::QueueThreadNames().empty());
  const ProbedRecording rec = Recorded("canvas");
  ExpectCleanRecording(rec, kWidth, kHeight);
  EXPECT_GT(rec.video.frames, 0);
  std::printf("canvas: video frames %lld in %.3f s pushed\n",
              static_cast<long long>(rec.video.frames), pushed_s);
}

// An engine destroyed in the middle of a stream push through the canvas,
// with neither a stop nor DestroyStream first: its teardown takes the
// canvas's GL context down on the canvas's own thread, so no context, texture
// cache or texture is left (nor anything for the sanitizer build's leak
// check), and the context's end is reported.
class NativeLivePusherTeardownIntegrationTest : public NativeLivePusherStreamSerialIntegrationTest {
};

TEST_F(NativeLivePusherTeardownIntegrationTest, EngineDestroyedDuringACanvasPushLeavesNoGlObject) {
  const plat::GlLiveCounts before = plat::GlLiveObjects();
  avcore::LivePusherConfig config = Config();
  config.orientaion = 1;
  auto pusher = std::make_unique<NativeLivePusher>();
  ASSERT_EQ(pusher->InitStream(config, events_.function(), events_.context()), 0);
  ASSERT_EQ(pusher->StartPushStream(Url("teardown").c_str()), 0);
  ASSERT_TRUE(events_.WaitForId(avcore::kGlContextReady, std::chrono::seconds(5)));
  // Frames at 25 fps until the canvas draws into its render target.
  const Clock::time_point start = Clock::now();
  const int64_t base_us =
      std::chrono::duration_cast<std::chrono::microseconds>(start.time_since_epoch()).count();
  bool drawing = false;
  for (int n = 0; !drawing && Clock::now() - start < std::chrono::seconds(10); ++n) {
    pusher->InputStreamVideoData(MovingI420(n), kWidth * kHeight * 3 / 2, base_us + n * 40000LL,
                                 kWidth, kHeight, kWidth, 0);
    std::this_thread::sleep_until(start + std::chrono::milliseconds(40 * (n + 1)));
    drawing = plat::GlLiveObjects().texture_caches > before.texture_caches;
  }
  ASSERT_TRUE(drawing) << "the canvas drew nothing in 10 s";

  pusher.reset();
  const plat::GlLiveCounts after = plat::GlLiveObjects();
  EXPECT_EQ(after.contexts, before.contexts);
  EXPECT_EQ(after.texture_caches, before.texture_caches);
  EXPECT_EQ(after.cache_textures, before.cache_textures);
  const std::vector<int> ids = events_.Ids();
  const auto ready = std::find(ids.begin(), ids.end(), static_cast<int>(avcore::kGlContextReady));
  EXPECT_NE(std::find(ready, ids.end(), static_cast<int>(avcore::kGlContextGone)), ids.end());
  EXPECT_TRUE(test_support::QueueThreadNames().empty());
}

}  // namespace
}  // namespace engine
