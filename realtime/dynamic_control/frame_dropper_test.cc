/*
 * Checks FrameDropper's drop decisions and bucket arithmetic on a simulated clock. Tests set a
 * rate, put bits in with Fill, drain frame intervals with Leak, then read back the accumulator or
 * a string of decisions; where a fixed ratio is wanted, SetDropRatioForTesting sets it directly.
 * Sizes go in as bytes and come back as kbit, so 2500 bytes read as 20. Results depend on the
 * adapt switch and on network_ok, which is why tests override them.
 */
#include "realtime/dynamic_control/frame_dropper.h"

#include <gtest/gtest.h>

#include <string>

#include "realtime/call/qos_engine_config.h"
#include "realtime/congestion/scoped_switch_for_test.h"

namespace webrtc_qos {
namespace {

class FrameDropperTest : public ::testing::Test {
 protected:
  // Drop decisions for `n` frames as a string of 'D' (drop) and '.' (pass).
  std::string Pattern(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += dropper_.DropFrame() ? 'D' : '.';
    return out;
  }

  // The dropper keeps pointers to the clock and the config, so they are declared first and outlive
  // it. A test can therefore change the config between calls.
  webrtc::SimulatedClock clock_{1'000'000'000};
  QosEngineConfig engine_config_;
  FrameDropper dropper_{&clock_, &engine_config_};
};

TEST_F(FrameDropperTest, DropRatioCycles) {
  struct Case {
    float ratio;
    const char* pattern;
  };
  // With the switch on, runs of drops can be cut short, which would hide the plain cycle: 0.75
  // gives three drops then a pass, 0.25 one drop then three passes.
  ScopedSwitch<bool> adapt(TestSwitches().adapt_resolution_framerate, false);
  for (const Case& c : {Case{0.75f, "DDD.DDD.DDD."}, Case{0.25f, "D...D...D..."},
                        Case{0.5f, "D.D.D.D.D.D."}, Case{0.0f, "............"}}) {
    // Each case has to start at the head of a cycle, not partway through the one before.
    dropper_.Reset();
    dropper_.SetDropRatioForTesting(c.ratio);
    EXPECT_EQ(c.pattern, Pattern(12)) << c.ratio;
  }
}

TEST_F(FrameDropperTest, MaxDropFramesLimitsRunsWithAdaptSwitch) {
  engine_config_.network_ok = false;
  for (bool adapt_on : {false, true}) {
    ScopedSwitch<bool> adapt(TestSwitches().adapt_resolution_framerate, adapt_on);
    dropper_.Reset();
    dropper_.SetRates(300.0f, 30.0f);
    dropper_.Fill(2500);  // 20 kbit: two frames' worth at 10 kbit each
    ASSERT_FLOAT_EQ(20.0f, dropper_.accumulator());
    // At 0.75 the cycle alone drops three in a row. The switch holds runs to two here, so every
    // third frame passes instead of every fourth.
    dropper_.SetDropRatioForTesting(0.75f);
    // The meter has one sample only and reports no rate, so nothing short-cuts.
    EXPECT_EQ(adapt_on ? "DD.DD." : "DDD.DD", Pattern(6)) << adapt_on;
  }
}

TEST_F(FrameDropperTest, SentRateAtOrBelowTargetNeverDropsWithAdaptSwitch) {
  engine_config_.network_ok = false;
  dropper_.SetRates(300.0f, 30.0f);
  // 30 frames of 1 kbyte over a second: 240 kbit/s, below the target.
  for (int i = 0; i < 30; ++i) {
    dropper_.Fill(1000);
    clock_.AdvanceTimeMilliseconds(33);
  }
  // A ratio of 0.9 alone starts with a drop, as the last check shows. The first pattern runs under
  // the switch's default, where the measured rate overrides the ratio. The fills span 957 ms,
  // inside the meter's 1000 ms window.
  dropper_.SetDropRatioForTesting(0.9f);
  EXPECT_EQ("......", Pattern(6));
  ScopedSwitch<bool> adapt(TestSwitches().adapt_resolution_framerate, false);
  EXPECT_EQ('D', Pattern(1)[0]);
}

TEST_F(FrameDropperTest, LeakAndLargeFrameSpreading) {
  engine_config_.network_ok = false;
  dropper_.SetRates(300.0f, 30.0f);
  dropper_.Fill(1875);  // 15 kbit sets the delta-frame average
  EXPECT_FLOAT_EQ(15.0f, dropper_.delta_frame_size_avg_kbits());
  dropper_.Leak(30);
  EXPECT_FLOAT_EQ(5.0f, dropper_.accumulator());  // 10 kbit per frame drained

  // The frame is split into 15 chunks of 4 kbit, so Fill leaves the accumulator and the average
  // alone. Each of the next 15 leaks adds a chunk and drains 10, a net 6 down: 5 - 90 = -85. With
  // no chunks left, the sixteenth takes the full 10, giving -95.
  dropper_.Fill(7500);  // 60 kbit, over three times the average
  EXPECT_EQ(15, dropper_.large_frame_accumulation_count());
  EXPECT_FLOAT_EQ(4.0f, dropper_.large_frame_accumulation_chunk_size());
  EXPECT_FLOAT_EQ(5.0f, dropper_.accumulator());
  EXPECT_FLOAT_EQ(15.0f, dropper_.delta_frame_size_avg_kbits());
  for (int i = 0; i < 15; ++i) dropper_.Leak(30);
  EXPECT_EQ(0, dropper_.large_frame_accumulation_count());
  EXPECT_NEAR(5.0f - 15 * 6.0f, dropper_.accumulator(), 1e-3);
  dropper_.Leak(30);
  EXPECT_NEAR(5.0f - 15 * 6.0f - 10.0f, dropper_.accumulator(), 1e-3);
}

TEST_F(FrameDropperTest, AccumulatorFloorFollowsAdaptSwitch) {
  engine_config_.network_ok = false;
  for (bool adapt_on : {false, true}) {
    ScopedSwitch<bool> adapt(TestSwitches().adapt_resolution_framerate, adapt_on);
    dropper_.Reset();
    dropper_.SetRates(300.0f, 30.0f);
    // 40 leaks would drain 400 kbit from an empty bucket, enough to reach either floor: minus the
    // 150 kbit max with the switch on, zero with it off.
    for (int i = 0; i < 40; ++i) dropper_.Leak(30);
    EXPECT_FLOAT_EQ(adapt_on ? -150.0f : 0.0f, dropper_.accumulator());
  }
}

TEST_F(FrameDropperTest, OvershootRaisesDropRatio) {
  engine_config_.network_ok = false;
  ScopedSwitch<bool> adapt(TestSwitches().adapt_resolution_framerate, false);
  dropper_.SetRates(300.0f, 30.0f);
  for (int i = 0; i < 10; ++i) {
    dropper_.Fill(5000);  // 40 kbit per frame at a 10 kbit budget
    dropper_.Leak(30);
  }
  EXPECT_GT(dropper_.drop_ratio(), 0.5f);
  EXPECT_LE(dropper_.drop_ratio(), 0.96f);
  EXPECT_LE(dropper_.accumulator(), 900.0f);
  EXPECT_EQ('D', Pattern(1)[0]);
  // The ratio is still high here, so these passes come from the disabled state alone.
  dropper_.Enable(false);
  EXPECT_EQ("....", Pattern(4));
}

TEST_F(FrameDropperTest, SetRatesScalesAccumulatorAndDoublesOnGoodNetwork) {
  engine_config_.network_ok = false;
  dropper_.SetRates(600.0f, 30.0f);
  dropper_.Fill(25000);  // 200 kbit
  ASSERT_FLOAT_EQ(200.0f, dropper_.accumulator());
  // Halving the rate halves the fill, 200 x 300 / 600 = 100, which puts it back under the new max.
  dropper_.SetRates(300.0f, 30.0f);
  EXPECT_FLOAT_EQ(100.0f, dropper_.accumulator());
  EXPECT_FLOAT_EQ(150.0f, dropper_.accumulator_max());

  engine_config_.network_ok = true;
  {
    ScopedSwitch<bool> x2(TestSwitches().enable_dropframebpsx2_when_net_ok, true);
    dropper_.SetRates(300.0f, 30.0f);
    EXPECT_FLOAT_EQ(600.0f, dropper_.target_bitrate());
  }
  ScopedSwitch<bool> x2(TestSwitches().enable_dropframebpsx2_when_net_ok, false);
  dropper_.SetRates(300.0f, 30.0f);
  EXPECT_FLOAT_EQ(300.0f, dropper_.target_bitrate());
}

TEST_F(FrameDropperTest, HostileRatesStayDefined) {
  engine_config_.network_ok = false;
  dropper_.SetRates(300.0f, 1e30f);
  // Eight times this count is just under 2^63, so the number of bits still fits in 64 bits.
  dropper_.Fill(UINT64_MAX / 16);
  dropper_.SetDropRatioForTesting(0.9f);
  ScopedSwitch<bool> adapt(TestSwitches().adapt_resolution_framerate, false);
  EXPECT_EQ('D', Pattern(1)[0]);
  dropper_.Leak(UINT32_MAX);
  // A NaN would fail this check too, since it compares false.
  EXPECT_LE(dropper_.accumulator(), 900.0f);
}

}  // namespace
}  // namespace webrtc_qos
