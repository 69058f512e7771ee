// The payload router over a real RTP/RTCP module, the call's round-trip-time
// statistics and the statistics counters, on a simulated clock.
#include "realtime/call/payload_router.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "foundation/rtc_base/clock.h"
#include "realtime/call/call_stats.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/call/stats_counter.h"
#include "realtime/rtp_rtcp/rtp_rtcp_impl.h"

namespace webrtc_qos {
namespace {

constexpr int8_t kPayloadType = 96;
constexpr uint8_t kIdr[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33};

// Counts RTP packets only. RTCP is accepted but not counted, so rtp stays 0 until media goes out.
class CountingTransport : public Transport {
 public:
  bool SendRtp(const uint8_t*, size_t, const PacketOptions&) override {
    ++rtp;
    return true;
  }
  bool SendRtcp(const uint8_t*, size_t) override { return true; }
  int rtp = 0;
};

// A real module that counts the router's calls into it.
class CountingModule : public ModuleRtpRtcpImpl {
 public:
  explicit CountingModule(const Configuration& config) : ModuleRtpRtcpImpl(config) {}
  int32_t SetSendingStatus(bool sending) override {
    ++sending_calls;
    return ModuleRtpRtcpImpl::SetSendingStatus(sending);
  }
  void SetSendingMediaStatus(bool sending) override {
    ++media_calls;
    ModuleRtpRtcpImpl::SetSendingMediaStatus(sending);
  }
  bool SendOutgoingData(uint32_t frame_type, int8_t payload_type, uint32_t timestamp,
                        int64_t capture_time_ms, const uint8_t* payload, size_t payload_size,
                        const RTPFragmentationHeader* fragmentation,
                        const RTPVideoHeader* video_header, uint32_t* frame_id_out) override {
    ++frames;
    // Copied because the pointer refers to a local of the router's OnEncodedImage, which is gone
    // by the time a test looks at it.
    if (video_header) last_header = *video_header;
    return ModuleRtpRtcpImpl::SendOutgoingData(frame_type, payload_type, timestamp,
                                               capture_time_ms, payload, payload_size,
                                               fragmentation, video_header, frame_id_out);
  }
  int sending_calls = 0;
  int media_calls = 0;
  int frames = 0;
  RTPVideoHeader last_header;
};

// Sets up one real H.264 module on a simulated clock for the router tests. The module's
// configuration holds pointers to the clock, transport and engine configuration, so those members
// are declared before module_ and outlive it.
class PayloadRouterTest : public ::testing::Test {
 protected:
  PayloadRouterTest() {
    RtpRtcp::Configuration config;
    config.clock = &clock_;
    config.outgoing_transport = &transport_;
    config.engine_config = &engine_config_;
    module_ = std::make_unique<CountingModule>(config);
    module_->SetSSRC(0x1234);
    EXPECT_EQ(0, module_->RegisterVideoSendPayload(kPayloadType, "H264"));
    // Clears whatever the setup above has counted, so the tests see only the router's calls.
    module_->sending_calls = module_->media_calls = 0;
  }

  EncodedImage Key() {
    EncodedImage image;
    image._frameType = kVideoFrameKey;
    image._timeStamp = 9000;
    image.capture_time_ms_ = clock_.TimeInMilliseconds();
    // Points at the constant array without copying it; the array lives for the whole program, so
    // the image may be returned by value.
    image._buffer = kIdr;
    image._length = sizeof kIdr;
    return image;
  }

  RTPFragmentationHeader Fragments() {
    RTPFragmentationHeader fragmentation;
    fragmentation.VerifyAndAllocateFragmentationHeader(1);
    // The single fragment skips the four-byte start code: offset 4 and length 9 - 4 = 5.
    fragmentation.fragmentationOffset[0] = 4;
    fragmentation.fragmentationLength[0] = sizeof kIdr - 4;
    return fragmentation;
  }

  // The start time is in microseconds, so the clock begins at 1000000 ms.
  webrtc::SimulatedClock clock_{1000000000};
  QosEngineConfig engine_config_;
  CountingTransport transport_;
  std::unique_ptr<CountingModule> module_;
};

// A new router is inactive, so OnEncodedImage returns before it builds a header or picks a module.
// The module's frame counter proves that nothing reached it.
TEST_F(PayloadRouterTest, InactiveRouterRefusesEveryFrameWithoutTouchingTheModule) {
  PayloadRouter router({module_.get()}, kPayloadType);
  CodecSpecificInfo info;
  const RTPFragmentationHeader fragmentation = Fragments();
  for (int i = 0; i < 3; ++i) {
    const auto result = router.OnEncodedImage(Key(), &info, &fragmentation);
    EXPECT_EQ(1u, result.error);
    EXPECT_EQ(0u, result.frame_id);
  }
  EXPECT_EQ(0, module_->frames);
  EXPECT_EQ(0, module_->sending_calls);
  EXPECT_EQ(0, transport_.rtp);
}

TEST_F(PayloadRouterTest, SetActiveCallsTheModulesOnlyOnAChange) {
  PayloadRouter router({module_.get()}, kPayloadType);
  router.SetActive(true);
  // The state is already true, so this call returns early and both counters stay at 1. The later
  // switch to false is a change and brings the sending count to 2.
  router.SetActive(true);
  EXPECT_EQ(1, module_->sending_calls);
  EXPECT_EQ(1, module_->media_calls);
  EXPECT_TRUE(module_->Sending());
  EXPECT_TRUE(module_->SendingMedia());
  router.SetActive(false);
  EXPECT_EQ(2, module_->sending_calls);
  EXPECT_FALSE(module_->SendingMedia());
}

TEST_F(PayloadRouterTest, ActiveRouterSendsAndFillsTheH264Header) {
  PayloadRouter router({module_.get()}, kPayloadType);
  router.SetActive(true);
  CodecSpecificInfo info;
  // Nearly every field gets its own value, so a mix-up between two of them would show in the
  // checks below. The codec type is left at its default, which the header check shows to be H.264.
  info.H264.picture_id = 77;
  info.H264.temporal_idx = 1;
  info.H264.refpicid_delta = 2;
  info.H264.frame_info[0] = 1;
  info.H264.frame_info[1] = 5;
  info.H264.frame_info[2] = 6;
  info.H264.frame_info[3] = 1;
  RTPFragmentationHeader fragmentation = Fragments();
  fragmentation.layer = 3;
  EncodedImage image = Key();
  image.rotation_ = 90;
  image.content_type_ = 1;
  const auto result = router.OnEncodedImage(image, &info, &fragmentation);
  EXPECT_EQ(0u, result.error);
  EXPECT_EQ(1, module_->frames);
  // Asks only for some packets, since how many a frame needs is the module's decision.
  EXPECT_GT(transport_.rtp, 0);
  const RTPVideoHeader& header = module_->last_header;
  EXPECT_EQ(kRtpVideoH264, header.codec);
  EXPECT_EQ(77, header.picture_id);
  EXPECT_EQ(1, header.temporal_idx);
  EXPECT_EQ(2, header.refpicid_delta);
  EXPECT_TRUE(header.is_hardware_encoder);
  EXPECT_EQ(5, header.non_stand_scc);
  EXPECT_EQ(6, header.non_stand_rcc);
  EXPECT_EQ(1, header.key_frame_flag);
  EXPECT_EQ(3, header.layer);
  EXPECT_EQ(90, header.rotation);
  EXPECT_EQ(1, header.content_type);
  // The image never set a playout delay, so its default of -1 must come through unchanged.
  EXPECT_EQ(-1, header.playout_delay.min_ms);
}

// With one module, index 0 is the only valid one. The loop tries the first index past the end, one
// further out and the largest that fits the 8-bit field, for each codec that passes its index on.
TEST_F(PayloadRouterTest, SimulcastIndexBeyondTheModulesSelectsNone) {
  PayloadRouter router({module_.get()}, kPayloadType);
  router.SetActive(true);
  const RTPFragmentationHeader fragmentation = Fragments();
  for (uint32_t codec : {kVideoCodecVP8, kVideoCodecVP9, kVideoCodecGeneric}) {
    CodecSpecificInfo info;
    info.codecType = codec;
    for (uint8_t index : {1, 5, 255}) {
      info.simulcast_idx = index;
      const auto result = router.OnEncodedImage(Key(), &info, &fragmentation);
      EXPECT_EQ(1u, result.error) << codec << " " << int{index};
      EXPECT_EQ(0u, result.frame_id);
    }
  }
  EXPECT_EQ(0, module_->frames);
  CodecSpecificInfo generic;
  generic.codecType = kVideoCodecGeneric;
  // Index 0 has a module, so the same kind of frame now gets through. The result is not needed, as
  // the module counts the frame before it tries to send it.
  router.OnEncodedImage(Key(), &generic, &fragmentation);
  EXPECT_EQ(1, module_->frames);
}

TEST(PayloadRouterHeaderTest, TimingDeltasAreClampedToSixteenBits) {
  struct Case {
    int64_t start, finish;
    uint16_t want_start, want_finish;
  };
  // Capture time is 1000 in each case. The third row hits the limit exactly and must not be cut,
  // while 70000 and 65536 are over it. The last row also starts 500 ms before capture, which gives
  // 0.
  const Case cases[] = {
      {1010, 1020, 10, 20},
      {1010, 900, 10, 0},         // finish before capture
      {1000, 1000 + 65535, 0, 65535},
      {1000, 1000 + 70000, 0, 65535},
      {500, 1000 + 65536, 0, 65535},
  };
  for (const Case& c : cases) {
    EncodedImage image;
    image.capture_time_ms_ = 1000;
    image.timing_.flags = 1;
    image.timing_.encode_start_ms = c.start;
    image.timing_.encode_finish_ms = c.finish;
    // Starts at a wrong value to prove that BuildVideoHeader writes 0 itself, even when there is
    // no codec information.
    size_t index = 9;
    const RTPVideoHeader header = PayloadRouter::BuildVideoHeader(image, nullptr, nullptr, &index);
    EXPECT_EQ(c.want_start, header.video_timing.encode_start_delta_ms) << c.start;
    EXPECT_EQ(c.want_finish, header.video_timing.encode_finish_delta_ms) << c.finish;
    EXPECT_EQ(1, header.video_timing.flags);
    EXPECT_EQ(0u, index);
    EXPECT_EQ(0u, header.codec);
  }
  EncodedImage untimed;
  // A finish time without flags must be ignored, so the delta stays 0.
  untimed.timing_.encode_finish_ms = 5000;
  size_t index = 0;
  const RTPVideoHeader header = PayloadRouter::BuildVideoHeader(untimed, nullptr, nullptr, &index);
  EXPECT_EQ(0, header.video_timing.flags);
  EXPECT_EQ(0, header.video_timing.encode_finish_delta_ms);
}

class RecordingStatsObserver : public CallStatsObserver {
 public:
  void OnRttUpdate(int64_t avg, int64_t max) override { updates.push_back({avg, max}); }
  std::vector<std::pair<int64_t, int64_t>> updates;
};

TEST(CallStatsTest, AveragesTheRecentReportsAndKeepsTheAverageOnTheNextPass) {
  webrtc::SimulatedClock clock(5000000);
  CallStats stats(&clock);
  RecordingStatsObserver observer;
  stats.RegisterStatsObserver(&observer);
  // A second registration of the same observer must not double its updates; the two passes below
  // give two entries, not four.
  stats.RegisterStatsObserver(&observer);
  EXPECT_EQ(1000, stats.TimeUntilNextProcess());
  RtcpRttStats* sink = stats.rtcp_rtt_stats();
  clock.AdvanceTimeMilliseconds(200);
  for (int64_t rtt : {100, 200, 300}) sink->OnRttUpdate(rtt);
  // The clock started at 5000 ms and the first report came 200 ms later. The two reports after it
  // do not move this time.
  EXPECT_EQ(5200, stats.time_of_first_rtt_ms());
  stats.Process();  // not due yet
  EXPECT_TRUE(observer.updates.empty());
  // Makes 1000 ms since the start, so the pass is due. The average is (100 + 200 + 300) / 3 = 200.
  clock.AdvanceTimeMilliseconds(800);
  stats.Process();
  EXPECT_EQ(200, stats.avg_rtt_ms());
  EXPECT_EQ(300, stats.max_rtt_ms());
  EXPECT_EQ(200, sink->LastProcessedRtt());
  clock.AdvanceTimeMilliseconds(1000);  // the reports are 1800 ms old now
  // The old reports are dropped in this pass, and the new ones average 200 again. Smoothing 200
  // with the previous 200 changes nothing.
  for (int64_t rtt : {100, 200, 300}) sink->OnRttUpdate(rtt);
  stats.Process();
  EXPECT_EQ(200, stats.avg_rtt_ms());
  EXPECT_EQ((std::vector<std::pair<int64_t, int64_t>>{{200, 300}, {200, 300}}), observer.updates);
  // Reports within the window: 100, 200, 300, 300 average 225; smoothed
  // 225 * 0.3 + 200 * 0.7.
  clock.AdvanceTimeMilliseconds(1000);
  sink->OnRttUpdate(300);
  stats.Process();
  // 67.5 + 140 = 207.5, and the fraction is cut off.
  EXPECT_EQ(207, stats.avg_rtt_ms());
  EXPECT_EQ(300, stats.max_rtt_ms());
  // Removed before the last pass, so the update count stays at 3 while the average and maximum
  // fall back to -1.
  stats.DeregisterStatsObserver(&observer);
  clock.AdvanceTimeMilliseconds(1600);  // every report has aged out
  stats.Process();
  EXPECT_EQ(-1, stats.avg_rtt_ms());
  EXPECT_EQ(-1, stats.max_rtt_ms());
  EXPECT_EQ(3u, observer.updates.size());
}

TEST(CallStatsTest, AReportOlderThanTheWindowIsDroppedBeforeAveraging) {
  webrtc::SimulatedClock clock(5000000);
  CallStats stats(&clock);
  stats.rtcp_rtt_stats()->OnRttUpdate(900);
  clock.AdvanceTimeMilliseconds(1000);
  stats.rtcp_rtt_stats()->OnRttUpdate(100);
  // The first report is now 1501 ms old and the second 501 ms. If the first still counted, the
  // average would be 500 and the maximum 900.
  clock.AdvanceTimeMilliseconds(501);
  stats.Process();
  EXPECT_EQ(100, stats.avg_rtt_ms());
  EXPECT_EQ(100, stats.max_rtt_ms());
}

TEST(SampleIntervalTest, CountsMinMaxAndAverageUntilReset) {
  SampleInterval interval;
  EXPECT_EQ(0, interval.Get().count);
  // The smallest sample comes second, so the minimum has to move from 30 to 10. The average is 90
  // / 3 = 30.
  for (int32_t sample : {30, 10, 50}) interval.Add(sample);
  SampleInterval::Value value = interval.Get();
  EXPECT_EQ(3, value.count);
  EXPECT_EQ(10, value.min);
  EXPECT_EQ(50, value.max);
  EXPECT_EQ(30, value.avg);
  interval.Reset();
  value = interval.Get();
  EXPECT_EQ(0, value.count);
  // An empty interval reports -1 for minimum and maximum but 0 for the average, so count is what
  // tells empty from filled.
  EXPECT_EQ(-1, value.min);
  EXPECT_EQ(-1, value.max);
  EXPECT_EQ(0, value.avg);
}

// Writes into a vector of the test, declared before the counter, so the values can be read without
// keeping a pointer to the observer.
class MetricRecorder : public StatsCounterObserver {
 public:
  explicit MetricRecorder(std::vector<int>* out) : out_(out) {}
  void OnMetricUpdated(int sample) override { out_->push_back(sample); }

 private:
  std::vector<int>* out_;
};

TEST(RateCounterTest, ReportsPerSecondRatesPerTwoSecondIntervalWithEmptyIntervals) {
  webrtc::SimulatedClock clock(1000000);
  std::vector<int> metrics;
  RateCounter counter(&clock, new MetricRecorder(&metrics), true);
  EXPECT_FALSE(counter.HasSample());
  counter.Add(1000);
  EXPECT_TRUE(counter.HasSample());
  counter.Add(999);
  clock.AdvanceTimeMilliseconds(2000);
  counter.Add(10);  // closes the first interval: (1999 * 1000 + 1000) / 2000
  EXPECT_EQ((std::vector<int>{1000}), metrics);
  clock.AdvanceTimeMilliseconds(6000);  // three intervals, two of them empty
  // Adding 0 only makes the counter close the elapsed intervals. The first holds the 10 from
  // before: (10 * 1000 + 1000) / 2000 = 5.5, cut to 5. The other two report 0.
  counter.Add(0);
  EXPECT_EQ((std::vector<int>{1000, 5, 0, 0}), metrics);
  EXPECT_EQ(4, counter.aggregated().num_samples);
  EXPECT_EQ(0, counter.aggregated().min);
  EXPECT_EQ(1000, counter.aggregated().max);
}

TEST(RateCounterTest, WithoutEmptyIntervalsOnlyFilledIntervalsReport) {
  webrtc::SimulatedClock clock(1000000);
  RateCounter counter(&clock, nullptr, false);
  counter.Add(400);
  clock.AdvanceTimeMilliseconds(8000);
  // Closes the interval holding 400: (400 * 1000 + 1000) / 2000 = 200.5, cut to 200. The empty
  // intervals after it add no samples, and the 1 belongs to an interval still open. With no
  // observer, the result is read from aggregated().
  counter.Add(1);
  EXPECT_EQ(1, counter.aggregated().num_samples);
  EXPECT_EQ(200, counter.aggregated().last_sample);
}

}  // namespace
}  // namespace webrtc_qos
