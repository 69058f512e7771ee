// Restart, reconnect, pause and resume.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/testing/engine_fixture.h"
#include "engine/testing/log_capture.h"
#include "testing/process_threads.h"

namespace engine {
namespace {

using engine_testing::EngineFixture;
using engine_testing::LogCapture;
using engine_testing::TraceEntry;

// Checks restart, reconnect, pause and resume through the public engine calls, with fake plugins
// that trace what reaches them. Tests compare the order and arguments of the traced calls, the
// events since the last mark, and the flags seen through the peer. Asynchronous calls need a
// Drain() before their effects are read, while synchronous ones can be judged at once. Failures
// are scripted into single plugin calls to show what a stage leaves behind when it stops halfway.
// Most waits are avoided; the last fixture measures a real delay.
constexpr uint32_t kPushPaused = 0xF0030204;
constexpr uint32_t kPushResumed = 0xF0030205;

// Adds views of the trace to the common fixture: the whole sequence, the presence of one step, and
// the position of one call.
class ControlTest : public EngineFixture {
 protected:
  // "plugin.call" of the traced calls, link notices and getters left out.
  std::vector<std::string> Steps() {
    std::vector<std::string> out;
    for (const TraceEntry& e : trace_->Entries()) {
      // rfind with position 0 can match only at the start, so these are prefix tests: OnX and GetX
      // are dropped, while a name with "Get" further in stays.
      if (e.call.rfind("On", 0) == 0 || e.call.rfind("Get", 0) == 0 || e.call == "IsPaused" ||
          e.call == "IsDenoiseOn") {
        continue;
      }
      out.push_back(e.plugin + "." + e.call);
    }
    return out;
  }
  bool Has(const std::string& step) {
    for (const auto& s : Steps()) {
      if (s == step) return true;
    }
    return false;
  }
  int IndexOf(const std::string& call, const std::string& plugin) {
    return trace_->IndexOf(call, plugin);
  }
};

// Restart.

TEST_F(ControlTest, RestartOutsidePreviewIsRefused) {
  MakeEngine();
  LogCapture log;
  // Refused because nothing is initialised yet; the second attempt is refused because no preview
  // runs. Both give -4 and the same log line, hence the count of 2.
  EXPECT_EQ(engine_->Restart(true, 0), -4);
  ASSERT_EQ(Init(), 0);
  EXPECT_EQ(engine_->Restart(true, 0), -4);
  EXPECT_EQ(log.Count("Restart return invalid state"), 2);
  EXPECT_FALSE(peer_->restarting());
}

TEST_F(ControlTest, PreviewOnlyRestartRestartsThePreviewAndEndsTheRestart) {
  Ready();
  // The 500 ms have no effect here, as the wait belongs to the push path only.
  EXPECT_EQ(engine_->Restart(true, 500), 0);
  const std::vector<std::string> steps = Steps();
  EXPECT_TRUE(Has("VideoCapture4.CaptureStop"));
  EXPECT_TRUE(Has("VideoCapture4.CaptureInit"));
  EXPECT_TRUE(Has("VideoCapture4.CaptureStart"));
  // Neither a publisher nor an encoder may be touched when only a preview was running.
  for (const auto& s : steps) {
    EXPECT_EQ(s.find("RtmpPusher"), std::string::npos) << s;
    EXPECT_EQ(s.find("video_encoder"), std::string::npos) << s;
    EXPECT_EQ(s.find("a_encode"), std::string::npos) << s;
  }
  EXPECT_EQ(engine_->state(), NativeLivePusher::kStatePreviewing);
  EXPECT_FALSE(engine_->pushing());
  // No push start will come: capture and device events reach the facade.
  EXPECT_FALSE(peer_->restarting());
  Mark();
  auto capture = Capture();
  ASSERT_TRUE(capture);
  // An event that a restart still in progress would hold back; its arrival shows that the flag is
  // really down.
  capture->RaiseCaptureEvent(0x10005004);
  EXPECT_EQ(EventIdsSinceMark(), std::vector<uint32_t>{0x10005004});
}

TEST_F(ControlTest, FailingPreviewOnlyRestartEndsTheRestart) {
  Ready();
  auto capture = Capture();
  ASSERT_TRUE(capture);
  // Lets the stop succeed and the following start fail, so the restart breaks off in its second
  // stage.
  capture->core().Script("CaptureInit", 0x10005003);
  LogCapture log;
  EXPECT_EQ(engine_->Restart(true, 0), -1);
  // The log keeps the plugin's code, in decimal, while the caller gets the mapped -1.
  EXPECT_TRUE(log.Contains("restart startPreview failed with " + std::to_string(0x10005003)));
  EXPECT_FALSE(peer_->restarting());
}

TEST_F(ControlTest, RestartReturnsTheEncodingSizeToTheCaptureSize) {
  config_.width = 720;
  config_.height = 1280;
  Ready();
  ASSERT_EQ(engine_->StartPush(kRtmpUrl, true), 0);
  // Steps down from 720 to 544 first, so the restart has something to undo.
  peer_->AutoChangeResolution(1);
  ASSERT_EQ(peer_->config()->videoEncodingWidht, 544);
  Mark();
  EXPECT_EQ(engine_->Restart(true, 0), 0);
  EXPECT_EQ(peer_->config()->videoEncodingWidht, 720);
  EXPECT_EQ(peer_->config()->videoEncodingHeight, 1280);
  // The monitor must return to the top level too, or its next decision would start from the
  // smaller size.
  EXPECT_EQ(peer_->bitrate_monitor()->GetCurrentResolutionIndex(), 5);
  auto encoder = Encoder();
  ASSERT_TRUE(encoder);
  // Shows that the restored size reached the encoder and not just the config.
  EXPECT_EQ(encoder->last_config().width, 720u);
  EXPECT_EQ(encoder->last_config().height, 1280u);
  // The push runs again; its start event will end the restart.
  EXPECT_TRUE(engine_->pushing());
  EXPECT_TRUE(peer_->restarting());
  const std::vector<std::string> order = {"RtmpPusher12.StopWorking", "VideoCapture4.CaptureStop",
                                          "VideoCapture4.CaptureStart", "RtmpPusher12.Start"};
  // Walks the trace with one cursor that moves on only at the next expected step. Other calls may
  // lie in between, but reaching the end requires all four in this order.
  size_t at = 0;
  for (const auto& s : Steps()) {
    if (at < order.size() && s == order[at]) ++at;
  }
  EXPECT_EQ(at, order.size());
  EXPECT_EQ(trace_->Calls("Start", "RtmpPusher12").back().args, kRtmpUrl);
}

TEST_F(ControlTest, FailingRestartStageEndsTheRestartWithItsCode) {
  Ready();
  ASSERT_EQ(engine_->StartPush(kRtmpUrl, true), 0);
  auto rtmp = Rtmp();
  ASSERT_TRUE(rtmp);
  // Scripted after the push has started, so only the start inside the restart fails. By then the
  // push and preview stops have gone through.
  rtmp->core().Script("Init", 0x30020903);
  LogCapture log;
  EXPECT_EQ(engine_->Restart(true, 0), -1);
  EXPECT_TRUE(log.Contains("restart startPush failed with " + std::to_string(0x30020903)));
  EXPECT_FALSE(peer_->restarting());
  // The old push was already stopped, so a failed restart leaves none running.
  EXPECT_FALSE(engine_->pushing());
}

// Reconnect.

TEST_F(ControlTest, ReconnectWithTheStoredUrl) {
  Ready();
  ASSERT_EQ(engine_->StartPush(kRtmpUrl, true), 0);
  Mark();
  LogCapture log;
  EXPECT_EQ(engine_->ReconnectPush(kRtmpUrl, true), 0);
  EXPECT_EQ(CallsOf("Reconnect"), std::vector<std::string>{"RtmpPusher12.Reconnect(rtmp://h/app/key)"});
  // The warning belongs to a changed URL only; repeating the stored one must be silent.
  EXPECT_FALSE(log.Contains("url is not equal push_url_"));
}

TEST_F(ControlTest, ReconnectToAnotherUrlOfTheSameKind) {
  Ready();
  ASSERT_EQ(engine_->StartPush(kRtmpUrl, true), 0);
  auto rtmp = Rtmp();
  ASSERT_TRUE(rtmp);
  // Makes the attempt itself fail, to show that the new URL is kept all the same.
  rtmp->core().Script("Reconnect", 0x30020906);
  Mark();
  LogCapture log;
  EXPECT_EQ(engine_->ReconnectPush("rtmp://h/app/other", true), -1);  // mapped
  EXPECT_TRUE(log.Contains("url is not equal push_url_"));
  EXPECT_EQ(CallsOf("Reconnect"),
            std::vector<std::string>{"RtmpPusher12.Reconnect(rtmp://h/app/other)"});
  EXPECT_EQ(peer_->push_url(), "rtmp://h/app/other");
  // A restart publishes to the new URL, a stop ends that publisher.
  EXPECT_EQ(engine_->Restart(true, 0), 0);
  EXPECT_EQ(trace_->Calls("Start", "RtmpPusher12").back().args, "rtmp://h/app/other");
  Mark();
  engine_->StopPush();
  // StopPush may return before its work is done; the trace is complete only after the drain.
  Drain();
  EXPECT_TRUE(Has("RtmpPusher12.StopWorking"));
  EXPECT_TRUE(Has("RtmpPusher12.Uninit"));
  EXPECT_FALSE(engine_->pushing());
}

TEST_F(ControlTest, ReconnectRefusals) {
  Ready();
  LogCapture log;
  EXPECT_EQ(engine_->ReconnectPush(kRtmpUrl, true), -4);  // only previewing
  EXPECT_TRUE(log.Contains("ReconnectPush return invalid state"));
  // A null URL is refused before the state is looked at, hence -2 where the valid URL above gave
  // -4.
  EXPECT_EQ(engine_->ReconnectPush(nullptr, true), -2);
  EXPECT_TRUE(log.Contains("ReconnectPush return invalid param"));
  EXPECT_EQ(trace_->Count("Reconnect"), 0);
}

TEST_F(ControlTest, ReconnectToAUrlOfAnotherKindIsRefused) {
  Ready();
  ASSERT_EQ(engine_->StartPush(kRtmpUrl, true), 0);
  Mark();
  // Three kinds meet here: the push is rtmp, this URL is bolt, and the http one below is neither.
  EXPECT_EQ(engine_->ReconnectPush("bolt://h/a", true), -2);
  EXPECT_EQ(engine_->ReconnectPush("http://h/a", true), -2);
  // An unchanged URL keeps the engine pointed at the RTMP publisher, which the stop below then
  // finds.
  EXPECT_EQ(peer_->push_url(), kRtmpUrl);
  EXPECT_EQ(trace_->Count("Reconnect"), 0);
  EXPECT_EQ(trace_->Count("PusherReconnectReq"), 0);
  engine_->StopPush();
  Drain();
  EXPECT_TRUE(Has("RtmpPusher12.StopWorking"));
  EXPECT_FALSE(engine_->pushing());
}

TEST_F(ControlTest, RealTimeReconnect) {
  Ready();
  ASSERT_EQ(engine_->StartPush(kBoltUrl, true), 0);
  Mark();
  // Asynchronous, so 0 says only that the task was posted.
  EXPECT_EQ(engine_->ReconnectPush("bolt://h/app/two", false), 0);  // post result
  Drain();
  EXPECT_EQ(CallsOf("PusherReconnectReq"),
            std::vector<std::string>{"BoltPusher11.PusherReconnectReq(bolt://h/app/two)"});
}

// A stop issued while an application reconnect of the real-time push waits
// on the engine queue (the fake holds it 10 s unless told otherwise, as the
// publisher's wait between attempts holds it): the stop tells the publisher
// from the caller's thread, so the queue is free for it at once. Measured on
// the test's clock.
TEST_F(ControlTest, AStopDuringARealTimeReconnectDoesNotWaitItOut) {
  // The three ways to end a push share one course, so each is tried against a held reconnect.
  struct Case {
    const char* name;
    std::function<void(engine::NativeLivePusher*)> stop;
  };
  const Case cases[] = {
      {"StopPush", [](engine::NativeLivePusher* e) { e->StopPush(); }},
      {"StopPreview", [](engine::NativeLivePusher* e) { e->StopPreview(); }},
      {"UnInit", [](engine::NativeLivePusher* e) { EXPECT_EQ(e->UnInit(), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed in each round, since the previous one ended its push and UnInit even the engine.
    Ready();
    ASSERT_EQ(engine_->StartPush(kBoltUrl, true), 0);
    auto bolt = Bolt();
    ASSERT_TRUE(bolt);
    bolt->HoldReconnects(std::chrono::seconds(10));
    Mark();
    // Must be asynchronous: a synchronous call would keep this thread in the held reconnect and
    // the stop could never be issued.
    ASSERT_EQ(engine_->ReconnectPush(kBoltUrl, false), 0);
    // Without this wait the stop might overtake the reconnect, and the test would pass without
    // having met the case.
    ASSERT_TRUE(bolt->WaitUntilReconnectHeld(std::chrono::seconds(10)));
    // The stop's work: this thread's, the engine queue's, whose held
    // reconnect ends before it runs the stop, and the publisher's queue's.
    const test_support::OwnTimeStopwatch watch(
        test_support::ThreadsNamedAnyOf({"live_pusher_tid", "BoltPusher11_tid"}));
    // Guards the measurement: if the thread names no longer matched, the watch would have too few
    // threads to judge.
    ASSERT_GE(watch.Threads().size(), 2u);
    c.stop(engine_.get());
    Drain();  // the stop has run
    // Far below the 10 s hold, so a stop that waited the reconnect out can't pass.
    EXPECT_LT(watch.UnexcusedMs(), 200) << watch.Text();
    EXPECT_FALSE(engine_->pushing());
    const int aborted = IndexOf("AbortReconnect", "BoltPusher11");
    // Tested on its own because a negative index for an absent call would satisfy the comparison
    // that follows.
    EXPECT_GE(aborted, 0);
    EXPECT_LT(aborted, IndexOf("PusherStopReq", "BoltPusher11"));
  }
}

// Pause and resume.

TEST_F(ControlTest, PauseWithoutAPushPausesTheCameraAndShowsThePauseImage) {
  Ready();
  EXPECT_EQ(engine_->Pause(), 0);
  Drain();
  // The exact list also proves what doesn't happen without a push: no audio plugin and no encoder
  // is called.
  EXPECT_EQ(Steps(), (std::vector<std::string>{"VideoCapture4.CapturePause",
                                               "VideoRender6.SetPushPaused",
                                               "VideoRender6.DisplayPushImage"}));
  EXPECT_EQ(CallsOf("DisplayPushImage"),
            std::vector<std::string>{"VideoRender6.DisplayPushImage(1,0)"});
  EXPECT_EQ(CallsOf("SetPushPaused"), std::vector<std::string>{"VideoRender6.SetPushPaused(1)"});
  EXPECT_TRUE(peer_->paused());
  EXPECT_EQ(EventIdsSinceMark(), std::vector<uint32_t>{kPushPaused});
}

TEST_F(ControlTest, PauseRefusals) {
  MakeEngine();
  ASSERT_EQ(Init(), 0);
  LogCapture log;
  engine_->Pause();
  Drain();
  EXPECT_TRUE(log.Contains("PausePush return invalid param"));
  ASSERT_EQ(engine_->StartPreview(nullptr, 0, 0, true), 0);
  auto capture = Capture();
  ASSERT_TRUE(capture);
  // The camera is the first to be paused, so its failure must leave the render, the flag and the
  // events alone.
  capture->core().Script("CapturePause", 0x10005001);
  Mark();
  engine_->Pause();
  Drain();
  EXPECT_TRUE(log.Contains("pause video capture return " + std::to_string(0x10005001)));
  EXPECT_FALSE(peer_->paused());
  EXPECT_TRUE(EventIdsSinceMark().empty());
  EXPECT_EQ(trace_->Count("SetPushPaused"), 0);
}

// Encoder mode and the encoder type that resume restores.
class PauseResumeTest : public ControlTest,
                        public ::testing::WithParamInterface<std::pair<int32_t, std::string>> {};

TEST_P(PauseResumeTest, PauseUnbindsTheMonitorAndResumeRestoresTheEncoderFirst) {
  config_.encoderMode = GetParam().first;
  Ready();
  ASSERT_EQ(engine_->StartPush(kRtmpUrl, true), 0);
  auto rtmp = Rtmp();
  ASSERT_TRUE(rtmp);
  // Decisions need a connected publisher; without this the silence during the pause would prove
  // nothing.
  rtmp->SetConnected(true);
  EXPECT_EQ(engine_->Pause(), 0);
  Mark();
  peer_->BitrateControl();  // unbound: no decision
  EXPECT_EQ(trace_->Count("GetLatestVideoBitRate"), 0);

  EXPECT_EQ(engine_->Resume(true), 0);
  EXPECT_EQ(CallsOf("SwitchEncoderType"),
            std::vector<std::string>{"video_encoder5.SwitchEncoderType(" + GetParam().second +
                                     ")"});
  // The encoder type has to be settled before the camera delivers frames again.
  EXPECT_LT(IndexOf("SwitchEncoderType", "video_encoder5"),
            IndexOf("CaptureResume", "VideoCapture4"));
  EXPECT_EQ(CallsOf("DisplayPushImage"),
            std::vector<std::string>{"VideoRender6.DisplayPushImage(0,0)"});
  EXPECT_EQ(CallsOf("SetPushPaused"), std::vector<std::string>{"VideoRender6.SetPushPaused(0)"});
  EXPECT_FALSE(peer_->paused());
  EXPECT_EQ(EventIdsSinceMark(), std::vector<uint32_t>{kPushResumed});
  // Bound again to the RTMP publisher.
  EXPECT_EQ(trace_->Count("ResetStatisticsInfo", "RtmpPusher12"), 1);
  peer_->BitrateControl();
  // The counterpart of the 0 during the pause: the same call now reads the link again.
  EXPECT_EQ(trace_->Count("GetLatestVideoBitRate"), 1);
}

// Each pair is the configured mode and the type passed to the encoder, which run opposite: mode 0
// expects 1, mode 1 expects 0.
INSTANTIATE_TEST_SUITE_P(EncoderModes, PauseResumeTest,
                         ::testing::Values(std::make_pair(0, std::string("1")),
                                           std::make_pair(1, std::string("0"))));

TEST_F(ControlTest, ResumeRefusals) {
  MakeEngine();
  ASSERT_EQ(Init(), 0);
  LogCapture log;
  EXPECT_EQ(engine_->Resume(true), -4);
  EXPECT_TRUE(log.Contains("ResumePush return invalid param"));
  ASSERT_EQ(engine_->StartPreview(nullptr, 0, 0, true), 0);
  auto capture = Capture();
  ASSERT_TRUE(capture);
  capture->core().Script("CaptureResume", 0x10005001);
  // No drain is needed, because the synchronous resume runs behind it on the same queue.
  EXPECT_EQ(engine_->Pause(), 0);
  // The capture code comes back as it is, without being mapped to -1.
  EXPECT_EQ(engine_->Resume(true), 0x10005001);
  EXPECT_TRUE(peer_->paused());  // the camera stays paused
}

// F7: decisions follow the running push, not a publisher left from an
// earlier one.
TEST_F(ControlTest, RealTimePushAfterAnRtmpPushUsesTheRealTimePublisher) {
  Ready();
  ASSERT_EQ(engine_->StartPush(kRtmpUrl, true), 0);
  auto rtmp = Rtmp();
  ASSERT_TRUE(rtmp);
  rtmp->SetConnected(true);  // left connected by the earlier push
  // Recognisable values: if the live info asked the old publisher, one of these would appear
  // instead of an empty history.
  rtmp->SetHistories("[1]", "[2]", "[3]");
  engine_->StopPush();
  Drain();
  ASSERT_EQ(engine_->StartPush(kBoltUrl, true), 0);
  auto bolt = Bolt();
  ASSERT_TRUE(bolt);
  avcore::BoltPusherStatistics statistics;
  statistics.rtt_ms = 42;
  bolt->SetStatistics(statistics);
  bolt->core().Script("GetBandWidth", 900000);
  auto encoder = Encoder();
  ASSERT_TRUE(encoder);
  avcore::EncoderRealtimeInfo info;
  info.target_bitrate_kbps = 800;
  info.bitrate_bps = 800000;
  encoder->SetRealtimeInfo(info);
  Mark();

  // The old RTMP publisher is still connected, so a gate that looked at it would open here.
  peer_->BitrateControl();  // not publishing yet: the gate stays closed
  EXPECT_EQ(trace_->Count("GetBandWidth"), 0);
  bolt->SetPublishing(true);
  peer_->BitrateControl();
  EXPECT_EQ(trace_->Count("GetBandWidth"), 1);
  // The decision was made, but without asking the RTMP publisher for its bitrate.
  EXPECT_EQ(trace_->Count("GetLatestVideoBitRate"), 0);

  EXPECT_EQ(engine_->Pause(), 0);
  Drain();
  Mark();
  EXPECT_EQ(engine_->Resume(true), 0);
  // Resume binds the monitor again, and a reset here would mean that it chose the publisher left
  // over.
  EXPECT_EQ(trace_->Count("ResetStatisticsInfo", "RtmpPusher12"), 0);
  // A new estimate, so the 950 below can only come from the real-time publisher after the resume.
  bolt->core().Script("GetBandWidth", 950000);
  peer_->BitrateControl();
  EXPECT_EQ(CallsOf("UpdateConfigReq"),
            std::vector<std::string>{"video_encoder5.UpdateConfigReq(950,1045)"});

  avcore::LivePushInfo live;
  ASSERT_EQ(engine_->GetLiveInfo(live), 0);
  // 42 was set only in the real-time publisher's statistics.
  EXPECT_EQ(live.rtt, 42);
  EXPECT_EQ(live.videoQueueHistory, "");
  EXPECT_EQ(live.audioQueueHistory, "");
  EXPECT_EQ(trace_->Count("GetStatistics", "RtmpPusher12"), 0);
}

// The restart's wait between push stop and preview stop, on the real clock.
class RestartSerialIntegrationTest : public ControlTest {
 protected:
  // Microseconds from the push stop to the preview stop of one restart.
  int64_t GapOfRestart(int32_t delay_ms) {
    Mark();
    EXPECT_EQ(engine_->Restart(true, delay_ms), 0);
    const auto stops = trace_->Calls("StopWorking", "RtmpPusher12");
    const auto preview_stops = trace_->Calls("CaptureStop", "VideoCapture4");
    if (stops.empty() || preview_stops.empty()) {
      // Reported as a failure because the -1 returned next would pass the upper limits in the
      // test.
      ADD_FAILURE() << "no stop traced";
      return -1;
    }
    return preview_stops.front().time_us - stops.front().time_us;
  }
};

TEST_F(RestartSerialIntegrationTest, DelaySeparatesPushStopAndPreviewStop) {
  Ready();
  ASSERT_EQ(engine_->StartPush(kRtmpUrl, true), 0);
  EXPECT_GE(GapOfRestart(500), 500000);
  // No wait at 0, and a negative delay behaves the same. 250000 is half of the 500 ms delay, which
  // leaves room for a slow machine yet tells the two cases apart.
  EXPECT_LT(GapOfRestart(0), 250000);
  EXPECT_LT(GapOfRestart(-1), 250000);
  EXPECT_TRUE(engine_->pushing());
}

}  // namespace
}  // namespace engine
