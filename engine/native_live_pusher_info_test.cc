// Live information, the statistics text and the trace id.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "engine/testing/engine_fixture.h"
#include "engine/testing/log_capture.h"

namespace engine {
namespace {

using engine_testing::EngineFixture;
using engine_testing::LogCapture;

// What the caller puts into the publisher fields before the call.
avcore::LivePushInfo MarkedInfo() {
  // The marks differ from what the engine would write, so a test can tell a field the call skipped
  // from one it set to 0 or to an empty text. The channel and queueStatistics fields are left at
  // their defaults.
  avcore::LivePushInfo info;
  info.audioUploadBitrate = -7;
  info.videoPacketsInUploadBuffer = -7;
  info.totalTimeOfUploading = -7;
  info.rtt = -7;
  info.videoQueueHistory = "caller";
  info.videoUploadFpsHistory = "caller";
  for (uint32_t& l : info.latency) l = 9;
  return info;
}

class LiveInfoTest : public EngineFixture {};

// The call is refused with -4 both before Init and after it, as long as no preview runs. Each
// refusal logs one line, hence the count of 2. MarkedInfo does not set channel, so the expected 1
// is the default of the record.
TEST_F(LiveInfoTest, RefusedBeforePreviewRecordUntouched) {
  MakeEngine();
  LogCapture log;
  avcore::LivePushInfo info = MarkedInfo();
  EXPECT_EQ(engine_->GetLiveInfo(info), -4);
  ASSERT_EQ(Init(), 0);
  EXPECT_EQ(engine_->GetLiveInfo(info), -4);
  EXPECT_EQ(log.Count("GetLiveInfo return invalid param"), 2);
  EXPECT_EQ(info.channel, 1);
  EXPECT_EQ(info.rtt, -7);
  EXPECT_EQ(info.queueStatistics, "");
}

// A preview alone is enough for the call to succeed. The capture, render and configuration fields
// are then filled, while the publisher fields keep the marks of the caller.
TEST_F(LiveInfoTest, PreviewWithoutAPushLeavesThePublisherFields) {
  config_.audioChannel = 2;
  config_.videoGOPSize = 3;
  config_.bFrames = 1;
  Ready();
  auto capture = Capture();
  ASSERT_TRUE(capture);
  // The capture rate of 24 and the render rate of 23 differ on purpose, so that mixing up the two
  // sources would show.
  capture->core().Script("GetCaptureFps", 24);
  capture->core().Script("GetLastFrameTimeMs", 123456);
  auto render = Render();
  ASSERT_TRUE(render);
  render->core().Script("GetRenderFps", 23);
  avcore::LivePushInfo info = MarkedInfo();
  ASSERT_EQ(engine_->GetLiveInfo(info), 0);
  EXPECT_EQ(info.pushing, 0);
  EXPECT_EQ(info.paused, 0);
  EXPECT_EQ(info.videoCaptureFps, 24);
  EXPECT_EQ(info.currentlyVideoCapturePts, 123456);
  EXPECT_EQ(info.videoRenderFps, 23);
  EXPECT_EQ(info.channel, 2);
  EXPECT_EQ(info.videoGop, 3);
  EXPECT_EQ(info.bFrames, 1);
  EXPECT_EQ(info.audioUploadBitrate, -7);
  EXPECT_EQ(info.videoPacketsInUploadBuffer, -7);
  EXPECT_EQ(info.totalTimeOfUploading, -7);
  EXPECT_EQ(info.rtt, -7);
  EXPECT_EQ(info.videoQueueHistory, "caller");
  EXPECT_EQ(info.videoUploadFpsHistory, "caller");
  // The latency array is the exception among the marked fields: it came in as 9 and is cleared to
  // 0 even without a publisher.
  for (uint32_t l : info.latency) EXPECT_EQ(l, 0u);
}

TEST_F(LiveInfoTest, RtmpPushFillsThePublisherFields) {
  Ready();
  ASSERT_EQ(engine_->StartPush(kRtmpUrl, true), 0);
  auto rtmp = Rtmp();
  auto encoder = Encoder();
  ASSERT_TRUE(rtmp && encoder);
  avcore::RtmpPusherStatistics s;
  // Four queued audio packets are expected as 3 below, while an empty video queue is expected as 0
  // and not as -1.
  s.queued_audio_packets = 4;
  s.queued_video_packets = 0;
  s.video_send_fps = 25;
  // Most scaled inputs end in 999 to show that the division by 1000 truncates: 5000999 becomes
  // 5000, and rounding would give 5001.
  s.unadjusted_video_ts = 5000999;
  s.adjusted_audio_ts = 7000;
  s.total_send_time_ms = 61000;
  // A negative count of dropped frames must come out as 0.
  s.dropped_frames = -3;
  s.reconnect_count = 2;
  rtmp->SetStatistics(s);
  rtmp->SetHistories("[25,24]", "[3,0,5]", "[1,1]");
  rtmp->SetLatency(10, 20, 30, 60);
  rtmp->core().Script("GetVideoUploadBitrate", 812345);
  rtmp->core().Script("GetLatestVideoBitRate", 799999);
  rtmp->core().Script("GetAvgSendBufferBytes", 1234);
  rtmp->core().Script("GetVideoCaptureToUploadDelay", 45999);
  avcore::EncoderRealtimeInfo e;
  e.bitrate_bps = 801999;
  e.width = 720;
  e.height = 1280;
  e.duration_us = 3999999;
  e.target_bitrate_kbps = 800;
  encoder->SetRealtimeInfo(e);

  avcore::LivePushInfo info;
  ASSERT_EQ(engine_->GetLiveInfo(info), 0);
  EXPECT_EQ(info.pushing, 1);
  EXPECT_EQ(info.videoEncodedBitrate, 801);
  EXPECT_EQ(info.videoWidth, 720);
  EXPECT_EQ(info.totalTimeOfEncodedVideo, 3999);
  EXPECT_EQ(info.videoEncodeParam, 800);
  EXPECT_EQ(info.videoUploadBitrate, 812);
  EXPECT_EQ(info.audioPacketsInUploadBuffer, 3);
  EXPECT_EQ(info.videoPacketsInUploadBuffer, 0);
  EXPECT_EQ(info.videoUploadFps, 25);
  EXPECT_EQ(info.beforeAdjustVideoPts, 5000);
  EXPECT_EQ(info.afterAdjustAudioPts, 7);
  EXPECT_EQ(info.totalTimeOfUploading, 61000);
  EXPECT_EQ(info.totalTimesOfDropingVideoFrames, 0);
  EXPECT_EQ(info.totalTimesOfReconnect, 2);
  EXPECT_EQ(info.latestUploadedVideoBitrate, 799);
  EXPECT_EQ(info.lastUploadedSendSize, 1234);
  EXPECT_EQ(info.videoDurationFromCaptureToUpload, 45);
  EXPECT_EQ(info.videoUploadFpsHistory, "[25,24]");
  EXPECT_EQ(info.videoQueueHistory, "[3,0,5]");
  EXPECT_EQ(info.audioQueueHistory, "[1,1]");
  EXPECT_EQ((std::vector<uint32_t>(info.latency, info.latency + 4)),
            (std::vector<uint32_t>{10, 20, 30, 60}));
  // The RTMP statistics carry no round trip time, so rtt keeps the 0 of the fresh record.
  EXPECT_EQ(info.rtt, 0);
  // The whole list is compared, so one call to GetLiveInfo must ask for this bitrate exactly once
  // and with this argument.
  EXPECT_EQ(CallsOf("GetLatestVideoBitRate"),
            std::vector<std::string>{"RtmpPusher12.GetLatestVideoBitRate(3000000)"});
}

TEST_F(LiveInfoTest, RealTimePushFillsItsOwnFieldsAndNoQueueHistories) {
  Ready();
  ASSERT_EQ(engine_->StartPush(kBoltUrl, true), 0);
  auto bolt = Bolt();
  ASSERT_TRUE(bolt);
  avcore::BoltPusherStatistics s;
  s.rtt_ms = 48;
  // The loss rates are cut to whole numbers, not rounded: 3.7 is reported as 3 and 1.2 as 1.
  s.video_loss_rate = 3.7f;
  s.audio_loss_rate = 1.2f;
  s.video_resend_bitrate = 64999;
  // Here the total send time is divided by 1000, so 61000999 becomes 61000. The RTMP publisher's
  // total of 61000 is passed on unscaled.
  s.total_send_time_ms = 61000999;
  s.latest_video_bitrate = 700;
  s.audio_send_bitrate = 64;
  bolt->SetStatistics(s);
  bolt->SetUploadFpsHistory("[20]");
  bolt->SetLatency(1, 2, 3, 6);
  avcore::LivePushInfo info;
  ASSERT_EQ(engine_->GetLiveInfo(info), 0);
  EXPECT_EQ(info.rtt, 48);
  EXPECT_EQ(info.videoLostRate, 3);
  EXPECT_EQ(info.audioLostRate, 1);
  EXPECT_EQ(info.videoReSendBitRate, 64);
  EXPECT_EQ(info.totalTimeOfUploading, 61000);
  EXPECT_EQ(info.latestUploadedVideoBitrate, 700);
  EXPECT_EQ(info.latestUploadedAudioBitrate, 64);
  EXPECT_EQ(info.videoUploadFpsHistory, "[20]");
  // The record is fresh and only the frame rate history was given, so both queue histories stay
  // empty for this kind of publisher.
  EXPECT_EQ(info.videoQueueHistory, "");
  EXPECT_EQ(info.audioQueueHistory, "");
  EXPECT_EQ(info.latency[3], 6u);
}

TEST_F(LiveInfoTest, QueueStatisticsTextOfTheAudioEncoder) {
  Ready();
  auto encoder = AudioEncoder();
  ASSERT_TRUE(encoder);
  auto& m = encoder->monitor();
  m.GetAverageCost();  // drains the cost of earlier tasks
  m.Reset();
  // Five tasks posted and two taken leave 5 - 2 = 3 waiting, shown as arem:3 and as
  // audioFramesInEncodeBuffer. The two taken give acon:2 and the four inputs give apro:4.
  for (int i = 0; i < 5; ++i) m.IncPosted(avcore::kMonitorAudio);
  for (int i = 0; i < 2; ++i) m.IncIndexed(avcore::kMonitorAudio, avcore::kConsumeStateNormal);
  for (int i = 0; i < 4; ++i) m.IncInput(avcore::kMonitorAudio);
  peer_->CheckPerformance();
  avcore::LivePushInfo info;
  // The statistics are appended to the text the caller passes in, so "head" must still stand at
  // the front afterwards.
  info.queueStatistics = "head";
  ASSERT_EQ(engine_->GetLiveInfo(info), 0);
  const std::string items = ",ma_encode3arem:3,ma_encode3acon:2,ma_encode3apro:4";
  EXPECT_EQ(info.queueStatistics.rfind("head", 0), 0u);
  // The trailing ",m" proves that another entry follows directly, with no command or cost item of
  // this encoder in between.
  EXPECT_NE(info.queueStatistics.find(items + ",m"), std::string::npos) << info.queueStatistics;
  EXPECT_EQ(info.queueStatistics.find("a_encode3cmd:"), std::string::npos);
  EXPECT_EQ(info.queueStatistics.find("a_encode3if:"), std::string::npos);
  EXPECT_EQ(info.audioFramesInEncodeBuffer, 3);

  // Commands and cost appear once above 0.
  m.IncProcessed(avcore::kMonitorCommand);
  m.IncProcessed(avcore::kMonitorCommand);
  m.RecordRun(150);
  peer_->CheckPerformance();
  // A new record is needed because the text is appended to whatever is already there.
  info = avcore::LivePushInfo();
  ASSERT_EQ(engine_->GetLiveInfo(info), 0);
  // The taken and input counts start again from 0 after the first check, while the three waiting
  // tasks are still reported.
  EXPECT_NE(info.queueStatistics.find(",ma_encode3arem:3,ma_encode3acon:0,ma_encode3apro:0,"
                                      "ma_encode3cmd:2,ma_encode3if:150"),
            std::string::npos)
      << info.queueStatistics;
}

// The trace id is empty before Init, which also logs the invalid state, and empty during an RTMP
// push. Only the real-time publisher supplies one here.
TEST_F(LiveInfoTest, TraceId) {
  MakeEngine();
  LogCapture log;
  EXPECT_EQ(engine_->GetTraceId(), "");
  EXPECT_TRUE(log.Contains("GetTraceId invalid state"));
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(engine_->StartPreview(nullptr, 0, 0, true), 0);
  ASSERT_EQ(engine_->StartPush(kRtmpUrl, true), 0);
  EXPECT_EQ(engine_->GetTraceId(), "");
  engine_->StopPush();
  Drain();
  ASSERT_EQ(engine_->StartPush(kBoltUrl, true), 0);
  auto bolt = Bolt();
  ASSERT_TRUE(bolt);
  bolt->SetTraceId("trace-7");
  EXPECT_EQ(engine_->GetTraceId(), "trace-7");
}

// The live information is read on the application's thread while the
// engine queue makes and releases the publishers.
TEST_F(LiveInfoTest, ReadWhilePushesStartAndStop) {
  Ready();
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      avcore::LivePushInfo info;
      // Only successful reads are counted, so the final check that reads is above 0 shows the
      // reader did overlap with a previewing engine.
      if (engine_->GetLiveInfo(info) == 0) ++reads;
      engine_->GetTraceId();
    }
  });
  // Even rounds push over RTMP and odd ones over the real-time publisher, so 50 rounds give the 25
  // CommonInit calls of each kind expected at the end.
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(engine_->StartPush(i % 2 == 0 ? kRtmpUrl : kBoltUrl, false), 0);
    if (i % 5 == 0) peer_->CheckPerformance();
    engine_->StopPush();
    // The publishers go: each push start makes its publisher anew.
    peer_->RunTask(RTC_FROM_HERE_WITH_FUNCTION("DropPublishers"), false, [this] {
      // Take empties the slot before the publisher is shut down, so a later lookup through the
      // slot finds nothing instead of a publisher that is going away.
      if (auto rtmp = peer_->rtmp_pusher().Take()) rtmp->CommonUninit();
      if (auto bolt = peer_->bolt_pusher().Take()) bolt->CommonUninit();
      return 0;
    });
  }
  Drain();
  // The reader is stopped only after the queue has drained, so it keeps reading through the last
  // start and stop.
  done.store(true);
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_FALSE(engine_->pushing());
  EXPECT_EQ(trace_->Count("CommonInit", "RtmpPusher12"), 25);
  EXPECT_EQ(trace_->Count("CommonInit", "BoltPusher11"), 25);
}

}  // namespace
}  // namespace engine
