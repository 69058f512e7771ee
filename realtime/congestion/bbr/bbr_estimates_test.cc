/*
 * Exercises the bandwidth, RTT, loss, pacing and window estimators on a simulated clock, checking
 * exact figures where they can be worked out by hand and bounds elsewhere. State gets into the
 * estimators in two ways: Driver plays rounds of sent packets and feedback in controller order,
 * while BbrEstimatesPeer plants filter values directly. Feedback has a fixed order: it is opened,
 * losses are marked, the downstream delay and bandwidth are updated, pacing and then the window
 * are computed, and the feedback is closed last because closing stores the times the next one is
 * compared with. Table-driven tests build a fresh estimator per case, since every bandwidth
 * evaluation feeds the next.
 */
#include "realtime/congestion/bbr/bbr_estimates.h"

#include <gtest/gtest.h>

#include <cmath>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/testing/log_capture.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/congestion/scoped_switch_for_test.h"

namespace webrtc_qos {
namespace bbr {

// Puts the filters into states that would take many feedbacks to reach.
class BbrEstimatesPeer {
 public:
  explicit BbrEstimatesPeer(BbrEstimates* e) : e_(e) {}
  // Reset fills the lower-ranked slots too, not just the best one: the recovery test reads the
  // same 1.2 Mbps back as the third-best value.
  void SetMaxBandwidth(int64_t bps) { e_->max_bandwidth_.Reset(BitRate::Bps(bps), 0); }
  void SetCap(int64_t bps) { e_->congestion_cap_.Reset(BitRate::Bps(bps), 0); }
  void SetSnapshots(int64_t min_bps, int64_t max_bps) {
    e_->snapshot_min_.Reset(BitRate::Bps(min_bps), 0);
    e_->snapshot_max_.Reset(BitRate::Bps(max_bps), 0);
  }
  // Stands in for the result of the last BandwidthEstimate() call, which decides whether the next
  // one counts as rising or falling.
  void SetPrevious(int64_t bps) { e_->previous_estimate_ = BitRate::Bps(bps); }
  void SetLossWindows(uint32_t ten_second, uint32_t drain) {
    e_->loss_10s_.Reset(ten_second, 0);
    e_->drain_loss_.Reset(drain, 0);
  }
  // Only these two fields change; the windowed minimum filters and the fast RTT keep what they
  // had.
  void SetRtts(int64_t min_rtt_ms, int64_t sample_rtt_ms) {
    e_->min_rtt_ = TimeSpan::Millis(min_rtt_ms);
    e_->constant_sample_rtt_ = TimeSpan::Millis(sample_rtt_ms);
  }

 private:
  BbrEstimates* e_;
};

namespace {

constexpr int64_t kStartMs = 1000000;

// Drives the estimators the way the controller does: sent packets, then one
// feedback acknowledging them.
class Driver {
 public:
  // Neither pointer is owned, so both objects must outlive the driver. Sequence numbers start at 1
  // for each driver, independent of what the estimator has seen.
  Driver(BbrEstimates* e, webrtc::SimulatedClock* clock) : e_(e), clock_(clock) {}

  // `count` packets of `size` bytes, `spacing_ms` apart; the feedback comes
  // `rtt_ms` after the last, each packet having arrived rtt / 2 after it was
  // sent. `lost_every` > 0 reports every n-th packet lost.
  void Round(int count, int64_t size, int64_t spacing_ms, int64_t rtt_ms, int lost_every = 0) {
    std::vector<PacketFeedbackResult> all, received;
    int64_t in_flight = 0;
    for (int i = 0; i < count; ++i) {
      const TimePoint now = TimePoint::Millis(clock_->TimeInMilliseconds());
      // Bytes in flight restart at zero every round and include the packet being sent, so four
      // packets of 1000 bytes peak at 4000.
      in_flight += size;
      e_->state().last_sent_packet = seq_;
      e_->OnPacketSent(now, ByteSize::Bytes(in_flight));
      e_->sampler().RecordSent(now, seq_, ByteSize::Bytes(size), ByteSize::Bytes(in_flight));
      PacketFeedbackResult r;
      r.sent_packet.send_time = now;
      r.sent_packet.size = ByteSize::Bytes(size);
      r.sent_packet.sequence_number = seq_;
      const bool lost = lost_every > 0 && (i + 1) % lost_every == 0;
      // An infinite receive time is the only mark of a loss; Feedback() finds lost packets by it.
      r.receive_time = lost ? TimePoint::PlusInfinity() : now + TimeSpan::Millis(rtt_ms / 2);
      all.push_back(r);
      if (!lost) received.push_back(r);
      ++seq_;
      clock_->AdvanceTimeMilliseconds(spacing_ms);
    }
    // The loop has already moved the clock one spacing past the last send. With 10 ms spacing and
    // a 100 ms round trip, adding 90 ms puts the feedback exactly 100 ms after the last packet.
    clock_->AdvanceTimeMilliseconds(rtt_ms - spacing_ms);
    Feedback(all, received);
  }

  // `all` must not be empty: its last entry gives the round trip and its size is the divisor of
  // the loss percentage. `received` may be empty, and then the bandwidth, minimum RTT and
  // downstream updates are skipped and no round trip is counted.
  void Feedback(const std::vector<PacketFeedbackResult>& all,
                const std::vector<PacketFeedbackResult>& received) {
    const TimePoint now = TimePoint::Millis(clock_->TimeInMilliseconds());
    e_->BeginFeedback();
    e_->rtt_stats().UpdateRtt(now - all.back().sent_packet.send_time, TimeSpan::Zero(), now);
    const int lost = static_cast<int>(all.size() - received.size());
    for (const auto& r : all) {
      // Losses are marked before the bandwidth update, so the sampler already knows them when the
      // received packets are processed.
      if (r.receive_time.IsPlusInfinity()) e_->sampler().MarkLost(r.sent_packet.sequence_number);
    }
    // The float factor comes first, which keeps the division out of integers: 2 lost of 10 gives
    // 20 percent. The sampler is handed the same loss as a fraction, 0.2.
    e_->state().feedback_loss_percent = 100.0f * lost / all.size();
    e_->loss_tracker().Update(now.ms(), static_cast<int32_t>(all.size()), lost);
    e_->sampler().SetFeedbackLossRate(e_->state().feedback_loss_percent / 100.0f);
    // Stays unset when every packet was lost, so EndFeedback() gets no remote time in that case.
    std::optional<TimePoint> remote;
    if (!received.empty()) {
      remote = received.back().receive_time;
      e_->UpdateDownstreamRtt(now, *remote);
      ++e_->state().round_trip_count;
      e_->UpdateBandwidthAndMinRtt(now, received, ByteSize::Zero());
    }
    e_->sampler().DropOldLost();
    e_->ComputePacingRate(ByteSize::Zero());
    e_->CalculateCongestionWindow_new();
    e_->EndFeedback(now, remote);
  }

 private:
  BbrEstimates* e_;
  webrtc::SimulatedClock* clock_;
  int64_t seq_ = 1;
};

class BbrEstimatesTest : public ::testing::Test {
 protected:
  // Changes controller state only. The filters stay as they are, so a test that needs an estimate
  // must plant the bandwidth itself.
  void EnterProbeBw(double gain) {
    e_.state().mode = BbrMode::PROBE_BW;
    e_.state().is_at_full_bandwidth = true;
    e_.state().pacing_gain = gain;
    e_.state().congestion_window_gain = 2.0;
  }

  // The clock counts in microseconds, hence the factor of 1000. It and config_ are declared before
  // e_, which keeps pointers to both, so they are built first and destroyed last.
  webrtc::SimulatedClock clock_{kStartMs * 1000};
  QosEngineConfig config_;
  BbrEstimates e_{&clock_, &config_};
  BbrEstimatesPeer peer_{&e_};
  Driver driver_{&e_, &clock_};
};

TEST_F(BbrEstimatesTest, FreshStateGivesInitialWindowsAndPacing) {
  EXPECT_TRUE(e_.bw_max_congest().IsPlusInfinity());
  EXPECT_EQ(e_.GetMinRtt(), TimeSpan::Millis(100));
  EXPECT_EQ(e_.GetCongestionWindow().bytes(), 4300);
  // Equals 12405 bytes, the 4300-byte initial window times kHighGain, sent over the default 100
  // ms: 12405 x 8 / 0.1 s = 992400 bps.
  EXPECT_EQ(e_.CurrentPacingRate().bps(), 992400);
  EXPECT_EQ(e_.BandwidthEstimate(), BitRate::Zero());
}

TEST_F(BbrEstimatesTest, FirstCapInsertionReplacesInfiniteSlots) {
  // Rounds that stay inside the initial window insert nothing.
  driver_.Round(4, 1000, 10, 600);
  driver_.Round(4, 1000, 10, 600);
  EXPECT_TRUE(e_.bw_max_congest().IsPlusInfinity());
  const TimePoint now = TimePoint::Millis(clock_.TimeInMilliseconds());
  e_.state().last_sent_packet = 100;
  e_.sampler().RecordSent(now - TimeSpan::Millis(700), 100, ByteSize::Bytes(1000), ByteSize::Bytes(1000));
  PacketFeedbackResult r;
  r.sent_packet.sequence_number = 100;
  r.sent_packet.size = ByteSize::Bytes(1000);
  r.sent_packet.send_time = now - TimeSpan::Millis(700);
  r.receive_time = now - TimeSpan::Millis(300);
  e_.BeginFeedback();
  // The packet is acknowledged 700 ms after it was sent, with 1,000,000 bytes still in flight. The
  // two earlier rounds also had long trips, 600 ms, but never more than 4000 bytes outstanding
  // against the 4300-byte initial window, so they left the cap infinite.
  e_.UpdateBandwidthAndMinRtt(now, {r}, ByteSize::Bytes(1000000));
  // The rest of the test rests on this long sample, hence the ASSERT. 500499 us is the largest
  // value that still rounds to 500 ms.
  ASSERT_GT(e_.constant_sample_rtt(), TimeSpan::Micros(500499));
  EXPECT_EQ(e_.fb_cnt(), 1);
  // A maximum filter that merely added the sample would go on reporting infinity as its best, so
  // the first insertion has to displace the infinite slots.
  EXPECT_EQ(e_.bw_max_congest(), e_.instant_bw());
  EXPECT_FALSE(e_.bw_max_congest().IsPlusInfinity());
}

TEST_F(BbrEstimatesTest, EvaluationsInARowCanDifferInProbeBw) {
  EnterProbeBw(1.25);
  peer_.SetMaxBandwidth(3000000);
  peer_.SetCap(1000000);
  peer_.SetSnapshots(2000000, 2500000);
  peer_.SetPrevious(500000);
  // The cap of 1 Mbps lies above the previous 500 kbps, so the estimate counts as rising and jumps
  // to the snapshot minimum, 2 Mbps. That result becomes the previous output, so the second call
  // sees 1 Mbps as a fall and returns it.
  const BitRate first = e_.BandwidthEstimate();
  const BitRate second = e_.BandwidthEstimate();
  EXPECT_EQ(first.bps(), 2000000);
  EXPECT_EQ(second.bps(), 1000000);
}

TEST_F(BbrEstimatesTest, RisingEstimateFollowsSnapshotsAndAverage) {
  // The wanted value is the largest of the previous output, the snapshot minimum and the average.
  // In the third case that is the 1.4 Mbps average, over 1.0 and 1.1 Mbps.
  struct Case {
    int64_t prev, snapshot_min, avg, want;
  } cases[] = {
      {1000000, 1500000, 1200000, 1500000},
      {2000000, 1500000, 1200000, 2000000},
      {1000000, 1100000, 1400000, 1400000},
      {250000, 150000, 100000, 250000},
  };
  for (const Case& c : cases) {
    // A shared estimator would carry one case's result into the next as its previous output, on
    // top of the planted state.
    BbrEstimates e(&clock_, &config_);
    BbrEstimatesPeer peer(&e);
    e.state().mode = BbrMode::PROBE_BW;
    e.state().is_at_full_bandwidth = true;
    peer.SetMaxBandwidth(3000000);
    peer.SetSnapshots(c.snapshot_min, 3000000);
    peer.SetPrevious(c.prev);
    e.set_bw_avg(BitRate::Bps(c.avg));
    EXPECT_EQ(e.BandwidthEstimate().bps(), c.want) << c.prev << "/" << c.snapshot_min << "/" << c.avg;
  }
}

TEST_F(BbrEstimatesTest, EstimateLimitsByModeAndConstraints) {
  peer_.SetMaxBandwidth(4000000);
  EXPECT_EQ(e_.BandwidthEstimate().bps(), 2500000);  // STARTUP limit
  {
    ScopedSwitch<bool> off(TestSwitches().enable_limit_for_bbr_startup, false);
    EXPECT_EQ(e_.BandwidthEstimate().bps(), 4000000);
  }
  e_.state().constraints = RateConstraints{};
  e_.state().constraints->max_rate = BitRate::Bps(1000000);
  EXPECT_EQ(e_.BandwidthEstimate().bps(), 1000000);
  // This getter only reads a stored value; evaluating the estimate is what refreshed it.
  EXPECT_EQ(e_.adjusted_max_rate().bps(), 1000000);
  peer_.SetMaxBandwidth(150000);
  // 150 kbps comes back unchanged although kEstimateFloor is 200 kbps.
  EXPECT_EQ(e_.BandwidthEstimate().bps(), 150000);  // low values bypass the floor
}

TEST_F(BbrEstimatesTest, AdjustedMaxRateRules) {
  EXPECT_EQ(e_.AdjustedMaxRate().bps(), 300000);
  e_.state().constraints = RateConstraints{};
  e_.state().constraints->max_rate = BitRate::Bps(1000000);
  EXPECT_EQ(e_.AdjustedMaxRate().bps(), 1000000);
  e_.state().audio_max_bps = BitRate::Bps(100000);
  // The audio rate is added on top of the constraint: 1,000,000 + 100,000.
  EXPECT_EQ(e_.AdjustedMaxRate().bps(), 1100000);
  // Half the packets lost: k = 1 / 0.51, held to 1.7.
  e_.loss_tracker().Update(0, 20, 10);
  // The loss factor scales the constraint but not the audio share: 1,000,000 x 1.7 + 100,000 =
  // 1,800,000. Scaling the sum would give 1,870,000.
  EXPECT_EQ(e_.AdjustedMaxRate().bps(), 1800000);
  {
    ScopedSwitch<int32_t> big(TestSwitches().big_video_opt_param, 1);
    config_.network_ok = false;
    e_.state().mode = BbrMode::PROBE_BW;
    // Called for the value it stores, which the next line reads through the getter, so the result
    // is dropped.
    e_.AdjustedMaxRate();
    EXPECT_EQ(e_.adjusted_max_rate().bps(), 480000);
    config_.network_ok = true;
    e_.AdjustedMaxRate();
    EXPECT_EQ(e_.adjusted_max_rate().bps(), 1000000);
  }
}

// Each 100 ms round takes 140 ms and each 300 ms round 340 ms. At the first feedback after the gap
// the last 100 ms sample is therefore about 14 s old: too old for the 10-second window, which
// reports 300 ms, but still inside the 20-second one, which reports 100 ms.
TEST_F(BbrEstimatesTest, MinRtt20sWindowAfterFeedbackGap) {
  for (bool on : {false, true}) {
    ScopedSwitch<bool> sw(TestSwitches().min_rtt_20s_timeout, on);
    webrtc::SimulatedClock* clock = &clock_;
    BbrEstimates e(clock, &config_);
    Driver d(&e, clock);
    for (int i = 0; i < 5; ++i) d.Round(5, 1000, 10, 100);
    EXPECT_EQ(e.min_rtt(), TimeSpan::Millis(100));
    for (int i = 0; i < 5; ++i) d.Round(5, 1000, 10, 300);
    clock_.AdvanceTimeMilliseconds(12000);  // no feedback for 12 s
    d.Round(5, 1000, 10, 300);
    EXPECT_EQ(e.mrtt_20s(), on);
    EXPECT_EQ(e.min_rtt(), TimeSpan::Millis(on ? 100 : 300));
    clock_.AdvanceTimeMilliseconds(4000);
    d.Round(5, 1000, 10, 300);  // still inside the 20 s that followed the gap
    EXPECT_EQ(e.mrtt_20s(), on);
    // The wait is split into 4.5 s pauses because one long silence would count as a new gap and
    // start the 20 seconds again. Including the earlier 4 s pause and the rounds themselves, three
    // pauses reach about 18.9 s after the gap and the fourth about 23.7 s.
    clock_.AdvanceTimeMilliseconds(4500);
    d.Round(5, 1000, 10, 300);
    clock_.AdvanceTimeMilliseconds(4500);
    d.Round(5, 1000, 10, 300);
    clock_.AdvanceTimeMilliseconds(4500);
    d.Round(5, 1000, 10, 300);
    clock_.AdvanceTimeMilliseconds(4500);
    d.Round(5, 1000, 10, 300);
    EXPECT_FALSE(e.mrtt_20s());
    EXPECT_EQ(e.min_rtt(), TimeSpan::Millis(300));
  }
}

TEST_F(BbrEstimatesTest, MaxMinRttCeiling) {
  ScopedSwitch<int32_t> sw(TestSwitches().max_min_rtt, 2);
  Driver d(&e_, &clock_);
  for (int i = 0; i < 3; ++i) d.Round(5, 1000, 10, 900);
  // The rounds measure 900 ms, so 800 ms can only come from the ceiling this switch value selects.
  EXPECT_EQ(e_.min_rtt(), TimeSpan::Millis(800));
}

TEST_F(BbrEstimatesTest, DownstreamMinimumGrowth) {
  ScopedSwitch<int32_t> sw(TestSwitches().downstream_congestion_delay_compensate, 1);
  // The boundary is sharp: growth of exactly 2000 ms leaves the fast RTT at zero, while 2001 ms
  // sets it, held to 2000.
  struct Case {
    int64_t growth_ms, want_fast_ms;
  } cases[] = {{2000, 0}, {2001, 2000}, {1500, 1500}, {0, 0}};
  for (const Case& c : cases) {
    BbrEstimates e(&clock_, &config_);
    const TimePoint t0 = TimePoint::Millis(kStartMs);
    e.UpdateDownstreamRtt(t0, t0);
    e.EndFeedback(t0, t0);
    const TimePoint t1 = t0 + TimeSpan::Millis(1000);
    e.UpdateDownstreamRtt(t1, t1);
    e.EndFeedback(t1, t1);
    // 11 s after t1 the low sample has left the window, so the minimum itself can rise. A sample
    // soon after t1 would show up as queueing delay instead.
    const TimePoint t2 = t0 + TimeSpan::Millis(12000);
    e.UpdateDownstreamRtt(t2, t2 - TimeSpan::Millis(c.growth_ms));
    EXPECT_EQ(e.min_rtt_fast(), TimeSpan::Millis(c.want_fast_ms)) << c.growth_ms;
  }
}

TEST_F(BbrEstimatesTest, DownstreamDelayReachesSamplerAndCaps) {
  struct Case {
    int32_t compensate;
    int64_t queue_ms, want_delay_ms;
  } cases[] = {{0, 3000, 0}, {1, 3000, 3000}, {2, 3000, 2000}, {3, 3000, 1000}, {1, 40, 40}};
  // Settings 2 and 3 limit the same 3000 ms queue to 2000 and 1000 ms, setting 1 passes it whole,
  // and 0 reports no delay.
  for (const Case& c : cases) {
    ScopedSwitch<int32_t> sw(TestSwitches().downstream_congestion_delay_compensate, c.compensate);
    BbrEstimates e(&clock_, &config_);
    const TimePoint t0 = TimePoint::Millis(kStartMs);
    e.UpdateDownstreamRtt(t0, t0);
    e.EndFeedback(t0, t0);
    const TimePoint t1 = t0 + TimeSpan::Millis(1000);
    e.UpdateDownstreamRtt(t1, t1);  // the window's first value: no queue
    e.EndFeedback(t1, t1);
    const TimePoint t2 = t1 + TimeSpan::Millis(1000);
    // Local time advances 1000 ms while remote time changes by 1000 - queue_ms, so the relative
    // delay grows by exactly queue_ms. For 3000 that is 1000 - (-2000).
    e.UpdateDownstreamRtt(t2, t2 - TimeSpan::Millis(c.queue_ms));
    EXPECT_EQ(e.downstream_congestion_delay(), TimeSpan::Millis(c.want_delay_ms)) << c.compensate;
  }
}

// Builds a report for packets `first` to `last`, both included, with those in `lost` given an
// infinite receive time. `count` is eight bits wide, so the number after 255 is 0.
TransportFeedbackReport LossReport(uint8_t count, int64_t first, int64_t last,
                                   std::vector<int64_t> lost, int64_t now_ms) {
  TransportFeedbackReport report;
  report.feedback_count = count;
  report.feedback_time = TimePoint::Millis(now_ms);
  for (int64_t n = first; n <= last; ++n) {
    PacketFeedbackResult r;
    r.sent_packet.sequence_number = n;
    const bool is_lost = std::find(lost.begin(), lost.end(), n) != lost.end();
    r.receive_time = is_lost ? TimePoint::PlusInfinity() : TimePoint::Millis(now_ms - 50);
    report.packet_feedbacks.push_back(r);
  }
  return report;
}

TEST_F(BbrEstimatesTest, ContinualLossJoinsAcrossFeedbacks) {
  {
    BbrEstimates e(&clock_, &config_);
    // The longest run is 8, 9, 10. The stored maximum is scaled by 100 per packet, hence 300; the
    // single loss of packet 4 does not add to it.
    e.UpdateContinualLoss(LossReport(5, 1, 10, {4, 8, 9, 10}, kStartMs));
    EXPECT_EQ(e.max_continual_loss(), 300);
    // Feedback 5 ended with three losses and feedback 6 begins with two, so the joined run is 5
    // packets. The engine config receives the unscaled count.
    e.UpdateContinualLoss(LossReport(6, 11, 20, {11, 12, 15}, kStartMs + 100));
    EXPECT_EQ(e.max_continual_loss(), 500);
    EXPECT_EQ(config_.max_continual_loss.load(), 5u);
    // A repeated feedback number is ignored.
    e.UpdateContinualLoss(LossReport(6, 11, 20, {11, 12, 13, 14, 15, 16}, kStartMs + 200));
    EXPECT_EQ(e.max_continual_loss(), 500);
  }
  {
    // The later feedback arrives first.
    BbrEstimates e(&clock_, &config_);
    e.UpdateContinualLoss(LossReport(9, 11, 20, {11, 12}, kStartMs));
    // Joining works in either order of arrival: the tail of 2 here meets the head of 2 already
    // kept for feedback 9.
    e.UpdateContinualLoss(LossReport(8, 1, 10, {9, 10}, kStartMs + 10));
    EXPECT_EQ(e.max_continual_loss(), 400);
  }
  {
    // Losses not at the edges do not join; the feedback number wraps.
    BbrEstimates e(&clock_, &config_);
    e.UpdateContinualLoss(LossReport(255, 1, 10, {5, 6}, kStartMs));
    e.UpdateContinualLoss(LossReport(0, 11, 20, {11}, kStartMs + 10));
    EXPECT_EQ(e.max_continual_loss(), 200);
    e.UpdateContinualLoss(LossReport(1, 21, 30, {30}, kStartMs + 20));
    // Packet 30 closed feedback 1 and 31 and 32 open feedback 2, giving a run of 3 that beats the
    // earlier 2.
    e.UpdateContinualLoss(LossReport(2, 31, 40, {31, 32}, kStartMs + 30));
    EXPECT_EQ(e.max_continual_loss(), 300);
  }
}

TEST_F(BbrEstimatesTest, ContinualLossDecaysAfterFifteenSeconds) {
  e_.UpdateContinualLoss(LossReport(1, 1, 10, {1, 2, 3, 4}, kStartMs));
  EXPECT_EQ(e_.max_continual_loss(), 400);
  // Feedback numbers apart, so that no join adds a further update.
  e_.UpdateContinualLoss(LossReport(3, 11, 20, {15}, kStartMs + 15000));
  EXPECT_EQ(e_.max_continual_loss(), 400);
  e_.UpdateContinualLoss(LossReport(5, 21, 30, {25}, kStartMs + 15001));
  // trunc(1 x 0.004999995 x 100 + 0.995f x 400)
  EXPECT_EQ(e_.max_continual_loss(), 398);
}

TEST_F(BbrEstimatesTest, TargetWindowBeforeAnyComputation) {
  // Gains below 1 may go under the 200-byte minimum: 4300 x 0.04 stays 172 and 100 x 0.5 stays 50,
  // while 100 x 1.0 is raised to 200. The planted 1 Mbps has no influence, as the initial window
  // is the base here.
  struct Case {
    int64_t initial;
    double gain;
    int64_t want;
  } cases[] = {{4300, 1.0, 4300}, {4300, kHighGain, 12405}, {4300, 0.04, 172},
               {4300, 0.01, 43},  {100, 1.0, 200},      {100, 0.5, 50}};
  for (const Case& c : cases) {
    BbrSettings settings;
    settings.initial_congestion_window = ByteSize::Bytes(c.initial);
    BbrEstimates e(&clock_, &config_, settings);
    BbrEstimatesPeer(&e).SetMaxBandwidth(1000000);
    EXPECT_EQ(e.TargetCongestionWindow(c.gain).bytes(), c.want) << c.initial << " x " << c.gain;
  }
}

TEST_F(BbrEstimatesTest, StartupPacingNeverFallsAndStaysUnderLimit) {
  // A 10 ms round trip would make the first pacing rate 3.44 Mbps.
  e_.rtt_stats().UpdateRtt(TimeSpan::Millis(10), TimeSpan::Zero(), TimePoint::Millis(kStartMs));
  BitRate last;
  // With 1200-byte packets these spacings offer from 240 kbps (40 ms) to 9.6 Mbps (1 ms), rising
  // and falling, so the pacing rate is tempted to follow the dips.
  const int64_t spacings[] = {20, 10, 5, 2, 1, 1, 4, 20, 40, 2, 1};
  for (int64_t spacing : spacings) {
    driver_.Round(10, 1200, spacing, 30);
    const BitRate now = e_.pacing_rate();
    EXPECT_GE(now, last) << spacing;
    EXPECT_LE(now.bps(), 2500000) << spacing;
    last = now;
  }
  // Reaching the limit shows that the upper bound checked in the loop really came into play.
  EXPECT_EQ(last.bps(), 2500000);
}

TEST_F(BbrEstimatesTest, PacingRateBoundsAfterComputation) {
  // A constraint_max of 0 means no constraint is set.
  struct Case {
    BbrMode mode;
    double gain;
    int64_t max_bw, constraint_max;
  } cases[] = {
      {BbrMode::PROBE_BW, 1.25, 9000000, 0}, {BbrMode::PROBE_BW, 1.0, 9000000, 0},
      {BbrMode::PROBE_BW, 0.75, 9000000, 0}, {BbrMode::PROBE_BW, 1.25, 250000, 0},
      {BbrMode::PROBE_BW, 0.75, 210000, 0},  {BbrMode::PROBE_BW, 1.25, 9000000, 800000},
      {BbrMode::DRAIN, 0.3466, 9000000, 0},  {BbrMode::PROBE_BW, 1.0, 9000000, 5000000},
      {BbrMode::DRAIN, 0.3466, 9000000, 700000},
  };
  for (const Case& c : cases) {
    BbrEstimates e(&clock_, &config_);
    BbrEstimatesPeer peer(&e);
    e.state().mode = c.mode;
    e.state().is_at_full_bandwidth = true;
    e.state().pacing_gain = c.gain;
    peer.SetMaxBandwidth(c.max_bw);
    peer.SetSnapshots(c.max_bw, c.max_bw);
    if (c.constraint_max > 0) {
      e.state().constraints = RateConstraints{};
      e.state().constraints->max_rate = BitRate::Bps(c.constraint_max);
    }
    e.ComputePacingRate(ByteSize::Zero());
    const int64_t rate = e.pacing_rate().bps();
    EXPECT_GE(rate, 50000);
    EXPECT_LE(rate, 6000000);
    if (c.constraint_max > 0) {
      // PROBE_BW may pace at up to twice the stored adjusted maximum, other modes only up to the
      // maximum itself. For the 5 Mbps constraint twice the maximum is 10 Mbps, so there the
      // general 6 Mbps bound is the tighter one.
      const int64_t cap = c.mode == BbrMode::PROBE_BW ? 2 * e.adjusted_max_rate().bps()
                                                      : e.AdjustedMaxRate().bps();
      EXPECT_LE(rate, cap);
      if (c.mode == BbrMode::PROBE_BW) {
        EXPECT_EQ(rate % 16, 0);
      }
    }
  }
}

TEST_F(BbrEstimatesTest, LossCompensationBeforeAndAfterLossWindow) {
  EnterProbeBw(1.0);
  peer_.SetMaxBandwidth(1000000);
  peer_.SetSnapshots(1000000, 1000000);
  peer_.SetPrevious(1000000);
  e_.ComputePacingRate(ByteSize::Zero());
  // An empty loss window is treated as 10 percent loss, giving 1 / 0.91, about 1.099. Once a zero
  // sample is in, the coefficient drops to 1 / 1.01, about 0.990, and the rate settles just under
  // the 1 Mbps estimate.
  EXPECT_NEAR(e_.bw_compensate_coeff(), 1.0 / (1.0 - 0.10 + 0.01), 1e-6);
  // Loss-free feedback in PROBE_BW puts 0 into the 10-second window.
  e_.AddLossWindowSample(clock_.TimeInMilliseconds(), 0);
  e_.ComputePacingRate(ByteSize::Zero());
  EXPECT_NEAR(e_.bw_compensate_coeff(), 1.0 / 1.01, 1e-6);
  EXPECT_LT(e_.pacing_rate().bps(), 1000000);
  EXPECT_GT(e_.pacing_rate().bps(), 980000);
}

TEST_F(BbrEstimatesTest, ZeroEstimateLeavesPacingUnchanged) {
  e_.ComputePacingRate(ByteSize::Zero());
  EXPECT_EQ(e_.pacing_rate(), BitRate::Zero());
  // Both coefficients still hold their initial zeros, so a zero estimate ends the computation
  // before they are touched.
  EXPECT_EQ(e_.bw_compensate_coeff(), 0.0);
  EXPECT_EQ(e_.loss_coefficient(), 0.0);
}

TEST_F(BbrEstimatesTest, CongestionWindowStaysInBounds) {
  // The first case aims past the upper bound: 6 Mbps over 3 s is 2,250,000 bytes against a maximum
  // of 1,250,000. The second aims below the lower one, with a 10-byte initial window and no
  // bandwidth.
  struct Case {
    int64_t initial, max_bw, rtt_ms;
    BbrMode mode;
  } cases[] = {
      {4300, 6000000, 3000, BbrMode::PROBE_BW}, {10, 0, 0, BbrMode::PROBE_BW},
      {4300, 0, 0, BbrMode::STARTUP},           {4300, 100000, 50, BbrMode::PROBE_BW},
      {4300, 1000000, 200, BbrMode::DRAIN},
  };
  for (const Case& c : cases) {
    BbrSettings settings;
    settings.initial_congestion_window = ByteSize::Bytes(c.initial);
    BbrEstimates e(&clock_, &config_, settings);
    BbrEstimatesPeer peer(&e);
    e.state().mode = c.mode;
    e.state().is_at_full_bandwidth = c.mode != BbrMode::STARTUP;
    e.state().pacing_gain = 1.0;
    peer.SetMaxBandwidth(c.max_bw);
    peer.SetSnapshots(c.max_bw, c.max_bw);
    peer.SetRtts(c.rtt_ms, c.rtt_ms);
    e.ComputePacingRate(ByteSize::Zero());
    e.CalculateCongestionWindow_new();
    EXPECT_GE(e.GetCongestionWindow().bytes(), 200) << c.initial << "/" << c.max_bw;
    EXPECT_LE(e.GetCongestionWindow().bytes(), 1250000) << c.initial << "/" << c.max_bw;
  }
}

// Loss windows hold the smoothed loss x 1.15, so up to 115: the
// coefficients stay finite and positive, pacing at or above its floor.
TEST_F(BbrEstimatesTest, LossCoefficientsAboveOneHundredPercent) {
  // These values surround the point where 1 / (1 - loss + 0.01) breaks down: at 101 percent the
  // divisor is zero, and above that it is negative.
  for (uint32_t loss : {100u, 101u, 110u, 115u}) {
    for (double gain : {1.25, 1.0, 0.75}) {
      for (bool opt : {false, true}) {
        ScopedSwitch<bool> sw(TestSwitches().bwmax_loss_compensate_opt, opt);
        BbrEstimates e(&clock_, &config_);
        BbrEstimatesPeer peer(&e);
        e.state().mode = BbrMode::PROBE_BW;
        e.state().is_at_full_bandwidth = true;
        e.state().pacing_gain = gain;
        e.state().congestion_window_gain = 2.0;
        peer.SetMaxBandwidth(2000000);
        peer.SetSnapshots(2000000, 2000000);
        peer.SetPrevious(2000000);
        peer.SetLossWindows(loss, loss);
        peer.SetRtts(100, 700);
        e.ComputePacingRate(ByteSize::Bytes(500000));
        e.CalculateCongestionWindow_new();
        const std::string where = std::to_string(loss) + "/" + std::to_string(gain);
        EXPECT_TRUE(std::isfinite(e.bw_compensate_coeff())) << where;
        EXPECT_GT(e.bw_compensate_coeff(), 0.0) << where;
        EXPECT_GT(e.loss_coefficient(), 0.0) << where;
        EXPECT_GE(e.pacing_rate().bps(), 50000) << where;
        EXPECT_LE(e.pacing_rate().bps(), 6000000) << where;
        EXPECT_GE(e.GetCongestionWindow().bytes(), 200) << where;
        EXPECT_LE(e.GetCongestionWindow().bytes(), 1250000) << where;
        EXPECT_GE(e.TargetCongestionWindow(gain).bytes(), 0) << where;
      }
    }
  }
}

TEST_F(BbrEstimatesTest, RecoveryPacingFollowsThirdBestBandwidth) {
  // The expected 3.462 Mbps is above the 2.5 Mbps startup limit, which would otherwise hide which
  // bandwidth value was used.
  ScopedSwitch<bool> off(TestSwitches().enable_limit_for_bbr_startup, false);
  e_.state().recovery_state = 1;
  peer_.SetMaxBandwidth(1200000);
  peer_.SetCap(400000);
  e_.ComputePacingRate(ByteSize::Zero());
  // The capped estimate would give 1.154 Mbps; recovery paces at the
  // filter's third-best value x 2.885.
  EXPECT_EQ(e_.pacing_rate().bps(), 3462000);
}

TEST_F(BbrEstimatesTest, DrainMeasurementAndJitter) {
  Driver d(&e_, &clock_);
  d.Round(10, 1000, 10, 100);
  // The first acknowledgement already fed the RTT windows.
  EXPECT_EQ(e_.rtt_p90().size(), 1u);
  // The first round needed no arming for the RTT part, because that measurement starts out armed;
  // each further one has to be armed again.
  e_.ArmDrainMeasurement(true, true);
  d.Round(10, 1000, 10, 100, 4);  // packets 14 and 18 of 11..20 lost
  EXPECT_EQ(e_.rtt_p90().size(), 2u);
  EXPECT_GT(e_.drain_success_loss_rate(), 0.0);
  EXPECT_EQ(e_.loss_rate_drain(), static_cast<uint32_t>(e_.drain_success_loss_rate()));
  // Entries older than 10 s leave the windows.
  clock_.AdvanceTimeMilliseconds(10100);
  // This round is not armed and so adds no entry, but its feedback still drops the old ones,
  // taking the count from 2 to 0.
  d.Round(2, 1000, 10, 100);
  EXPECT_EQ(e_.rtt_p90().size(), 0u);
  EXPECT_GE(e_.jitter_avg(), TimeSpan::Zero());
}

TEST_F(BbrEstimatesTest, SentPacketOvershootAddsCongestionSampleOncePerFeedback) {
  driver_.Round(5, 1000, 10, 100);
  const int64_t before = e_.fb_cnt();
  const TimePoint now = TimePoint::Millis(clock_.TimeInMilliseconds());
  // The same overshoot is reported twice with no feedback between, and only one sample may be
  // counted.
  e_.OnPacketSent(now, ByteSize::Bytes(100000));
  e_.OnPacketSent(now, ByteSize::Bytes(100000));
  EXPECT_EQ(e_.fb_cnt(), before + 1);
}

TEST_F(BbrEstimatesTest, FeedbackGapInsertionsAreBounded) {
  ScopedSwitch<bool> drain(TestSwitches().feedback_lost_fast_drain, true);
  ScopedSwitch<int32_t> times(TestSwitches().feedback_lost_fast_drain_times, 1);
  // Two congested feedbacks: a long round trip with data in flight.
  driver_.Round(5, 1000, 10, 100);
  const TimePoint now = TimePoint::Millis(clock_.TimeInMilliseconds());
  e_.state().last_sent_packet = 1000;
  e_.sampler().RecordSent(now - TimeSpan::Millis(700), 1000, ByteSize::Bytes(1000), ByteSize::Bytes(1000));
  PacketFeedbackResult r;
  r.sent_packet.sequence_number = 1000;
  r.sent_packet.size = ByteSize::Bytes(1000);
  r.sent_packet.send_time = now - TimeSpan::Millis(700);
  r.receive_time = now - TimeSpan::Millis(300);
  e_.BeginFeedback();
  e_.UpdateBandwidthAndMinRtt(now, {r}, ByteSize::Bytes(1000000));
  e_.EndFeedback(now, r.receive_time);
  const int64_t after_congestion = e_.fb_cnt();
  // No feedback for a long time while sending far over the window.
  for (int i = 0; i < 20; ++i) {
    // Twenty sends, 400 ms apart, offer far more chances than the six insertions allowed, so it is
    // the bound that stops the count and not the end of the loop.
    clock_.AdvanceTimeMilliseconds(400);
    e_.OnPacketSent(TimePoint::Millis(clock_.TimeInMilliseconds()), ByteSize::Bytes(1000000));
  }
  // The congested feedback already added this interval's overshoot sample;
  // then at most 6 gap insertions of 2 samples each.
  EXPECT_EQ(e_.fb_cnt(), after_congestion + 6 * 2);
}

TEST_F(BbrEstimatesTest, AckAggregationNeedsASentPacket) {
  rtc::LogCapture log(rtc::LS_ERROR);
  e_.UpdateAckAggregationBytes(TimePoint::Millis(kStartMs), ByteSize::Bytes(1000));
  EXPECT_EQ(log.Count("Received feedback before information about sent packets."), 1u);
  e_.OnPacketSent(TimePoint::Millis(kStartMs), ByteSize::Bytes(1000));
  peer_.SetMaxBandwidth(800000);  // 100 bytes per ms
  e_.UpdateAckAggregationBytes(TimePoint::Millis(kStartMs + 10), ByteSize::Bytes(500));
  // The first ack brought 500 bytes where 10 ms at 100 bytes per ms allow 1000, so a new epoch
  // began there with those 500. Two ms later it holds 3500 bytes against 200 expected, an excess
  // of 3300.
  e_.UpdateAckAggregationBytes(TimePoint::Millis(kStartMs + 12), ByteSize::Bytes(3000));
  EXPECT_EQ(e_.ack_aggregation_excess().bytes(), 3500 - 200);
}

TEST_F(BbrEstimatesTest, ProfileChangeFeedsFiltersWithAdjustedMaximum) {
  e_.state().constraints = RateConstraints{};
  e_.state().constraints->max_rate = BitRate::Bps(1500000);
  // Planted below the new maximum, so the later 1.5 Mbps reading shows that the profile change
  // lifted the cap.
  peer_.SetCap(500000);
  e_.OnProfileChange();
  EXPECT_EQ(e_.bw_max_origin().bps(), 1500000);
  EXPECT_EQ(e_.bw_max_congest().bps(), 1500000);
  EXPECT_EQ(e_.bw_avg().bps(), 1500000);
  EXPECT_EQ(e_.state().round_trip_count, 1);
}

}  // namespace
}  // namespace bbr
}  // namespace webrtc_qos
