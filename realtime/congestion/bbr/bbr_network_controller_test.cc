/*
 * Exercises the controller from outside, on a simulated clock, by sending packets and answering
 * them with feedback as a real owner would. Driver produces that traffic and moves the clock,
 * while the peer class writes private state directly when a test needs a phase that would be slow
 * to reach. The fixture ties one clock, one engine config and one controller together, and tests
 * then read modes, gains, windows and log lines. The first tests cover the mode machine, the next
 * group padding, and the last the status line. Since time moves only when a test advances it, gaps
 * between feedbacks are exact and can be compared as numbers.
 */
#include "realtime/congestion/bbr/bbr_network_controller.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/testing/log_capture.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/congestion/scoped_switch_for_test.h"

namespace webrtc_qos {
namespace bbr {

// Places the mode machine where a test needs it.
class BbrNetworkControllerPeer {
 public:
  // Borrows the controller, which must outlive the peer.
  explicit BbrNetworkControllerPeer(BbrNetworkController* c) : c_(c) {}
  // Writes the fields directly instead of going through the controller's own transition, so they
  // must agree with each other. Full bandwidth is marked as reached and the window gain is 2.0,
  // the same values a controller has when feedback brings it into PROBE_BW. A cycle_start in the
  // past makes the phase look already old.
  void EnterProbeBw(int offset, double gain, TimePoint cycle_start) {
    c_->state().mode = BbrMode::PROBE_BW;
    c_->state().is_at_full_bandwidth = true;
    c_->state().pacing_gain = gain;
    c_->state().congestion_window_gain = 2.0;
    c_->cycle_current_offset_ = offset;
    c_->cycle_start_ = cycle_start;
  }
  // Changes the mode and pacing gain and leaves the full-bandwidth flag and the cycle fields
  // alone. That is enough for tests that only tick the controller and look at padding.
  void SetMode(BbrMode mode, double gain) {
    c_->state().mode = mode;
    c_->state().pacing_gain = gain;
  }
  void SetPaddingFrozen(bool frozen) { c_->padding_frozen_ = frozen; }

 private:
  BbrNetworkController* c_;
};

namespace {

// Well above zero, so tests can place a cycle start several seconds in the past and still have a
// positive time.
constexpr int64_t kStartMs = 1000000;

// Sends packets through the controller and answers them with one feedback,
// as the owner would.
class Driver {
 public:
  Driver(BbrNetworkController* c, webrtc::SimulatedClock* clock) : c_(c), clock_(clock) {}

  // `count` packets of `size` bytes `spacing_ms` apart, each received
  // rtt / 2 after sending; the feedback arrives rtt after the last packet and
  // reports `report_in_flight` bytes still in flight.
  ControllerUpdate Round(int count, int64_t size, int64_t spacing_ms, int64_t rtt_ms,
                         int64_t report_in_flight = 0, int lost_every = 0) {
    TransportFeedbackReport report;
    // Restarts at zero for each round, so the send-side figure covers this round alone. The figure
    // in the feedback comes from report_in_flight and is independent of it.
    int64_t in_flight = 0;
    for (int i = 0; i < count; ++i) {
      SentPacketInfo sent;
      sent.send_time = Now();
      sent.size = ByteSize::Bytes(size);
      sent.sequence_number = seq_++;
      // Added before the packet is recorded, so data_in_flight includes the packet being sent:
      // 1000, 2000 and so on for 1000-byte packets.
      in_flight += size;
      sent.data_in_flight = ByteSize::Bytes(in_flight);
      c_->OnSentPacket(sent);
      PacketFeedbackResult r;
      r.sent_packet = sent;
      // With lost_every = 5 and ten packets, the fifth and the tenth are lost, which is 20 %. Zero
      // turns losses off.
      const bool lost = lost_every > 0 && (i + 1) % lost_every == 0;
      // An infinite receive time marks a packet as lost. It stays in the report so that it counts
      // among the packets sent.
      r.receive_time = lost ? TimePoint::PlusInfinity() : sent.send_time + TimeSpan::Millis(rtt_ms / 2);
      report.packet_feedbacks.push_back(r);
      clock_->AdvanceTimeMilliseconds(spacing_ms);
    }
    // The loop has already moved one spacing past the last packet, so that spacing is taken off.
    // Ten packets 5 ms apart with an RTT of 50 leave at 0 to 45 ms, the loop ends at 50, and 45
    // more gives feedback at 95, exactly 50 after the last send. rtt_ms must therefore be no
    // smaller than spacing_ms.
    clock_->AdvanceTimeMilliseconds(rtt_ms - spacing_ms);
    report.feedback_time = Now();
    report.data_in_flight = ByteSize::Bytes(report_in_flight);
    report.feedback_count = feedback_count_++;
    return c_->OnPacketsFeedback(report);
  }

  TimePoint Now() const { return TimePoint::Millis(clock_->TimeInMilliseconds()); }

 private:
  BbrNetworkController* c_;
  webrtc::SimulatedClock* clock_;
  // Continues across rounds, so a later round always acknowledges higher numbers than an earlier
  // one. Round counting and recovery depend on that order.
  int64_t seq_ = 1;
  // Wraps to 0 after 255 feedbacks, because it is eight bits wide.
  uint8_t feedback_count_ = 0;
};

// Passing nullopt leaves max_rate unset, which is a different case from any numeric maximum:
// padding and GetMaxBitrate behave differently without one.
ControllerInitConfig InitConfig(QosEngineConfig* config, std::optional<int64_t> max_bps) {
  ControllerInitConfig init;
  init.constraints.min_rate = BitRate::Bps(30000);
  if (max_bps) init.constraints.max_rate = BitRate::Bps(*max_bps);
  init.constraints.starting_rate = BitRate::Bps(800000);
  init.engine_config = config;
  return init;
}

// Each test gets a fresh controller without a maximum. The member order matters, since the
// controller takes the addresses of the clock and the config, and the peer and driver take the
// address of the controller. Destruction runs in reverse, so no pointer outlives its target.
class BbrNetworkControllerTest : public ::testing::Test {
 protected:
  ProcessInterval Tick() { return ProcessInterval{driver_.Now()}; }

  // Rounds of 1.6 Mbps until the first check without growth.
  bool WarmUpToFirstRoundWithoutGrowth(int64_t report_in_flight) {
    // Ten rounds is a cap so that a controller that never settles fails the test instead of
    // hanging it. The rate follows from 1000 bytes every 5 ms.
    for (int i = 0; i < 10; ++i) {
      driver_.Round(10, 1000, 5, 50, report_in_flight);
      // Stops at exactly one so that the caller can count the second and third checks itself.
      if (c_.rounds_without_bandwidth_gain() == 1) return true;
    }
    return false;
  }
  void EnterProbeBwByFeedback() {
    // Each round reports nothing in flight, so leaving STARTUP is not held up in DRAIN and ten
    // rounds are enough.
    for (int i = 0; i < 10 && c_.mode() != BbrMode::PROBE_BW; ++i) driver_.Round(10, 1000, 5, 50);
    ASSERT_EQ(c_.mode(), BbrMode::PROBE_BW);
  }

  // The simulated clock is constructed in microseconds, hence the factor of 1000.
  webrtc::SimulatedClock clock_{kStartMs * 1000};
  QosEngineConfig config_;
  BbrNetworkController c_{&clock_, InitConfig(&config_, std::nullopt)};
  BbrNetworkControllerPeer peer_{&c_};
  Driver driver_{&c_, &clock_};
};

// Pins the values before any traffic. The pacing rate is the 4300-byte window times kHighGain,
// 12405 bytes, over the 100 ms initial RTT: 992400 bps. Over 25 ms that is 3101.25 bytes, rounded
// to 3101. The 800 ms estimate period equals eight such round trips.
TEST_F(BbrNetworkControllerTest, FreshControllerOutput) {
  const ControllerUpdate u = c_.OnProcessInterval(Tick());
  ASSERT_TRUE(u.target_rate && u.pacer_config && u.congestion_window);
  EXPECT_EQ(u.target_rate->target_rate.bps(), 800000);
  EXPECT_EQ(u.target_rate->network_estimate.bandwidth.bps(), 800000);
  EXPECT_EQ(u.target_rate->network_estimate.round_trip_time.us(), 100000);
  EXPECT_EQ(u.target_rate->network_estimate.bwe_period.us(), 800000);
  EXPECT_EQ(u.congestion_window->bytes(), 4300);
  EXPECT_EQ(u.pacer_config->time_window.us(), 25000);
  EXPECT_EQ(u.pacer_config->data_window.bytes(), 3101);
  EXPECT_EQ(c_.CurrentPacingRate().bps(), 992400);
  EXPECT_DOUBLE_EQ(u.pacing_gain, kHighGain);
  EXPECT_EQ(c_.mode(), BbrMode::STARTUP);
  EXPECT_EQ(c_.GetMaxBitrate().bps(), 0);
  EXPECT_EQ(c_.GetPredictFeedbackBandwidth().bps(), 50000);
}

// A report without packets must not count as a round or overwrite the pacer settings, so the
// update has to come back empty.
TEST_F(BbrNetworkControllerTest, EmptyFeedbackChangesNothing) {
  TransportFeedbackReport empty;
  empty.feedback_time = driver_.Now();
  const ControllerUpdate u = c_.OnPacketsFeedback(empty);
  EXPECT_FALSE(u.target_rate || u.pacer_config || u.congestion_window);
  EXPECT_EQ(c_.round_trip_count(), 0);
}

TEST_F(BbrNetworkControllerTest, ThreeRoundsWithoutGrowthDeclareFullBandwidth) {
  // Constant delivery: the estimate settles, then three checks in a row find
  // no 25 % growth.
  ASSERT_TRUE(WarmUpToFirstRoundWithoutGrowth(/*report_in_flight=*/100000));
  EXPECT_FALSE(c_.is_at_full_bandwidth());
  // At 1.6 Mbps and 50 ms the path holds about 10000 bytes, so 100000 reported in flight is ten
  // times that. This is what keeps the controller in DRAIN once it leaves STARTUP.
  driver_.Round(10, 1000, 5, 50, 100000);
  EXPECT_EQ(c_.rounds_without_bandwidth_gain(), 2);
  EXPECT_FALSE(c_.is_at_full_bandwidth());
  EXPECT_EQ(c_.mode(), BbrMode::STARTUP);
  driver_.Round(10, 1000, 5, 50, 100000);
  EXPECT_EQ(c_.rounds_without_bandwidth_gain(), 3);
  EXPECT_TRUE(c_.is_at_full_bandwidth());
  // Still too much in flight: DRAIN holds.
  EXPECT_EQ(c_.mode(), BbrMode::DRAIN);
  // The drain gain is the inverse of kHighGain, 1 / 2.885, so it undoes the queue built in
  // STARTUP. Only the pacing gain drops here, while the window gain stays high.
  EXPECT_NEAR(c_.pacing_gain(), 0.3466204517523848, 1e-15);
  EXPECT_DOUBLE_EQ(c_.congestion_window_gain(), kHighGain);
}

TEST_F(BbrNetworkControllerTest, SampleRttFarAboveMinimumDeclaresAtFirstCheck) {
  ASSERT_TRUE(WarmUpToFirstRoundWithoutGrowth(0));
  ASSERT_FALSE(c_.is_at_full_bandwidth());
  // One slow round: sample RTT 650 ms against a 50 ms minimum.
  driver_.Round(10, 1000, 5, 650);
  // The count is 2, one short of the three checks normally needed, so the declaration must come
  // from the round-trip time.
  EXPECT_EQ(c_.rounds_without_bandwidth_gain(), 2);
  EXPECT_TRUE(c_.is_at_full_bandwidth());
}

TEST_F(BbrNetworkControllerTest, LeavingStartupDrainedGoesStraightToProbeBw) {
  for (int i = 0; i < 10 && !c_.is_at_full_bandwidth(); ++i) {
    driver_.Round(10, 1000, 5, 50, /*report_in_flight=*/0);
    // Checked after every round: with nothing in flight, STARTUP and DRAIN are both left within
    // one feedback, and DRAIN must not be visible between calls.
    EXPECT_NE(c_.mode(), BbrMode::DRAIN);
  }
  EXPECT_TRUE(c_.is_at_full_bandwidth());
  EXPECT_EQ(c_.mode(), BbrMode::PROBE_BW);
  EXPECT_EQ(c_.cycle_offset(), 0);
  EXPECT_DOUBLE_EQ(c_.pacing_gain(), 1.25);
  EXPECT_DOUBLE_EQ(c_.congestion_window_gain(), 2.0);
}

TEST_F(BbrNetworkControllerTest, UndrainedRoundStartsKeepLowGainUntilWrap) {
  // Gives the controller a bandwidth and RTT estimate first, since the drain target is judged
  // against them.
  for (int i = 0; i < 4; ++i) driver_.Round(10, 1000, 5, 50);
  peer_.EnterProbeBw(1, 0.75, driver_.Now());
  // 50 MB is far above what a 1.6 Mbps path can hold, so no round here counts as drained.
  const int64_t huge_in_flight = 50 * 1000 * 1000;
  for (int expected = 2; expected <= 7; ++expected) {
    // Feedbacks come 95 ms apart, longer than the 50 ms minimum RTT, so each one moves the cycle
    // by one phase.
    driver_.Round(10, 1000, 5, 50, huge_in_flight);
    EXPECT_EQ(c_.cycle_offset(), expected);
    EXPECT_DOUBLE_EQ(c_.pacing_gain(), 0.75) << "phase " << expected;
  }
  driver_.Round(10, 1000, 5, 50, huge_in_flight);
  EXPECT_EQ(c_.cycle_offset(), 0);
  EXPECT_DOUBLE_EQ(c_.pacing_gain(), 1.25);
}

// The counterpart of the test above: the same start in phase 1, but with an empty pipe, so the
// very next feedback ends the low gain.
TEST_F(BbrNetworkControllerTest, DrainedLowGainPhaseGivesWayToGainOne) {
  for (int i = 0; i < 4; ++i) driver_.Round(10, 1000, 5, 50);
  peer_.EnterProbeBw(1, 0.75, driver_.Now());
  driver_.Round(10, 1000, 5, 50, /*report_in_flight=*/0);
  EXPECT_EQ(c_.cycle_offset(), 2);
  EXPECT_DOUBLE_EQ(c_.pacing_gain(), 1.0);
}

// Describes when a probe phase may end by time although the data in flight never reached its
// target. It takes both the switch and a pacing rate of at least 2.5 Mbps.
struct UnfilledProbeCase {
  int64_t spacing_ms;  // 1000-byte packets
  bool limit_switch;
  bool high_pacing;  // at least 2.5 Mbps when the probe phase starts
  bool advances;
};

class UnfilledProbeTest : public BbrNetworkControllerTest,
                          public ::testing::WithParamInterface<UnfilledProbeCase> {};

TEST_P(UnfilledProbeTest, EndsOnTimeOnlyAtHighPacingWithSwitch) {
  const UnfilledProbeCase& p = GetParam();
  ScopedSwitch<bool> limit(TestSwitches().enable_limit_for_bbr_startup, p.limit_switch);
  // Two rounds in STARTUP set the pacing rate the probe phase sees.
  for (int i = 0; i < 3; ++i) driver_.Round(10, 1000, p.spacing_ms, 50);
  // Checks the precondition before the real test, because the outcome would mean nothing if the
  // warm-up had produced a pacing rate on the wrong side of the limit.
  ASSERT_EQ(c_.CurrentPacingRate().bps() >= 2500000, p.high_pacing) << c_.CurrentPacingRate().bps();
  // Starting the phase five seconds ago makes it long overdue, so elapsed time cannot be the
  // reason why a case fails to advance.
  peer_.EnterProbeBw(0, 1.25, driver_.Now() - TimeSpan::Millis(5000));
  // Nothing in flight: the probe has not filled the pipe.
  driver_.Round(10, 1000, p.spacing_ms, 50, /*report_in_flight=*/0);
  EXPECT_EQ(c_.cycle_offset() == 1, p.advances);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnfilledProbeTest,
                         ::testing::Values(UnfilledProbeCase{20, true, false, false},  // 400 kbps
                                           UnfilledProbeCase{2, true, true, true},     // 4 Mbps
                                           UnfilledProbeCase{2, false, true, false}));

// The limit itself is tested from both sides, 20 and 21, and the order of the cases switches audio
// mode on and off again. The reported maximum follows the given value even when it lies below the
// 30000 bps minimum.
TEST_F(BbrNetworkControllerTest, AudioModeFollowsMaximumBelow21Bps) {
  struct Case {
    int64_t max_bps;
    bool audio;
  };
  for (const Case& k : {Case{20, true}, Case{21, false}, Case{1, true}, Case{300000, false}}) {
    RateConstraints rc;
    rc.at_time = driver_.Now();
    rc.min_rate = BitRate::Bps(30000);
    rc.max_rate = BitRate::Bps(k.max_bps);
    c_.OnRateConstraints(rc);
    EXPECT_EQ(c_.is_audio_mode(), k.audio) << k.max_bps;
    EXPECT_EQ(c_.GetMaxBitrate().bps(), k.max_bps);
  }
  // A record without a maximum keeps the mode and the last maximum.
  RateConstraints none;
  none.at_time = driver_.Now();
  c_.OnRateConstraints(none);
  EXPECT_FALSE(c_.is_audio_mode());
  EXPECT_EQ(c_.GetMaxBitrate().bps(), 300000);
}

// Two of ten packets are lost, giving 20 % and a fraction of 0.2. The clean rounds on either side
// do not dilute the figures: the percentage describes the latest feedback and is not an average.
TEST_F(BbrNetworkControllerTest, LossesEnterRecoveryAndCountLossFigures) {
  driver_.Round(10, 1000, 5, 50);
  driver_.Round(10, 1000, 5, 50, 0, /*lost_every=*/5);
  EXPECT_EQ(c_.recovery_state(), 1);
  EXPECT_EQ(c_.GetFeedbackLossPercent(), 20);
  // The controller also writes the loss into the shared engine config, where other code can read
  // it.
  EXPECT_NEAR(config_.feedback_loss_fraction.load(), 0.2f, 1e-6);
  // A clean round after the recovery point returns to state 0.
  driver_.Round(10, 1000, 5, 50);
  EXPECT_EQ(c_.recovery_state(), 0);
  EXPECT_EQ(c_.GetFeedbackLossPercent(), 0);
}

TEST_F(BbrNetworkControllerTest, RouteChangeResetsToStartup) {
  // Starts from PROBE_BW so that the reset has something to undo. A fresh controller is already in
  // STARTUP and would pass without any reset.
  EnterProbeBwByFeedback();
  NetworkRouteChange change;
  change.at_time = driver_.Now();
  change.constraints.starting_rate = BitRate::Bps(500000);
  c_.OnNetworkRouteChange(change);
  EXPECT_EQ(c_.mode(), BbrMode::STARTUP);
  EXPECT_FALSE(c_.is_at_full_bandwidth());
  EXPECT_EQ(c_.round_trip_count(), 0);
}

// ---- padding ----

struct PadCase {
  BbrMode mode;
  double gain;
  bool pads;
};

class PaddingWithoutMaximumTest : public BbrNetworkControllerTest,
                                  public ::testing::WithParamInterface<PadCase> {};

// Without a maximum, padding runs in STARTUP and in the 1.25 phase, where extra data is needed to
// find more bandwidth. When it runs, it may fill the whole data window. Gains of 1.0 and below do
// not pad.
TEST_P(PaddingWithoutMaximumTest, PadsOnlyWhenProbing) {
  peer_.SetMode(GetParam().mode, GetParam().gain);
  const ControllerUpdate u = c_.OnProcessInterval(Tick());
  ASSERT_TRUE(u.pacer_config);
  if (GetParam().pads) {
    EXPECT_GT(u.pacer_config->pad_window.bytes(), 0);
    EXPECT_EQ(u.pacer_config->pad_window, u.pacer_config->data_window);
  } else {
    EXPECT_EQ(u.pacer_config->pad_window.bytes(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PaddingWithoutMaximumTest,
                         ::testing::Values(PadCase{BbrMode::STARTUP, kHighGain, true},
                                           PadCase{BbrMode::PROBE_BW, 1.25, true},
                                           PadCase{BbrMode::PROBE_BW, 1.0, false},
                                           PadCase{BbrMode::PROBE_BW, 0.75, false},
                                           PadCase{BbrMode::DRAIN, 1 / kHighGain, false}));

// Starts with a maximum set, the cycle in phase 3 at gain 1.0 and padding frozen. The freeze is
// set last, so the first tick inside a test is the one that lifts it.
class PaddingDangerTest : public BbrNetworkControllerTest {
 protected:
  void SetUp() override {
    RateConstraints rc;
    rc.at_time = driver_.Now();
    rc.max_rate = BitRate::Bps(1000000);
    c_.OnRateConstraints(rc);
    peer_.EnterProbeBw(3, 1.0, driver_.Now());
    peer_.SetPaddingFrozen(true);
  }
};

TEST_F(PaddingDangerTest, LiftingFreezeForcesPhaseOneAndWithholdsPaddingUntilPhaseZero) {
  // The switch holds this value for the scope of the test, so it must be in place before the first
  // tick.
  ScopedSwitch<bool> danger(TestSwitches().enable_padding_danger_opt, true);
  ControllerUpdate u = c_.OnProcessInterval(Tick());
  EXPECT_FALSE(c_.padding_frozen());
  EXPECT_TRUE(c_.is_padding_danger());
  EXPECT_EQ(c_.cycle_offset(), 1);
  EXPECT_DOUBLE_EQ(u.pacing_gain, 0.75);
  EXPECT_EQ(u.pacer_config->pad_window.bytes(), 0);
  // Gain 1.0 later in the cycle would pad, but danger holds it back.
  peer_.EnterProbeBw(4, 1.0, driver_.Now());
  u = c_.OnProcessInterval(Tick());
  EXPECT_EQ(u.pacer_config->pad_window.bytes(), 0);
  EXPECT_TRUE(c_.is_padding_danger());
  // Phase 0 ends the danger, and the same tick already hands out padding again.
  peer_.EnterProbeBw(0, 1.25, driver_.Now());
  u = c_.OnProcessInterval(Tick());
  EXPECT_FALSE(c_.is_padding_danger());
  EXPECT_GT(u.pacer_config->pad_window.bytes(), 0);
}

// With a maximum set, gain 1.0 does pad, unlike the case without one. Padding therefore resumes at
// once in phase 3, and only the danger switch would have held it back.
TEST_F(PaddingDangerTest, WithoutSwitchLiftingFreezeKeepsThePhase) {
  ScopedSwitch<bool> danger(TestSwitches().enable_padding_danger_opt, false);
  const ControllerUpdate u = c_.OnProcessInterval(Tick());
  EXPECT_FALSE(c_.padding_frozen());
  EXPECT_FALSE(c_.is_padding_danger());
  EXPECT_EQ(c_.cycle_offset(), 3);
  EXPECT_GT(u.pacer_config->pad_window.bytes(), 0);
}

TEST_F(BbrNetworkControllerTest, FreezesPaddingAtTheMaximumAfterFiveSeconds) {
  // A path well above a 300 kbps maximum, probed for more than 5 s.
  RateConstraints rc;
  rc.at_time = driver_.Now();
  rc.max_rate = BitRate::Bps(300000);
  c_.OnRateConstraints(rc);
  bool frozen = false;
  // Each round takes 95 ms, so 200 rounds are about 19 s, which leaves time to reach PROBE_BW and
  // then pass the five seconds.
  for (int i = 0; i < 200 && !frozen; ++i) {
    driver_.Round(10, 1000, 5, 50);
    frozen = c_.padding_frozen();
  }
  EXPECT_TRUE(frozen);
  EXPECT_EQ(c_.mode(), BbrMode::PROBE_BW);
  // The freeze reaches the bandwidth sampler too, so both must be in the same state.
  EXPECT_TRUE(c_.estimates().sampler().Frozen());
}

// ---- status line ----

constexpr char kStatus[] = "fb_val(10ms) ";

// Twelve seconds of ticks stay silent while the network is fine. As soon as network_ok is false,
// the next tick writes a line, since the wait has long passed. No maximum is set here, which is
// what separates this from the padding case.
TEST_F(BbrNetworkControllerTest, NoPeriodicStatusWhileNetworkOk) {
  rtc::LogCapture log(rtc::LS_INFO);
  config_.network_ok = true;
  for (int i = 0; i < 12; ++i) {
    clock_.AdvanceTimeMilliseconds(1000);
    c_.OnProcessInterval(Tick());
  }
  EXPECT_EQ(log.Count(kStatus), 0u);
  config_.network_ok = false;
  clock_.AdvanceTimeMilliseconds(1000);
  c_.OnProcessInterval(Tick());
  EXPECT_EQ(log.Count(kStatus), 1u);
}

TEST_F(BbrNetworkControllerTest, PaddingAloneWritesStatusEveryFiveSeconds) {
  rtc::LogCapture log(rtc::LS_INFO);
  config_.network_ok = true;
  RateConstraints rc;
  rc.at_time = driver_.Now();
  rc.max_rate = BitRate::Bps(2000000);
  c_.OnRateConstraints(rc);  // STARTUP with a maximum: padding active
  for (int i = 0; i < 12; ++i) {
    clock_.AdvanceTimeMilliseconds(1000);
    c_.OnProcessInterval(Tick());
  }
  EXPECT_EQ(log.Count(kStatus), 2u);  // at 5 s and 10 s
}

TEST_F(BbrNetworkControllerTest, FullWindowTurnsTheIndicatorOnUnlessScreenIsPublished) {
  config_.network_ok = true;
  // The same controller runs both passes, so the second one also shows that the indicator turns
  // off again once a screen is published.
  for (bool screen : {false, true}) {
    config_.g_zidu_is_pub_stream_have_screen = screen;
    // Created inside the loop so that each pass counts its own lines.
    rtc::LogCapture log(rtc::LS_INFO);
    // Two million bytes in flight is far beyond the congestion window. The line appears after one
    // 95 ms round, so it comes from the indicator turning on and not from a periodic interval.
    driver_.Round(10, 1000, 5, 50, /*report_in_flight=*/2000000);
    EXPECT_EQ(c_.congestion_indicator(), !screen);
    EXPECT_EQ(log.Count(kStatus), screen ? 0u : 1u);
  }
}

TEST_F(BbrNetworkControllerTest, StatusLinePrintsFifteenFeedbackGaps) {
  config_.network_ok = true;
  // Four packets 20 ms apart with a 40 ms RTT put feedbacks 100 ms apart: 80 ms of sending plus
  // the remaining 20. In units of 10 ms that prints as 10.
  for (int i = 0; i < 16; ++i) driver_.Round(4, 500, 20, 40);
  // Capturing starts after the traffic, so that the first captured line is the one triggered by
  // the tick below.
  rtc::LogCapture log(rtc::LS_INFO);
  config_.network_ok = false;
  clock_.AdvanceTimeMilliseconds(6000);
  c_.OnProcessInterval(Tick());
  const auto lines = log.Matching(kStatus);
  ASSERT_EQ(lines.size(), 1u);
  // Skips the label, with sizeof less one for the terminating null, and then cuts at the next
  // space, leaving just the gap list.
  std::string gaps = lines[0].substr(lines[0].find(kStatus) + sizeof(kStatus) - 1);
  gaps = gaps.substr(0, gaps.find(' '));
  // The first feedback has no predecessor; each later one comes 100 ms on.
  std::string expected = "0-";
  // Sixteen gaps were collected and fifteen are printed: the leading 0 and fourteen tens. The last
  // one is left out.
  for (int i = 0; i < 14; ++i) expected += "10-";
  EXPECT_EQ(gaps, expected);
  // The list was emptied.
  clock_.AdvanceTimeMilliseconds(6000);
  c_.OnProcessInterval(Tick());
  const auto again = log.Matching(kStatus);
  ASSERT_EQ(again.size(), 2u);
  // With no gaps to print, the label's own trailing space is directly followed by the space before
  // the next field.
  EXPECT_NE(again[1].find(std::string(kStatus) + " mx_con"), std::string::npos);
}

}  // namespace
}  // namespace bbr
}  // namespace webrtc_qos
