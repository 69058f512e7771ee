/*
 * Drives AudioDynamicControl with hand-made measurements and compares the reported result, the
 * inner state and the log lines with worked values. Time moves only when a test advances the
 * simulated clock, which is how the 100 ms, 500 ms and 5000 ms limits are hit exactly. The control
 * remembers earlier losses and round-trip times, so table-driven tests mostly build a new object
 * per row. Switches are global and are set through scoped objects that must live as long as the
 * control is being exercised.
 */
#include "realtime/dynamic_control/audio_dynamic_control.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/congestion/scoped_switch_for_test.h"

namespace webrtc_qos {
namespace {

using Result = AudioDynamicControl::UpdateResult;

// The downlink fields keep their defaults (loss 0, round-trip time and bandwidth -1), which means
// no downlink report; tests that need one fill them in afterwards.
AudioDynamicInfo Info(float loss, int32_t rtt, int32_t a_av_bw, int32_t bw = 1'000'000, int32_t v_av_bw = 500'000) {
  AudioDynamicInfo info;
  info.ssrc = 7;
  info.loss = loss;
  info.rtt = rtt;
  info.bw = bw;
  info.a_av_bw = a_av_bw;
  info.v_av_bw = v_av_bw;
  return info;
}

class AudioDynamicControlTest : public ::testing::Test {
 protected:
  // The control keeps a bare pointer to the fixture's engine_, so the returned object must not
  // outlive the fixture. Tests hold it in a local variable, which is destroyed first.
  std::unique_ptr<AudioDynamicControl> Make(uint32_t mode, uint32_t def_brt = 64000, bool with_engine = true) {
    AudioDynamicControl::Config config;
    config.ssrc = 7;
    config.track_label = "varne_audio";
    config.def_brt = def_brt;
    config.smpl_rt = 48000;
    config.chnl_cnt = 2;
    config.cfg_eng_mode = mode;
    return std::make_unique<AudioDynamicControl>(config, with_engine ? &engine_ : nullptr);
  }
  // Runs one measurement and returns the result it reported, if any.
  static bool Update(AudioDynamicControl& adc, const AudioDynamicInfo& info, Result* out) {
    return adc.UpdateAudioDynamicInfo(info, out) == 1;
  }

  webrtc::SimulatedClock clock_{int64_t{1'000'000} * 1'000'000};
  QosEngineConfig engine_;
};

TEST(AudioLossSmoothingTest, RisesFastFallsSlowly) {
  struct Case {
    float smoothed, cur, expected;
  } cases[] = {
      {-1.0f, 0.3f, 0.3f},      // first value taken as it is
      {0.1f, 0.35f, 0.28f},     // max(0.28, 0.125)
      {0.28f, 0.05f, 0.2777f},  // 0.0005 + 0.2772
      {0.1f, 0.5f, 0.42f},      // max(0.42, 0.112)
      {0.5f, 0.6f, 0.503f},     // 0.018 + 0.485
      {0.1f, 0.2f, 0.2f},       // a low rise is taken whole
  };
  // The third row shows the slow fall: 0.01 x 0.05 + 0.99 x 0.28 = 0.2777, so one clean report
  // hardly lowers a high loss.
  for (const Case& c : cases) {
    float s = c.smoothed;
    AudioDynamicControl::SmoothLossrate(c.cur, &s);
    EXPECT_NEAR(s, c.expected, 1e-6) << c.smoothed << " <- " << c.cur;
  }
}

// The initial target is read through GetStats before any measurement arrives, so it depends on
// mode and switches alone: the 64000 default bitrate does not show up in modes 0 and 5. Rows 20
// and 25 check that modes from 20 on behave as mode 1.
TEST_F(AudioDynamicControlTest, EngineModeAndInitialTarget) {
  struct Case {
    uint32_t cfg_mode;
    bool khz48_32k, khz48_low;
    uint32_t mode;
    int32_t initial_target;
  } cases[] = {
      {0, true, false, 0, 24576},   {5, true, false, 5, 24576},   {16, false, false, 16, 32000},
      {16, true, false, 16, 24000}, {16, true, true, 16, 16000},  {17, true, false, 17, 40000},
      {18, true, false, 18, 48000}, {19, true, false, 19, 64000}, {20, true, false, 1, 24576},
      {25, true, false, 1, 24576},
  };
  for (const Case& c : cases) {
    ScopedSwitch<bool> a(TestSwitches().enable_48khz_32kps_support, c.khz48_32k);
    ScopedSwitch<bool> b(TestSwitches().enable_48khz_can_low_bitrate, c.khz48_low);
    // Has to exist before Make, since the constructor's own log line is counted below.
    rtc::LogCapture log(rtc::LS_INFO);
    auto adc = Make(c.cfg_mode);
    EXPECT_EQ(adc->GetEngineMode(), c.mode) << c.cfg_mode;
    AudioDynamicControl::Stats stats;
    stats.caller_word = 99;
    EXPECT_EQ(adc->GetStats(&stats), 0);
    EXPECT_EQ(stats.caller_word, 99u);
    EXPECT_EQ(stats.tar_br, c.initial_target) << c.cfg_mode;
    EXPECT_EQ(stats.tar_red, 0);
    EXPECT_EQ(stats.tar_red_br, 0);
    // Before any measurement the RED count is 3.
    EXPECT_EQ(adc->GetRedCount(0, 0.9f), 3);
    EXPECT_EQ(log.Count(" GetEngineMode:: eng_mode=" + std::to_string(c.mode) +
                        ", chnl_cnt=2, smpl_rt=48000, def_brt=64000, cfg_eng_mode=" + std::to_string(c.cfg_mode)),
              2u);
    EXPECT_EQ(log.Count("<ZIDU> [CC][ADC] AudioDynamicControl:object= "), 1u);
  }
}

// The samples come at 0, 50 and 100 ms. The third is accepted although only 50 ms have passed
// since the second, which proves that a dropped sample does not restart the interval and that a
// gap of exactly 100 ms is enough.
TEST_F(AudioDynamicControlTest, RttSamplesCloserThan100MsAreDropped) {
  auto adc = Make(0);
  Result out;
  adc->UpdateAudioDynamicInfo(Info(0, 300, 100000), &out);
  EXPECT_EQ(adc->GetState().rtt, 300);
  clock_.AdvanceTimeMilliseconds(50);
  adc->UpdateAudioDynamicInfo(Info(0, 900, 100000), &out);
  auto state = adc->GetState();
  EXPECT_EQ(state.rtt, 300);
  EXPECT_EQ(state.rtt_5a_best, 300);
  EXPECT_EQ(state.rtt_5b_best, 300);
  EXPECT_EQ(state.rtt_10_best, 300);
  clock_.AdvanceTimeMilliseconds(50);
  adc->UpdateAudioDynamicInfo(Info(0, 200, 100000), &out);
  state = adc->GetState();
  EXPECT_EQ(state.rtt, 200);
  // The maxima never saw 900.
  EXPECT_EQ(state.rtt_5a_best, 300);
  EXPECT_EQ(state.rtt_10_best, 300);
}

// Neighbouring rows pin the inclusive edges. With the adjustment switch on, a loss of 0.15 gives 5
// copies at 299 ms and 6 at 300 ms; with it off, a loss of 0.45 gives 5 at 499 ms and 6 at 500 ms.
// A loss that is not a number must still yield a definite count, here 7.
TEST_F(AudioDynamicControlTest, RedCountFromLossAndRtt) {
  struct Case {
    bool rtt_adjust;
    float loss;
    int32_t rtt;
    int32_t red;
  } cases[] = {
      {true, 0.15f, 300, 6},  {true, 0.15f, 299, 5},  {true, 0.6f, 250, 7},  {false, 0.6f, 1200, 9},
      {true, 0.05f, 79, 1},   {true, 0.05f, 80, 2},   {true, 0.05f, 150, 3}, {true, 0.35f, 0, 4},
      {false, 0.45f, 499, 5}, {false, 0.45f, 500, 6}, {false, 0.45f, 999, 6},
      {false, std::numeric_limits<float>::quiet_NaN(), 0, 7},
  };
  // One object serves all rows because the clock stands still: the single measurement below stays
  // fresh, and the count then follows from the arguments and the switch.
  auto adc = Make(0);
  adc->UpdateAudioDynamicInfo(Info(0, 0, 100000), nullptr);  // sets the adaptation flag
  ASSERT_TRUE(adc->GetState().bw_adapt);
  for (const Case& c : cases) {
    ScopedSwitch<bool> opt(TestSwitches().enable_red_rtt_adjust_opt, c.rtt_adjust);
    EXPECT_EQ(adc->GetRedCount(c.rtt, c.loss), c.red) << c.loss << " " << c.rtt << " " << c.rtt_adjust;
  }
  {
    // Without audio bandwidth adaptation the count is always 3.
    ScopedSwitch<int32_t> off(TestSwitches().enable_audio_bw_adpt, 0);
    auto plain = Make(0);
    plain->UpdateAudioDynamicInfo(Info(0.6f, 1200, 100000), nullptr);
    EXPECT_FALSE(plain->GetState().bw_adapt);
    EXPECT_EQ(plain->GetRedCount(1200, 0.6f), 3);
  }
}

// A measurement exactly 5000 ms old still counts, so 0.6 loss gives 7 copies; one millisecond
// later it is stale and the answer is 3. The stale call also changes state, which is why the
// losses are read only after it.
TEST_F(AudioDynamicControlTest, StaleMeasurementsResetLosses) {
  auto adc = Make(0);
  AudioDynamicInfo info = Info(0.25f, 0, 100000);
  info.r_loss = 0.5f;
  adc->UpdateAudioDynamicInfo(info, nullptr);
  EXPECT_NEAR(adc->GetState().ul, 0.25f, 1e-6);
  EXPECT_NEAR(adc->GetState().dl, 0.5f, 1e-6);
  clock_.AdvanceTimeMilliseconds(5000);
  EXPECT_EQ(adc->GetRedCount(0, 0.6f), 7);
  clock_.AdvanceTimeMilliseconds(1);
  EXPECT_EQ(adc->GetRedCount(0, 0.6f), 3);
  const auto state = adc->GetState();
  EXPECT_EQ(state.ul, 0.0f);
  EXPECT_EQ(state.dl, 0.0f);
  EXPECT_EQ(state.cl, -1.0f);
  // The history was cleared: the next downlink loss stands alone.
  info.r_loss = 0.1f;
  adc->UpdateAudioDynamicInfo(info, nullptr);
  EXPECT_NEAR(adc->GetState().dl, 0.1f, 1e-6);
}

// At index 4 the first value, 0.4, leaves the window; 0.1, 0.2, 0.3 and 0.05 remain, so the
// maximum drops to 0.3. A single good report therefore cannot hide a recent bad one.
TEST_F(AudioDynamicControlTest, DownlinkLossIsTheMaximumOfTheLastFour) {
  auto adc = Make(0);
  const float losses[] = {0.4f, 0.1f, 0.2f, 0.3f, 0.05f, 0.0f};
  const float expected[] = {0.4f, 0.4f, 0.4f, 0.4f, 0.3f, 0.3f};
  for (size_t i = 0; i < std::size(losses); ++i) {
    AudioDynamicInfo info = Info(0, 0, 100000);
    info.r_loss = losses[i];
    adc->UpdateAudioDynamicInfo(info, nullptr);
    EXPECT_FLOAT_EQ(adc->GetState().dl, expected[i]) << i;
    clock_.AdvanceTimeMilliseconds(100);
  }
}

TEST_F(AudioDynamicControlTest, ShortPeriodLossFromTransportFeedback) {
  ScopedSwitch<bool> on(TestSwitches().enable_red_loss_use_short_peroid, true);
  auto adc = Make(0);
  engine_.feedback_loss_fraction = 0.3f;
  adc->UpdateAudioDynamicInfo(Info(0, 0, 100000), nullptr);
  EXPECT_NEAR(adc->GetState().ul, 0.3f, 1e-6);
  engine_.feedback_loss_fraction = 0.0f;  // smoothed feedback loss falls to 0.27
  adc->UpdateAudioDynamicInfo(Info(0, 0, 100000), nullptr);
  // The fall is smoothed twice: the feedback loss goes from 0.3 to 0.27, then the uplink loss
  // becomes 0.01 x 0.27 + 0.99 x 0.3 = 0.2997.
  EXPECT_NEAR(adc->GetState().ul, 0.2997f, 1e-6);
  // Without an engine configuration only the measured loss counts.
  auto lone = Make(0, 64000, /*with_engine=*/false);
  // Raised again so that the 0.1 expected below can come only from the measurement; a control that
  // still saw this engine would show 0.3.
  engine_.feedback_loss_fraction = 0.3f;
  lone->UpdateAudioDynamicInfo(Info(0.1f, 0, 100000), nullptr);
  EXPECT_NEAR(lone->GetState().ul, 0.1f, 1e-6);
}

// The full rates in this and the later tests follow one pattern: the bitrate is divided by 400 and
// rounded down, taken once per copy plus once for the original, 5 is added per copy, and the sum
// is multiplied by 400 before 8400 is added. For 24576 the quotient is 61, and three copies add
// the 15 seen below.
TEST_F(AudioDynamicControlTest, FixedBitrateWithoutAdaptation) {
  ScopedSwitch<int32_t> off(TestSwitches().enable_audio_bw_adpt, 0);
  rtc::LogCapture log(rtc::LS_INFO);
  auto adc = Make(0);
  AudioDynamicInfo info = Info(0.5f, 120, 500000, 2'000'000, 0);
  info.r_loss = 0.5f;
  Result out;
  ASSERT_TRUE(Update(*adc, info, &out));
  EXPECT_EQ(out.ssrc, 7u);
  EXPECT_EQ(out.tar_br, 24576);
  EXPECT_EQ(out.tar_red, 3);
  EXPECT_EQ(out.tar_red_br, 112000);  // (4 x 61 + 15) x 400 + 8400
  EXPECT_EQ(adc->GetState().bw, 114400);
  EXPECT_EQ(log.Count("<ZIDU> [CC][ADC] AudioBitrateCHG: 24576->24576,red=3,bw=114400,fbw=112000,rtt=120,"
                      "dl=50,drtt=-1,dbw=-1,ul=50,cl=0"),
            1u);
  EXPECT_EQ(log.Count("<ZIDU> [CC][ADC] UpdateAudioDynamicInfo:: ssrc=7, tar_br=24576, tar_red=3, "
                      "tar_red_br=112000, loss=0.5, rtt=120, bw=2000000, r_loss=0.5, a_av_bw=500000, "
                      "v_av_bw=0, intvl="),
            1u);
  // The same result again is not reported, and an unchanged pair is not logged again.
  clock_.AdvanceTimeMilliseconds(10000);
  // Zeroed so that the check on tar_br shows the call left `out` alone. The 10000 ms step is far
  // past the decision interval, so the missing report comes from the unchanged result and not from
  // the timing.
  out = {};
  EXPECT_FALSE(Update(*adc, info, &out));
  EXPECT_EQ(out.tar_br, 0);
  EXPECT_EQ(log.Count("AudioBitrateCHG"), 1u);
  EXPECT_EQ(adc->UpdateAudioDynamicInfo(info, nullptr), 0);
}

// Rows 8000 and 8001 sit on both sides of an edge: a default bitrate of 8000 is replaced by 48000,
// while 8001 is used as given, even below the 16000 floor of normal operation. The measured loss
// of 0.3 must not influence the copies, which come from fix_audio_red. For 8001 without copies the
// full rate is 20 x 400 + 8400 = 16400.
TEST_F(AudioDynamicControlTest, BypassUsesDefaultBitrateAndFixedRed) {
  struct Case {
    uint32_t def_brt;
    int8_t fix_red;
    int32_t target, red, full;
  } cases[] = {
      {8000, 3, 48000, 3, 206400},
      {64000, 3, 64000, 3, 270400},
      {8001, 0, 8001, 0, 16400},
  };
  for (const Case& c : cases) {
    // Declared before the control in each pass, so it is destroyed after it, as the control's
    // unowned pointer requires.
    QosEngineConfig engine;
    engine.bypass_bitrate_control = true;
    engine.fix_audio_red = c.fix_red;
    AudioDynamicControl::Config config;
    config.def_brt = c.def_brt;
    AudioDynamicControl adc(config, &engine);
    Result out;
    ASSERT_TRUE(Update(adc, Info(0.3f, 200, 100000), &out)) << c.def_brt;
    EXPECT_EQ(out.tar_br, c.target);
    EXPECT_EQ(out.tar_red, c.red);
    EXPECT_EQ(out.tar_red_br, c.full);
  }
}

// The three rows cover an allotment used as it is, one raised to the 30000 minimum and one cut to
// the ceiling of 212400.
TEST_F(AudioDynamicControlTest, AudioBandwidthWithinCeiling) {
  struct Case {
    int32_t a_av_bw, bw;
  } cases[] = {{100000, 100000}, {10000, 30000}, {300000, 212400}};
  for (const Case& c : cases) {
    auto adc = Make(17);
    Result out;
    ASSERT_TRUE(Update(*adc, Info(0, 0, c.a_av_bw, 1'000'000, 0), &out));
    EXPECT_EQ(adc->GetState().bw, c.bw) << c.a_av_bw;
    EXPECT_EQ(adc->GetAudioBitrateCeiling(), 212400);
  }
  // With a clean link the high-quality modes send no copies.
  auto adc = Make(17);
  Result out;
  ASSERT_TRUE(Update(*adc, Info(0, 0, 100000, 1'000'000, 0), &out));
  EXPECT_EQ(out.tar_br, 44800);
  EXPECT_EQ(out.tar_red, 0);
  // 44800 / 400 = 112, and without copies 112 x 400 + 8400 = 53200.
  EXPECT_EQ(out.tar_red_br, 53200);
  // An allotment below 1 leaves the bandwidth as it was.
  clock_.AdvanceTimeMilliseconds(500);
  adc->UpdateAudioDynamicInfo(Info(0, 0, 0, 1'000'000, 0), nullptr);
  EXPECT_EQ(adc->GetState().bw, 100000);
}

// The first loss an object sees is taken unsmoothed, so with a new object per row 0.6 takes effect
// at once. Loss raises the ceiling in modes 0, 1 and 16, while mode 7 stays at 114400 despite it.
TEST_F(AudioDynamicControlTest, CeilingFollowsRedCount) {
  struct Case {
    uint32_t mode;
    float loss;
    int32_t ceiling;
  } cases[] = {
      {0, 0.0f, 114400},  {0, 0.6f, 165400},  {1, 0.6f, 165400},  {7, 0.6f, 114400},
      {16, 0.0f, 148400}, {16, 0.6f, 212400}, {18, 0.6f, 212400}, {19, 0.0f, 286400},
  };
  for (const Case& c : cases) {
    auto adc = Make(c.mode);
    adc->UpdateAudioDynamicInfo(Info(c.loss, 0, 100000), nullptr);
    EXPECT_EQ(adc->GetAudioBitrateCeiling(), c.ceiling) << c.mode << " " << c.loss;
  }
}

// The measurement at 300 ms carries heavy loss but must leave the reported copies at 1. At 500 ms
// the decision is made, so the measurement in between did not restart the interval. The full rates
// are (2 x 61 + 5) x 400 + 8400 = 59200 and (4 x 53 + 15) x 400 + 8400 = 99200.
TEST_F(AudioDynamicControlTest, DecisionsAtMostEvery500Ms) {
  auto adc = Make(0);
  Result out;
  ASSERT_TRUE(Update(*adc, Info(0, 0, 100000), &out));
  EXPECT_EQ(out.tar_br, 24576);
  EXPECT_EQ(out.tar_red, 1);
  EXPECT_EQ(out.tar_red_br, 59200);
  clock_.AdvanceTimeMilliseconds(300);
  out = {};
  EXPECT_FALSE(Update(*adc, Info(0.3f, 0, 100000), &out));
  AudioDynamicControl::Stats stats;
  adc->GetStats(&stats);
  EXPECT_EQ(stats.tar_red, 1);
  clock_.AdvanceTimeMilliseconds(200);
  ASSERT_TRUE(Update(*adc, Info(0.3f, 0, 100000), &out));
  EXPECT_EQ(out.tar_br, 21200);
  EXPECT_EQ(out.tar_red, 3);
  EXPECT_EQ(out.tar_red_br, 99200);
}

// At 16000 bps the audio alone needs 40 x 400 + 8400 = 24400, and one copy brings it to 42400,
// above the 40000 allotted, so nothing fits and the normal answer is 0. When over-use is allowed,
// four copies are sent at 96400, beyond even the total of 50000. The upper digit of the switch
// allows it and sets the round-trip limit: 300 ms for 0x11, 500 ms for 0x41.
TEST_F(AudioDynamicControlTest, OverUseOfRedOnLossyLinks) {
  struct Case {
    int32_t alloc_adjust;
    int32_t rtt;
    int32_t red;
  } cases[] = {
      {0x01, 100, 0},  // not allowed: only what fits
      {0x11, 100, 4},  // lossy below 300 ms
      {0x11, 350, 0},
      {0x41, 350, 4},  // threshold 500 ms
  };
  for (const Case& c : cases) {
    ScopedSwitch<int32_t> adjust(TestSwitches().enable_bw_alloc_adjust, c.alloc_adjust);
    rtc::LogCapture log(rtc::LS_INFO);
    auto adc = Make(0);
    Result out;
    ASSERT_TRUE(Update(*adc, Info(0.25f, c.rtt, 40000, 50000, 300000), &out));
    EXPECT_EQ(out.tar_br, 16000);
    EXPECT_EQ(out.tar_red, c.red) << c.alloc_adjust << " " << c.rtt;
    if (c.red == 4) {
      EXPECT_EQ(out.tar_red_br, 96400);
      EXPECT_EQ(log.Count("<ZIDU> AllowOverUseRed: maxlimit_red=4, fullUse_red=0, loss=0.25, rtt=" +
                          std::to_string(c.rtt) + ", allLimit=414400, allAvlb=50000"),
                1u);
    } else {
      EXPECT_EQ(log.Count("AllowOverUseRed"), 0u);
    }
  }
}

// With downlink information in a high-quality mode, the downlink limit needs
// the ceiling and the ceiling needs a RED count: this must end, with the
// downlink limit applied.
TEST_F(AudioDynamicControlTest, DownlinkLimitWithCeilingTerminates) {
  ScopedSwitch<bool> down(TestSwitches().enable_use_down_info, true);
  struct Case {
    uint32_t mode;
    int32_t ceiling, target, red, full;
  } cases[] = {
      {16, 148400, 29200, 3, 131200},
      {18, 212400, 48000, 2, 156400},
  };
  for (const Case& c : cases) {
    auto adc = Make(c.mode);
    AudioDynamicInfo info = Info(0.25f, 100, 200000);
    info.r_loss = 0.15f;
    info.drtt = 50;
    // This field is in kbps, unlike the allotment above: 100 here means 100000 bps.
    info.dbw = 100;
    Result out;
    ASSERT_TRUE(Update(*adc, info, &out)) << c.mode;
    EXPECT_EQ(adc->GetAudioBitrateCeiling(), c.ceiling);
    EXPECT_EQ(out.tar_br, c.target) << c.mode;
    EXPECT_EQ(out.tar_red, c.red);
    EXPECT_EQ(out.tar_red_br, c.full);
  }
}

// Not-a-number compares false with everything, so it could slip through range checks into the
// target. The test asks only for a target within 24000 to 48000 and one logged decision, not for
// an exact value.
TEST_F(AudioDynamicControlTest, LossValuesThatAreNotNumbersStayHarmless) {
  rtc::LogCapture log(rtc::LS_INFO);
  auto adc = Make(16);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  AudioDynamicInfo info = Info(nan, 100, 100000);
  info.r_loss = nan;
  Result out;
  ASSERT_TRUE(Update(*adc, info, &out));
  EXPECT_GE(out.tar_br, 24000);
  EXPECT_LE(out.tar_br, 48000);
  EXPECT_EQ(log.Count("AudioBitrateCHG"), 1u);
}

}  // namespace
}  // namespace webrtc_qos
