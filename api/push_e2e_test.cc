// End to end: a pusher with the default engine previews the synthetic camera
// into an off-screen view and pushes camera and microphone to a private nginx;
// ffprobe and ffmpeg check what nginx recorded.
#include <dirent.h>
#include <stdio.h>
#include <sys/wait.h>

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
#include "api/testing/recording_delegates.h"
#include "api/tova_live_pusher_delegates.h"
#include "audio/testing/aac_test_util.h"
#include "audio/testing/music_test_util.h"
#include "platform/audio_session/audio_session.h"
#include "platform/audio_unit/audio_unit.h"
#include "platform/device/application.h"
#include "platform/thread/thread.h"
#include "platform/view/view.h"
#include "publish/testing/rtmp_server_helper.h"
#include "testing/command.h"
#include "testing/recording_check.h"

namespace {

using avcore::testing::CheckDecoding;
using avcore::testing::FrameSpacing;
using avcore::testing::MeasureFrameSpacing;
using avcore::testing::MissingPeers;
using avcore::testing::ProbedRecording;
using avcore::testing::ProbeRecording;
using avcore::testing::RtmpServerHelper;
using avcore::testing::RunCommand;
using avcore::testing::ShellQuoted;
using avcore::testing::TempDir;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif
// ThreadSanitizer runs the pipeline several times slower than real time:
// only a part of the frames is made, and the counts are not judged.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizerBuild = true;
#else
constexpr bool kThreadSanitizerBuild = false;
#endif

double SecondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// ---------------------------------------------------------------------------
// Recordings.

// The files nginx recorded for `stream` ("<stream>-<unix time>.flv"), oldest first.
std::vector<std::string> Recordings(const std::string& dir, const std::string& stream) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.rfind(stream + "-", 0) == 0 && name.size() > 4 &&
          name.compare(name.size() - 4, 4, ".flv") == 0)
        names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (auto& name : names) name = dir + "/" + name;
  return names;
}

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

// Every check on the recording of one push of `t` seconds, as gtest failures.
void CheckRecording(const std::string& path, double t, int audio_tolerance) {
  SCOPED_TRACE("recording " + path + ", push time " + std::to_string(t) + " s");
  const ProbedRecording p = ProbeRecording(path);
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.video.count, 1);
  EXPECT_EQ(p.video.codec, "h264");
  EXPECT_EQ(p.video.width, 544);
  EXPECT_EQ(p.video.height, 960);
  if (kThreadSanitizerBuild) {
    EXPECT_GT(p.video.frames, t);
  } else if (kSanitizerBuild) {
    EXPECT_GE(p.video.frames, 10 * t);
  } else {
    EXPECT_NEAR(p.video.frames, 20 * t, 2 * t);
  }
  EXPECT_EQ(p.audio.count, 1);
  EXPECT_EQ(p.audio.codec, "aac");
  EXPECT_EQ(p.audio.sample_rate, 48000);
  EXPECT_EQ(p.audio.channels, 1);
  if (kThreadSanitizerBuild) {
    EXPECT_GT(p.audio.frames, 48000 * t / 1024 / 2);
  } else {
    EXPECT_NEAR(p.audio.frames, 48000 * t / 1024, audio_tolerance);
  }
  if (kThreadSanitizerBuild) {
    // Instrumented, the video road runs seconds behind the camera, and the
    // opening key frame can be that much older than the first audio.
    EXPECT_GE(p.duration_s, t - 1.0);
    EXPECT_LE(p.duration_s, t + 5.0);
  } else {
    EXPECT_NEAR(p.duration_s, t, 1.0);
  }
  EXPECT_EQ(CheckDecoding(p), "");
  const double rms = AudioRmsDbfs(path);
  EXPECT_GT(rms, -50.0) << "the decoded audio is silent";
  std::printf("t %.3f s: video %s %dx%d %lld frames, audio %s %d Hz %d ch %lld frames, "
              "duration %.3f s, audio RMS %.1f dBFS\n",
              t, p.video.codec.c_str(), p.video.width, p.video.height,
              static_cast<long long>(p.video.frames), p.audio.codec.c_str(), p.audio.sample_rate,
              p.audio.channels, static_cast<long long>(p.audio.frames), p.duration_s, rms);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Delegate calls and statuses.

using Call = api_testing::DelegateCall;

// Every delegate call with the pusher's status at the time.
class Recorder : public api_testing::RecordingDelegates {
 public:
  // Waits until `name` has been called `n` times; false on time-out.
  bool WaitFor(const std::string& name, double seconds, int n = 1) {
    return RecordingDelegates::WaitFor(name, n, static_cast<int>(seconds * 1000));
  }
  int Count(const std::string& name) {
    const auto names = Names();
    return static_cast<int>(std::count(names.begin(), names.end(), name));
  }
  // The n-th call of `name` (from 0); a call with no method when there is none.
  Call Nth(const std::string& name, int n = 0) {
    for (const Call& c : Calls())
      if (c.method == name && n-- == 0) return c;
    return Call{};
  }
  std::vector<std::string> Names() { return Methods(); }
  // Position of the first call of `name` at or after `from`; -1 when none.
  int IndexOf(const std::string& name, int from = 0) {
    const auto names = Names();
    for (int i = from; i < static_cast<int>(names.size()); ++i)
      if (names[i] == name) return i;
    return -1;
  }
};

// The pusher status seen just before the pusher handles each engine event.
class EventStatuses {
 public:
  void Seen(TovaLivePusher* pusher, int event) {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back({static_cast<uint32_t>(event), pusher->getLiveStatus(), Clock::now()});
  }
  // Status before the n-th event `code` (from 0), -1 when there was none.
  int64_t StatusBefore(uint32_t code, int n = 0) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& e : seen_)
      if (e.code == code && n-- == 0) return e.status;
    return -1;
  }
  bool TimeOf(uint32_t code, int n, Clock::time_point* at) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& e : seen_)
      if (e.code == code && n-- == 0) {
        *at = e.at;
        return true;
      }
    return false;
  }

 private:
  struct Seen_ {
    uint32_t code;
    int64_t status;
    Clock::time_point at;
  };
  std::mutex mu_;
  std::vector<Seen_> seen_;
};

constexpr uint32_t kPushStartedEvent = 0xF0030901;
constexpr uint32_t kPushStoppedEvent = 0xF0030902;
constexpr uint32_t kReconnectSucceededEvent = 0xF0030906;
constexpr int64_t kReconnectFailCode = 0x30020906;

class PushE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    case_start_ = Clock::now();
    ASSERT_EQ(MissingPeers(), "");
    ASSERT_FALSE(dir_.path().empty());
    log_dir_ = dir_.path() + "/logs";
    TovaLiveBase::setLogPath(log_dir_, 1024);
    server_ = std::make_unique<RtmpServerHelper>(dir_.path() + "/rtmp");
    ASSERT_TRUE(server_->ok()) << server_->error();
    TovaLivePusher::setEngineEventObserverForTesting(
        [statuses = statuses_](TovaLivePusher* pusher, int event) {
          statuses->Seen(pusher, event);
        });
  }

  void TearDown() override {
    if (pusher_) {
      pusher_->stopPreview();
      pusher_->destory();
      pusher_.reset();
    }
    TovaLivePusher::setEngineEventObserverForTesting(nullptr);
    server_.reset();
    EXPECT_LT(SecondsBetween(case_start_, Clock::now()), case_limit_s_)
        << "each case stays under " << case_limit_s_ << " s";
    if (HasFailure()) {
      dir_.keep();
      std::fprintf(stderr, "kept %s\n", dir_.path().c_str());
    }
  }

  std::string StreamUrl(const std::string& stream) const { return server_->url() + "/" + stream; }

  // A pusher with the default configuration but for its resolution (the
  // default 4 is 544x960), previewing into a view of the push size.
  void StartPreview(int64_t resolution = 4) {
    auto config = resolution == 4 ? std::make_shared<TovaLivePushConfig>()
                                  : TovaLivePushConfig::initWithResolution(resolution);
    ASSERT_EQ(config->resolution(), resolution);
    ASSERT_EQ(config->fps(), 20);
    ASSERT_EQ(config->audioSampleRate(), 48000);
    ASSERT_EQ(config->audioChannel(), 1);
    pusher_ = TovaLivePusher::initWithConfig(config);
    ASSERT_TRUE(pusher_);
    pusher_->setInfoDelegate(recorder_);
    pusher_->setNetworkDelegate(recorder_);
    pusher_->setErrorDelegate(recorder_);
    const plat::Size size = config->getPushResolution();
    view_ = plat::View::Create(plat::Rect{0, 0, size.width, size.height});
    ASSERT_EQ(pusher_->startPreview(view_), 0);
    ASSERT_TRUE(recorder_->WaitFor("onPreviewStarted", 5)) << "no onPreviewStarted";
    EXPECT_EQ(pusher_->getLiveStatus(), 3);
  }

  // Starts a push and waits for onPushStarted (within 3 s); returns its time.
  Clock::time_point StartPush(const std::string& url) {
    const int before = recorder_->Count("onPushStarted");
    const auto call = Clock::now();
    EXPECT_EQ(pusher_->startPushWithURL(url), 0);
    EXPECT_TRUE(recorder_->WaitFor("onPushStarted", 3, before + 1)) << "no onPushStarted in 3 s";
    const Call started = recorder_->Nth("onPushStarted", before);
    EXPECT_EQ(started.status, 5);
    EXPECT_EQ(pusher_->getLiveStatus(), 5);
    EXPECT_LT(SecondsBetween(call, started.at), 3.0);
    EXPECT_TRUE(pusher_->isPushing());
    return started.at;
  }

  // Pushes until `seconds` after `started`, stops, waits for onPushStoped;
  // returns t, from onPushStarted to the stopPush call.
  double PushAndStop(Clock::time_point started, double seconds) {
    std::this_thread::sleep_until(started + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(seconds)));
    const int before = recorder_->Count("onPushStoped");
    const auto stop = Clock::now();
    EXPECT_EQ(pusher_->stopPush(), 0);
    EXPECT_TRUE(recorder_->WaitFor("onPushStoped", 5, before + 1)) << "no onPushStoped";
    EXPECT_EQ(recorder_->Nth("onPushStoped", before).status, 3);
    EXPECT_EQ(pusher_->getLiveStatus(), 3);
    return SecondsBetween(started, stop);
  }

  // Statuses 3 -> 4 -> 5 -> 6 -> 3 around the n-th push.
  void ExpectPushStatuses(int n) {
    SCOPED_TRACE("push " + std::to_string(n + 1));
    EXPECT_EQ(statuses_->StatusBefore(kPushStartedEvent, n), 4);
    EXPECT_EQ(recorder_->Nth("onPushStarted", n).status, 5);
    EXPECT_EQ(statuses_->StatusBefore(kPushStoppedEvent, n), 6);
    EXPECT_EQ(recorder_->Nth("onPushStoped", n).status, 3);
  }

  // The only recording of `stream`, once nginx has closed it.
  std::string OnlyRecording(const std::string& stream) {
    const auto files = Recordings(server_->record_dir(), stream);
    EXPECT_EQ(files.size(), 1u) << "recordings of " << stream;
    return files.empty() ? std::string() : files.back();
  }

  Clock::time_point case_start_;
  double case_limit_s_ = 30;
  TempDir dir_{"lumen_e2e_"};
  std::string log_dir_;
  std::unique_ptr<RtmpServerHelper> server_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<EventStatuses> statuses_ = std::make_shared<EventStatuses>();
  std::shared_ptr<plat::View> view_;
  std::shared_ptr<TovaLivePusher> pusher_;
};

class PushE2eSerialIntegrationTest : public PushE2eTest {};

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
  EXPECT_EQ(pusher_->getPushURL(), url);
  // The clock asked its loopback server, and network time now comes from it.
  EXPECT_GE(network_time.server().RequestCount(), 1u);
  const int64_t local_ms = NtpNetWorkTime::localNowMs();
  EXPECT_NEAR(static_cast<double>(NtpNetWorkTime::getInstance()->getNetWorkTime()),
              static_cast<double>(local_ms - 20), 10.0);  // the server is 20 ms behind
  EXPECT_LT(NtpNetWorkTime::getInstance()->state().bestMaxDiffMs, 127.0);

  EXPECT_EQ(pusher_->getLiveStatus(), 3);
  const double t2 = PushAndStop(StartPush(StreamUrl("e2e2")), 5.0);
  ExpectPushStatuses(0);
  ExpectPushStatuses(1);

  pusher_->stopPreview();
  pusher_->destory();
  pusher_.reset();
  server_->Stop();
  CheckRecording(OnlyRecording("e2e1"), t1, 25);
  CheckRecording(OnlyRecording("e2e2"), t2, 15);
  // The push URL reaches the log files only without its query.
  EXPECT_TRUE(AnyFileContains(log_dir_, server_->url() + "/"));
  EXPECT_FALSE(AnyFileContains(log_dir_, auth)) << "the auth_key value reached the log files";
  EXPECT_FALSE(AnyFileContains(log_dir_, "auth_key"));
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
  pusher_->stopPreview();
  pusher_->destory();
  pusher_.reset();
  server_->Stop();
  const auto files = Recordings(server_->record_dir(), "e2e3");
  ASSERT_EQ(files.size(), 2u) << "one recording before the restart, one after";
  const ProbedRecording after = ProbeRecording(files.back());
  EXPECT_EQ(CheckDecoding(after), "");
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

TEST_F(PushE2eSerialIntegrationTest, RealTimeUrlFailsWithoutHarmToALaterRtmpPush) {
  ASSERT_NO_FATAL_FAILURE(StartPreview());
  EXPECT_LT(pusher_->startPushWithURL("bolt://127.0.0.1/live/x"), 0);
  EXPECT_EQ(recorder_->Count("onPushStarted"), 0);

  const double t = PushAndStop(StartPush(StreamUrl("e2e5")), 3.0);
  pusher_->stopPreview();
  pusher_->destory();
  pusher_.reset();
  server_->Stop();
  const std::string path = OnlyRecording("e2e5");
  const ProbedRecording p = ProbeRecording(path);
  EXPECT_EQ(CheckDecoding(p), "");
  EXPECT_EQ(p.video.codec, "h264");
  EXPECT_EQ(p.audio.codec, "aac");
  EXPECT_NEAR(p.duration_s, t, 1.0);
}

// A push of 20 s at 20 fps, resolution 2 (368x640) or 5 (720x1280): every
// video frame carries its capture time, so consecutive frames lie whole frame
// intervals apart (a dropped frame leaves a gap). Prints the figures: the
// share of spacings within 10 ms of the grid, dropped frames and how far the
// spacings stray from the grid.
class PushE2eSlowTest : public PushE2eTest, public ::testing::WithParamInterface<int64_t> {};

TEST_P(PushE2eSlowTest, VideoFramesStayOnTheFrameGrid) {
  case_limit_s_ = 60;
  ASSERT_NO_FATAL_FAILURE(StartPreview(GetParam()));
  const double t = PushAndStop(StartPush(StreamUrl("grid")), 20.0);
  pusher_->stopPreview();
  pusher_->destory();
  pusher_.reset();
  server_->Stop();
  const ProbedRecording rec = ProbeRecording(OnlyRecording("grid"));
  ASSERT_EQ(rec.error, "");
  EXPECT_EQ(CheckDecoding(rec), "");
  ASSERT_FALSE(rec.video.packets.empty());
  ASSERT_FALSE(rec.audio.packets.empty());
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
class PusherOperationsE2eSerialIntegrationTest : public PushE2eTest {
 protected:
  void StopAndForget() {
    pusher_->stopPreview();
    pusher_->destory();
    pusher_.reset();
    server_->Stop();
  }
  void SleepUntil(Clock::time_point at) { std::this_thread::sleep_until(at); }
};

TEST_F(PusherOperationsE2eSerialIntegrationTest, MuteSilencesTheRecordedAudio) {
  ASSERT_NO_FATAL_FAILURE(StartPreview());
  const auto started = StartPush(StreamUrl("mute"));
  SleepUntil(started + std::chrono::seconds(5));
  const double mute_at = SecondsBetween(started, Clock::now());
  EXPECT_EQ(pusher_->setMute(true), 0);
  const double t = PushAndStop(started, 10.0);
  StopAndForget();
  const std::string path = OnlyRecording("mute");
  const ProbedRecording p = ProbeRecording(path);
  EXPECT_EQ(CheckDecoding(p), "");
  const double before = AudioRmsDbfsBetween(path, 0.5, mute_at - 0.5);
  const double after = AudioRmsDbfsBetween(path, mute_at + 0.5, t - 0.2);
  std::printf("mute at %.3f s of %.3f s: %.1f dBFS before, %.1f dBFS from 0.5 s after\n",
              mute_at, t, before, after);
  EXPECT_GT(before, -50.0);
  EXPECT_LT(after, -60.0);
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
  SleepUntil(started + std::chrono::seconds(2));
  const double music_at = SecondsBetween(started, Clock::now());
  EXPECT_EQ(pusher_->startBGMWithMusicPathAsync(song), 0);
  ASSERT_TRUE(recorder_->WaitFor("onStarted", 1)) << "no onStarted";
  EXPECT_TRUE(recorder_->WaitFor("onProgress", 1)) << "no onProgress";
  SleepUntil(started + std::chrono::seconds(5));
  EXPECT_EQ(pusher_->pauseBGM(), 0);
  EXPECT_TRUE(recorder_->WaitFor("onPaused", 1)) << "no onPaused";
  const double paused_at = SecondsBetween(started, Clock::now());
  SleepUntil(started + std::chrono::seconds(6));
  EXPECT_EQ(pusher_->resumeBGM(), 0);
  EXPECT_TRUE(recorder_->WaitFor("onResumed", 1)) << "no onResumed";
  SleepUntil(started + std::chrono::seconds(7));
  EXPECT_EQ(pusher_->stopBGMAsync(), 0);
  EXPECT_TRUE(recorder_->WaitFor("onStoped", 1)) << "no onStoped";
  const double stopped_at = SecondsBetween(started, Clock::now());
  const double t = PushAndStop(started, 9.0);
  StopAndForget();
  EXPECT_EQ(recorder_->Count("onOpenFailed"), 0);
  const std::string path = OnlyRecording("bgm");
  ASSERT_EQ(CheckDecoding(ProbeRecording(path)), "");
  // Power at 440 Hz of the recorded audio between two times.
  auto tone_db = [&](double from, double to) {
    const auto pcm = audio_test::Decode("-i " + ShellQuoted(path) + " -ss " +
                                        std::to_string(from) + " -to " + std::to_string(to) +
                                        " -map 0:a:0 -ac 1 -ar 16000");
    audio_test::SineFit fit;
    audio_test::FitAt(audio_test::Channel(pcm, 1, 0), 16000, 440.0, &fit);
    return fit.signal_db;
  };
  const double before = tone_db(0.5, music_at - 0.2);
  const double playing = tone_db(music_at + 1.0, paused_at - 0.3);
  const double after = tone_db(stopped_at + 0.8, t - 0.2);
  const auto music = audio_test::Decode("-i " + ShellQuoted(path) + " -ss " +
                                        std::to_string(music_at + 1.0) + " -to " +
                                        std::to_string(paused_at - 0.3) + " -map 0:a:0 -ac 1 -ar 16000");
  const auto fit = audio_test::FitSine(audio_test::Channel(music, 1, 0), 16000, 440.0);
  std::printf("music at %.2f s, paused at %.2f s, stopped at %.2f s of %.2f s: 440 Hz at "
              "%.1f dB before, %.1f dB playing (fit %.2f Hz), %.1f dB after\n",
              music_at, paused_at, stopped_at, t, before, playing, fit.frequency, after);
  EXPECT_NEAR(fit.frequency, 440.0, 1.0);
  EXPECT_GT(playing, before + 20.0);
  EXPECT_GT(playing, after + 20.0);
}

TEST_F(PusherOperationsE2eSerialIntegrationTest, AudioOnlyPushIsRecordedAndMuted) {
  auto config = std::make_shared<TovaLivePushConfig>();
  config->setAudioOnly(true);
  pusher_ = TovaLivePusher::initWithConfig(config);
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
  const double before = AudioRmsDbfsBetween(path, 0.5, mute_at - 0.5);
  const double after = AudioRmsDbfsBetween(path, mute_at + 0.5, t - 0.2);
  std::printf("audio only, mute at %.3f s of %.3f s: %.1f dBFS before, %.1f dBFS after\n",
              mute_at, t, before, after);
  EXPECT_GT(before, -50.0);
  EXPECT_LT(after, -60.0);
}

TEST_F(PusherOperationsE2eSerialIntegrationTest, SwitchCameraKeepsThePushRunning) {
  ASSERT_NO_FATAL_FAILURE(StartPreview());
  const auto started = StartPush(StreamUrl("switch"));
  SleepUntil(started + std::chrono::seconds(3));
  EXPECT_EQ(pusher_->switchCamera(), 0);
  const double t = PushAndStop(started, 6.0);
  StopAndForget();
  EXPECT_EQ(recorder_->Count("onSystemError"), 0);
  EXPECT_EQ(recorder_->Count("onSDKError"), 0);
  const ProbedRecording p = ProbeRecording(OnlyRecording("switch"));
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(CheckDecoding(p), "");
  std::printf("switch camera: t %.3f s, %lld video frames\n", t,
              static_cast<long long>(p.video.frames));
  if (kThreadSanitizerBuild) {
    EXPECT_GT(p.video.frames, t);
  } else if (kSanitizerBuild) {
    EXPECT_GE(p.video.frames, 10 * t);
  } else {
    EXPECT_NEAR(p.video.frames, 20 * t, 2 * t);
  }
}

TEST_F(PusherOperationsE2eSerialIntegrationTest, TripToTheBackgroundLeavesADecodableRecording) {
  ASSERT_NO_FATAL_FAILURE(StartPreview());
  const auto started = StartPush(StreamUrl("background"));
  SleepUntil(started + std::chrono::seconds(2));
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
  api::SetLivePusherEngineFactoryForTesting([]() -> std::unique_ptr<api::LivePusherEngine> {
    return std::make_unique<AllocationCountingEngine>(api::CreateNativeLivePusherEngine());
  });
  ASSERT_NO_FATAL_FAILURE(StartPreview());
  api::SetLivePusherEngineFactoryForTesting(nullptr);
  const auto started = StartPush(StreamUrl("samples"));
  auto delegate = std::make_shared<CountingAudioSamples>();
  SleepUntil(started + std::chrono::seconds(1));
  const auto set = Clock::now();
  const int64_t captured_before = plat::AudioIo::stats().input_callbacks;
  pusher_->setAudioSampleDelegate(delegate);
  SleepUntil(set + std::chrono::seconds(4));
  pusher_->setAudioSampleDelegate(nullptr);
  // Each I/O cycle of the unit captures IOBufferDuration of 10 ms blocks.
  const int64_t per_cycle = std::lround(plat::AudioSession::shared().IOBufferDuration() / 0.01);
  const int64_t captured =
      (plat::AudioIo::stats().input_callbacks - captured_before) * per_cycle;
  const auto removed = Clock::now();
  const int blocks = delegate->blocks.load();
  const double t = SecondsBetween(set, removed);
  std::printf("audio samples: %d blocks of %lld captured in %.3f s, %lld allocations on the way\n",
              blocks, static_cast<long long>(captured), t,
              static_cast<long long>(delegate->allocations.load()));
  // Every block the unit captured meanwhile, whatever the machine's load
  // made of the unit's pace (a block may be in flight at either end).
  EXPECT_GT(captured, 100);
  EXPECT_NEAR(blocks, captured, 2 * per_cycle);
  EXPECT_EQ(delegate->wrong_format.load(), 0);
  EXPECT_EQ(delegate->other_thread.load(), 0);
  EXPECT_EQ(delegate->allocations.load(), 0);
  SleepUntil(removed + std::chrono::milliseconds(200));
  // At most a block already inside the delegate's call when it was removed.
  EXPECT_LE(delegate->blocks.load(), blocks + 1) << "blocks after the removal";
  PushAndStop(started, 6.0);
}

}  // namespace
