// The periodic check: queue statistics, frame-rate control, the
// low-performance report, bitrate control and resolution steps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "engine/extern_video_packet_info.h"
#include "engine/testing/engine_fixture.h"
#include "engine/testing/log_capture.h"
#include "foundation/core_task.h"

namespace engine {
namespace {

using engine_testing::EngineFixture;
using engine_testing::LogCapture;

// Drives the engine's periodic check by hand: apart from one looper test, the tests call
// CheckPerformance, BitrateControl or AutoChangeResolution on the peer themselves. Queue counters,
// scripted fake plugins and the test clock supply the input; the traced plugin calls and the
// raised events are the output. Mark() separates set-up from the step under test, so it has to
// come after the set-up and before the call being judged. Three fixtures divide the work into
// performance figures, bitrate decisions and resolution steps, each with helpers that bring the
// engine to a known starting point.
constexpr uint32_t kMediaInfo = 0xF003090E;
// Carries the old capture rate in param0 and the new one in param1, for example 24 and 18.
constexpr uint32_t kFrameRateChanged = 0xF003020A;
constexpr uint32_t kLowPerformance = 0x30020303;
// Both parameters are in bit/s: param0 is the encoder's measured output, param1 the decision, so
// 800 kbit/s arrives as 800000.
constexpr uint32_t kBitrateChanged = 0xF0030209;
// Unlike the bitrate-changed event, this one carries kbit/s in param0.
constexpr uint32_t kExternalBitrate = 0xF003020E;
// Parameters 0 to 3 are old width, old height, new width and new height.
constexpr uint32_t kResolutionChanged = 0xF003020B;
// param0 is the encoder's output and param1 the estimated bandwidth, both in bit/s.
constexpr uint32_t kNetworkPoor = 0x30020301;
constexpr uint32_t kNetworkRestored = 0xF0030904;

using NLP = NativeLivePusher;

// Exercises CheckPerformance. A render backlog counts as too long once it exceeds two seconds of
// the configured rate, which is why tests with 25 fps use 51 frames to trip it and 50 to stay just
// below.
class PeriodicCheckTest : public EngineFixture {
 protected:
  // `pending` video frames wait in the render's queue, `consumed` of which
  // the last second consumed.
  void RenderBacklog(int pending, int consumed) {
    auto& m = Render()->monitor();
    // Counts add up otherwise, so a second call in one test would see the frames of the first as
    // well.
    m.Reset();
    // Waiting frames are those posted but not yet indexed. A backlog of 51 with 18 consumed
    // therefore needs 69 posts, of which 18 are then indexed.
    for (int i = 0; i < pending + consumed; ++i) m.IncPosted(avcore::kMonitorVideo);
    for (int i = 0; i < consumed; ++i) {
      m.IncIndexed(avcore::kMonitorVideo, avcore::kConsumeStateNormal);
    }
  }
  // Limited to the camera plugin, so a SetFrameRate on another plugin would not show up here.
  std::vector<std::string> FrameRateCalls() { return CallsOf("SetFrameRate", "VideoCapture4"); }
};

TEST_F(PeriodicCheckTest, BacklogFlushesTheRenderAndLowersTheCaptureRate) {
  config_.fps = 25;
  Ready();
  // The rate the camera reports, which the event must name as the old one; it differs from the
  // configured 25 so that the two can't be mixed up.
  Capture()->core().Script("GetCaptureFps", 24);
  // The render's queue is held up while data waits in it.
  auto queue = Render()->GetTaskQueue();
  std::promise<void> release;
  // Shared, because the lambda that waits on it is copied into the task and a plain future can't
  // be copied.
  std::shared_future<void> released = release.get_future().share();
  // Occupies the queue's thread until release is set. Without it the three data tasks could run
  // before the check and there would be nothing left to flush.
  queue->PostTask(avcore::CoreTask::create(RTC_FROM_HERE_WITH_FUNCTION("Hold"), "Hold",
                                           avcore::kCoreTaskInvoke, [released] { released.wait(); }));
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) {
    // Posted as data, the class of task that the check is expected to drop; the counter shows
    // whether one of them ran after all.
    queue->PostTask(avcore::CoreTask::create(RTC_FROM_HERE_WITH_FUNCTION("Frame"), "Frame",
                                             avcore::kCoreTaskData, [&ran] { ++ran; }));
  }
  RenderBacklog(51, 18);
  // Has to run while the queue is still held. Released earlier, the frames could be consumed
  // normally and ran would reach 3.
  peer_->CheckPerformance();
  release.set_value();
  queue->Flush(true, true);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(queue->GetDataSize(), 0);
  EXPECT_EQ(Render()->monitor().GetPendingCount(avcore::kMonitorVideo), 0);
  EXPECT_EQ(peer_->performance_figure(NLP::kRenderPending), 51);
  EXPECT_EQ(peer_->performance_figure(NLP::kRenderConsumeFps), 18);
  // The camera is lowered to what the render really consumed in the last second, 18, and not by a
  // fixed step.
  EXPECT_EQ(FrameRateCalls(), std::vector<std::string>{"VideoCapture4.SetFrameRate(18)"});
  const auto events = EventsSinceMark();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(static_cast<uint32_t>(events[0].id), kFrameRateChanged);
  EXPECT_EQ(events[0].data.param0, 24u);
  EXPECT_EQ(events[0].data.param1, 18u);
  EXPECT_TRUE(peer_->frame_rate_lowered());

  // Fifty frames are two seconds: nothing happens.
  Mark();
  RenderBacklog(50, 18);
  peer_->CheckPerformance();
  EXPECT_TRUE(FrameRateCalls().empty());
  EXPECT_TRUE(EventIdsSinceMark().empty());
}

TEST_F(PeriodicCheckTest, LowPerformanceAtMostEveryThirtySecondsAndNeverWhilePaused) {
  // The backlog limit is again 2 x 25 = 50 frames, while minFps sets the second condition: fewer
  // than 15 consumed frames count as low performance.
  config_.fps = 25;
  config_.minFps = 15;
  Ready();
  // One complete round: a fresh mark, 51 waiting frames with 12 consumed, one check. Marking first
  // makes the returned count belong to this round alone.
  auto check = [this] {
    Mark();
    RenderBacklog(51, 12);
    peer_->CheckPerformance();
    return CountEvent(kLowPerformance);
  };
  EXPECT_EQ(check(), 1);
  clock_.AdvanceTimeMillis(29999);
  EXPECT_EQ(check(), 0);
  // Completes 30,000 ms since the first report. The silent check at 29,999 ms must not have
  // restarted the interval, or this one would stay silent too.
  clock_.AdvanceTimeMillis(1);
  EXPECT_EQ(check(), 1);
  // Fifteen consumed frames a second are enough.
  clock_.AdvanceTimeMillis(60000);
  Mark();
  // The backlog still trips the check, so only the consumption of 15, equal to minFps, keeps the
  // report away.
  RenderBacklog(51, 15);
  peer_->CheckPerformance();
  EXPECT_EQ(CountEvent(kLowPerformance), 0);

  peer_->SetPaused(true);
  // Puts the round well outside the thirty-second interval, leaving the pause as the only reason
  // for silence.
  clock_.AdvanceTimeMillis(60000);
  EXPECT_EQ(check(), 0);
  EXPECT_EQ(CountEvent(kFrameRateChanged), 1);  // the rate is still lowered
}

// A check is quiet when no frame waits in the render. After a lowering, ten quiet checks in a row
// earn one more frame per second, provided the render's cost per frame leaves room for it.
TEST_F(PeriodicCheckTest, QuietChecksAfterALoweringRaiseTheRateByOne) {
  config_.fps = 25;
  Ready();
  // The raise starts from the rate the camera reports, so 18 leads to 19.
  Capture()->core().Script("GetCaptureFps", 18);
  Render()->core().Script("GetAvgRenderCost", 40);  // 1000 / 40 = 25 > 19
  // Before a lowering, quiet checks change nothing.
  for (int i = 0; i < 12; ++i) peer_->CheckPerformance();
  EXPECT_TRUE(FrameRateCalls().empty());

  // The lowering that arms the recovery. It happens before the mark, so its own SetFrameRate call
  // isn't counted below.
  RenderBacklog(51, 18);
  peer_->CheckPerformance();
  Mark();
  // Clears the 51 waiting frames; with them still counted, no later check would be quiet.
  Render()->monitor().Reset();
  for (int i = 0; i < 9; ++i) peer_->CheckPerformance();
  EXPECT_TRUE(FrameRateCalls().empty());
  // The tenth quiet check, the first on which a raise is due.
  peer_->CheckPerformance();
  EXPECT_EQ(FrameRateCalls(), std::vector<std::string>{"VideoCapture4.SetFrameRate(19)"});
  EXPECT_EQ(peer_->performance_figure(NLP::kRenderCostMs), 40);
  // The count restarts: ten more quiet checks for the next step.
  Capture()->core().Script("GetCaptureFps", 19);
  for (int i = 0; i < 9; ++i) peer_->CheckPerformance();
  EXPECT_EQ(FrameRateCalls().size(), 1u);
  peer_->CheckPerformance();
  EXPECT_EQ(FrameRateCalls().back(), "VideoCapture4.SetFrameRate(20)");

  // A check with frames waiting restarts the count as well.
  Mark();
  for (int i = 0; i < 9; ++i) peer_->CheckPerformance();
  // Ten waiting frames are far below the limit of 50, so nothing is lowered, but the check is no
  // longer quiet and the nine before it are lost.
  RenderBacklog(10, 20);
  peer_->CheckPerformance();
  Render()->monitor().Reset();
  // Would be the tenth quiet check if the count had survived; after the restart it is only the
  // first.
  peer_->CheckPerformance();
  EXPECT_TRUE(FrameRateCalls().empty());

  // A render too slow for one more frame: no raise, the count restarts.
  Render()->core().Script("GetAvgRenderCost", 50);  // 1000 / 50 = 20, not above 21
  // With the quiet check above already counted, the tenth falls inside this loop, so a raise that
  // ignored the render's cost would be seen.
  for (int i = 0; i < 10; ++i) peer_->CheckPerformance();
  EXPECT_TRUE(FrameRateCalls().empty());
}

TEST_F(PeriodicCheckTest, MediaInfoEverySecondCheckWhilePushing) {
  Ready();
  // Four checks give the every-second-check rhythm two chances to report before a push exists.
  for (int i = 0; i < 4; ++i) peer_->CheckPerformance();
  EXPECT_EQ(CountEvent(kMediaInfo), 0);
  ASSERT_EQ(engine_->StartPush(kRtmpUrl, true), 0);
  Mark();
  std::vector<int> after;
  for (int i = 0; i < 5; ++i) {
    peer_->CheckPerformance();
    after.push_back(CountEvent(kMediaInfo));
  }
  // The running totals show the rhythm: nothing on the first check after the start, then one more
  // report on the second and fourth.
  EXPECT_EQ(after, (std::vector<int>{0, 1, 1, 2, 2}));
}

TEST_F(PeriodicCheckTest, StatisticsOnlyInTheSelectedColumns) {
  Ready();
  // Without it some slots would hold no plugin, and the loop below would have no queue to count
  // on.
  peer_->FillAllSlots();
  // Every counter of every queue moves.
  std::vector<std::shared_ptr<avcore::PluginInterface>> plugins;
  // Takes each slot by reference whatever its type and keeps the plugin as a shared pointer to the
  // common interface, so one loop can treat them alike.
  auto add = [&](auto& slot) { plugins.push_back(slot.Get()); };
  add(peer_->audio_device());
  add(peer_->audio_process());
  add(peer_->live_player());
  add(peer_->audio_encoder());
  add(peer_->capture());
  add(peer_->video_encoder());
  add(peer_->render());
  add(peer_->canvas());
  add(peer_->bolt_pusher());
  add(peer_->custom_video());
  add(peer_->rtmp_pusher());
  add(peer_->detect());
  add(peer_->sharpen());
  for (const auto& p : plugins) {
    auto& m = *p->GetTaskQueue()->monitor();
    // Emptying the queue before the reset keeps leftover tasks from adding to the counters set
    // next.
    p->GetTaskQueue()->Flush(true, true);
    m.Reset();
    for (int cls = 0; cls < 2; ++cls) {
      // Nine posts and four indexed give five pending. Pending, consumed and input get the
      // different values 5, 4 and 7, so a swapped column can't pass unnoticed.
      for (int i = 0; i < 9; ++i) m.IncPosted(cls);
      for (int i = 0; i < 4; ++i) m.IncIndexed(cls, avcore::kConsumeStateNormal);
      for (int i = 0; i < 7; ++i) m.IncInput(cls);
    }
  }
  peer_->CheckPerformance();
  // Pending 5, consumed 4, input 7 in both data classes.
  const int64_t data_values[6] = {5, 5, 4, 4, 7, 7};
  for (const auto& p : plugins) {
    const int id = static_cast<int>(p->id());
    for (int stat = 0; stat < NLP::kQueueStatCount; ++stat) {
      SCOPED_TRACE(p->full_name() + " column " + std::to_string(stat));
      // The counters moved here too, so a 0 proves that the column was skipped and not just that
      // there was nothing to count.
      if (!engine_->IsQueueStatSelected(id, stat)) {
        EXPECT_EQ(peer_->plugin_stat(id, stat), 0);
      } else if (stat < 6) {
        EXPECT_EQ(peer_->plugin_stat(id, stat), data_values[stat]);
      }
    }
  }
  // Figures called produce come from the input count of 7, consume figures from the 4 consumed,
  // pending ones from 9 - 4 = 5.
  EXPECT_EQ(peer_->performance_figure(NLP::kCaptureProduceFps), 7);
  EXPECT_EQ(peer_->performance_figure(NLP::kRenderConsumeFps), 4);
  EXPECT_EQ(peer_->performance_figure(NLP::kEncoderProduceFps), 7);
  EXPECT_EQ(peer_->performance_figure(NLP::kRtmpConsumeFps), 4);
  EXPECT_EQ(peer_->performance_figure(NLP::kRenderPending), 5);
  EXPECT_EQ(peer_->performance_figure(NLP::kAudioEncoderPending), 5);
  EXPECT_EQ(peer_->performance_figure(NLP::kVideoEncoderPending), 5);
  EXPECT_EQ(peer_->performance_figure(NLP::kRtmpAudioPending), 5);
  EXPECT_EQ(peer_->performance_figure(NLP::kRtmpVideoPending), 5);
}

TEST_F(PeriodicCheckTest, LogsTheFiguresWithItsTag) {
  Ready();
  LogCapture log(rtc::LS_VERBOSE, rtc::kLogTypePrintf);
  // These two numbers must reappear as R[7] for the waiting frames and RC[3] for the consumed
  // ones; the other figures stay 0.
  RenderBacklog(7, 3);
  peer_->CheckPerformance();
  EXPECT_TRUE(log.Contains("[LivePush]Video Remain:R[7]E[0]R[0] Audio Remain:E[0]R[0] Video "
                           "FPS:CP[0]RC[3]EP[0]RC[0] renderConsumingPerFrame[0]"))
      << log.Find("Video Remain");
}

// The only test that waits for the engine's own once-a-second task.
class PeriodicLooperTest : public EngineFixture {};

TEST_F(PeriodicLooperTest, CheckReachesThePluginsWithinTwoAndAHalfSeconds) {
  config_.fps = 25;
  MakeEngine();
  ASSERT_EQ(engine_->InitWithConfig(config_, callback_.function(), callback_.context()), 0);
  // Read before the counters move, so the limit below covers the whole path from backlog to camera
  // call.
  const auto start = std::chrono::steady_clock::now();
  // 51 frames wait, one was consumed: the check sets the camera to 1 fps.
  auto& m = Render()->monitor();
  // 52 posted less 1 indexed leaves 51, one above the limit of 2 x 25.
  for (int i = 0; i < 52; ++i) m.IncPosted(avcore::kMonitorVideo);
  m.IncIndexed(avcore::kMonitorVideo, avcore::kConsumeStateNormal);
  // A once-a-second task gets two turns within 2500 ms, with half a second to spare.
  ASSERT_TRUE(trace_->WaitUntil(
      [](const std::vector<engine_testing::TraceEntry>& entries) {
        for (const auto& e : entries) {
          if (e.call == "SetFrameRate" && e.plugin == "VideoCapture4") return true;
        }
        return false;
      },
      std::chrono::milliseconds(2500)));
  EXPECT_LE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  const auto calls = trace_->Calls("SetFrameRate", "VideoCapture4");
  ASSERT_FALSE(calls.empty());
  // Shows that the call came from the engine's own thread, not from a check made by the test.
  EXPECT_EQ(calls[0].thread, "live_pusher_tid");
  EXPECT_EQ(calls[0].args, "1");
}

// Exercises BitrateControl with one kind of publisher per push. The helpers start the push, fill
// in the encoder's figures and script the link estimate; a test then changes only what it is
// about.
class BitrateControlTest : public EngineFixture {
 protected:
  // A push whose encoder sends 800 kbit/s to a link that carries 900 kbit/s
  // with one packet waiting: the monitor's first idle check raises to 880.
  void RtmpPushWithIdleLink() {
    ASSERT_EQ(engine_->StartPush(kRtmpUrl, true), 0);
    rtmp_ = Rtmp();
    encoder_ = Encoder();
    // A fatal assertion leaves only this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(rtmp_ && encoder_);
    SetEncoder(800, 800000);
    rtmp_->SetQueuedVideoPackets(1);
    rtmp_->core().Script("GetLatestVideoBitRate", 900000);
    Mark();
  }
  // The bandwidth is in bit/s, so 200000 stands for 200 kbit/s. Unlike the RTMP helper, this one
  // also marks the publisher as publishing, and decisions can follow at once.
  void BoltPush(int32_t bandwidth) {
    ASSERT_EQ(engine_->StartPush(kBoltUrl, true), 0);
    bolt_ = Bolt();
    encoder_ = Encoder();
    ASSERT_TRUE(bolt_ && encoder_);
    SetEncoder(800, 790000);
    bolt_->SetPublishing(true);
    bolt_->core().Script("GetBandWidth", bandwidth);
    Mark();
  }
  // Mind the units: the target is in kbit/s, the output in bit/s.
  void SetEncoder(uint32_t target_kbps, int64_t output_bps) {
    avcore::EncoderRealtimeInfo info;
    info.target_bitrate_kbps = target_kbps;
    info.bitrate_bps = output_bps;
    encoder_->SetRealtimeInfo(info);
  }

  std::shared_ptr<engine_testing::FakeRtmpPusherPlugin> rtmp_;
  std::shared_ptr<engine_testing::FakeBoltPusherPlugin> bolt_;
  std::shared_ptr<engine_testing::FakeVideoEncoderPlugin> encoder_;
};

TEST_F(BitrateControlTest, NothingWithoutAConnectedPublisher) {
  config_.initialBitrate = 1000;
  Ready();
  peer_->BitrateControl();  // no push
  ASSERT_NO_FATAL_FAILURE(RtmpPushWithIdleLink());
  peer_->BitrateControl();  // not connected
  // The encoder isn't even asked for its figures, so the connection is tested before anything is
  // read.
  EXPECT_EQ(trace_->Count("GetEncoderRealtimeInfo"), 0);
  EXPECT_EQ(trace_->Count("UpdateConfigReq"), 0);
  EXPECT_TRUE(EventIdsSinceMark().empty());
  rtmp_->SetConnected(true);
  peer_->BitrateControl();
  // The second argument is the first plus a tenth: 880 + 88 = 968. The same ratio holds in the
  // other tests.
  EXPECT_EQ(CallsOf("UpdateConfigReq"),
            std::vector<std::string>{"video_encoder5.UpdateConfigReq(880,968)"});
}

TEST_F(BitrateControlTest, DecisionSetsTheEncoderAndRaisesTheChange) {
  config_.initialBitrate = 1000;
  config_.maxBitrate = 1500;
  Ready();
  ASSERT_NO_FATAL_FAILURE(RtmpPushWithIdleLink());
  rtmp_->SetConnected(true);
  // 727 kbit/s × 1.1 gives a decision of 800.
  SetEncoder(728, 790000);
  peer_->BitrateControl();
  EXPECT_EQ(CallsOf("UpdateConfigReq"),
            std::vector<std::string>{"video_encoder5.UpdateConfigReq(800,880)"});
  const auto events = EventsSinceMark();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(static_cast<uint32_t>(events[0].id), kBitrateChanged);
  // The measured output of 790000, not the encoder's target of 728 kbit/s.
  EXPECT_EQ(events[0].data.param0, 790000u);
  EXPECT_EQ(events[0].data.param1, 800000u);
}

TEST_F(BitrateControlTest, ControlOffChangesNothingForABitrate) {
  config_.initialBitrate = 1000;
  config_.maxBitrate = 1500;
  config_.enableBitrateControl = false;
  Ready();
  ASSERT_NO_FATAL_FAILURE(RtmpPushWithIdleLink());
  rtmp_->SetConnected(true);
  // Same figures as in the test before, where they led to 800; the switch is the only difference.
  SetEncoder(728, 790000);
  peer_->BitrateControl();
  EXPECT_EQ(trace_->Count("UpdateConfigReq"), 0);
  EXPECT_TRUE(EventIdsSinceMark().empty());
}

TEST_F(BitrateControlTest, NetworkPoorShowsItsImageAndRecoveryHidesIt) {
  config_.minBitrate = 300;
  config_.maxBitrate = 1500;
  Ready();
  ASSERT_NO_FATAL_FAILURE(BoltPush(200000));
  // The minimum of 300 doesn't hold the encoder up: a link of 200 kbit/s gets 200.
  peer_->BitrateControl();  // below the minimum once: a bitrate of 200
  EXPECT_EQ(CallsOf("UpdateConfigReq"),
            std::vector<std::string>{"video_encoder5.UpdateConfigReq(200,220)"});
  Mark();
  peer_->BitrateControl();  // twice: network poor
  // The second argument stands for the poor-network image; the pause image uses the first.
  EXPECT_EQ(CallsOf("DisplayPushImage"),
            std::vector<std::string>{"VideoRender6.DisplayPushImage(0,1)"});
  auto events = EventsSinceMark();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(static_cast<uint32_t>(events[0].id), kNetworkPoor);
  EXPECT_EQ(events[0].data.param0, 790000u);
  EXPECT_EQ(events[0].data.param1, 200000u);

  Mark();
  bolt_->core().Script("GetBandWidth", 900000);
  peer_->BitrateControl();  // restored: image hidden, the encoder follows the bandwidth
  EXPECT_EQ(CallsOf("DisplayPushImage"),
            std::vector<std::string>{"VideoRender6.DisplayPushImage(0,0)"});
  EXPECT_EQ(CallsOf("UpdateConfigReq"),
            std::vector<std::string>{"video_encoder5.UpdateConfigReq(900,990)"});
  // The encoder was set to 900, yet no bitrate-changed event accompanies the recovery.
  EXPECT_EQ(EventIdsSinceMark(), std::vector<uint32_t>{kNetworkRestored});
}

TEST_F(BitrateControlTest, BandwidthZeroSetsTheEncoderToTheNewEstimate) {
  Ready();
  ASSERT_NO_FATAL_FAILURE(BoltPush(0));
  // The estimate is 0 at the decision and 750,000 when the encoder is set.
  bolt_->core().ScriptSequence("GetBandWidth", {0, 750000});
  LogCapture log;
  peer_->BitrateControl();
  EXPECT_EQ(CallsOf("UpdateConfigReq"),
            std::vector<std::string>{"video_encoder5.UpdateConfigReq(750,825)"});
  // 805438212 is 0x30020304 in decimal, the code that the next test receives as an event when
  // control is off.
  EXPECT_TRUE(log.Contains("network reset or still poor, update bitrate to 750,ret=805438212"));
  EXPECT_TRUE(EventIdsSinceMark().empty());
}

TEST_F(BitrateControlTest, ControlOffReportsTheStatusCodesOnly) {
  config_.enableBitrateControl = false;
  Ready();
  ASSERT_NO_FATAL_FAILURE(BoltPush(0));
  peer_->BitrateControl();
  EXPECT_EQ(EventIdsSinceMark(), std::vector<uint32_t>{0x30020304});
  Mark();
  // With bandwidth back, the decision is a bitrate again, and with control off that reaches
  // neither the encoder nor the application.
  bolt_->core().Script("GetBandWidth", 900000);
  peer_->BitrateControl();
  EXPECT_TRUE(EventIdsSinceMark().empty());
  EXPECT_EQ(trace_->Count("UpdateConfigReq"), 0);
}

TEST_F(BitrateControlTest, ScreenPushReportsTheNewBitrateAndItsTargetFollows) {
  config_.initialBitrate = 1000;
  config_.maxBitrate = 1500;
  config_.screenPush = true;
  Ready();
  auto statistics = std::make_shared<avcore::ExternVideoPacketInfo>(20, 700);
  // Handed in before the push; the object must report 880 at the end, so the decision is written
  // back into it.
  peer_->SetExternVideoInfo(statistics);
  ASSERT_NO_FATAL_FAILURE(RtmpPushWithIdleLink());
  rtmp_->SetConnected(true);
  peer_->BitrateControl();
  // Order matters: the general change comes first, the external one second, and events[1] below
  // relies on that.
  EXPECT_EQ(EventIdsSinceMark(), (std::vector<uint32_t>{kBitrateChanged, kExternalBitrate}));
  const auto events = EventsSinceMark();
  EXPECT_EQ(events[1].data.param0, 880u);
  EXPECT_EQ(statistics->GetRealtimeInfo().target_bitrate_kbps, 880u);
}

// Exercises AutoChangeResolution, where 2 steps up and 1 steps down. The monitor's index names the
// size: 5 is 720 x 1280, 4 is 544 x 960 and 2 is 368 x 640.
class ResolutionStepTest : public EngineFixture {
 protected:
  // Starts at `width` x `height` below a top level of 5 (720 x 1280).
  void ReadyAt(int32_t width, int32_t height) {
    Ready();
    auto& c = *peer_->config();
    c.videoEncodingWidht = width;
    c.videoEncodingHeight = height;
    // The size was changed behind the monitor's back, so it gets the config again; its top level
    // must still be 5, which leaves room to step up.
    peer_->bitrate_monitor()->SetConfig(peer_->config());
    ASSERT_EQ(peer_->bitrate_monitor()->GetInitialResolutionIndex(), 5);
    Mark();
  }
  std::string Size() {
    return std::to_string(peer_->config()->videoEncodingWidht) + "x" +
           std::to_string(peer_->config()->videoEncodingHeight);
  }
};

TEST_F(ResolutionStepTest, StepsKeepTheOrientation) {
  ReadyAt(368, 640);
  peer_->AutoChangeResolution(2);
  EXPECT_EQ(Size(), "544x960");
  // From 2 straight to 4, and the step down returns to 2: index 3 is passed over in both
  // directions.
  EXPECT_EQ(peer_->bitrate_monitor()->GetCurrentResolutionIndex(), 4);
  EXPECT_EQ(CallsOf("SetOutputResolution"),
            std::vector<std::string>{"VideoRender6.SetOutputResolution(544,960)"});
  auto events = EventsSinceMark();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(static_cast<uint32_t>(events[0].id), kResolutionChanged);
  EXPECT_EQ((std::vector<uint32_t>{events[0].data.param0, events[0].data.param1,
                                   events[0].data.param2, events[0].data.param3}),
            (std::vector<uint32_t>{368, 640, 544, 960}));
  Mark();
  peer_->AutoChangeResolution(1);
  EXPECT_EQ(Size(), "368x640");
  EXPECT_EQ(peer_->bitrate_monitor()->GetCurrentResolutionIndex(), 2);
  EXPECT_EQ(EventIdsSinceMark(), std::vector<uint32_t>{kResolutionChanged});
}

TEST_F(ResolutionStepTest, LandscapeStepsUp) {
  ReadyAt(640, 368);
  peer_->AutoChangeResolution(2);
  // The same level as in portrait with the sides exchanged, since 640 x 368 is wider than high.
  EXPECT_EQ(Size(), "960x544");
  EXPECT_EQ(CallsOf("SetOutputResolution"),
            std::vector<std::string>{"VideoRender6.SetOutputResolution(960,544)"});
}

TEST_F(ResolutionStepTest, QualityPresetFollowsTheNewSize) {
  config_.qualityMode = 0;
  ReadyAt(368, 640);
  peer_->AutoChangeResolution(2);
  // These limits belong to 544 x 960. A preset applied before the size change would leave those of
  // the smaller size.
  EXPECT_EQ(peer_->config()->minBitrate, 600);
  EXPECT_EQ(peer_->config()->maxBitrate, 1400);
  EXPECT_EQ(peer_->config()->initialBitrate, 1000);
}

TEST_F(ResolutionStepTest, MonitorStepDecisionChangesTheResolution) {
  config_.enableAutoResolution = true;
  config_.qualityMode = 0;
  Ready();
  ASSERT_EQ(engine_->StartPush(kBoltUrl, true), 0);
  auto bolt = Bolt();
  auto encoder = Encoder();
  ASSERT_TRUE(bolt && encoder);
  avcore::EncoderRealtimeInfo info;
  info.target_bitrate_kbps = 800;
  info.bitrate_bps = 800000;
  encoder->SetRealtimeInfo(info);
  bolt->SetPublishing(true);
  // Index 5, minimum 600: two estimates under the 1000 kbit/s of index 4.
  bolt->core().Script("GetBandWidth", 700000);
  // The first low estimate; one alone doesn't decide, and its calls fall before the mark.
  peer_->BitrateControl();
  Mark();
  // The second estimate below 1000. Both 700 and 710 stay above the minimum of 600, so this isn't
  // the poor-network path.
  bolt->core().Script("GetBandWidth", 710000);
  peer_->BitrateControl();
  EXPECT_EQ(Size(), "544x960");
  // The step and the encoder's bitrate come from the same decision: 710 kbit/s, and 781 with the
  // tenth on top.
  EXPECT_EQ(CallsOf("UpdateConfigReq"),
            std::vector<std::string>{"video_encoder5.UpdateConfigReq(710,781)"});
  EXPECT_EQ(EventIdsSinceMark(), std::vector<uint32_t>{kResolutionChanged});
}

}  // namespace
}  // namespace engine
