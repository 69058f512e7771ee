/*
 * Drives the handler through ApplyUpdate and Process on a simulated clock and checks what reaches
 * the recording observer, the shared config and the pacer. The fixture owns the clock, a pacer
 * whose queue lengths are plain fields, and an observer that stores its reports in order. A test
 * usually sets queue lengths, steps the clock, applies an update and reads the last report or a
 * level. The clock step comes before the update because pacer samples and unchanged reports depend
 * on the time passed since the one before.
 */
#include "realtime/congestion/rtp/control_handler.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/rtc_base/clock.h"
#include "realtime/call/engine_interfaces.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/congestion/scoped_switch_for_test.h"
#include "realtime/pacing/paced_sender.h"

namespace webrtc_qos {
namespace {

// Claims each packet as sent and sends no padding, so a pacer can be built without a transport
// behind it.
class NullSender : public PacedPacketSender {
 public:
  bool TimeToSendPacket(uint32_t, uint16_t, int64_t, bool, const PacingInfo&) override { return true; }
  size_t TimeToSendPadding(size_t, const PacingInfo&) override { return 0; }
};

// A pacer whose queue lengths the test sets.
class QueuePacer : public PacedSender {
 public:
  QueuePacer(webrtc::Clock* clock, PacketSender* sender, const QosEngineConfig* config)
      : PacedSender(clock, sender, nullptr, config) {}
  // The queues fixed at zero keep a test's result dependent on video_ms and screen_ms alone.
  int64_t AudioRetransmissionQueueMs() const override { return 0; }
  int64_t VideoRetransmissionQueueMs() const override { return 0; }
  int64_t ScreenRetransmissionQueueMs() const override { return 0; }
  int64_t AudioQueueMs() const override { return 0; }
  int64_t VideoQueueMs() const override { return video_ms; }
  int64_t ScreenQueueMs() const override { return screen_ms; }
  int64_t video_ms = 0;
  int64_t screen_ms = 0;
};

// What one callback delivered, without the two arguments the observer checks on the spot.
struct Report {
  uint32_t target;
  uint8_t fraction_loss;
  int64_t rtt_ms;
  int64_t probing_ms;
};

class RecordingObserver : public NetworkChangedObserver {
 public:
  void OnNetworkChanged(uint32_t target, uint8_t a, uint8_t fraction_loss, bool flag,
                        int64_t rtt_ms, int64_t probing_ms) override {
    // These two arguments are expected to be constant, so they are checked on each report instead
    // of being stored.
    EXPECT_EQ(a, 0);
    EXPECT_FALSE(flag);
    reports.push_back({target, fraction_loss, rtt_ms, probing_ms});
  }
  std::vector<Report> reports;
};

// Uses one rate as both target and bandwidth estimate and leaves the window and pacer fields at
// their defaults. The 400 ms period is what the observer gets back as its last argument.
ControllerUpdate TargetUpdate(int64_t bps, float loss_255 = 0, int32_t rtt_ms = 50) {
  ControllerUpdate u;
  TargetRate t;
  t.target_rate = BitRate::Bps(bps);
  t.network_estimate.bandwidth = BitRate::Bps(bps);
  t.network_estimate.loss_rate_ratio = loss_255;
  t.network_estimate.ori_rtt_ms = rtt_ms;
  t.network_estimate.bwe_period = TimeSpan::Millis(400);
  u.target_rate = t;
  return u;
}

class ControlHandlerTest : public ::testing::Test {
 protected:
  // With the flag false the target is capped at 90 percent, which would disturb the exact rates
  // the other tests expect.
  ControlHandlerTest() { config_.network_ok = true; }

  // Lets the next call take a pacer sample and report.
  void Step(int64_t ms = 101) { clock_.AdvanceTimeMilliseconds(ms); }
  uint32_t LastTarget() const { return observer_.reports.back().target; }
  // Queue lengths that drive the averages to `video_ms` / `screen_ms` at
  // once: the averages rise slowly but fall straight to a lower sample.
  void SetAverages(int64_t video_ms, int64_t screen_ms) {
    pacer_.video_ms = 100000;
    pacer_.screen_ms = 100000;
    // A hundred samples lift both averages far above the wanted values, so that the single lower
    // sample afterwards lands on them exactly. Each round needs its own step, because a sample is
    // taken only after more than 100 ms. A wanted value above the averages reached here would fail
    // the asserts below.
    for (int i = 0; i < 100; ++i) {
      Step();
      handler_.ApplyUpdate(TargetUpdate(1000000));
    }
    pacer_.video_ms = video_ms;
    pacer_.screen_ms = screen_ms;
    Step();
    handler_.ApplyUpdate(TargetUpdate(1000000));
    // A failed assert leaves this helper but not the calling test, which then runs on with the
    // wrong averages.
    ASSERT_EQ(handler_.pacer_len_ms_av(), static_cast<uint64_t>(video_ms));
    ASSERT_EQ(handler_.screen_pacer_len_ms_av(), static_cast<uint64_t>(screen_ms));
  }

  // Declaration order matters: the pacer takes pointers to the clock, sender and config, and the
  // handler needs all but the sender. Members are destroyed in reverse, so the handler goes first.
  webrtc::SimulatedClock clock_{1000000000};
  QosEngineConfig config_;
  NullSender sender_;
  QueuePacer pacer_{&clock_, &sender_, &config_};
  RecordingObserver observer_;
  ControlHandlerRtp handler_{&clock_, &observer_, &pacer_, &config_};
};

TEST_F(ControlHandlerTest, AppliesWindowsToThePacer) {
  ControllerUpdate u = TargetUpdate(800000);
  u.congestion_window = ByteSize::Bytes(4300);
  PacerWindows w;
  w.time_window = TimeSpan::Millis(25);
  // 3101 bytes are 24808 bits; over 25 ms that makes 992320 bits per second, the rate given to the
  // reference pacer.
  w.data_window = ByteSize::Bytes(3101);
  w.pad_window = ByteSize::Zero();
  u.pacer_config = w;
  // Arrives as 800 kbps: the 499 bits per second beyond a whole kilobit are lost.
  u.bandwidth = BitRate::Bps(800499);
  handler_.ApplyUpdate(u);
  // The same calls made directly on a second pacer.
  QueuePacer reference(&clock_, &sender_, &config_);
  reference.SetCongestionWindow(4300);
  reference.SetPacingRates(992320, 0);  // 3101 B per 25 ms
  reference.SetMaxBandwidth(800);
  reference.SetPaceGain(1.0);
  EXPECT_EQ(pacer_.congestion_window_bytes(), reference.congestion_window_bytes());
  EXPECT_EQ(pacer_.pacing_bitrate_kbps(), reference.pacing_bitrate_kbps());
  EXPECT_EQ(handler_.max_band_kbps(), 800);
  // An infinite window has to reach the pacer as -1, its value for the reference below.
  u.congestion_window = ByteSize::PlusInfinity();
  handler_.ApplyUpdate(u);
  reference.SetCongestionWindow(-1);
  EXPECT_EQ(pacer_.congestion_window_bytes(), reference.congestion_window_bytes());
}

TEST_F(ControlHandlerTest, EmptyQueuesPassTheTargetAndNetworkNotOkCapsAtNinetyPercent) {
  struct Case {
    bool network_ok;
    uint32_t reported;
  };
  // The third case returns to the first, which shows that the cap is lifted again once the network
  // is ok.
  for (const Case& k : {Case{true, 1000000}, Case{false, 900000}, Case{true, 1000000}}) {
    // Changed after the handler was built, so the handler must read the flag during the update and
    // not keep a copy from construction.
    config_.network_ok = k.network_ok;
    Step();
    // 90 percent of 1000001 is 900000.9, so the check below allows a difference of 1 for the
    // fraction.
    handler_.ApplyUpdate(TargetUpdate(1000000 + (k.network_ok ? 0 : 1)));
    ASSERT_FALSE(observer_.reports.empty());
    EXPECT_NEAR(LastTarget(), k.reported, 1) << k.network_ok;
  }
  EXPECT_EQ(observer_.reports.front().rtt_ms, 50);
  EXPECT_EQ(observer_.reports.front().probing_ms, 400);
}

TEST_F(ControlHandlerTest, ScreenTierOneSticksUntilNoTierHolds) {
  // An average of 1501 ms puts the ratio at 0.3, which turns the target of 1000000 into 300000.
  SetAverages(0, 1501);
  EXPECT_DOUBLE_EQ(handler_.encoding_rate_ratio(), 0.3);
  EXPECT_EQ(LastTarget(), 300000u);
  EXPECT_EQ(config_.screen_pacer_level_ms.load(), 1501);
  // The video average is 0 here, so this level is not the average itself while the screen queue is
  // in its tier.
  EXPECT_EQ(config_.pacer_level_ms.load(), 350);
  // Only tier 5 holds: the ratio stays.
  pacer_.screen_ms = 201;
  // The level follows the new sample down to 201 while the ratio stays where the higher tier put
  // it. Only the sample of 0 further down, for which no tier holds, brings it back to 1.0.
  Step();
  handler_.ApplyUpdate(TargetUpdate(1000000));
  EXPECT_DOUBLE_EQ(handler_.encoding_rate_ratio(), 0.3);
  EXPECT_EQ(config_.screen_pacer_level_ms.load(), 201);
  pacer_.screen_ms = 0;
  Step();
  handler_.ApplyUpdate(TargetUpdate(1000000));
  EXPECT_DOUBLE_EQ(handler_.encoding_rate_ratio(), 1.0);
  EXPECT_EQ(LastTarget(), 1000000u);
}

struct LevelCase {
  int32_t param;
  int64_t average_ms;
  bool tier_five;
};

class QueueLevelTest : public ControlHandlerTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(QueueLevelTest, TierFiveThresholdFollowsTheLevel) {
  // Has to be in place before the averages are driven, since the updates in SetAverages already
  // settle the ratio.
  ScopedSwitch<int32_t> level(TestSwitches().bbr_invalidation_time_param, GetParam().param);
  SetAverages(GetParam().average_ms, 0);
  // The rounds at long queues have lowered the ratio first. It returns to 1.0 only if no tier
  // holds for the last sample, so a value still below 1.0 shows that tier five holds.
  EXPECT_EQ(handler_.encoding_rate_ratio() < 1.0, GetParam().tier_five);
  // Above the threshold the level is the average itself, as without a tier.
  EXPECT_EQ(config_.pacer_level_ms.load(), static_cast<int32_t>(GetParam().average_ms));
  EXPECT_EQ(config_.pacer_len_ms.load(), static_cast<int32_t>(GetParam().average_ms));
}

// The limit itself is outside the tier: 200 does not count at level 3 but 201 does, and at level 0
// the same happens between 50 and 51. Level 7 behaves at 200 as level 3 does, and -5 behaves at 51
// as 0 does.
INSTANTIATE_TEST_SUITE_P(Cases, QueueLevelTest,
                         ::testing::Values(LevelCase{3, 200, false}, LevelCase{3, 201, true},
                                           LevelCase{0, 50, false}, LevelCase{0, 51, true},
                                           LevelCase{7, 200, false}, LevelCase{-5, 51, true}));

TEST_F(ControlHandlerTest, PacerSamplesAreMoreThanHundredMillisecondsApart) {
  Step();
  handler_.ApplyUpdate(TargetUpdate(1000000));
  EXPECT_EQ(config_.pacer_len_ms.load(), 0);
  pacer_.video_ms = 80;
  // Exactly 100 ms after the first sample is still too early. The refused call must not restart
  // the wait, or the one extra millisecond below would not be enough.
  Step(100);
  handler_.ApplyUpdate(TargetUpdate(1000000));
  EXPECT_EQ(config_.pacer_len_ms.load(), 0);
  Step(1);
  handler_.ApplyUpdate(TargetUpdate(1000000));
  EXPECT_EQ(config_.pacer_len_ms.load(), 80);
}

TEST_F(ControlHandlerTest, LowBandwidthRewrite) {
  ScopedSwitch<bool> low(TestSwitches().enable_low_bw_for_min_pacing, true);
  struct Case {
    uint32_t target, reported;
  };
  // Below 100000 the report is the target less 30000, but not under 20000: 99999 gives 69999,
  // 50000 gives exactly 20000, and 40000 is lifted from 10000 to 20000. At 100000 the target
  // passes unchanged.
  for (const Case& k : {Case{60000, 30000}, Case{40000, 20000}, Case{100000, 100000},
                        Case{99999, 69999}, Case{50000, 20000}}) {
    Step();
    handler_.ApplyUpdate(TargetUpdate(k.target));
    EXPECT_EQ(LastTarget(), k.reported) << k.target;
  }
}

TEST_F(ControlHandlerTest, UnchangedReportsAtMostEveryHundredMilliseconds) {
  // The same spacing has to hold for a target of 0.
  for (int64_t target : {1000000, 0}) {
    Step(200);
    handler_.ApplyUpdate(TargetUpdate(target));
    const size_t n = observer_.reports.size();
    Step(50);
    handler_.ApplyUpdate(TargetUpdate(target));
    EXPECT_EQ(observer_.reports.size(), n) << target;
    // 100 ms after the last report is enough here, unlike for pacer samples, which need more. The
    // silent call at 50 ms must not have moved the mark.
    Step(50);
    handler_.ApplyUpdate(TargetUpdate(target));
    EXPECT_EQ(observer_.reports.size(), n + 1) << target;
  }
  // A changed loss passes at once while the target is above 0.
  Step(200);
  handler_.ApplyUpdate(TargetUpdate(500000));
  const size_t n = observer_.reports.size();
  Step(10);
  // Only 10 ms have passed, so the changed loss alone lets this report through. The fraction is
  // cut off, 30.7 arriving as 30.
  handler_.ApplyUpdate(TargetUpdate(500000, 30.7f));
  ASSERT_EQ(observer_.reports.size(), n + 1);
  EXPECT_EQ(observer_.reports.back().fraction_loss, 30);
}

TEST_F(ControlHandlerTest, ProcessReReportsStoredValuesOnceSent) {
  EXPECT_EQ(handler_.TimeUntilNextProcess(), 50);
  handler_.Process(true);  // nothing stored yet
  EXPECT_TRUE(observer_.reports.empty());
  // The starting values differ from the expected ones, so the checks fail if the read leaves an
  // output untouched.
  uint32_t target = 1;
  uint8_t loss = 1;
  uint32_t rtt = 1;
  bool changed = false;
  handler_.ReadLastReport(&target, &loss, &rtt, &changed);
  EXPECT_EQ(target, 0u);
  EXPECT_TRUE(changed);
  Step();
  handler_.ApplyUpdate(TargetUpdate(700000));
  handler_.ReadLastReport(&target, &loss, &rtt, &changed);
  EXPECT_EQ(target, 700000u);
  EXPECT_EQ(rtt, 50u);
  EXPECT_TRUE(changed);
  // Reading clears the changed flag, so a second read without a report in between gets false.
  handler_.ReadLastReport(&target, &loss, &rtt, &changed);
  EXPECT_FALSE(changed);
  Step(100);
  // Without sent packets nothing is reported, yet the call counts as a run: the wait starts again
  // at 50 ms.
  handler_.Process(false);
  EXPECT_EQ(observer_.reports.size(), 1u);
  EXPECT_EQ(handler_.TimeUntilNextProcess(), 50);
  Step(100);
  handler_.Process(true);
  ASSERT_EQ(observer_.reports.size(), 2u);
  EXPECT_EQ(LastTarget(), 700000u);
}

}  // namespace
}  // namespace webrtc_qos
