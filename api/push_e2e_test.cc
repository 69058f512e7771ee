// End to end: a pusher with the default engine previews the synthetic camera
// into an off-screen view and pushes camera and microphone to a private nginx;
// ffprobe and ffmpeg check what nginx recorded.
#include <dirent.h>
#include <stdio.h>
#include <sys/wait.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/tova_live_base.h"
#include "api/tova_live_push_config.h"
#include "api/tova_live_push_def.h"
#include "api/tova_live_pusher.h"
#include "api/live_pusher_engine.h"
#include "api/ntp_network_time.h"
#include "api/testing/allocation_counter.h"
#include "api/testing/forwarding_engine.h"
#include "api/testing/network_time_sandbox.h"
#include "api/testing/push_e2e_support.h"
#include "api/testing/recording_delegates.h"
#include "api/testing/recording_frame_delegates.h"
#include "api/tova_live_pusher_delegates.h"
#include "audio/testing/aac_test_util.h"
#include "audio/testing/music_test_util.h"
#include "platform/audio_session/audio_session.h"
#include "platform/audio_unit/audio_unit.h"
#include "platform/camera/camera.h"
#include "platform/device/application.h"
#include "platform/http/testing/test_https_server.h"
#include "platform/thread/thread.h"
#include "video/capture/video_capture_objc.h"
#include "platform/view/view.h"
#include "publish/testing/rtmp_server_helper.h"
#include "testing/command.h"
#include "testing/picture_files.h"
#include "testing/recording_check.h"
#include "testing/run_wait.h"
#include "video/encoder/video_encoder_plugin.h"

namespace {

using avcore::testing::AdonFolder;
using avcore::testing::CheckDecoding;
using avcore::testing::FrameSpacing;
using avcore::testing::MeasureFrameSpacing;
using avcore::testing::MissingPeers;
using avcore::testing::ProbedRecording;
using avcore::testing::ProbeRecording;
using avcore::testing::RtmpServerHelper;
using avcore::testing::RunCommand;
using avcore::testing::ShellQuoted;
using avcore::testing::SolidPng;
using avcore::testing::TempDir;
using Clock = api_testing::E2eClock;
using api_testing::kSanitizerBuild;
using api_testing::kThreadSanitizerBuild;
using api_testing::SecondsBetween;

// ---------------------------------------------------------------------------
// Recordings.

using api_testing::FlvRecordings;

// Level of the decoded audio in dBFS (RMS over every sample); -inf for none.
double AudioRmsDbfs(const std::string& path) {
  int status = -1;
  const std::string out = RunCommand("ffmpeg -nostdin -v error -i " + ShellQuoted(path) +
                                     " -map 0:a:0 -f s16le -acodec pcm_s16le - 2>/dev/null",
                                     &status);
  const size_t n = out.size() / 2;
  if (status != 0 || n == 0) return -INFINITY;
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    int16_t s;
    std::memcpy(&s, out.data() + 2 * i, 2);
    sum += static_cast<double>(s) * s;
  }
  const double rms = std::sqrt(sum / n) / 32768.0;
  return rms > 0 ? 20 * std::log10(rms) : -INFINITY;
}

// The same over the recording's time span [from_s, to_s).
double AudioRmsDbfsBetween(const std::string& path, double from_s, double to_s) {
  int status = -1;
  const std::string out =
      RunCommand("ffmpeg -nostdin -v error -i " + ShellQuoted(path) + " -ss " +
                     std::to_string(from_s) + " -to " + std::to_string(to_s) +
                     " -map 0:a:0 -f s16le -acodec pcm_s16le - 2>/dev/null",
                 &status);
  const size_t n = out.size() / 2;
  if (status != 0 || n == 0) return -INFINITY;
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    int16_t v;
    std::memcpy(&v, out.data() + 2 * i, 2);
    sum += static_cast<double>(v) * v;
  }
  const double rms = std::sqrt(sum / n) / 32768.0;
  return rms > 0 ? 20 * std::log10(rms) : -INFINITY;
}

// Every check on the recording of one push of `t` seconds, its frame counts
// judged against what the camera and the microphone delivered meanwhile, at
// the push size `width` x `height`, as gtest failures.
void CheckRecording(const std::string& path, double t, const api_testing::PushSources& sources,
                    int width = 544, int height = 960) {
  SCOPED_TRACE("recording " + path + ", push time " + std::to_string(t) + " s");
  const ProbedRecording p = ProbeRecording(path);
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.video.count, 1);
  EXPECT_EQ(p.video.codec, "h264");
  EXPECT_EQ(p.video.width, width);
  EXPECT_EQ(p.video.height, height);
  api_testing::ExpectVideoFramesOfCamera(p.video.frames, sources, t);
  EXPECT_EQ(p.audio.count, 1);
  EXPECT_EQ(p.audio.codec, "aac");
  EXPECT_EQ(p.audio.sample_rate, 48000);
  EXPECT_EQ(p.audio.channels, 1);
  api_testing::ExpectAudioFramesOfMicrophone(p.audio.frames, sources, 48000, t);
  api_testing::ExpectDurationOfPush(p, t, sources);
  api_testing::ExpectNoStall(p);
  api_testing::ExpectSoundThroughout(p);
  EXPECT_EQ(CheckDecoding(p), "");
  const double rms = AudioRmsDbfs(path);
  EXPECT_GT(rms, -50.0) << "the decoded audio is silent";
  std::printf("t %.3f s: video %s %dx%d %lld frames of %lld camera pictures (%lld more discarded), "
              "audio %s %d Hz %d ch %lld frames of %.1f s of sound, duration %.3f s, audio RMS %.1f dBFS\n",
              t, p.video.codec.c_str(), p.video.width, p.video.height,
              static_cast<long long>(p.video.frames), static_cast<long long>(sources.camera_pictures),
              static_cast<long long>(sources.camera_discarded), p.audio.codec.c_str(), p.audio.sample_rate,
              p.audio.channels, static_cast<long long>(p.audio.frames), sources.microphone_seconds,
              p.duration_s, rms);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Delegate calls and statuses.

using Call = api_testing::DelegateCall;

constexpr uint32_t kReconnectSucceededEvent = 0xF0030906;
constexpr int64_t kReconnectFailCode = 0x30020906;

class PushE2eTest : public api_testing::PusherE2eTest {
 protected:
  // The engine's first-frame report places the recording's timeline
  // (FirstFrameSent).
  PushE2eTest() { log_engine_events_ = true; }

  void SetUp() override {
    PusherE2eTest::SetUp();
    if (HasFatalFailure()) return;
    server_ = std::make_unique<RtmpServerHelper>(dir_.path() + "/rtmp");
    ASSERT_TRUE(server_->ok()) << server_->error();
  }

  void TearDown() override {
    DestroyPusher();
    server_.reset();
    PusherE2eTest::TearDown();
  }

  std::string StreamUrl(const std::string& stream) const { return server_->url() + "/" + stream; }

  // A pusher with the default configuration but for its resolution (the
  // default 4 is 544x960), previewing into a view of the push size.
  // A non-zero `encoder_mode` asks for the software video encoder.
  void StartPreview(int64_t resolution = 4, int64_t encoder_mode = 0) {
    auto config = resolution == 4 ? std::make_shared<TovaLivePushConfig>()
                                  : TovaLivePushConfig::initWithResolution(resolution);
    config->setVideoEncoderMode(encoder_mode);
    ASSERT_EQ(config->resolution(), resolution);
    ASSERT_EQ(config->fps(), 20);
    ASSERT_EQ(config->audioSampleRate(), 48000);
    ASSERT_EQ(config->audioChannel(), 1);
    StartPreviewWith(config);
  }

  // The only recording of `stream`, once nginx has closed it.
  std::string OnlyRecording(const std::string& stream) {
    const auto files = FlvRecordings(server_->record_dir(), stream);
    EXPECT_EQ(files.size(), 1u) << "recordings of " << stream;
    return files.empty() ? std::string() : files.back();
  }

  std::unique_ptr<RtmpServerHelper> server_;
};

class PushE2eSerialIntegrationTest : public PushE2eTest {};

// The video floor on figures of pushes on two cores, idle and beside one
// busy loop per core, whose threads were not kept waiting beyond the slack
// of their runs (share 1): the unbroken pushes pass, the same pushes
// dropping every other picture before the encoder fail. Threads kept waiting
// half the push excuse half the pictures.
TEST(PushFramesFloorTest, HoldsUnbrokenPushesAndCatchesOnesLosingEveryOtherPicture) {
  struct Case {
    const char* what;
    double offered, to_first_sent, per_second, not_waited;
    int64_t recorded;
    bool passes;
  };
  const Case cases[] = {
      {"10 s, idle", 200, 8, 20, 1, 193, true},
      {"10 s, beside busy loops", 200, 7, 20, 1, 195, true},
      {"10 s, every other picture dropped, idle", 200, 7, 20, 1, 98, false},
      {"10 s, every other picture dropped, beside busy loops", 200, 5, 20, 1, 99, false},
      {"3 s software encoder, beside busy loops", 60, 2, 20, 1, 59, true},
      {"3 s software encoder, every other picture dropped, idle", 60, 2, 20, 1, 30, false},
      {"6 s, beside busy loops", 120, 7, 20, 1, 111, true},
      {"6 s, every other picture dropped, beside busy loops", 120, 7, 20, 1, 59, false},
      {"10 s real-time, no first-frame report, every other picture dropped", 250, -1, 25, 1, 124, false},
      {"6 s whose threads were kept waiting half the push", 120, 7, 20, 0.5, 59, true},
  };
  for (const Case& c : cases) {
    const double floor = api_testing::FramesFloor(c.offered, c.to_first_sent, c.per_second, c.not_waited);
    EXPECT_EQ(static_cast<double>(c.recorded) >= floor, c.passes)
        << c.what << ": " << c.recorded << " of " << c.offered << " against a floor of " << floor;
  }
}

// The video floor on figures of pushes on two cores beside three busy loops
// per core, which leave the render too little time for every picture: the
// push's threads wait more than the window in all, yet the share stays the
// push's part of the CPUs, the floor stays above nothing, and a push
// dropping four of every five pictures before the encoder falls below it
// where the unbroken push, which loses half, passes.
TEST(PushFramesFloorTest, BesideThreeBusyLoopsACoreCatchesAPushLosingFourPicturesInFive) {
  struct Case {
    const char* what;
    double offered, to_first_sent;
    // What the run-wait meter read.
    double window, waited, busy, own;
    int64_t recorded;
    bool passes;
  };
  const Case cases[] = {
      {"10 s, waited 17.2 s", 200, 27, 9.990, 17.185, 20.000, 4.342, 87, true},
      {"10 s, waited 9.0 s", 200, 7, 10.002, 9.031, 20.010, 4.265, 106, true},
      {"5 s, waited 4.7 s", 100, 4, 4.992, 4.736, 10.010, 2.187, 54, true},
      {"5 s, waited 8.2 s", 100, 5, 5.000, 8.186, 10.030, 2.112, 44, true},
      {"10 s, four in five dropped, waited 17.8 s", 200, 6, 9.994, 17.774, 20.000, 3.637, 23, false},
      {"10 s, four in five dropped, waited 11.8 s", 200, 5, 9.996, 11.779, 20.000, 3.513, 24, false},
      {"5 s, four in five dropped, waited 8.6 s", 100, 7, 4.996, 8.586, 10.010, 1.771, 10, false},
      {"5 s, four in five dropped, waited 6.5 s", 100, 11, 4.992, 6.450, 9.980, 1.729, 12, false},
  };
  for (const Case& c : cases) {
    test_support::RunWait w;
    w.window_s = c.window;
    w.threads_s = c.waited;
    w.busy_s = c.busy;
    w.own_s = c.own;
    w.cpus = 2;
    w.known = true;
    const double floor = api_testing::FramesFloor(c.offered, c.to_first_sent, 20, w.share());
    EXPECT_GT(floor, 0) << c.what << ": " << w.Text();
    EXPECT_EQ(static_cast<double>(c.recorded) >= floor, c.passes)
        << c.what << ": " << c.recorded << " of " << c.offered << " against a floor of " << floor << "; "
        << w.Text();
  }
}

// The video floor on figures measured on two CPUs beside three busy loops
// per CPU, where the render of a 544x960 push is kept waiting throughout and
// sends what its share of the CPUs lets it (160 or so of 200): the unbroken
// push records what the render sent and passes; the pushes that drop every
// other picture, or four in five, before the encoder record half or a fifth
// of what the render sent at the same pace and fail, however little of the
// CPUs the push got. The other threads that carried the pictures kept far
// ahead of the render. A push that loses pictures before any of its threads
// carries them passes these floors: its account of every picture fails it
// (PictureAccountTest).
TEST(PushFramesFloorTest, AtItsOwnPaceBesideThreeBusyLoopsACore) {
  using api_testing::CarrierPace;
  struct Case {
    const char* what;
    double offered, to_first_sent;
    int64_t recorded;
    // What the run-wait meter read.
    double window, waited, busy, own;
    std::vector<CarrierPace> carriers;
    bool passes;
  };
  const Case cases[] = {
      {"10 s, unbroken", 199, 8, 161, 9.988, 14.921, 19.980, 3.671,
       {{"VideoRender6_ti", 161, 2.193, 7.767}, {"VideoDet13_tid", 192, 0.005, 1.576},
        {"CameraCaptureOu", 191, 0.031, 1.591}, {"vt_compression_", 161, 0.126, 0.925}},
       true},
      {"5 s, unbroken", 100, 3, 83, 4.991, 7.832, 10.020, 1.917,
       {{"VideoRender6_ti", 83, 1.124, 3.833}, {"VideoDet13_tid", 99, 0.002, 0.778},
        {"CameraCaptureOu", 99, 0.016, 0.734}, {"vt_compression_", 82, 0.063, 0.403}},
       true},
      {"10 s, every other picture dropped", 200, 6, 90, 9.992, 17.053, 19.990, 3.526,
       {{"VideoRender6_ti", 180, 2.393, 7.599}, {"VideoDet13_tid", 199, 0.005, 1.635},
        {"CameraCaptureOu", 199, 0.034, 1.559}, {"vt_compression_", 90, 0.083, 0.527}},
       false},
      {"5 s, every other picture dropped", 100, 3, 44, 4.996, 8.411, 10.010, 1.715,
       {{"VideoRender6_ti", 87, 1.157, 3.797}, {"VideoDet13_tid", 99, 0.003, 0.803},
        {"CameraCaptureOu", 99, 0.016, 0.788}, {"vt_compression_", 44, 0.045, 0.354}},
       false},
      {"10 s, four in five dropped", 200, 6, 33, 10.000, 11.930, 20.010, 3.059,
       {{"VideoRender6_ti", 164, 2.189, 7.606}, {"VideoDet13_tid", 200, 0.005, 1.556},
        {"CameraCaptureOu", 200, 0.033, 1.540}, {"vt_compression_", 33, 0.060, 0.282}},
       false},
      {"5 s, four in five dropped", 100, 5, 18, 4.996, 4.348, 10.010, 1.651,
       {{"VideoRender6_ti", 91, 1.203, 3.793}, {"VideoDet13_tid", 100, 0.002, 0.815},
        {"CameraCaptureOu", 100, 0.017, 0.781}, {"vt_compression_", 18, 0.034, 0.181}},
       false},
      // Every other picture lost at the capture, before any stage that
      // carries them (LUMEN_TEST_DROP_CAPTURED_PICTURES=1/2): every thread on
      // the road carried the 100 it was given at a pace that would have sent
      // little more in the window, and the floors pass the push. Only its
      // account fails it: 98 pictures lost without a cause (PictureAccountTest).
      {"10 s, every other picture lost at the capture", 200, 9, 100, 9.985, 5.637, 20.020, 2.562,
       {{"VideoRender6_ti", 100, 1.399, 7.641}, {"VideoDet13_tid", 100, 0.003, 1.210},
        {"CameraCaptureOu", 100, 0.018, 1.125}, {"vt_compression_", 99, 0.095, 0.662}},
       true},
      // Without the kernel's figures of its threads nothing is excused:
      // the unbroken push of the first row fails.
      {"10 s, unbroken, no thread's figures", 199, 8, 161, 9.988, 14.921, 19.980, 3.671, {}, false},
      // A thread that carried fewer than the pictures recorded is not on
      // their road: its slow pace excuses nothing.
      {"10 s, every other picture dropped, a slow thread off the road", 200, 6, 90, 9.992, 17.053, 19.990, 3.526,
       {{"VideoRender6_ti", 180, 2.393, 7.599}, {"snapshot", 3, 0.5, 9.0}, {"vt_compression_", 90, 0.083, 0.527}},
       false},
  };
  for (const Case& c : cases) {
    test_support::RunWait w;
    w.window_s = c.window;
    w.threads_s = c.waited;
    w.busy_s = c.busy;
    w.own_s = c.own;
    w.cpus = 2;
    w.known = true;
    std::string how;
    const double pace =
        api_testing::PicturesAtItsPace(c.carriers, c.window, static_cast<double>(c.recorded), 12, &how);
    const double floor = api_testing::VideoFloor(c.offered, c.to_first_sent, c.offered / c.window, w.share(), pace);
    EXPECT_EQ(static_cast<double>(c.recorded) >= floor, c.passes)
        << c.what << ": " << c.recorded << " of " << c.offered << " against a floor of " << floor << "; could send "
        << how << "; " << w.Text();
    // Never below the floor of the share alone, nor above the floor of all
    // that was offered.
    EXPECT_GE(floor, api_testing::FramesFloor(c.offered, c.to_first_sent, c.offered / c.window, w.share())) << c.what;
    EXPECT_LE(floor, api_testing::FramesFloor(c.offered, c.to_first_sent, c.offered / c.window, 1)) << c.what;
  }
}

// Threads of the test process that spin through the push keep the render
// waiting as long as busy loops of other processes would: its pace then
// falls, yet the share of the push its threads were not kept waiting by
// others stays near 1, and the floor of that share holds the push to what
// it was offered.
TEST(PushFramesFloorTest, ThePacesOfThreadsKeptWaitingByThisProcessExcuseNothing) {
  const std::vector<api_testing::CarrierPace> carriers = {{"VideoRender6_ti", 100, 2.0, 8.0},
                                                          {"vt_compression_", 96, 0.1, 0.5}};
  std::string how;
  const double pace = api_testing::PicturesAtItsPace(carriers, 10, 96, 12, &how);
  EXPECT_NEAR(pace, 100, 1e-9) << how;
  EXPECT_NE(how.find("VideoRender6_ti, which sent 100 in the 10.000 s it could run of 10.000 s"), std::string::npos)
      << how;
  // Six spinners on two CPUs: others took little of them.
  test_support::RunWait w;
  w.window_s = 10;
  w.threads_s = 12;
  w.busy_s = 20;
  w.own_s = 18;
  w.known = true;
  const double floor = api_testing::VideoFloor(200, 8, 20, w.share(), pace);
  EXPECT_NEAR(floor, api_testing::FramesFloor(200, 8, 20, w.share()), 1e-9);
  EXPECT_GT(floor, 96) << w.Text();
  // No figures at all: all that was offered.
  EXPECT_EQ(api_testing::PicturesAtItsPace({}, 10, 96, 12, &how), -1);
  EXPECT_NE(how.find("its pace unknown, nothing excused"), std::string::npos) << how;
  EXPECT_NEAR(api_testing::VideoFloor(200, 8, 20, 1, -1), api_testing::FramesFloor(200, 8, 20, 1), 1e-9);
}

// The account of a push's pictures: the pictures offered and added are the
// pictures recorded and shed for a cause, within those between stages at
// the window's ends (waiting in a queue then, or in a stage's hands); a busy
// machine changes the causes, not the sum. Each end excuses only its own
// side: pictures between stages as the window opened may be recorded
// without having been offered, those between stages as it closed may be
// neither recorded nor shed.
TEST(PictureAccountTest, EveryPictureIsRecordedOrShedForACause) {
  using avcore::PictureCause;
  using avcore::PictureStage;
  struct Shed {
    PictureStage stage;
    PictureCause cause;
    int64_t n;
  };
  struct Case {
    const char* what;
    int64_t offered, source_late;
    std::vector<Shed> shed;
    int64_t waiting_at_start, waiting_at_end;
    int64_t recorded;
    const char* failure;  // "" when it passes
  };
  const Case cases[] = {
      {"exact", 200, 0, {}, 0, 0, 200, ""},
      {"shed for a cause: late at the camera, frame rate, the push's start and stop", 260, 6,
       {{PictureStage::kRender, PictureCause::kNotPushing, 40},
        {PictureStage::kRender, PictureCause::kFrameRate, 3},
        {PictureStage::kPublisher, PictureCause::kKeyFrameWait, 2},
        {PictureStage::kEncoder, PictureCause::kStop, 2},
        {PictureStage::kQueue, PictureCause::kStop, 1}},
       0, 0, 206, ""},
      {"busy: most shed as queue full, frame rate and congestion", 200, 30,
       {{PictureStage::kRender, PictureCause::kQueueFull, 60},
        {PictureStage::kCapture, PictureCause::kQueueFull, 12},
        {PictureStage::kPublisher, PictureCause::kCongestion, 18}},
       6, 7, 80, ""},
      {"repeats added", 100, 0, {{PictureStage::kCustomInput, PictureCause::kRepeated, 49}}, 0, 0, 149, ""},
      {"waiting in the capture's backlog and queues as the window closed", 200, 0,
       {{PictureStage::kRender, PictureCause::kNotPushing, 10}}, 0, 9, 178, ""},
      {"in hands as the window closed", 200, 0, {{PictureStage::kRender, PictureCause::kNotPushing, 10}}, 0, 0, 186,
       ""},
      {"between stages as the window opened, then recorded", 200, 0,
       {{PictureStage::kRender, PictureCause::kNotPushing, 10}}, 5, 0, 199, ""},
      {"lost without a cause: every other picture at the capture", 200, 0,
       {{PictureStage::kRender, PictureCause::kNotPushing, 8}}, 1, 2, 96, "96 pictures lost without a cause"},
      // The 10 s push of PushFramesFloorTest's row "every other picture lost
      // at the capture", which passed its floors beside three busy loops a
      // core: its account as measured.
      {"every other picture lost at the capture beside busy loops, passing its floors", 204, 0,
       {{PictureStage::kRender, PictureCause::kQueueFull, 2}, {PictureStage::kRender, PictureCause::kNotPushing, 4}}, 3,
       0, 100, "98 pictures lost without a cause"},
      {"a few lost without a cause, beyond those between stages as the window closed", 200, 0, {}, 0, 1, 194,
       "6 pictures lost without a cause"},
      {"a loss is not excused by pictures waiting as the window opened", 200, 0, {}, 12, 0, 191,
       "9 pictures lost without a cause"},
      {"more recorded than offered and added", 200, 0, {{PictureStage::kRender, PictureCause::kNotPushing, 4}}, 0, 12,
       201, "5 more pictures recorded and shed than offered and added"},
      {"a repeat recorded but not counted", 100, 0, {{PictureStage::kCustomInput, PictureCause::kRepeated, 2}}, 1, 0,
       108, "6 more pictures recorded and shed than offered and added"},
      {"the window not read: judged by the floors alone", -1, 0, {}, 0, 0, 10, ""},
  };
  for (const Case& c : cases) {
    api_testing::PictureAccount a;
    a.offered = c.offered;
    a.source_late = c.source_late;
    a.waiting_at_start = c.waiting_at_start;
    a.waiting_at_end = c.waiting_at_end;
    for (const Shed& s : c.shed) a.ledger.counts[static_cast<int>(s.stage)][static_cast<int>(s.cause)] += s.n;
    const std::string failure = api_testing::PictureAccountFailure(c.recorded, a, api_testing::kCameraPicturesInHand);
    EXPECT_EQ(failure.substr(0, std::strlen(c.failure)), c.failure)
        << c.what << ": " << api_testing::PictureAccountText(c.recorded, a, api_testing::kCameraPicturesInHand);
    EXPECT_EQ(failure.empty(), *c.failure == 0) << c.what << ": " << failure;
  }
}

// LUMEN_TEST_DROP_PICTURES reads N/M and nothing else: a mistyped seam
// fails the test instead of pushing unbroken.
TEST(PushFramesFloorTest, DropPicturesSeamReadsNOfM) {
  struct Case {
    const char* text;
    bool read;
    int drop, of;
  };
  const Case cases[] = {
      {"4/5", true, 4, 5},    {"1/2", true, 1, 2},   {"0/1", true, 0, 1},   {"12/12", true, 12, 12},
      {"5/4", false, 0, 0},   {"1/0", false, 0, 0},  {"", false, 0, 0},     {"4", false, 0, 0},
      {"4/", false, 0, 0},    {"/5", false, 0, 0},   {"-1/2", false, 0, 0}, {"1/2/3", false, 0, 0},
      {"4/5x", false, 0, 0},  {" 4/5", false, 0, 0}, {"1/9999999999", false, 0, 0},
  };
  for (const Case& c : cases) {
    int drop = -1, of = -1;
    EXPECT_EQ(api_testing::DropPicturesFromText(c.text, &drop, &of), c.read) << '"' << c.text << '"';
    if (c.read) {
      EXPECT_EQ(drop, c.drop) << c.text;
      EXPECT_EQ(of, c.of) << c.text;
    } else {
      EXPECT_EQ(drop, -1) << c.text;
      EXPECT_EQ(of, -1) << c.text;
    }
  }
}

// Does any file under `dir` contain `text`?
bool AnyFileContains(const std::string& dir, const std::string& text) {
  int status = -1;
  RunCommand("grep -rqF -- " + ShellQuoted(text) + " " + ShellQuoted(dir), &status);
  return status == 0;
}

TEST_F(PushE2eSerialIntegrationTest, TenSecondPushThenFiveSecondPushOnTheSamePusher) {
  // The URL carries auth_key: network time comes from a loopback server.
  api_testing::NetworkTimeSandbox network_time;
  ASSERT_NO_FATAL_FAILURE(StartPreview());

  const std::string auth =
      std::to_string(static_cast<int64_t>(std::time(nullptr)) + 600) + "-0-0-x";
  const std::string url = StreamUrl("e2e1") + "?auth_key=" + auth;
  EXPECT_EQ(pusher_->getLiveStatus(), 3);
  const double t1 = PushAndStop(StartPush(url), 10.0);
  const api_testing::PushSources pushed1 = pushed_;
  EXPECT_EQ(pusher_->getPushURL(), url);
  // The clock asked its loopback server, and network time now comes from it.
  EXPECT_GE(network_time.server().RequestCount(), 1u);
  const int64_t local_ms = NtpNetWorkTime::localNowMs();
  EXPECT_NEAR(static_cast<double>(NtpNetWorkTime::getInstance()->getNetWorkTime()),
              static_cast<double>(local_ms - 20), 10.0);  // the server is 20 ms behind
  EXPECT_LT(NtpNetWorkTime::getInstance()->state().bestMaxDiffMs, 127.0);

  EXPECT_EQ(pusher_->getLiveStatus(), 3);
  const double t2 = PushAndStop(StartPush(StreamUrl("e2e2")), 5.0);
  const api_testing::PushSources pushed2 = pushed_;
  ExpectPushStatuses(0);
  ExpectPushStatuses(1);

  DestroyPusher();
  server_->Stop();
  CheckRecording(OnlyRecording("e2e1"), t1, pushed1);
  CheckRecording(OnlyRecording("e2e2"), t2, pushed2);
  // The push URL reaches the log files only without its query.
  EXPECT_TRUE(AnyFileContains(log_dir_, server_->url() + "/"));
  EXPECT_FALSE(AnyFileContains(log_dir_, auth)) << "the auth_key value reached the log files";
  EXPECT_FALSE(AnyFileContains(log_dir_, "auth_key"));
}

TEST_F(PushE2eSerialIntegrationTest, SoftwareEncoderPushIsRecordedAsHighProfile) {
  ASSERT_NO_FATAL_FAILURE(StartPreview(2, 1));
  const double t = PushAndStop(StartPush(StreamUrl("soft")), 3.0);
  DestroyPusher();
  server_->Stop();
  const std::string path = OnlyRecording("soft");
  CheckRecording(path, t, pushed_, 368, 640);
  EXPECT_EQ(ProbeRecording(path).video.profile, "High");
}

// The video floor catches a push that loses half its pictures: with the
// encoder's test seam dropping every other one, a short push's frames fall
// below it, also beside busy neighbours that leave the push's threads their
// turn (only a push kept waiting for some half of its time could pass).
TEST_F(PushE2eSerialIntegrationTest, PushLosingEveryOtherPictureFallsBelowTheVideoFloor) {
  if (kSanitizerBuild || kThreadSanitizerBuild) GTEST_SKIP() << "instrumented floors are of another kind";
  avcore::VideoEncoderPlugin::SetDropPicturesForTesting(1, 2);
  ASSERT_NO_FATAL_FAILURE(StartPreview(2));
  const double t = PushAndStop(StartPush(StreamUrl("halved")), 4.0);
  DestroyPusher();
  server_->Stop();
  const ProbedRecording p = ProbeRecording(OnlyRecording("halved"));
  ASSERT_EQ(p.error, "");
  const int64_t offered = pushed_.camera_pictures + std::max<int64_t>(pushed_.camera_discarded, 0);
  std::printf("%lld video frames of %lld pictures offered; the push's threads %s\n",
              static_cast<long long>(p.video.frames), static_cast<long long>(offered),
              pushed_.run_wait.Text().c_str());
  // The seam took: at most half of the pictures since the call and of the
  // dozen on their way at the start.
  const int64_t since_call = std::max(pushed_.camera_pictures_since_call, offered);
  EXPECT_LE(p.video.frames, (since_call + 12) / 2 + 1);
  EXPECT_NONFATAL_FAILURE(api_testing::ExpectVideoFloorOfCamera(p.video.frames, pushed_, t),
                          "Expected: (recorded) >= (at_least)");
  // And the pictures the seam lost have no cause in the ledger.
  EXPECT_NONFATAL_FAILURE(api_testing::ExpectEveryPictureAccountedFor(p.video.frames, pushed_.pictures,
                                                                      api_testing::kCameraPicturesInHand),
                          "pictures lost without a cause");
}

// The same at the camera's capture: its seam loses every other picture
// after the camera delivered them, before any stage that counts. The
// floors, which excuse what the push's pace explains, may pass such a push
// beside busy neighbours; the account never does.
TEST_F(PushE2eSerialIntegrationTest, PushLosingEveryOtherPictureAtTheCaptureLeavesThemUnexplained) {
  Video_Capture_Objc::SetDropCapturedPicturesForTesting(1, 2);
  ASSERT_NO_FATAL_FAILURE(StartPreview(2));
  const double t = PushAndStop(StartPush(StreamUrl("halved_at_capture")), 4.0);
  DestroyPusher();
  server_->Stop();
  const ProbedRecording p = ProbeRecording(OnlyRecording("halved_at_capture"));
  ASSERT_EQ(p.error, "");
  std::printf("%lld video frames in %.3f s; %s\n", static_cast<long long>(p.video.frames), t,
              api_testing::PictureAccountText(p.video.frames, pushed_.pictures,
                                              api_testing::kCameraPicturesInHand)
                  .c_str());
  ASSERT_GE(pushed_.pictures.offered, 0) << "the push's window was not read";
  // Half of what was offered is lost, less what the capture never saw.
  EXPECT_GE(api_testing::UnexplainedPictures(p.video.frames, pushed_.pictures), pushed_.pictures.offered / 2 - 10);
  EXPECT_NONFATAL_FAILURE(api_testing::ExpectEveryPictureAccountedFor(p.video.frames, pushed_.pictures,
                                                                      api_testing::kCameraPicturesInHand),
                          "pictures lost without a cause");
}

TEST_F(PushE2eSerialIntegrationTest, NginxRestartedOnTheSamePortIsReconnected) {
  ASSERT_NO_FATAL_FAILURE(StartPreview());
  const auto started = StartPush(StreamUrl("e2e3"));
  std::this_thread::sleep_until(started + std::chrono::seconds(4));
  server_->Stop();
  ASSERT_TRUE(recorder_->WaitFor("onConnectionLost", 5)) << "no onConnectionLost";
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(server_->Restart()) << server_->error();

  // Back to status 5 with the engine's reconnect success.
  Clock::time_point back{};
  for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
    if (statuses_->TimeOf(kReconnectSucceededEvent, 0, &back)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(statuses_->TimeOf(kReconnectSucceededEvent, 0, &back)) << "no reconnect";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(pusher_->getLiveStatus(), 5);
  const int lost = recorder_->IndexOf("onConnectionLost");
  EXPECT_GT(recorder_->IndexOf("onReconnectStart", lost), lost) << "onReconnectStart after it";
  EXPECT_LT(recorder_->Nth("onReconnectStart").at, back) << "status 5 only after onReconnectStart";

  ASSERT_TRUE(recorder_->WaitFor("onReconnectSuccess", 8)) << "no onReconnectSuccess";
  const Call success = recorder_->Nth("onReconnectSuccess");
  EXPECT_NEAR(SecondsBetween(back, success.at), 5.0, 1.0);
  std::printf("connection lost to status 5: %.3f s; status 5 to onReconnectSuccess: %.3f s\n",
              SecondsBetween(recorder_->Nth("onConnectionLost").at, back),
              SecondsBetween(back, success.at));
  EXPECT_NE(success.thread, "live_pusher_tid");
  EXPECT_EQ(recorder_->Count("onReconnectSuccess"), 1);

  PushAndStop(Clock::now(), 1.0);
  DestroyPusher();
  server_->Stop();
  const auto files = FlvRecordings(server_->record_dir(), "e2e3");
  ASSERT_EQ(files.size(), 2u) << "one recording before the restart, one after";
  const ProbedRecording after = ProbeRecording(files.back());
  EXPECT_EQ(CheckDecoding(after), "");
  // The publish after the restart is a recording of its own: no pause in it.
  api_testing::ExpectNoStall(after);
  api_testing::ExpectSoundThroughout(after);
  EXPECT_EQ(after.video.codec, "h264");
  EXPECT_EQ(after.audio.codec, "aac");
  EXPECT_GT(after.video.frames, 0);
}

TEST_F(PushE2eSerialIntegrationTest, NginxGoneForGoodEndsInReconnectError) {
  ASSERT_NO_FATAL_FAILURE(StartPreview());
  const auto started = StartPush(StreamUrl("e2e4"));
  std::this_thread::sleep_until(started + std::chrono::seconds(3));
  server_->Stop();
  const auto gone = Clock::now();
  ASSERT_TRUE(recorder_->WaitFor("onReconnectError", 20)) << "no onReconnectError";
  const Call error = recorder_->Nth("onReconnectError");
  EXPECT_EQ(error.code, kReconnectFailCode);
  EXPECT_EQ(error.text, "push reconnect fail.");
  EXPECT_EQ(error.status, 11);
  std::printf("nginx stopped to onReconnectError: %.3f s\n", SecondsBetween(gone, error.at));
  EXPECT_EQ(pusher_->getLiveStatus(), 11);
  EXPECT_EQ(recorder_->Count("onReconnectSuccess"), 0);
  EXPECT_EQ(pusher_->stopPush(), 0);
}

// The default engine takes a "bolt://" start to the real-time publisher. With
// no server on the default port of 127.0.0.1 the start goes ahead and stays
// unanswered (the network SDK gives up on the publish only after 30 s, and
// the facade refuses to stop a push that is still starting): tearing that
// pusher down is quick, and a later RTMP push works.
TEST_F(PushE2eSerialIntegrationTest, RealTimeUrlFailsWithoutHarmToALaterRtmpPush) {
  ASSERT_NO_FATAL_FAILURE(StartPreview());
  EXPECT_EQ(pusher_->startPushWithURL("bolt://127.0.0.1/live/x"), 0);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(recorder_->Count("onPushStarted"), 0);
  EXPECT_EQ(pusher_->getLiveStatus(), 4);
  // The real publisher took the start: no refusal for want of one.
  const auto codes = statuses_->Codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0x30020909u), 0);
  const auto teardown = Clock::now();
  DestroyPusher();
  const double teardown_s = SecondsBetween(teardown, Clock::now());
  std::printf("unanswered real-time start torn down in %.3f s\n", teardown_s);
  EXPECT_LT(teardown_s, 3.0);

  recorder_->Clear();
  ASSERT_NO_FATAL_FAILURE(StartPreview());
  const double t = PushAndStop(StartPush(StreamUrl("e2e5")), 3.0);
  DestroyPusher();
  server_->Stop();
  const std::string path = OnlyRecording("e2e5");
  const ProbedRecording p = ProbeRecording(path);
  EXPECT_EQ(CheckDecoding(p), "");
  EXPECT_EQ(p.video.codec, "h264");
  EXPECT_EQ(p.audio.codec, "aac");
  api_testing::ExpectDurationOfPush(p, t, pushed_);
  api_testing::ExpectNoStall(p);
  api_testing::ExpectSoundThroughout(p);
}

// A push of 20 s at 20 fps, resolution 2 (368x640) or 5 (720x1280): every
// video frame carries its capture time, so consecutive frames lie whole frame
// intervals apart (a dropped frame leaves a gap). Prints the figures: the
// share of spacings within 10 ms of the grid, dropped frames and how far the
// spacings stray from the grid.
class PushE2eSlowTest : public PushE2eTest, public ::testing::WithParamInterface<int64_t> {};

TEST_P(PushE2eSlowTest, VideoFramesStayOnTheFrameGrid) {
  push_limit_s_ = 60;
  ASSERT_NO_FATAL_FAILURE(StartPreview(GetParam()));
  const double t = PushAndStop(StartPush(StreamUrl("grid")), 20.0);
  DestroyPusher();
  server_->Stop();
  const ProbedRecording rec = ProbeRecording(OnlyRecording("grid"));
  ASSERT_EQ(rec.error, "");
  EXPECT_EQ(CheckDecoding(rec), "");
  ASSERT_FALSE(rec.video.packets.empty());
  ASSERT_FALSE(rec.audio.packets.empty());
  api_testing::ExpectSoundThroughout(rec);
  const FrameSpacing s = MeasureFrameSpacing(rec.video.packets, 50);
  std::printf("video %lld..%lld ms, audio %lld..%lld ms\n", static_cast<long long>(rec.video.packets.front().pts),
              static_cast<long long>(rec.video.packets.back().pts),
              static_cast<long long>(rec.audio.packets.front().pts),
              static_cast<long long>(rec.audio.packets.back().pts));
  std::printf("%dx%d, push %.3f s: %lld frames, %.1f %% of %d spacings within 10 ms of the grid, "
              "%lld frames dropped, spacing %lld..%lld ms, off the grid by at most %.0f ms (median), "
              "%.0f ms (95 %%), %.0f ms (all)\n",
              rec.video.width, rec.video.height, t, static_cast<long long>(rec.video.frames),
              100 * s.OnGridShare(), s.spacings, static_cast<long long>(s.dropped),
              static_cast<long long>(s.shortest_ms), static_cast<long long>(s.longest_ms), s.Deviation(0.5),
              s.Deviation(0.95), s.Deviation(1));
  EXPECT_GE(s.OnGridShare(), 0.95);
}

INSTANTIATE_TEST_SUITE_P(Resolutions, PushE2eSlowTest, ::testing::Values(2, 5),
                         [](const ::testing::TestParamInfo<int64_t>& info) {
                           return info.param == 2 ? std::string("368x640") : std::string("720x1280");
                         });


// Operations on a running push, with the default engine.
struct StalledMusic;

class PusherOperationsE2eSerialIntegrationTest : public PushE2eTest {
 protected:
  void StopAndForget() {
    DestroyPusher();
    server_->Stop();
  }
  void SleepUntil(Clock::time_point at) { std::this_thread::sleep_until(at); }
  void PushWithStalledMusic(const StalledMusic& c);
};

TEST_F(PusherOperationsE2eSerialIntegrationTest, MuteSilencesTheRecordedAudio) {
  ASSERT_NO_FATAL_FAILURE(StartPreview());
  const auto started = StartPush(StreamUrl("mute"));
  // Times count from the first frames sent: before them nothing is recorded
  // (an instrumented build's video road may take seconds to its first key
  // frame), and they place the recording's timeline (FirstFrameSent).
  const api_testing::FirstFrameSent sent = WaitForFirstFrameSent();
  SleepUntil(std::max(started, sent.at) + std::chrono::seconds(5));
  const auto mute_call = Clock::now();
  EXPECT_EQ(pusher_->setMute(true), 0);
  const double t = PushAndStop(started, SecondsBetween(started, mute_call) + 5.0);
  StopAndForget();
  const std::string path = OnlyRecording("mute");
  const ProbedRecording p = ProbeRecording(path);
  EXPECT_EQ(CheckDecoding(p), "");
  // Muted sound goes on as silence: no gap in either stream.
  api_testing::ExpectNoStall(p);
  ASSERT_FALSE(p.audio.packets.empty());
  // On the recording's timeline.
  const double first_audio = p.audio.packets.front().pts / 1000.0;
  const double mute_at = first_audio + SecondsBetween(sent.at, mute_call);
  const double end = first_audio + SecondsBetween(sent.at, started) + t;
  const double before = AudioRmsDbfsBetween(path, first_audio + 0.5, mute_at - 0.5);
  const double after = AudioRmsDbfsBetween(path, mute_at + 0.5, end - 0.2);
  std::printf("mute at %.3f s of %.3f s on the recording (audio from %.3f s, push %.3f s): "
              "%.1f dBFS before, %.1f dBFS from 0.5 s after\n",
              mute_at, end, first_audio, t, before, after);
  EXPECT_GT(before, -50.0);
  EXPECT_LT(after, -60.0);
  // Sound up to the mute, wherever the mapping onto the recording puts it.
  const avcore::testing::QuietSpan muted{static_cast<int64_t>(1000 * (mute_at - 0.5)), INT64_MAX};
  api_testing::ExpectSoundThroughout(p, {muted});
}

// Background music through the facade: a 440 Hz WAV is mixed into the pushed
// audio while it plays (the microphone is a 1 kHz tone), and pause, resume
// and stop reach the application's music delegate.
TEST_F(PusherOperationsE2eSerialIntegrationTest, BackgroundMusicIsMixedIntoThePush) {
  const std::string song = dir_.path() + "/song.wav";
  audio_test::WriteFile(song, audio_test::WavBytes(
                                  audio_test::Tone(16000, 1, 16000 * 20, 440.0, -6.0), 16000, 1));
  ASSERT_NO_FATAL_FAILURE(StartPreview());
  pusher_->setBGMDelegate(recorder_);
  const auto started = StartPush(StreamUrl("bgm"));
  // The schedule counts from the first frames sent, which place the
  // windows on the recording's timeline (see MuteSilencesTheRecordedAudio).
  const api_testing::FirstFrameSent sent = WaitForFirstFrameSent();
  const auto flowing = std::max(started, sent.at);
  SleepUntil(flowing + std::chrono::seconds(2));
  const auto music_call = Clock::now();
  EXPECT_EQ(pusher_->startBGMWithMusicPathAsync(song), 0);
  ASSERT_TRUE(recorder_->WaitFor("onStarted", 1)) << "no onStarted";
  EXPECT_TRUE(recorder_->WaitFor("onProgress", 1)) << "no onProgress";
  SleepUntil(flowing + std::chrono::seconds(5));
  EXPECT_EQ(pusher_->pauseBGM(), 0);
  EXPECT_TRUE(recorder_->WaitFor("onPaused", 1)) << "no onPaused";
  const auto pause_call = Clock::now();
  SleepUntil(flowing + std::chrono::seconds(6));
  EXPECT_EQ(pusher_->resumeBGM(), 0);
  EXPECT_TRUE(recorder_->WaitFor("onResumed", 1)) << "no onResumed";
  SleepUntil(flowing + std::chrono::seconds(7));
  EXPECT_EQ(pusher_->stopBGMAsync(), 0);
  EXPECT_TRUE(recorder_->WaitFor("onStoped", 1)) << "no onStoped";
  const auto stop_call = Clock::now();
  const double t = PushAndStop(started, SecondsBetween(started, flowing) + 9.0);
  StopAndForget();
  EXPECT_EQ(recorder_->Count("onOpenFailed"), 0);
  const std::string path = OnlyRecording("bgm");
  const ProbedRecording p = ProbeRecording(path);
  ASSERT_EQ(CheckDecoding(p), "");
  api_testing::ExpectNoStall(p);
  ASSERT_FALSE(p.audio.packets.empty());
  // On the recording's timeline.
  const double first_audio = p.audio.packets.front().pts / 1000.0;
  auto on_recording = [&](Clock::time_point at) { return first_audio + SecondsBetween(sent.at, at); };
  const double music_at = on_recording(music_call);
  const double paused_at = on_recording(pause_call);
  const double stopped_at = on_recording(stop_call);
  const double end = on_recording(started) + t;
  // Power at 440 Hz of the recorded audio between two times.
  auto tone_db = [&](double from, double to) {
    const auto pcm = audio_test::Decode("-i " + ShellQuoted(path) + " -ss " +
                                        std::to_string(from) + " -to " + std::to_string(to) +
                                        " -map 0:a:0 -ac 1 -ar 16000");
    audio_test::SineFit fit;
    audio_test::FitAt(audio_test::Channel(pcm, 1, 0), 16000, 440.0, &fit);
    return fit.signal_db;
  };
  const double before = tone_db(first_audio + 0.5, music_at - 0.2);
  const double playing = tone_db(music_at + 1.0, paused_at - 0.3);
  const double after = tone_db(stopped_at + 0.8, end - 0.2);
  const auto music = audio_test::Decode("-i " + ShellQuoted(path) + " -ss " +
                                        std::to_string(music_at + 1.0) + " -to " +
                                        std::to_string(paused_at - 0.3) + " -map 0:a:0 -ac 1 -ar 16000");
  const auto fit = audio_test::FitSine(audio_test::Channel(music, 1, 0), 16000, 440.0);
  std::printf("music at %.2f s, paused at %.2f s, stopped at %.2f s of %.2f s on the recording "
              "(audio from %.2f s): 440 Hz at %.1f dB before, %.1f dB playing (fit %.2f Hz), "
              "%.1f dB after\n",
              music_at, paused_at, stopped_at, end, first_audio, before, playing, fit.frequency,
              after);
  EXPECT_NEAR(fit.frequency, 440.0, 1.0);
  EXPECT_GT(playing, before + 20.0);
  EXPECT_GT(playing, after + 20.0);
  // The microphone's tone goes on under the music and after it.
  api_testing::ExpectSoundThroughout(p);
}

TEST_F(PusherOperationsE2eSerialIntegrationTest, AudioOnlyPushIsRecordedAndMuted) {
  auto config = std::make_shared<TovaLivePushConfig>();
  config->setAudioOnly(true);
  CreatePusher(config);
  ASSERT_TRUE(pusher_);
  pusher_->setInfoDelegate(recorder_);
  pusher_->setErrorDelegate(recorder_);
  // No camera: the push starts its own preview without a view.
  const auto started = StartPush(StreamUrl("audioonly"));
  SleepUntil(started + std::chrono::seconds(3));
  const double mute_at = SecondsBetween(started, Clock::now());
  EXPECT_EQ(pusher_->setMute(true), 0);
  SleepUntil(started + std::chrono::seconds(6));
  const double t = SecondsBetween(started, Clock::now());
  EXPECT_EQ(pusher_->stopPush(), 0);
  EXPECT_TRUE(recorder_->WaitFor("onPushStoped", 5)) << "no onPushStoped";
  StopAndForget();
  const std::string path = OnlyRecording("audioonly");
  const ProbedRecording p = ProbeRecording(path);
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.video.count, 0);
  EXPECT_EQ(p.audio.count, 1);
  EXPECT_EQ(p.audio.codec, "aac");
  EXPECT_EQ(CheckDecoding(p), "");
  api_testing::ExpectNoStall(p);
  const double before = AudioRmsDbfsBetween(path, 0.5, mute_at - 0.5);
  const double after = AudioRmsDbfsBetween(path, mute_at + 0.5, t - 0.2);
  std::printf("audio only, mute at %.3f s of %.3f s: %.1f dBFS before, %.1f dBFS after\n",
              mute_at, t, before, after);
  EXPECT_GT(before, -50.0);
  EXPECT_LT(after, -60.0);
  const avcore::testing::QuietSpan muted{static_cast<int64_t>(1000 * (mute_at - 0.5)), INT64_MAX};
  api_testing::ExpectSoundThroughout(p, {muted});
}

TEST_F(PusherOperationsE2eSerialIntegrationTest, SwitchCameraKeepsThePushRunning) {
  ASSERT_NO_FATAL_FAILURE(StartPreview());
  const auto started = StartPush(StreamUrl("switch"));
  SleepUntil(started + std::chrono::seconds(3));
  const double switched_at = SecondsBetween(started, Clock::now());
  EXPECT_EQ(pusher_->switchCamera(), 0);
  const double t = PushAndStop(started, 6.0);
  StopAndForget();
  EXPECT_EQ(recorder_->Count("onSystemError"), 0);
  EXPECT_EQ(recorder_->Count("onSDKError"), 0);
  const ProbedRecording p = ProbeRecording(OnlyRecording("switch"));
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(CheckDecoding(p), "");
  // The push runs on through the switch: video keeps coming after it, with
  // no hole of 1.5 s anywhere, and the frames are judged against the
  // pictures the camera delivered.
  int64_t after_switch = 0;
  int64_t widest_gap_ms = 0;
  for (size_t i = 0; i < p.video.packets.size(); ++i) {
    after_switch += p.video.packets[i].pts > (switched_at + 1.0) * 1000;
    if (i > 0) {
      widest_gap_ms =
          std::max<int64_t>(widest_gap_ms, p.video.packets[i].pts - p.video.packets[i - 1].pts);
    }
  }
  const int64_t camera = pushed_.camera_pictures;
  std::printf("switch camera: at %.3f s of %.3f s, %lld video frames of %lld camera pictures, "
              "%lld a second after it, widest gap %lld ms\n",
              switched_at, t, static_cast<long long>(p.video.frames), static_cast<long long>(camera),
              static_cast<long long>(after_switch), static_cast<long long>(widest_gap_ms));
  EXPECT_GT(after_switch, 0) << "no video after the switch";
  if (!kThreadSanitizerBuild) {
    EXPECT_LT(widest_gap_ms, 1500);
  }
  api_testing::ExpectNoStall(p);
  api_testing::ExpectSoundThroughout(p);
  api_testing::ExpectVideoFramesOfCamera(p.video.frames, pushed_, t);
}

// Background music from an HTTP server that stops sending: `stall_at` bytes
// of a 20 s WAV (StallingBody::kBeforeHeaders: not even the headers), then
// nothing until the test ends.
struct StalledMusic {
  const char* stream;
  size_t stall_at;
  bool plays;  // the music opens and plays what was sent before the stall
};

// The push keeps its frame rate and its sound while the server is silent
// and answers a stop at once, also while the music's open waits on the
// server; the music reports its error when the read gives up, and music
// that never opened is never reported started.
void PusherOperationsE2eSerialIntegrationTest::PushWithStalledMusic(const StalledMusic& c) {
  push_limit_s_ = 40;  // up to 6 s of music and the read's 10 s timeout
  const auto wav =
      audio_test::WavBytes(audio_test::Tone(16000, 1, 16000 * 20, 440.0, -6.0), 16000, 1);
  plat::testing::TestServer music(plat::testing::TestServer::Kind::kHttp);
  plat::testing::StallingBody song(wav, c.stall_at);
  song.Serve(music.server(), "/song.wav");
  music.Start();

  ASSERT_NO_FATAL_FAILURE(StartPreview());
  pusher_->setBGMDelegate(recorder_);
  const auto started = StartPush(StreamUrl(c.stream));
  const api_testing::FirstFrameSent sent = WaitForFirstFrameSent();
  // Past the push's own start, whose first frames a loaded machine may space out.
  SleepUntil(std::max(started, sent.at) + std::chrono::seconds(1));
  const auto music_call = Clock::now();
  EXPECT_EQ(pusher_->startBGMWithMusicPathAsync(music.BaseUrl() + "/song.wav"), 0);
  if (c.plays) {
    ASSERT_TRUE(recorder_->WaitFor("onStarted", 5)) << "no onStarted";
  }
  const auto music_at = Clock::now();
  ASSERT_TRUE(song.WaitStalled(8)) << "the server never stalled";
  double t = 0;
  double error_after = 0;
  auto error = [&] {
    EXPECT_TRUE(recorder_->WaitFor("onOpenFailed", 20)) << "no music error";
    error_after = SecondsBetween(music_at, Clock::now());
  };
  if (c.plays) {
    // The music plays its 6 s, then waits on the silent server; the read
    // gives up after its 10 s without data. The push stops after that.
    error();
    t = PushAndStop(started, SecondsBetween(started, Clock::now()) + 1.0);
  } else {
    // The open waits on the silent server: the push goes on for 5 s of it
    // and stops while it waits. The open gives up after its 10 s.
    t = PushAndStop(started, SecondsBetween(started, Clock::now()) + 5.0);
  }
  const double stopped_in = SecondsBetween(started, Clock::now()) - t;
  if (!c.plays) error();
  StopAndForget();
  const std::string path = OnlyRecording(c.stream);
  const ProbedRecording p = ProbeRecording(path);
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(CheckDecoding(p), "");
  ASSERT_FALSE(p.audio.packets.empty());
  // The video from the music's start on: it goes on through the stall with
  // no hole of 1.5 s. A loaded machine may drop frames, so the count is held
  // between half and a little over the camera's rate.
  const double from_ms = 1000 * SecondsBetween(started, music_at);
  const double span = t - from_ms / 1000;
  int64_t frames = 0;
  int64_t widest_gap_ms = 0;
  for (size_t i = 0; i < p.video.packets.size(); ++i) {
    if (p.video.packets[i].pts < from_ms) continue;
    ++frames;
    if (i > 0) {
      widest_gap_ms =
          std::max<int64_t>(widest_gap_ms, p.video.packets[i].pts - p.video.packets[i - 1].pts);
    }
  }
  // The sound, on the recording's timeline (FirstFrameSent): the
  // microphone's tone and no hole in the audio from the start call on.
  const double first_audio = p.audio.packets.front().pts / 1000.0;
  auto on_recording = [&](Clock::time_point at) {
    return first_audio + SecondsBetween(sent.at, at);
  };
  const double call_s = on_recording(music_call);
  const double end_s = on_recording(started) + t;
  const double sound_dbfs = AudioRmsDbfsBetween(path, call_s + 0.5, end_s - 0.2);
  int64_t audio_frames = 0;
  int64_t widest_audio_gap_ms = 0;
  for (size_t i = 0; i < p.audio.packets.size(); ++i) {
    if (p.audio.packets[i].pts < call_s * 1000) continue;
    ++audio_frames;
    if (i > 0) {
      widest_audio_gap_ms = std::max<int64_t>(
          widest_audio_gap_ms, p.audio.packets[i].pts - p.audio.packets[i - 1].pts);
    }
  }
  const double audio_span = end_s - call_s;
  std::printf("stalled music (%s): error %.3f s after its start, push %.3f s, stop answered in "
              "%.3f s; %lld frames in the %.3f s from the music's start, widest gap %lld ms; "
              "%lld audio frames in the %.3f s from the start call, widest gap %lld ms, "
              "%.1f dBFS\n",
              c.stream, error_after, t, stopped_in, static_cast<long long>(frames), span,
              static_cast<long long>(widest_gap_ms), static_cast<long long>(audio_frames),
              audio_span, static_cast<long long>(widest_audio_gap_ms), sound_dbfs);
  EXPECT_EQ(recorder_->Count("onSystemError"), 0);
  if (!c.plays) {
    EXPECT_EQ(recorder_->Count("onStarted"), 0);
  }
  EXPECT_LT(stopped_in, 2.0);
  if (kThreadSanitizerBuild) {
    EXPECT_GT(frames, span);
  } else {
    EXPECT_GE(frames, 10 * span);
    EXPECT_LT(widest_gap_ms, 1500);
    // 48 kHz AAC: 46.875 frames a second.
    EXPECT_GE(audio_frames, 23 * audio_span);
    EXPECT_LT(widest_audio_gap_ms, 1500);
  }
  EXPECT_LE(frames, 22 * span);
  EXPECT_GT(sound_dbfs, -50.0) << "the push's sound stopped";
  api_testing::ExpectNoStall(p);
  // The microphone's tone goes on whatever the music does.
  api_testing::ExpectSoundThroughout(p);
}

// Mid-file, after 6 s of music (more than the open reads).
TEST_F(PusherOperationsE2eSerialIntegrationTest, MusicFromAStalledServerLeavesThePushAlone) {
  PushWithStalledMusic({"stalled", 44 + 6 * 16000 * 2, true});
}

// Before the first byte of the music: at byte 20 of the WAV's header, and
// before the answer's headers.
TEST_F(PusherOperationsE2eSerialIntegrationTest, MusicStalledInItsHeaderLeavesThePushAlone) {
  PushWithStalledMusic({"stalledheader", 20, false});
}

TEST_F(PusherOperationsE2eSerialIntegrationTest, MusicStalledBeforeTheAnswerLeavesThePushAlone) {
  PushWithStalledMusic({"stalledanswer", plat::testing::StallingBody::kBeforeHeaders, false});
}

TEST_F(PusherOperationsE2eSerialIntegrationTest, TripToTheBackgroundLeavesADecodableRecording) {
  ASSERT_NO_FATAL_FAILURE(StartPreview());
  const auto started = StartPush(StreamUrl("background"));
  SleepUntil(started + std::chrono::seconds(2));
  const double away_at = SecondsBetween(started, Clock::now());
  plat::SetApplicationState(2);
  SleepUntil(started + std::chrono::seconds(4));
  plat::SetApplicationState(0);
  const double back_at = SecondsBetween(started, Clock::now());
  const double t = PushAndStop(started, 7.0);
  EXPECT_EQ(pusher_->getLiveStatus(), 3);
  StopAndForget();
  const ProbedRecording p = ProbeRecording(OnlyRecording("background"));
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(CheckDecoding(p), "");
  int64_t after_return = 0;
  for (const auto& packet : p.video.packets) after_return += packet.pts > (back_at + 0.5) * 1000;
  std::printf("background trip: back at %.3f s of %.3f s, %lld video frames, %lld after the "
              "return\n",
              back_at, t, static_cast<long long>(p.video.frames),
              static_cast<long long>(after_return));
  EXPECT_GT(after_return, 0) << "no video after the return to the foreground";
  // The camera rests while the application is away: across that time the
  // video may stand still as long and 1.5 s more; elsewhere, and the sound
  // throughout, 1.5 s.
  const avcore::testing::VideoPause away_on_recording{static_cast<int64_t>(1000 * away_at),
                                                      static_cast<int64_t>(1000 * back_at)};
  api_testing::ExpectNoStall(p, &away_on_recording);
  api_testing::ExpectSoundThroughout(p);
}

// The default engine, with the audio observer it is given called through a
// trampoline that starts counting allocations on the audio thread: what the
// delegate sees at its entry is what the pusher's own path allocated.
class AllocationCountingEngine : public api_testing::ForwardingLivePusherEngine {
 public:
  using ForwardingLivePusherEngine::ForwardingLivePusherEngine;
  int SetAudioDataObserver(api::AudioDataObserverFunc callback, void* context) override {
    callback_ = callback;
    context_ = context;
    return inner_->SetAudioDataObserver(callback ? &Trampoline : nullptr, this);
  }

 private:
  static void Trampoline(const void* data, int samples, int bytes_per_sample, int channels,
                         int sample_rate, void* self) {
    auto* engine = static_cast<AllocationCountingEngine*>(self);
    const api::AudioDataObserverFunc callback = engine->callback_.load();
    if (!callback) return;
    api_testing::AllocationCounter::Start();
    callback(data, samples, bytes_per_sample, channels, sample_rate, engine->context_.load());
    api_testing::AllocationCounter::Stop();
  }
  std::atomic<api::AudioDataObserverFunc> callback_{nullptr};
  std::atomic<void*> context_{nullptr};
};

// Counts the blocks the audio-sample delegate receives and checks each.
class CountingAudioSamples : public TovaLivePusherAudioSampleDelegate {
 public:
  void onAudioSampleCallback(TovaLivePusher*, const TovaLivePusherAudioDataSample& s) override {
    allocations.fetch_add(api_testing::AllocationCounter::Stop());
    blocks.fetch_add(1);
    if (s.numOfSamples != 480 || s.bytesPerSample != 2 || s.numOfChannels != 1 ||
        s.samplesPerSec != 48000 || s.dataPtr == 0) {
      wrong_format.fetch_add(1);
    }
    if (plat::CurrentThreadName() != "audio_io") other_thread.fetch_add(1);
  }
  std::atomic<int> blocks{0};
  std::atomic<int> wrong_format{0};
  std::atomic<int> other_thread{0};
  std::atomic<int64_t> allocations{0};
};

TEST_F(PusherOperationsE2eSerialIntegrationTest, AudioSampleDelegateGetsEveryCapturedBlock) {
  log_engine_events_ = false;  // this engine in its place
  api::SetLivePusherEngineFactoryForTesting([]() -> std::unique_ptr<api::LivePusherEngine> {
    return std::make_unique<AllocationCountingEngine>(api::CreateNativeLivePusherEngine());
  });
  ASSERT_NO_FATAL_FAILURE(StartPreview());
  api::SetLivePusherEngineFactoryForTesting(nullptr);
  const auto started = StartPush(StreamUrl("samples"));
  auto delegate = std::make_shared<CountingAudioSamples>();
  SleepUntil(started + std::chrono::seconds(1));
  const auto set = Clock::now();
  // Setting and removing the delegate pass the device's queue, which a busy
  // machine can hold up: the cycles are counted on both sides of each call.
  const int64_t cycles_before_set = plat::AudioIo::stats().input_callbacks;
  pusher_->setAudioSampleDelegate(delegate);
  const int64_t cycles_after_set = plat::AudioIo::stats().input_callbacks;
  SleepUntil(set + std::chrono::seconds(4));
  const int64_t cycles_before_removal = plat::AudioIo::stats().input_callbacks;
  pusher_->setAudioSampleDelegate(nullptr);
  const int64_t cycles_after_removal = plat::AudioIo::stats().input_callbacks;
  // Each I/O cycle of the unit captures IOBufferDuration of 10 ms blocks.
  const int64_t per_cycle = std::lround(plat::AudioSession::shared().IOBufferDuration() / 0.01);
  const int64_t surely_captured = (cycles_before_removal - cycles_after_set) * per_cycle;
  const int64_t at_most_captured = (cycles_after_removal - cycles_before_set) * per_cycle;
  const auto removed = Clock::now();
  const int blocks = delegate->blocks.load();
  const double t = SecondsBetween(set, removed);
  std::printf(
      "audio samples: %d blocks of %lld..%lld captured in %.3f s, %lld allocations on the way\n",
      blocks, static_cast<long long>(surely_captured), static_cast<long long>(at_most_captured), t,
      static_cast<long long>(delegate->allocations.load()));
  // Every block the unit captured meanwhile, whatever the machine's load
  // made of the unit's pace (a block may be in flight at either end).
  EXPECT_GT(surely_captured, 100);
  EXPECT_GE(blocks, surely_captured - 2 * per_cycle);
  EXPECT_LE(blocks, at_most_captured + 2 * per_cycle);
  EXPECT_EQ(delegate->wrong_format.load(), 0);
  EXPECT_EQ(delegate->other_thread.load(), 0);
  EXPECT_EQ(delegate->allocations.load(), 0);
  SleepUntil(removed + std::chrono::milliseconds(200));
  // At most a block already inside the delegate's call when it was removed.
  EXPECT_LE(delegate->blocks.load(), blocks + 1) << "blocks after the removal";
  PushAndStop(started, 6.0);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Pictures: watermarks in the recording, snapshots, filter and detector.

struct Rgb {
  double r = 0, g = 0, b = 0;
};

// One decoded frame of a recording, RGB rows, at `seconds` on its timeline.
struct Frame {
  int width = 0, height = 0;
  std::string rgb;
  // Mean colour of the area [x0, x1) x [y0, y1), in fractions of the frame.
  Rgb Mean(double x0, double y0, double x1, double y1) const {
    Rgb sum;
    int64_t n = 0;
    for (int y = static_cast<int>(y0 * height); y < static_cast<int>(y1 * height); ++y) {
      for (int x = static_cast<int>(x0 * width); x < static_cast<int>(x1 * width); ++x) {
        const auto* p = reinterpret_cast<const uint8_t*>(rgb.data()) + (y * width + x) * 3;
        sum.r += p[0];
        sum.g += p[1];
        sum.b += p[2];
        ++n;
      }
    }
    if (n == 0) return sum;
    return Rgb{sum.r / n, sum.g / n, sum.b / n};
  }
};

// For each time in `seconds` on the recording's timeline, the first video
// frame at or after it (the last frame past the end), all decoded in one
// ffmpeg run; empty frames when decoding fails.
std::vector<Frame> FramesAt(const ProbedRecording& p, const std::vector<double>& seconds) {
  std::vector<int64_t> pts;
  for (const auto& packet : p.video.packets) pts.push_back(packet.pts);
  std::sort(pts.begin(), pts.end());
  std::vector<Frame> frames(seconds.size());
  if (pts.empty()) return frames;
  // Frame numbers in presentation order, as the select filter counts them.
  std::vector<size_t> wanted;
  for (double s : seconds) {
    const auto at = std::lower_bound(pts.begin(), pts.end(), static_cast<int64_t>(std::ceil(s * 1000)));
    wanted.push_back(at == pts.end() ? pts.size() - 1 : static_cast<size_t>(at - pts.begin()));
  }
  std::vector<size_t> distinct = wanted;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::string select = "select=";
  for (size_t i = 0; i < distinct.size(); ++i) {
    select += (i ? "+eq(n\\," : "eq(n\\,") + std::to_string(distinct[i]) + ")";
  }
  int status = -1;
  const std::string out =
      RunCommand("ffmpeg -nostdin -v error -i " + ShellQuoted(p.path) + " -map 0:v:0 -vf " +
                     ShellQuoted(select) + " -fps_mode passthrough -f rawvideo -pix_fmt rgb24 - 2>/dev/null",
                 &status);
  const size_t size = static_cast<size_t>(p.video.width) * p.video.height * 3;
  if (status != 0 || out.size() != size * distinct.size()) return frames;
  for (size_t i = 0; i < seconds.size(); ++i) {
    const size_t k = static_cast<size_t>(
        std::lower_bound(distinct.begin(), distinct.end(), wanted[i]) - distinct.begin());
    frames[i].width = p.video.width;
    frames[i].height = p.video.height;
    frames[i].rgb = out.substr(k * size, size);
  }
  return frames;
}

bool Near(const Rgb& c, const Rgb& want, double tolerance) {
  return std::fabs(c.r - want.r) <= tolerance && std::fabs(c.g - want.g) <= tolerance &&
         std::fabs(c.b - want.b) <= tolerance;
}
std::string Text(const Rgb& c) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "(%.0f, %.0f, %.0f)", c.r, c.g, c.b);
  return buf;
}
const Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255};

// Corner of the camera stand-in's orientation marker in RGBA rows: 0
// top-left, 1 top-right; 100 + the corner when the picture is upside down.
int MarkerCorner(const plat::Image& image) {
  const int w = image.width(), h = image.height();
  const int stride = image.bytesPerRow() ? image.bytesPerRow() : w * 4;
  std::vector<uint8_t> luma(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = image.data() + y * stride + x * 4;
      luma[y * w + x] = static_cast<uint8_t>((66 * p[0] + 129 * p[1] + 25 * p[2] + 128) / 256 + 16);
    }
  }
  const int corner = plat::FindOrientationMarker(luma.data(), w, w, h);
  if (corner == 0 || corner == 1) return corner;
  std::vector<uint8_t> flipped(luma.size());
  for (int y = 0; y < h; ++y) std::memcpy(&flipped[y * w], &luma[(h - 1 - y) * w], w);
  const int over = plat::FindOrientationMarker(flipped.data(), w, w, h);
  return over == 0 || over == 1 ? 100 + over : -1;
}

class PusherPicturesE2eSerialIntegrationTest : public PushE2eTest {
 protected:
  void SetMoreDelegates() override {
    pusher_->setCustomFilterDelegate(frames_);
    pusher_->setCustomDetectorDelegate(frames_);
    pusher_->setSnapshotDelegate(frames_);
  }
  void StopAndForget() {
    DestroyPusher();
    server_->Stop();
  }
  std::shared_ptr<api_testing::RecordingFrameDelegates> frames_ =
      std::make_shared<api_testing::RecordingFrameDelegates>();
};

// A configured red watermark at (0.1, 0.1), 0.2 wide, and an animated one
// centred at (0.75, 0.25); the static one is hidden 3 s into the push.
TEST_F(PusherPicturesE2eSerialIntegrationTest, WatermarksReachTheRecording) {
  const std::string red = SolidPng(dir_.path() + "/red.png", "red", 64, 32);
  ASSERT_FALSE(red.empty());
  const std::string adon = AdonFolder(dir_.path() + "/adon");
  ASSERT_FALSE(adon.empty());
  auto config = std::make_shared<TovaLivePushConfig>();
  config->addWatermarkWithPath(red, 0.1, 0.1, 0.2);
  ASSERT_NO_FATAL_FAILURE(StartPreviewWith(config));
  EXPECT_GE(pusher_->addDynamicWaterMarkImageDataWithPath(adon, 0.75f, 0.25f, 0.25f, 0.1f), 0);
  const auto started = StartPush(StreamUrl("marks"));
  // Times count from the first frames sent, which place them on the
  // recording's timeline: an instrumented build's render can open the
  // recording with a picture taken seconds before the push.
  const api_testing::FirstFrameSent sent = WaitForFirstFrameSent();
  const auto flowing = std::max(started, sent.at);
  std::this_thread::sleep_until(flowing + std::chrono::seconds(3));
  const auto hide_call = Clock::now();
  pusher_->setWatermarkVisible(false);
  const double t = PushAndStop(started, SecondsBetween(started, flowing) + 5.0);
  StopAndForget();

  const std::string path = OnlyRecording("marks");
  const ProbedRecording p = ProbeRecording(path);
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(CheckDecoding(p), "");
  api_testing::ExpectNoStall(p);
  api_testing::ExpectSoundThroughout(p);
  ASSERT_FALSE(p.audio.packets.empty());
  // On the recording's timeline (FirstFrameSent).
  const double first_audio = p.audio.packets.front().pts / 1000.0;
  const double hidden_at = first_audio + SecondsBetween(sent.at, hide_call);
  const double end = first_audio + SecondsBetween(sent.at, started) + t;
  const double from = first_audio + SecondsBetween(sent.at, flowing);
  // The samples: one before the static watermark is hidden, one after, and
  // every 0.25 s over the push for the animated one.
  std::vector<double> times = {from + 1.5, std::min(end - 0.3, hidden_at + 1.0)};
  for (double s = from + 0.3; s < end - 0.2; s += 0.25) times.push_back(s);
  const std::vector<Frame> frames = FramesAt(p, times);
  // The watermark: x 0.1..0.3, y 0.1..0.1 + 544 x (32 x 0.2 / 64) / 960.
  const double bottom = 0.1 + 544.0 * (32 * 0.2 / 64) / 960.0;
  const double mx = 0.02, my = 0.01;  // an inner margin against chroma bleeding
  const Frame& before = frames[0];
  ASSERT_FALSE(before.rgb.empty());
  const Rgb inside = before.Mean(0.1 + mx, 0.1 + my, 0.3 - mx, bottom - my);
  const Rgb outside = before.Mean(0.4, 0.1 + my, 0.6, bottom - my);
  const Frame& after = frames[1];
  ASSERT_FALSE(after.rgb.empty());
  const Rgb hidden = after.Mean(0.1 + mx, 0.1 + my, 0.3 - mx, bottom - my);
  std::printf("watermark %s, beside it %s, hidden at %.2f s of %.2f s on the recording (media "
              "from %.2f s): %s\n",
              Text(inside).c_str(), Text(outside).c_str(), hidden_at, end, from,
              Text(hidden).c_str());
  EXPECT_TRUE(Near(inside, kRed, 25)) << Text(inside);
  EXPECT_FALSE(Near(outside, kRed, 60)) << Text(outside);
  EXPECT_FALSE(Near(hidden, kRed, 60)) << Text(hidden);

  // The animated watermark shows each of its pictures over the push.
  bool seen[3] = {false, false, false};
  const Rgb colours[3] = {kRed, kGreen, kBlue};
  for (size_t k = 2; k < frames.size(); ++k) {
    const Frame& f = frames[k];
    if (f.rgb.empty()) continue;
    const Rgb c = f.Mean(0.75 - 0.08, 0.25 - 0.02, 0.75 + 0.08, 0.25 + 0.02);
    for (int i = 0; i < 3; ++i) seen[i] = seen[i] || Near(c, colours[i], 40);
  }
  EXPECT_TRUE(seen[0] && seen[1] && seen[2])
      << "red " << seen[0] << " green " << seen[1] << " blue " << seen[2];
}

TEST_F(PusherPicturesE2eSerialIntegrationTest, SnapshotsArriveOnScheduleAndUpright) {
  auto config = std::make_shared<TovaLivePushConfig>();
  config->setCameraType(0);  // the back camera does not mirror at capture
  ASSERT_FALSE(config->previewMirror());
  ASSERT_NO_FATAL_FAILURE(StartPreviewWith(config));
  const plat::Size size = config->getPushResolution();
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  // Asked once the render draws: an instrumented build's render takes
  // seconds over its first pictures.
  ASSERT_TRUE(frames_->WaitFor("onProcess", 5, 20000)) << "the render drew no 5 pictures";
  const auto asked = Clock::now();
  test_support::RunWaitMeter meter;
  const int drawn_before = frames_->Count("onProcess");
  pusher_->snapshot(3, 500);
  ASSERT_TRUE(frames_->WaitFor("onSnapshot", 3, 5000)) << "fewer than three snapshots";
  const test_support::RunWait wait = meter.Stop();
  const int drawn = frames_->Count("onProcess") - drawn_before;
  std::vector<api_testing::FrameCall> shots;
  for (const auto& c : frames_->Calls()) {
    if (c.text.rfind("onSnapshot", 0) == 0) shots.push_back(c);
  }
  ASSERT_EQ(shots.size(), 3u);
  std::sort(shots.begin(), shots.end(),
            [](const auto& a, const auto& b) { return a.at < b.at; });
  // The first snapshot is of the first picture captured after the render
  // queue took the call: it comes within 0.15 s of the call, and the schedule
  // is judged from it, each snapshot within 0.15 s of its time. Both grow only
  // by how long the process's threads were kept waiting to run meanwhile, up
  // to the time other processes took the CPUs and by their part of the CPUs'
  // busy time (its own threads keeping one another waiting excuse nothing):
  // as RunWait::excused_s counts them, and as a snapshot
  // rides on one picture from the camera through the render, by the waits of
  // every run shared over the pictures the render drew. The first snapshot's
  // road holds four pictures' waits: the call waits on the render queue
  // behind the pictures queued before it, then the next picture goes the
  // whole road and is read back (beside three busy loops a CPU it took up to
  // 3.7). The spacing's stays below the spacing itself. An instrumented
  // build's render queue takes the call late: its first snapshot comes
  // within a second (two under ThreadSanitizer, where that picture's road to
  // the render adds up to a second), the spacing within 0.4 s.
  const bool instrumented = kSanitizerBuild || kThreadSanitizerBuild;
  const double road_waits =
      test_support::ExcusedWaiting(wait.raw_threads_s + wait.steal_s, wait.busy_s, wait.own_s);
  const double per_picture = drawn > 0 ? road_waits / drawn : 0;
  const double kept = wait.excused_s() + per_picture;
  const double tolerance = std::min(0.45, (instrumented ? 0.4 : 0.15) + kept);
  // At most an instrumented build's second: beside three busy loops a CPU it took up to 0.71 s.
  const double first_within = instrumented ? (kThreadSanitizerBuild ? 2.0 : 1.0)
                                           : std::min(1.0, 0.15 + wait.excused_s() + 4 * per_picture);
  std::printf("first snapshot judged within %.3f s, the spacing within %.3f s; %d pictures drawn, %.3f s "
              "of waiting a picture; the process's threads %s\n",
              first_within, tolerance, drawn, per_picture, wait.Text().c_str());
  const double first = SecondsBetween(asked, shots[0].at);
  EXPECT_LT(first, first_within);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& shot = shots[i];
    const double after = SecondsBetween(asked, shot.at);
    std::printf("snapshot %d: %.3f s after the call on %s\n", i, after, shot.thread.c_str());
    EXPECT_NEAR(after - first, 0.5 * i, tolerance);
    EXPECT_EQ(shot.thread, "global_queue");
    EXPECT_EQ(shot.pusher, pusher_.get());
    ASSERT_TRUE(shot.image);
    const plat::Image& image = *shot.image;
    EXPECT_EQ(image.width(), static_cast<int>(size.width));
    EXPECT_EQ(image.height(), static_cast<int>(size.height));
    // Upright, and as the back camera sees it (top-right in portrait).
    EXPECT_EQ(MarkerCorner(image), 1);
    int transparent = 0;
    const int stride = image.bytesPerRow();
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) transparent += image.data()[y * stride + x * 4 + 3] == 0;
    }
    EXPECT_EQ(transparent, 0);
  }
  // Kept for inspection beside the test's other output (the working directory).
  RunCommand("mkdir -p test_output");
  const std::string png = "test_output/PusherPicturesE2e.snapshot.png";
  EXPECT_TRUE(shots[1].image->WritePng(png));
  std::printf("snapshot written to %s\n", png.c_str());
  frames_->Clear();  // the pictures go with the images
  StopAndForget();
}

TEST_F(PusherPicturesE2eSerialIntegrationTest, FilterAndDetectorSeeEveryFrame) {
  ASSERT_NO_FATAL_FAILURE(StartPreviewWith(std::make_shared<TovaLivePushConfig>()));
  // Counted once the render draws and the detector sees: an instrumented
  // build's render takes seconds over its first pictures.
  ASSERT_TRUE(frames_->WaitFor("onProcess", 5, 20000)) << "the render drew no 5 pictures";
  ASSERT_TRUE(frames_->WaitFor("onDetectorProcess", 5, 20000)) << "the detector saw no 5 pictures";
  const auto started = Clock::now();
  const int64_t camera_at_start = plat::CaptureVideoDataOutput::stats().delivered;
  const int processed_at_start = frames_->Count("onProcess");
  const int detected_at_start = frames_->Count("onDetectorProcess");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const int processed_before_stop = frames_->Count("onProcess");
  const int detected_before_stop = frames_->Count("onDetectorProcess");
  const int64_t camera = plat::CaptureVideoDataOutput::stats().delivered - camera_at_start;
  pusher_->stopPreview();
  ASSERT_TRUE(frames_->WaitFor("onDestory", 1, 5000)) << "no onDestory at preview stop";
  const double t = SecondsBetween(started, Clock::now());
  const auto calls = frames_->Calls();
  int creates = 0, processed = 0, detected = 0, destroys = 0;
  for (const auto& c : calls) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.pusher, pusher_.get());
    if (c.text.rfind("onCreate ", 0) == 0) {
      ++creates;
      EXPECT_NE(c.text, "onCreate 0") << "a null GL context";
      EXPECT_EQ(c.thread, "VideoRender6_tid");
    } else if (c.text.rfind("onProcess", 0) == 0) {
      ++processed;
      EXPECT_EQ(c.thread, "VideoRender6_tid");
    } else if (c.text == "onDestory") {
      ++destroys;
      EXPECT_EQ(c.thread, "VideoRender6_tid");
    } else if (c.text.rfind("onDetectorProcess", 0) == 0) {
      ++detected;
      EXPECT_EQ(c.thread, "VideoDet13_tid");
    }
  }
  std::printf("%.2f s of preview: %d filter calls, %d detector calls; in 2 s of it %lld camera "
              "pictures, %d filter and %d detector calls\n",
              t, processed, detected, static_cast<long long>(camera),
              processed_before_stop - processed_at_start, detected_before_stop - detected_at_start);
  EXPECT_EQ(creates, 1);
  EXPECT_EQ(destroys, 1);
  // The camera's pictures reach the render and the detector, a loaded
  // machine's late ones aside; instrumented builds keep up less.
  const double share = kSanitizerBuild || kThreadSanitizerBuild ? 0.1 : 2.0 / 3;
  EXPECT_GE(processed_before_stop - processed_at_start, share * camera) << camera << " pictures";
  EXPECT_GE(detected_before_stop - detected_at_start, share * camera) << camera << " pictures";
  // Pictures in flight at either end of the window.
  EXPECT_LE(processed_before_stop - processed_at_start, camera + 6) << camera << " pictures";
  DestroyPusher();
}

}  // namespace
