/*
 * Drives MediaOptimization on a simulated clock and checks the target cap, the incoming and sent
 * rates, and dropping under overshoot. Time moves only when a test advances it, so window edges
 * can be checked to the millisecond.
 */
#include "realtime/dynamic_control/media_optimization.h"

#include <gtest/gtest.h>

#include "realtime/call/qos_engine_config.h"
#include "realtime/congestion/scoped_switch_for_test.h"

namespace webrtc_qos {
namespace {

class MediaOptimizationTest : public ::testing::Test {
 protected:
  // A good network can double the dropper's target, which would break the comparison with the
  // stored target.
  MediaOptimizationTest() { engine_config_.network_ok = false; }

  // Starts well above zero, because arrival times below 1 count as empty slots.
  webrtc::SimulatedClock clock_{1'000'000'000};
  QosEngineConfig engine_config_;
  MediaOptimization media_opt_{&clock_, &engine_config_};
};

TEST_F(MediaOptimizationTest, SetTargetRatesCapsAtMaxBitrate) {
  struct Case {
    uint32_t max_bps;
    uint32_t given;
    uint32_t stored;
  };
  for (const Case& c : {Case{1500000, 2000000, 1500000}, Case{0, 2000000, 2000000},
                        Case{1500000, 1000000, 1000000}}) {
    media_opt_.SetEncodingData(c.max_bps, 800000, 30.0f);
    EXPECT_EQ(c.stored, media_opt_.SetTargetRates(c.given));
    EXPECT_EQ(c.stored, media_opt_.target_bitrate_bps());
    EXPECT_FLOAT_EQ(c.stored / 1000.0f, media_opt_.frame_dropper().target_bitrate());
  }
}

TEST_F(MediaOptimizationTest, IncomingFrameRate) {
  EXPECT_EQ(0u, media_opt_.InputFrameRate());
  for (int i = 0; i < 60; ++i) {
    media_opt_.DropFrame();
    clock_.AdvanceTimeMilliseconds(40);
  }
  // The newest frame is 40 ms old, so 49 earlier ones lie within 2000 ms: 49 x 1000 / 1960 = 25.
  EXPECT_EQ(25u, media_opt_.InputFrameRate());
  // Frames older than 2000 ms leave the count; the rate holds with none left.
  clock_.AdvanceTimeMilliseconds(3000);
  EXPECT_EQ(25u, media_opt_.InputFrameRate());
}

TEST_F(MediaOptimizationTest, SentRatesAndTimeout) {
  // 30 fps of 2500-byte frames with ms time stamps.
  for (uint32_t i = 0; i < 30; ++i) {
    media_opt_.UpdateWithEncodedData(2500, 1000 + i * 33);
    clock_.AdvanceTimeMilliseconds(33);
  }
  // n frames over the span of their time stamps: 30 x 1000 / 957.
  EXPECT_EQ(31u, media_opt_.SentFrameRate());
  // 30 x 20000 bits over 990 ms.
  EXPECT_NEAR(606061, media_opt_.SentBitrate(), 1);
  // Pieces of one frame add up in one sample.
  media_opt_.UpdateWithEncodedData(1000, 1000 + 29 * 33);
  // A separate 31st sample would have given 31 x 1000 / 957, which truncates to 32.
  EXPECT_EQ(31u, media_opt_.SentFrameRate());

  // The merged piece refreshed the last sample's completion time. At exactly 1000 ms it still
  // counts; one millisecond later it is gone.
  clock_.AdvanceTimeMilliseconds(1000);
  EXPECT_NE(0u, media_opt_.SentBitrate());
  clock_.AdvanceTimeMilliseconds(1);
  EXPECT_EQ(0u, media_opt_.SentBitrate());
  EXPECT_EQ(0u, media_opt_.SentFrameRate());
}

TEST_F(MediaOptimizationTest, OversizedFramesGetDropped) {
  ScopedSwitch<bool> adapt(TestSwitches().adapt_resolution_framerate, true);
  media_opt_.SetEncodingData(0, 300000, 30.0f);
  int dropped = 0;
  for (uint32_t i = 0; i < 90; ++i) {
    clock_.AdvanceTimeMilliseconds(33);
    if (media_opt_.DropFrame()) {
      ++dropped;
      // A dropped frame is not encoded, so it puts nothing in the bucket while its interval still
      // drains.
      continue;
    }
    media_opt_.UpdateWithEncodedData(5000, i * 33);  // 40 kbit against 10 kbit per frame
  }
  // Four times the budget calls for dropping about three frames in four; half of the 90 is a loose
  // lower bound.
  EXPECT_GT(dropped, 45);
  media_opt_.EnableFrameDropper(false);
  for (int i = 0; i < 10; ++i) {
    clock_.AdvanceTimeMilliseconds(33);
    EXPECT_FALSE(media_opt_.DropFrame());
  }
}

}  // namespace
}  // namespace webrtc_qos
