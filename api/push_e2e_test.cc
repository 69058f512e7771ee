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
#include "api/ntp_network_time.h"
#include "api/testing/network_time_sandbox.h"
#include "api/testing/recording_delegates.h"
#include "api/tova_live_pusher_delegates.h"
#include "foundation/json/json.h"
#include "platform/thread/thread.h"
#include "platform/view/view.h"
#include "publish/testing/rtmp_server_helper.h"

namespace {

using avcore::testing::RtmpServerHelper;
using avcore::testing::TempDir;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif

double SecondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// ---------------------------------------------------------------------------
// Recordings.

std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Standard output and exit status of a shell command.
struct CommandResult {
  std::string out;
  int status = -1;
};

CommandResult Shell(const std::string& command) {
  CommandResult r;
  FILE* f = popen(command.c_str(), "r");
  if (!f) return r;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  const int st = pclose(f);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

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

struct StreamInfo {
  int count = 0;  // streams of this type
  std::string codec;
  int width = 0;
  int height = 0;
  int sample_rate = 0;
  int channels = 0;
  int64_t frames = 0;  // nb_read_frames
  std::vector<int64_t> dts;  // of its packets, in file order
};

struct ProbeResult {
  std::string error;  // empty when ffprobe's output was understood
  StreamInfo video;
  StreamInfo audio;
  double duration = 0;
};

int64_t IntOf(const JSON_Object* o, const char* name) {
  // ffprobe writes some figures as numbers and some as strings.
  const JSON_Value* v = json_object_get_value(o, name);
  if (json_value_get_type(v) == kJsonNumber) return static_cast<int64_t>(json_value_get_number(v));
  if (json_value_get_type(v) == kJsonString) return std::atoll(json_value_get_string(v));
  return 0;
}

ProbeResult Probe(const std::string& path) {
  ProbeResult p;
  const CommandResult r =
      Shell("ffprobe -v error -show_streams -show_packets -count_frames -show_format -of json " +
          Quoted(path) + " 2>/dev/null");
  if (r.status != 0) {
    p.error = "ffprobe exited with " + std::to_string(r.status);
    return p;
  }
  JSON_Value* root = json_parse_string(r.out.c_str());
  const JSON_Object* top = json_value_get_object(root);
  if (!top) {
    p.error = "ffprobe output is not JSON";
    json_value_free(root);
    return p;
  }
  std::map<int64_t, StreamInfo*> by_index;
  const JSON_Array* streams = json_value_get_array(json_object_get_value(top, "streams"));
  for (size_t i = 0; i < json_array_get_count(streams); ++i) {
    const JSON_Object* s = json_value_get_object(json_array_get_value(streams, i));
    const char* type = json_object_get_string(s, "codec_type");
    StreamInfo* info = type && std::string(type) == "video"   ? &p.video
                       : type && std::string(type) == "audio" ? &p.audio
                                                               : nullptr;
    if (!info) continue;
    if (++info->count > 1) continue;
    const char* codec = json_object_get_string(s, "codec_name");
    info->codec = codec ? codec : "";
    info->width = static_cast<int>(IntOf(s, "width"));
    info->height = static_cast<int>(IntOf(s, "height"));
    info->sample_rate = static_cast<int>(IntOf(s, "sample_rate"));
    info->channels = static_cast<int>(IntOf(s, "channels"));
    info->frames = IntOf(s, "nb_read_frames");
    by_index[IntOf(s, "index")] = info;
  }
  const JSON_Array* packets = json_value_get_array(json_object_get_value(top, "packets"));
  for (size_t i = 0; i < json_array_get_count(packets); ++i) {
    const JSON_Object* k = json_value_get_object(json_array_get_value(packets, i));
    auto it = by_index.find(IntOf(k, "stream_index"));
    if (it != by_index.end()) it->second->dts.push_back(IntOf(k, "dts"));
  }
  const JSON_Object* format = json_object_get_object(top, "format");
  const char* duration = json_object_get_string(format, "duration");
  p.duration = duration ? std::atof(duration) : 0;
  json_value_free(root);
  return p;
}

bool StrictlyIncreasing(const std::vector<int64_t>& v) {
  for (size_t i = 1; i < v.size(); ++i)
    if (v[i] <= v[i - 1]) return false;
  return true;
}

// Output of a full decode (empty when clean); *status gets ffmpeg's exit status.
std::string DecodeErrors(const std::string& path, int* status) {
  const CommandResult r =
      Shell("ffmpeg -nostdin -v error -i " + Quoted(path) + " -f null - 2>&1");
  *status = r.status;
  return r.out;
}

// Level of the decoded audio in dBFS (RMS over every sample); -inf for none.
double AudioRmsDbfs(const std::string& path) {
  const CommandResult r = Shell("ffmpeg -nostdin -v error -i " + Quoted(path) +
                              " -map 0:a:0 -f s16le -acodec pcm_s16le - 2>/dev/null");
  const size_t n = r.out.size() / 2;
  if (r.status != 0 || n == 0) return -INFINITY;
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    int16_t s;
    std::memcpy(&s, r.out.data() + 2 * i, 2);
    sum += static_cast<double>(s) * s;
  }
  const double rms = std::sqrt(sum / n) / 32768.0;
  return rms > 0 ? 20 * std::log10(rms) : -INFINITY;
}

// Every check on the recording of one push of `t` seconds, as gtest failures.
void CheckRecording(const std::string& path, double t, int audio_tolerance) {
  SCOPED_TRACE("recording " + path + ", push time " + std::to_string(t) + " s");
  const ProbeResult p = Probe(path);
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.video.count, 1);
  EXPECT_EQ(p.video.codec, "h264");
  EXPECT_EQ(p.video.width, 544);
  EXPECT_EQ(p.video.height, 960);
  if (kSanitizerBuild) {
    EXPECT_GE(p.video.frames, 10 * t);
  } else {
    EXPECT_NEAR(p.video.frames, 20 * t, 2 * t);
  }
  EXPECT_EQ(p.audio.count, 1);
  EXPECT_EQ(p.audio.codec, "aac");
  EXPECT_EQ(p.audio.sample_rate, 48000);
  EXPECT_EQ(p.audio.channels, 1);
  EXPECT_NEAR(p.audio.frames, 48000 * t / 1024, audio_tolerance);
  EXPECT_TRUE(StrictlyIncreasing(p.video.dts)) << "video packet time stamps";
  EXPECT_TRUE(StrictlyIncreasing(p.audio.dts)) << "audio packet time stamps";
  EXPECT_NEAR(p.duration, t, 1.0);
  int status = -1;
  EXPECT_EQ(DecodeErrors(path, &status), "");
  EXPECT_EQ(status, 0);
  const double rms = AudioRmsDbfs(path);
  EXPECT_GT(rms, -50.0) << "the decoded audio is silent";
  std::printf("t %.3f s: video %s %dx%d %lld frames, audio %s %d Hz %d ch %lld frames, "
              "duration %.3f s, audio RMS %.1f dBFS\n",
              t, p.video.codec.c_str(), p.video.width, p.video.height,
              static_cast<long long>(p.video.frames), p.audio.codec.c_str(), p.audio.sample_rate,
              p.audio.channels, static_cast<long long>(p.audio.frames), p.duration, rms);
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

class PushE2eSerialIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    case_start_ = Clock::now();
    for (const char* tool : {"ffprobe", "ffmpeg", "nginx"})
      ASSERT_EQ(Shell(std::string("PATH=\"$PATH:/usr/sbin:/sbin\" command -v ") + tool + " >/dev/null").status, 0)
          << tool << " is not installed (tools/install-deps)";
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
    EXPECT_LT(SecondsBetween(case_start_, Clock::now()), 30.0) << "each case stays under 30 s";
    if (HasFailure()) {
      dir_.keep();
      std::fprintf(stderr, "kept %s\n", dir_.path().c_str());
    }
  }

  std::string StreamUrl(const std::string& stream) const { return server_->url() + "/" + stream; }

  // A pusher with the default configuration, previewing into a 544x960 view.
  void StartPreview() {
    auto config = std::make_shared<TovaLivePushConfig>();
    ASSERT_EQ(config->resolution(), 4);
    ASSERT_EQ(config->fps(), 20);
    ASSERT_EQ(config->audioSampleRate(), 48000);
    ASSERT_EQ(config->audioChannel(), 1);
    pusher_ = TovaLivePusher::initWithConfig(config);
    ASSERT_TRUE(pusher_);
    pusher_->setInfoDelegate(recorder_);
    pusher_->setNetworkDelegate(recorder_);
    pusher_->setErrorDelegate(recorder_);
    view_ = plat::View::Create(plat::Rect{0, 0, 544, 960});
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
  TempDir dir_{"lumen_e2e_"};
  std::string log_dir_;
  std::unique_ptr<RtmpServerHelper> server_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<EventStatuses> statuses_ = std::make_shared<EventStatuses>();
  std::shared_ptr<plat::View> view_;
  std::shared_ptr<TovaLivePusher> pusher_;
};

// Does any file under `dir` contain `text`?
bool AnyFileContains(const std::string& dir, const std::string& text) {
  return Shell("grep -rqF -- " + Quoted(text) + " " + Quoted(dir)).status == 0;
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
  int status = -1;
  EXPECT_EQ(DecodeErrors(files.back(), &status), "");
  EXPECT_EQ(status, 0);
  const ProbeResult after = Probe(files.back());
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
  int status = -1;
  EXPECT_EQ(DecodeErrors(path, &status), "");
  EXPECT_EQ(status, 0);
  const ProbeResult p = Probe(path);
  EXPECT_EQ(p.video.codec, "h264");
  EXPECT_EQ(p.audio.codec, "aac");
  EXPECT_NEAR(p.duration, t, 1.0);
}

}  // namespace
