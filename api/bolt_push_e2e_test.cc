// End to end on the real-time path: a pusher with the default engine
// previews the synthetic camera into an off-screen view and pushes to the
// project's real-time test server in this process, which records what it
// receives; ffprobe and ffmpeg check the recording. The server is named by
// the URL's slb_ip parameter, so nothing leaves the loopback interface.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/testing/log_capture.h"
#include "api/testing/network_time_sandbox.h"
#include "api/testing/push_e2e_support.h"
#include "api/tova_live_push_config.h"
#include "api/tova_live_pusher.h"
#include "publish/testing/rtmp_server_helper.h"
#include "testing/command.h"
#include "testing/recording_check.h"
#include "tools/rt-test-server/noti_body.h"
#include "tools/rt-test-server/server.h"

namespace bolt_e2e {
namespace {

using api_testing::CheckPushRecording;
using api_testing::E2eClock;
using api_testing::EngineEvent;
using api_testing::RealTimeServer;
using api_testing::SecondsBetween;
using avcore::testing::CheckDecoding;
using avcore::testing::ProbeRecording;
using avcore::testing::RtmpServerHelper;
using avcore::testing::RunCommand;
using avcore::testing::ShellQuoted;

// The first three codes are looked up in the listener's status list, where their order matters;
// the event checks below count or wait for others by id.
constexpr uint32_t kEngineInitialised = 0xF0030201;
constexpr uint32_t kPreviewStarted = 0xF0030202;
constexpr uint32_t kPushStarted = 0xF0030901;
constexpr uint32_t kSeiSent = 0xF0030909;
constexpr uint32_t kBusinessEvent = 0xF003090D;
constexpr uint32_t kRealtimePushFailed = 0x30020909;
constexpr uint32_t kRealtimePushUnavailable = 0x3002090A;
constexpr uint32_t kConnectionLost = 0xF003090A;
constexpr uint32_t kReconnectFailed = 0x30020906;

constexpr int kWidth = 368;
constexpr int kHeight = 640;

// Position of the first `code` at or after `from` in `codes`; -1 when none.
int IndexOf(const std::vector<uint32_t>& codes, uint32_t code, int from = 0) {
  // A caller passes the previous position plus one to ask for a later code. When the previous
  // search gave -1 this becomes 0, so the whole list is searched and only the missing code's own
  // check reports it.
  for (int i = from; i < static_cast<int>(codes.size()); ++i)
    if (codes[i] == code) return i;
  return -1;
}

class BoltPushE2eTest : public api_testing::PusherE2eTest {
 protected:
  void SetUp() override {
    // Set ahead of the base SetUp, so the flag is already in place while that runs.
    log_engine_events_ = true;
    PusherE2eTest::SetUp();
  }
  void TearDown() override {
    // The pusher is the client of both servers and goes first. The event dump needs rt_ alive, and
    // rt_ is still null when a test failed before StartServer. The servers write below dir_, which
    // belongs to the base class, so they are released before its TearDown.
    DestroyPusher();
    if (rt_ && HasFailure()) {
      for (const rtts::Event& e : rt_->server().Events()) {
        std::printf("server %8lld ms %s type %d code %d %s\n", static_cast<long long>(e.t_ms),
                    e.kind.c_str(), e.type, e.code, e.detail.c_str());
      }
    }
    rt_.reset();
    rtmp_.reset();
    PusherE2eTest::TearDown();
  }

  // The real-time server; a PUB answer script when `pub_rule` is not empty.
  void StartServer(const std::string& pub_rule = "") {
    // A failed ASSERT here leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    // The rule is installed before any push starts, so the first PUB already meets it.
    rt_ = std::make_unique<RealTimeServer>(dir_.path());
    ASSERT_TRUE(rt_->ok()) << rt_->error();
    if (!pub_rule.empty()) {
      rtts::ScriptRule rule;
      std::string error;
      ASSERT_TRUE(rtts::ParseScriptRule(pub_rule, &rule, &error)) << error;
      rt_->server().Script(rtts::Command::kPub, rule);
    }
  }

  // Ends the pusher, then the server; the server's only recording.
  std::string OnlyRealTimeRecording() {
    // The order matters: the push ends, then the server stops, and only then are the finished
    // streams and the recordings read. With no recording the result is an empty string, which
    // callers must check before they use the path.
    DestroyPusher();
    rt_->Stop();
    for (const rtts::StreamStats& st : rt_->server().Stats().finished_streams) {
      std::printf("server %s stream: %llu packets, %llu lost, %llu nacked, %llu repaired, %llu frames "
                  "(%llu key), %llu dropped\n",
                  st.video ? "video" : "audio", static_cast<unsigned long long>(st.packets),
                  static_cast<unsigned long long>(st.lost), static_cast<unsigned long long>(st.nacked),
                  static_cast<unsigned long long>(st.repaired), static_cast<unsigned long long>(st.frames),
                  static_cast<unsigned long long>(st.keys),
                  static_cast<unsigned long long>(st.dropped_frames));
    }
    const auto files = rt_->Recordings();
    EXPECT_EQ(files.size(), 1u) << "recordings of the real-time server";
    return files.empty() ? std::string() : files.back();
  }

  // Key frames of the publishes going on, as the server counted them.
  uint64_t VideoKeysAtServer() {
    uint64_t keys = 0;
    // Audio streams add 0. Only publishes in progress are summed, so the count is meaningful only
    // while the push is running.
    for (const rtts::StreamStats& st : rt_->server().Stats().streams) keys += st.video ? st.keys : 0;
    return keys;
  }

  // Null until StartServer makes it; rtmp_ is made only by the test that falls back to RTMP.
  std::unique_ptr<RealTimeServer> rt_;
  std::unique_ptr<RtmpServerHelper> rtmp_;
};

// Adds nothing to the fixture but a suite name of its own, by which a test run can select or
// exclude these cases.
class BoltPushE2eSerialIntegrationTest : public BoltPushE2eTest {};

TEST_F(BoltPushE2eSerialIntegrationTest, TenSecondPushIsRecordedWhole) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(StartPreviewWith(RealTimeConfig()));
  const auto started = StartPush(rt_->Url("t"), 5.0);
  // The checks use the length PushAndStop returns, not the 10 s asked for, because stopping is
  // never exact.
  const double t = PushAndStop(started, 10.0);
  const double wall = SecondsBetween(case_start_, E2eClock::now());

  const std::vector<uint32_t> codes = statuses_->Codes();
  // Each search starts behind the code found before it, so the three positions can only be found
  // in the order initialised, preview, push. Other codes may lie between them.
  const int init = IndexOf(codes, kEngineInitialised);
  const int preview = IndexOf(codes, kPreviewStarted, init + 1);
  const int push = IndexOf(codes, kPushStarted, preview + 1);
  EXPECT_GE(init, 0);
  EXPECT_GT(preview, init) << "0xF0030202 after 0xF0030201";
  EXPECT_GT(push, preview) << "0xF0030901 after 0xF0030202";
  EXPECT_EQ(events_->Count(kRealtimePushFailed), 0);
  EXPECT_EQ(events_->Count(kConnectionLost), 0);
  ExpectPushStatuses(0);

  const std::string path = OnlyRealTimeRecording();
  ASSERT_FALSE(path.empty());
  const auto figures = CheckPushRecording(path, t, kWidth, kHeight, pushed_);
  std::printf("real-time push: %.3f s pushed, %lld video frames, duration %.3f s, test wall %.1f s\n",
              t, static_cast<long long>(figures.video_frames), figures.duration_s, wall);
}

TEST_F(BoltPushE2eSerialIntegrationTest, SeiMessageReachesThreeKeyFramesAndTheStreamDecodes) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(StartPreviewWith(RealTimeConfig()));
  const auto started = StartPush(rt_->Url("t"), 5.0);
  // User data holding what would read as start codes in Annex B.
  const std::string message("sei:\x00\x00\x00|\x00\x00\x01|\x00\x00\x02|\x00\x00\x03:end", 24);
  // Half a second lets the stream get going, so the message goes into a running push.
  std::this_thread::sleep_until(started + std::chrono::milliseconds(500));
  // Read before the call, so that the wait below counts key frames from a point no later than the
  // message.
  const uint64_t keys_at_call = VideoKeysAtServer();
  EXPECT_EQ(pusher_->sendMessage(message, 3, 0, true), 0);
  // Key frames come every 2 s: three of them after the call, with room.
  double seconds = 8.0;
  if (api_testing::kThreadSanitizerBuild) {
    // The encoder spaces key frames by frame count, and there the pictures
    // come at a fraction of the rate: push until the server has four more
    // (one may have been on its way at the call).
    push_limit_s_ = 45;
    // With 1 key frame counted at the call, this waits until the server has 5. Running out of time
    // is not an error here: the count of messages in the recording decides.
    rt_->server().WaitFor([&] { return VideoKeysAtServer() >= keys_at_call + 4; }, std::chrono::seconds(30));
    // PushAndStop counts from the start of the push, so the time already spent waiting is
    // included: a wait that ended at 21 s gives 21, one that ended at 5 s leaves the 8.
    seconds = std::max(seconds, SecondsBetween(started, E2eClock::now()));
  }
  const double t = PushAndStop(started, seconds);
  // One event for the call, although the message is carried by three key frames.
  EXPECT_EQ(events_->Count(kSeiSent), 1);

  const std::string path = OnlyRealTimeRecording();
  ASSERT_FALSE(path.empty());
  std::string error;
  const auto seis = api_testing::TraceUserDataSei(path, &error);
  ASSERT_EQ(error, "");
  const std::vector<uint8_t> uuid = {0x20, 0x18, 0x01, 0x17, 0x14, 0x30, 0x07, 0x01,
                                     0x96, 0x75, 0x19, 0xD4, 0x19, 0x81, 0x03, 0x07};
  // All 24 bytes count, zeros included: 23 written out in the literal and its terminating zero.
  // That is why the message was built with an explicit length.
  const std::vector<uint8_t> data(message.begin(), message.end());
  int ours = 0;
  for (const auto& sei : seis) {
    // The stream may hold user data from other sources, so messages are told apart by their UUID.
    if (sei.uuid != uuid) continue;
    ++ours;
    // H.264 puts an escape byte into such zero runs. Equal data shows that the bytes came through
    // that unchanged.
    EXPECT_EQ(sei.data, data) << "user data of SEI " << ours;
  }
  EXPECT_EQ(ours, 3) << seis.size() << " user-data SEI messages in all";
  const auto p = ProbeRecording(path);
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(CheckDecoding(p), "");
  // Sanitizer builds run too slowly for the exact frame count, so half of the camera's pictures
  // will do: 200 pictures need at least 100 frames.
  if (api_testing::kSanitizerBuild || api_testing::kThreadSanitizerBuild) {
    EXPECT_GE(p.video.frames, pushed_.camera_pictures / 2);
  } else {
    api_testing::ExpectVideoFramesOfCamera(p.video.frames, pushed_, t);
  }
  api_testing::ExpectNoStall(p);
  api_testing::ExpectSoundThroughout(p);
  std::printf("SEI: %d of %zu user-data messages carry ours; %lld video frames in %.3f s\n", ours,
              seis.size(), static_cast<long long>(p.video.frames), t);
}

// Collects what the process writes to standard error while it lives.
class StderrCapture {
 public:
  explicit StderrCapture(const std::string& path) : path_(path) {
    // Text still buffered belongs to the old target and must go out before descriptor 2 changes.
    fflush(stderr);
    saved_ = dup(2);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Descriptor 2 is redirected only when the old one could be saved and the file opened. After
    // dup2 it refers to the file by itself, so fd can be closed.
    if (saved_ >= 0 && fd >= 0) dup2(fd, 2);
    if (fd >= 0) close(fd);
  }
  ~StderrCapture() { Restore(); }
  std::string Restore() {
    // The -1 makes a second call harmless: the destructor runs this again after an explicit call,
    // and then the file is merely read once more. The flush comes before the switch, so the last
    // text still lands in the file.
    if (saved_ >= 0) {
      fflush(stderr);
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
    }
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string path_;
  int saved_ = -1;
};

TEST_F(BoltPushE2eSerialIntegrationTest, UrlSecretStaysOutOfLogsEventsAndStandardError) {
  api_testing::NetworkTimeSandbox network_time;
  api_testing::LogCapture logs;  // both sink kinds: stream and printf lines
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string secret = "SECRET";
  // The key starts with a time ten minutes ahead and ends in the secret, the string that is
  // searched for in every output below.
  const std::string auth = std::to_string(static_cast<int64_t>(std::time(nullptr)) + 600) +
                           "-0-0-x" + secret;
  const std::string url = rt_->Url("t", 1935, "auth_key=" + auth);
  std::string err;
  {
    // Opened before the preview and closed after the pusher is destroyed, so start-up and shutdown
    // messages are captured too.
    StderrCapture capture(dir_.path() + "/stderr.txt");
    ASSERT_NO_FATAL_FAILURE(StartPreviewWith(RealTimeConfig()));
    const auto started = StartPush(url, 5.0);
    // A server notification that names the URL, with a private part.
    struct Noted {
      std::mutex mu;
      std::condition_variable cv;
      bool seen = false;
    };
    auto noted = std::make_shared<Noted>();  // outlives a late observer call
    logs.SetObserver([noted](const api_testing::LogEntry& e) {
      if (e.text.find("ProcessDownstreamInfo netinfo: ") == std::string::npos) return;
      std::lock_guard<std::mutex> lock(noted->mu);
      noted->seen = true;
      noted->cv.notify_all();
    });
    rtts::DownstreamNotify down;
    down.msg_code = 1;
    down.url = url + "@token=" + secret;
    ASSERT_LT(down.url.size(), 128u) << "the notification's URL field holds 127 bytes";
    rt_->server().SendNoti(rtts::kNotifyDownstream, rtts::DownstreamBody(down));
    {
      // The line naming the URL has to be in the log before the search, or the search would prove
      // nothing about it. The predicate covers a line logged before the wait began.
      std::unique_lock<std::mutex> lock(noted->mu);
      EXPECT_TRUE(noted->cv.wait_for(lock, std::chrono::seconds(20), [&] { return noted->seen; }))
          << "the notification was not logged";
    }
    logs.SetObserver(nullptr);
    PushAndStop(started, 3.0);
    DestroyPusher();
    err = capture.Restore();
  }
  rt_->Stop();

  const auto entries = logs.Entries();
  // An empty capture would pass the search below without testing anything.
  EXPECT_GT(entries.size(), 50u);
  int leaks = 0;
  for (const auto& e : entries) {
    // Every hit is counted, but only the first three lines are printed.
    if (e.text.find(secret) != std::string::npos && ++leaks <= 3) ADD_FAILURE() << "log: " << e.text;
  }
  EXPECT_EQ(leaks, 0) << "log lines with the secret";
  int business = 0;
  for (const EngineEvent& e : events_->Events()) {
    if (e.id != kBusinessEvent) continue;
    ++business;
    EXPECT_EQ(e.text1.find(secret), std::string::npos) << e.text1;
    EXPECT_EQ(e.text2.find(secret), std::string::npos) << e.text1 << ": " << e.text2;
  }
  EXPECT_GT(business, 0) << "no business event to check";
  EXPECT_EQ(err.find(secret), std::string::npos) << "standard error holds the secret";
  int status = -1;
  // grep exits with 0 when it finds a match; -F takes the secret literally, and -- ends the
  // options.
  RunCommand("grep -rqF -- " + ShellQuoted(secret) + " " + ShellQuoted(log_dir_), &status);
  EXPECT_NE(status, 0) << "the log files hold the secret";
  // The server is told the whole URL.
  const auto pubs = rt_->PubUrls();
  ASSERT_FALSE(pubs.empty());
  EXPECT_NE(pubs.front().find("auth_key=" + auth), std::string::npos) << pubs.front();
  std::printf("secret: %zu log lines, %d business events, %zu bytes of standard error, PUB URL %zu "
              "bytes\n",
              entries.size(), business, err.size(), pubs.front().size());
}

TEST_F(BoltPushE2eSerialIntegrationTest, RefusedPublishFallsBackToRtmp) {
  // Started first because its port goes into the push URL, which the fall-back keeps.
  rtmp_ = std::make_unique<RtmpServerHelper>(dir_.path() + "/rtmp");
  ASSERT_TRUE(rtmp_->ok()) << rtmp_->error();
  ASSERT_NO_FATAL_FAILURE(StartServer("code=611"));
  const std::string url = rt_->Url("t", rtmp_->port());
  const std::string rtmp_url = "rtmp" + url.substr(4);

  // The status the fall-back leaves before it stops the real-time push.
  api_testing::LogCapture logs;
  std::atomic<int64_t> status_at_stop{-1};
  std::atomic<TovaLivePusher*> pusher{nullptr};
  logs.SetObserver([&](const api_testing::LogEntry& e) {
    if (e.text.find("TovaLivePusher stopPush") == std::string::npos) return;
    // The observer may run on any thread that logs, hence the atomics. Only the first stopPush is
    // recorded, while the value is still -1; the stop at the end of the test does not overwrite
    // it.
    if (TovaLivePusher* p = pusher.load(); p && status_at_stop.load() < 0) {
      status_at_stop = p->getLiveStatus();
    }
  });
  ASSERT_NO_FATAL_FAILURE(StartPreviewWith(RealTimeConfig()));
  pusher = pusher_.get();
  const auto call = E2eClock::now();
  ASSERT_EQ(pusher_->startPushWithURL(url), 0);
  ASSERT_TRUE(events_->WaitFor(kRealtimePushUnavailable, 5)) << "no 0x3002090A";
  EXPECT_TRUE(recorder_->WaitFor("onPushStarted", 5)) << "no onPushStarted on RTMP";
  // This test calls startPushWithURL itself instead of StartPush, so it marks the start by hand,
  // once RTMP is running.
  MarkPushStarted();
  // The time of the callback, so the recording is measured against the RTMP part alone and not the
  // refused attempt.
  const auto started = recorder_->Nth("onPushStarted").at;
  // Two moments are compared: 11 was read when the fall-back logged its stopPush, while 5 is read
  // below with the RTMP push running.
  EXPECT_EQ(status_at_stop.load(), 11);
  EXPECT_EQ(pusher_->getPushURL(), rtmp_url);
  EXPECT_EQ(pusher_->getLiveStatus(), 5);
  EngineEvent refused;
  ASSERT_TRUE(events_->Nth(kRealtimePushUnavailable, 0, &refused));
  const double to_refusal = SecondsBetween(call, refused.at);
  const double to_rtmp = SecondsBetween(call, started);
  const double t = PushAndStop(started, 5.0);
  // Cleared before the pusher is destroyed, so a late log line cannot make the observer call into
  // it.
  pusher = nullptr;
  DestroyPusher();
  rtmp_->Stop();

  const auto pubs = rt_->PubUrls();
  ASSERT_FALSE(pubs.empty());
  EXPECT_NE(pubs.front().find("/live/t"), std::string::npos) << pubs.front();
  // The refused publish must leave no file at the real-time server; the media is in the one FLV
  // file of the RTMP server.
  EXPECT_EQ(rt_->Recordings().size(), 0u);
  const auto files = api_testing::FlvRecordings(rtmp_->record_dir(), "t");
  ASSERT_EQ(files.size(), 1u);
  const auto figures = CheckPushRecording(files.front(), t, kWidth, kHeight, pushed_);
  std::printf("fall-back: 0x3002090A (%d) after %.3f s, RTMP push started after %.3f s, "
              "%.3f s on RTMP, %lld video frames, duration %.3f s\n",
              static_cast<int32_t>(refused.param0), to_refusal, to_rtmp, t,
              static_cast<long long>(figures.video_frames), figures.duration_s);
}

}  // namespace
}  // namespace bolt_e2e
