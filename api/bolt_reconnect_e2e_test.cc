// Reconnects of a real-time push from the public interface: the in-process
// test server ends the publish mid-push (DISC), then takes or refuses the
// publishes that follow.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/testing/log_capture.h"
#include "api/testing/push_e2e_support.h"
#include "foundation/rtc_base/logging.h"
#include "foundation/pusher_event_code.h"
#include "testing/recording_check.h"
#include "tools/rt-test-server/server.h"
#include "tools/rt-test-server/signal_wire.h"

namespace {

using api_testing::E2eClock;
using api_testing::EngineEvent;
using api_testing::RealTimeServer;
using api_testing::SecondsBetween;
using avcore::testing::CheckDecoding;
using avcore::testing::ProbedRecording;
using avcore::testing::ProbeRecording;

constexpr uint32_t kPushStarted = avcore::kPushStarted;
constexpr uint32_t kConnectionLost = avcore::kConnectionLost;
constexpr uint32_t kReconnectStarted = avcore::kReconnectStarted;
constexpr uint32_t kReconnectSucceeded = avcore::kReconnectSucceeded;
constexpr uint32_t kReconnectFailed = avcore::kPushReconnectFailed;

class BoltReconnectE2eSerialIntegrationTest : public api_testing::PusherE2eTest {
 protected:
  void SetUp() override {
    log_engine_events_ = true;
    PusherE2eTest::SetUp();
    if (HasFatalFailure()) return;
    server_ = std::make_unique<RealTimeServer>(dir_.path());
    ASSERT_TRUE(server_->ok()) << server_->error();
  }

  void TearDown() override {
    PusherE2eTest::TearDown();
    server_.reset();
  }

  // 368x640 at 25 fps (the custom quality mode keeps them) with the given
  // reconnect policy.
  static std::shared_ptr<TovaLivePushConfig> Config(int32_t tries, float interval_ms) {
    auto config = RealTimeConfig();
    config->setQualityMode(2);
    config->setFps(25);
    config->setConnectRetryCount(tries);
    config->setConnectRetryInterval(interval_ms);
    return config;
  }

  // PUB requests the server received (each message once, whatever its copies).
  int PubRequests() const {
    int n = 0;
    for (const rtts::Event& e : server_->server().Events())
      n += e.kind == "request" && e.type == static_cast<uint8_t>(rtts::kPub);
    return n;
  }

  // PUB answers the server gave with `code`.
  int PubAnswers(int code) const {
    int n = 0;
    for (const rtts::Event& e : server_->server().Events())
      n += e.kind == "answer" && e.type == static_cast<uint8_t>(rtts::kPub) && e.code == code;
    return n;
  }

  // Pushes with `tries` and `interval_ms`, waits until both streams reach
  // the server and 2 s have passed, then makes the server refuse every
  // further publish with 404.
  void PushThenRefuseRepublishes(int32_t tries, float interval_ms) {
    ASSERT_NO_FATAL_FAILURE(StartPreviewWith(Config(tries, interval_ms)));
    const auto started = StartPush(server_->Url("t"), 5.0);
    ASSERT_TRUE(server_->WaitForStreams(2, 3)) << "no audio and video at the server";
    std::this_thread::sleep_until(started + std::chrono::seconds(2));
    rtts::ScriptRule refuse;
    refuse.code = 404;
    server_->server().Script(rtts::Command::kPub, refuse);
  }

  bool WaitForServer(const std::function<bool()>& pred, double seconds) {
    return server_->server().WaitFor(pred, std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
  }

  // Position of the first engine event `code` at or after `from` among the
  // events the engine handed to the pusher; -1 when none.
  int IndexOf(uint32_t code, int from = 0) {
    const std::vector<EngineEvent> events = events_->Events();
    for (int i = std::max(from, 0); i < static_cast<int>(events.size()); ++i)
      if (events[i].id == code) return i;
    return -1;
  }

  std::unique_ptr<RealTimeServer> server_;
  api_testing::LogCapture log_{rtc::LS_DEBUG};
};

TEST_F(BoltReconnectE2eSerialIntegrationTest, DiscIsFollowedByAReconnectAndAFreshRecording) {
  ASSERT_NO_FATAL_FAILURE(StartPreviewWith(Config(5, 1000)));
  const auto started = StartPush(server_->Url("t"), 5.0);
  ASSERT_TRUE(server_->WaitForStreams(2, 3)) << "no audio and video at the server";
  // Frames of both streams before the DISC, however slowly the push starts.
  ASSERT_TRUE(WaitForServer(
      [this] {
        const rtts::ServerStats st = server_->server().Stats();
        return st.streams.size() >= 2 &&
               std::all_of(st.streams.begin(), st.streams.end(),
                           [](const rtts::StreamStats& s) { return s.frames > 0; });
      },
      20))
      << "no audio and video frames at the server";
  std::this_thread::sleep_until(started + std::chrono::seconds(3));
  const auto disc = E2eClock::now();
  server_->server().SendDisc();

  ASSERT_TRUE(events_->WaitFor(kReconnectSucceeded, 10)) << "no reconnect within 10 s of the DISC";
  EngineEvent back;
  ASSERT_TRUE(events_->Nth(kReconnectSucceeded, 0, &back));
  MarkPushStarted();
  std::printf("DISC to reconnect success: %.3f s\n", SecondsBetween(disc, back.at));
  // In the order the pusher saw them: lost, reconnect started, reconnect succeeded.
  const int pushed = IndexOf(kPushStarted);
  const int lost = IndexOf(kConnectionLost, pushed);
  const int again = IndexOf(kReconnectStarted, lost);
  const int success = IndexOf(kReconnectSucceeded, again);
  EXPECT_GE(pushed, 0);
  EXPECT_GT(lost, pushed) << "0xF003090A after the push started";
  EXPECT_GT(again, lost) << "0xF0030905 after 0xF003090A";
  EXPECT_GT(success, again) << "0xF0030906 after 0xF0030905";
  EXPECT_EQ(events_->Count(kConnectionLost), 1);
  EXPECT_EQ(events_->Count(kReconnectFailed), 0);
  EXPECT_TRUE(recorder_->WaitFor("onConnectionLost", 1)) << "no onConnectionLost";
  EXPECT_TRUE(recorder_->WaitFor("onReconnectStart", 1)) << "no onReconnectStart";

  // The second publish runs for 3 s.
  const double after = PushAndStop(back.at, 3.0);
  DestroyPusher();
  server_->Stop();
  const rtts::ServerStats stats = server_->server().Stats();
  for (const rtts::StreamStats& s : stats.finished_streams)
    std::printf("server: %s ssrc %u packets %llu lost %llu frames %llu keys %llu dropped %llu\n",
                s.video ? "video" : "audio", s.ssrc, static_cast<unsigned long long>(s.packets),
                static_cast<unsigned long long>(s.lost), static_cast<unsigned long long>(s.frames),
                static_cast<unsigned long long>(s.keys), static_cast<unsigned long long>(s.dropped_frames));
  ASSERT_EQ(stats.recordings.size(), 2u) << "one recording before the DISC, one after";
  const ProbedRecording second = ProbeRecording(stats.recordings[1]);
  ASSERT_EQ(second.error, "");
  ASSERT_FALSE(second.video.packets.empty());
  EXPECT_TRUE(second.video.packets.front().key) << "the second recording starts with a key frame";
  // Every frame the server took for the second publish is in its file:
  // none was skipped waiting for a key frame.
  const rtts::StreamStats* video = nullptr;
  for (const rtts::StreamStats& s : stats.finished_streams)
    if (s.video) video = &s;
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(second.video.packet_count, static_cast<int64_t>(video->frames));
  EXPECT_EQ(CheckDecoding(second), "");
  EXPECT_EQ(second.audio.codec, "aac");
  // The camera's pictures of the second publish, less a start after the
  // reconnect's key frame; and judged as a viewer meets them, the pictures
  // the camera discarded as late counted as missing
  // (ExpectVideoFramesOfCamera). Under AddressSanitizer the encoder codes about
  // half of the pictures while the start before the key frame keeps its
  // length: the frames the pusher sent (recorded, or dropped by the server
  // waiting for the key frame) are held to half of the pictures.
  // ThreadSanitizer is slower still: a third of the pictures recorded.
  if (api_testing::kThreadSanitizerBuild) {
    EXPECT_GE(second.video.frames, 0.35 * pushed_.camera_pictures);
  } else if (api_testing::kSanitizerBuild) {
    EXPECT_GE(second.video.frames + static_cast<int64_t>(video->dropped_frames), 0.5 * pushed_.camera_pictures);
    EXPECT_GT(second.video.frames, 0);
  } else {
    EXPECT_GE(second.video.frames, 0.7 * pushed_.camera_pictures);
    // Judged by the floors alone: the push's window opened before the
    // server went, and what was sent to it meanwhile was lost in the network
    // by the design of the test, which nothing in the process counts.
    api_testing::ExpectVideoFloorOfCamera(second.video.frames, pushed_, after);
  }
  api_testing::ExpectNoStall(second);
  api_testing::ExpectSoundThroughout(second);
  std::printf("second publish %.3f s: %lld video frames of %lld camera pictures, %lld audio frames\n",
              after, static_cast<long long>(second.video.frames), static_cast<long long>(pushed_.camera_pictures),
              static_cast<long long>(second.audio.frames));
}

TEST_F(BoltReconnectE2eSerialIntegrationTest, RefusedRepublishesEndInReconnectFailureAfterTenSeconds) {
  ASSERT_NO_FATAL_FAILURE(PushThenRefuseRepublishes(10, 2000));
  // The loss comes after the DISC, so the time from it is a lower bound.
  const auto disc = E2eClock::now();
  server_->server().SendDisc();

  ASSERT_TRUE(events_->WaitFor(kConnectionLost, 5)) << "no 0xF003090A";
  ASSERT_TRUE(events_->WaitFor(kReconnectFailed, 15)) << "no 0x30020906 within 15 s of the loss";
  EngineEvent failed;
  ASSERT_TRUE(events_->Nth(kReconnectFailed, 0, &failed));
  const double budget = SecondsBetween(disc, failed.at);
  const int refused = PubAnswers(404);
  std::printf("loss to reconnect failure: %.3f s; %d publishes refused\n", budget, refused);
  EXPECT_GE(budget, 10.0);
  EXPECT_LE(budget, 13.0);
  // The time budget ended the sequence, not the tries. (The engine hands
  // the pusher no parameters of the plugin's events; the plugin's line
  // tells which budget it was.)
  EXPECT_EQ(log_.Count("lost connection, over max timeout=10000"), 1);
  EXPECT_EQ(log_.Count("lost connection, over max try times"), 0);
  EXPECT_EQ(events_->Count(kReconnectStarted), 1);
  EXPECT_EQ(events_->Count(kReconnectSucceeded), 0);
  // One attempt at once, then one per 2 s while the 10 s last.
  EXPECT_GE(refused, 4);
  EXPECT_LE(refused, 7);
  EXPECT_TRUE(recorder_->WaitFor("onReconnectError", 2)) << "no onReconnectError";

  // No attempt follows the failure.
  const int pubs = PubRequests();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(PubRequests(), pubs) << "a publish after the reconnect failure";
  EXPECT_EQ(events_->Count(kReconnectFailed), 1);
}

TEST_F(BoltReconnectE2eSerialIntegrationTest, StopPushDuringTheWaitBetweenAttemptsReturnsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(PushThenRefuseRepublishes(10, 3000));
  server_->server().SendDisc();

  // The first attempt goes at once and is refused; the next one waits 3 s.
  ASSERT_TRUE(WaitForServer([&] { return PubAnswers(404) >= 1; }, 5)) << "no refused attempt";
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  ASSERT_EQ(PubAnswers(404), 1) << "the second attempt came before its interval";
  const int stopped_before = recorder_->Count("onPushStoped");
  const auto call = E2eClock::now();
  EXPECT_EQ(pusher_->stopPush(), 0);
  const double returned = SecondsBetween(call, E2eClock::now());
  EXPECT_TRUE(recorder_->WaitFor("onPushStoped", 2, stopped_before + 1)) << "no onPushStoped";
  const double stopped = SecondsBetween(call, recorder_->Nth("onPushStoped", stopped_before).at);
  std::printf("stopPush returned after %.3f s, onPushStoped after %.3f s\n", returned, stopped);
  EXPECT_LT(returned, 0.2);
  // The aborted sequence makes no further attempt.
  const int pubs = PubRequests();
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_EQ(PubRequests(), pubs) << "an attempt after stopPush";
  EXPECT_EQ(events_->Count(kReconnectSucceeded), 0);
  EXPECT_EQ(pusher_->getLiveStatus(), 3);
}

}  // namespace
