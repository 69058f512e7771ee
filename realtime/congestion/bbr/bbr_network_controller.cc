/*
 * Runs a BBR-style congestion controller that turns transport feedback into a target bitrate,
 * pacer windows and a congestion window. Sent packets are recorded in the sampler. Each non-empty
 * feedback report then updates loss, RTT and bandwidth estimates, moves the mode from STARTUP
 * through DRAIN to PROBE_BW, and recomputes pacing and window. Except for sent packets and empty
 * reports, the event handlers end in CreateRateUpdate, which reads the current estimates but also
 * decides padding and may write a status line. The mode, gains and constraints live in a state
 * object reached through state(), so the order of steps within one feedback matters.
 */
#include "realtime/congestion/bbr/bbr_network_controller.h"

#include <algorithm>
#include <sstream>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/logging.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/qos/qos_config.h"

// Tags the log lines of this controller with a fixed prefix so that they can be filtered out of a
// shared log.
#define BBR_LOG(sev) RTC_LOG(sev) << "<ZIDU> "

namespace webrtc_qos {

namespace {

// Returns the process-wide switch record by reference. Switches are loaded at each point of use,
// so a changed value takes effect on the next call without recreating the controller.
QosSwitchRecord& Switches() { return DoveZodeveZuzozi::qos_config; }

// Longest time a round may stay open. CountRoundTrip compares with less-than, so a round is forced
// to end once 2001 ms have passed, even if no newer packet was acknowledged.
constexpr int64_t kRoundMaxMs = 2001;
// Cap of 2 s on an upward probing phase, applied before the 100 ms loss extension in
// AdvanceGainCycle.
constexpr TimeSpan kMaxPhaseLength = TimeSpan::Micros(2000000);

}  // namespace

// Keeps the packets with a finite receive time, in report order. Plus infinity marks a lost
// packet, so those are left out, and the result may be empty.
std::vector<PacketFeedbackResult> ReceivedPackets(const TransportFeedbackReport& report) {
  std::vector<PacketFeedbackResult> out;
  for (const PacketFeedbackResult& p : report.packet_feedbacks) {
    if (p.receive_time.IsFinite()) out.push_back(p);
  }
  return out;
}

std::vector<PacketFeedbackResult> LostPackets(const TransportFeedbackReport& report) {
  std::vector<PacketFeedbackResult> out;
  for (const PacketFeedbackResult& p : report.packet_feedbacks) {
    if (p.receive_time.IsPlusInfinity()) out.push_back(p);
  }
  return out;
}

// Groups received packets by SSRC, keeping report order within each group. An SSRC whose packets
// were all lost gets no entry.
std::map<uint32_t, std::vector<TwccPacketArrival>> ArrivalsBySsrc(const TransportFeedbackReport& report) {
  std::map<uint32_t, std::vector<TwccPacketArrival>> out;
  for (const PacketFeedbackResult& p : report.packet_feedbacks) {
    if (!p.receive_time.IsFinite()) continue;
    TwccPacketArrival a;
    // The transport sequence number is 16 bits wide, so only the low bits of the longer internal
    // number are kept: 65537 becomes 1.
    a.transport_sequence_number = static_cast<uint16_t>(p.sent_packet.sequence_number & 0xFFFF);
    a.rtp_sequence_number = p.sent_packet.rtp_sequence_number;
    a.ssrc = p.sent_packet.ssrc;
    out[a.ssrc].push_back(a);
  }
  return out;
}

std::unique_ptr<NetworkControllerInterface> BbrNetworkControllerFactory::Create(
    const ControllerInitConfig& config) {
  return std::make_unique<bbr::BbrNetworkController>(clock_, config);
}

namespace bbr {

// Keeps the raw clock pointer, so the clock must outlive the controller. The timers all start at
// the current time, which means the 5 s status intervals and the "below 80 percent" timer begin
// counting here rather than at zero.
BbrNetworkController::BbrNetworkController(webrtc::Clock* clock, const ControllerInitConfig& config)
    : clock_(clock),
      engine_config_(config.engine_config),
      estimates_(clock, config.engine_config, BbrSettings()) {
  const int64_t now_ms = clock_->TimeInMilliseconds();
  last_round_start_ms_ = now_ms;
  bw_below_80_ms_ = now_ms;
  last_status_ms_ = now_ms;
  last_padding_status_ms_ = now_ms;
  BBR_LOG(LS_INFO) << "Create BBRBW controller, this: " << static_cast<const void*>(this);
  if (config.constraints.starting_rate) initial_bandwidth_ = *config.constraints.starting_rate;
  // Must come before Reset, which reads the time of the stored constraints when it skips STARTUP.
  StoreConstraints(config.constraints);
  Reset();
}

BbrNetworkController::~BbrNetworkController() = default;

// Replaces the stored constraints as a whole but remembers the last maximum rate separately. An
// update without a maximum therefore still leaves the estimator limited by the previous one. Zero
// is passed on until a maximum has been seen.
void BbrNetworkController::StoreConstraints(const RateConstraints& constraints) {
  state().constraints = constraints;
  if (constraints.max_rate) last_max_rate_ = *constraints.max_rate;
  estimates_.set_adjusted_max_rate(last_max_rate_.value_or(BitRate::Zero()));
}

// Restarts the state machine. With a positive full_bandwidth_rounds it enters STARTUP at high
// gain; otherwise there is no startup test to run, so bandwidth counts as full and probing starts
// at once. RTT statistics are not touched here, so callers that need them cleared do it
// themselves.
void BbrNetworkController::Reset() {
  BbrControllerState& s = state();
  s.round_trip_count = 0;
  padding_frozen_ = false;
  is_padding_danger_ = false;
  rounds_without_bandwidth_gain_ = 0;
  if (estimates_.settings().full_bandwidth_rounds > 0) {
    s.is_at_full_bandwidth = false;
    s.mode = BbrMode::STARTUP;
    s.pacing_gain = kHighGain;
    s.congestion_window_gain = kHighGain;
  } else {
    s.is_at_full_bandwidth = true;
    StartProbeBandwidth(s.constraints ? s.constraints->at_time : TimePoint::Zero());
  }
}

// Any state change restarts the controller, whatever the report says; only its time is used.
ControllerUpdate BbrNetworkController::OnNetworkStateChange(const NetworkAvailability& report) {
  Reset();
  estimates_.rtt_stats().Reset();
  return CreateRateUpdate(report.at_time);
}

ControllerUpdate BbrNetworkController::OnNetworkRouteChange(const NetworkRouteChange& change) {
  BBR_LOG(LS_VERBOSE) << "BBRBW on network route change";
  StoreConstraints(change.constraints);
  Reset();
  // The starting rate is used by CreateRateUpdate as long as the bandwidth estimate is zero, so it
  // must be set before the update is built below.
  if (change.constraints.starting_rate) initial_bandwidth_ = *change.constraints.starting_rate;
  estimates_.rtt_stats().Reset();
  return CreateRateUpdate(change.at_time);
}

ControllerUpdate BbrNetworkController::OnProcessInterval(const ProcessInterval& tick) {
  BBR_LOG(LS_VERBOSE) << "BBRBW on process interval";
  return CreateRateUpdate(tick.at_time);
}

// Remembers the newest sent sequence number, which later marks the end of a round and of recovery.
// Returns an empty update because sending alone does not change the rates.
ControllerUpdate BbrNetworkController::OnSentPacket(const SentPacketInfo& sent) {
  state().last_sent_packet = sent.sequence_number;
  estimates_.sampler().RecordSent(sent.send_time, sent.sequence_number, sent.size,
                                  sent.data_in_flight);
  estimates_.OnPacketSent(sent.send_time, sent.data_in_flight);
  return ControllerUpdate();
}

// Loss over the tracker's window as a whole percentage, cut off rather than rounded: 0.057 gives
// 5. GetFeedbackLossPercent covers just the latest report instead. The cast is there because the
// tracker is reached through a non-const accessor.
int8_t BbrNetworkController::GetLossRatePercent() const {
  const double rate = const_cast<BbrEstimates&>(estimates_).loss_tracker().GetLossRate();
  return static_cast<int8_t>(static_cast<int32_t>(rate * 100.0));
}

int8_t BbrNetworkController::GetFeedbackLossPercent() const {
  return static_cast<int8_t>(static_cast<int32_t>(const_state().feedback_loss_percent));
}

int64_t BbrNetworkController::GetLostPacketCount() const {
  return const_cast<BbrEstimates&>(estimates_).loss_tracker().last_window_lost();
}

int64_t BbrNetworkController::GetExpectedPacketCount() const {
  return const_cast<BbrEstimates&>(estimates_).loss_tracker().last_window_packets();
}

// Never returns less than 50000 bps, even when there is no prediction yet.
BitRate BbrNetworkController::GetPredictFeedbackBandwidth() const {
  return std::max(estimates_.predict_feedback_bw(), BitRate::Bps(50000));
}

void BbrNetworkController::SetStartBitrate(int32_t bps) { estimates_.sampler().SetStartBitrate(bps); }

void BbrNetworkController::SetAudioMaxBitrate(int32_t bps) {
  state().audio_max_bps = BitRate::Bps(bps);
}

ControllerUpdate BbrNetworkController::OnPacketsFeedback(const TransportFeedbackReport& report) {
  // An empty report has to stop here, because the code below takes the last packet of the list and
  // divides by the number of packets.
  if (report.packet_feedbacks.empty()) return ControllerUpdate();
  BbrControllerState& s = state();
  const TimePoint now = report.feedback_time;

  // 1. Counters and the gap for the status line.
  fb_seq_ = report.feedback_count;
  estimates_.BeginFeedback();
  // The gap stays 0 for the first feedback and for one whose time does not move forward.
  int64_t gap_ms = 0;
  if (s.last_feedback_receive_time && now > *s.last_feedback_receive_time) {
    gap_ms = (now - *s.last_feedback_receive_time).ms();
  }
  // Once the printable slots are used up, later gaps overwrite one fixed slot, so the index cannot
  // run past the array. The status line sets gap_count_ back to 0.
  if (gap_count_ < kStatusGapsPrinted) {
    gaps_[gap_count_++] = gap_ms;
  } else {
    gaps_[kStatusGapSlots - 1] = gap_ms;
  }

  // 2. Continuous loss.
  if (Switches().enable_red_use_max_continual_loss.load()) estimates_.UpdateContinualLoss(report);

  // 3. Round-trip statistics.
  estimates_.rtt_stats().UpdateRtt(now - report.packet_feedbacks.back().sent_packet.send_time,
                                   TimeSpan::Zero(), now);

  // 4. Losses to the sampler.
  const ByteSize acked_before = estimates_.sampler().TotalAcked();
  int32_t lost = 0;
  int32_t total = 0;
  // Ends up as the last received packet in report order, not the one with the latest arrival time.
  // It stays null if every packet was lost, and step 6 is then skipped, leaving round and recovery
  // state as they were.
  const PacketFeedbackResult* last_received = nullptr;
  for (const PacketFeedbackResult& p : report.packet_feedbacks) {
    ++total;
    if (p.receive_time.IsPlusInfinity()) {
      ++lost;
      estimates_.sampler().MarkLost(p.sent_packet.sequence_number);
    } else {
      last_received = &p;
    }
  }
  BBR_LOG(LS_VERBOSE) << " prior_in_flight " << report.data_in_flight.bits();
  stored_in_flight_ = report.data_in_flight;

  // 5. Loss figures.
  const bool has_losses = lost > 0;
  // The share is kept in percent here and passed on as a fraction: 3 lost of 20 gives 15.0, and
  // the sampler gets 0.15.
  s.feedback_loss_percent = 100.0f * static_cast<float>(lost) / static_cast<float>(total);
  estimates_.loss_tracker().Update(now.ms(), total, lost);
  estimates_.sampler().SetFeedbackLossRate(s.feedback_loss_percent / 100.0f);

  // 6. Estimates from the received packets.
  bool is_round_start = false;
  std::optional<TimePoint> remote_time;
  if (last_received != nullptr) {
    const int64_t last_acked = last_received->sent_packet.sequence_number;
    remote_time = last_received->receive_time;
    estimates_.UpdateDownstreamRtt(now, last_received->receive_time);
    // Round counting comes first, since the recovery tracking below needs to know whether this
    // report opened a new round.
    is_round_start = CountRoundTrip(last_acked);
    estimates_.UpdateBandwidthAndMinRtt(now, ReceivedPackets(report), report.data_in_flight);
    TrackRecoveryState(last_acked, has_losses, is_round_start);
    estimates_.UpdateAckAggregationBytes(now, estimates_.sampler().TotalAcked() - acked_before);
  }

  // 7.
  estimates_.sampler().DropOldLost();

  // 8. Gain cycle.
  if (s.mode == BbrMode::PROBE_BW) {
    AdvanceGainCycle(now, report.data_in_flight, has_losses, is_round_start);
    BBR_LOG(LS_VERBOSE) << " BBRBW pacing_gain_ " << s.pacing_gain;
  }

  // 9. Fast RTT extension.
  const bool startup_or_drain = s.mode == BbrMode::STARTUP || s.mode == BbrMode::DRAIN;
  // The fast RTT extension belongs to PROBE_BW. It is dropped in STARTUP and DRAIN, and in any
  // mode once the original RTT exceeds 2 s.
  if (startup_or_drain || estimates_.ori_rtt() > TimeSpan::Micros(2000000)) {
    estimates_.sampler().ResetFastRttExt();
  }
  if (s.mode == BbrMode::PROBE_BW) {
    estimates_.set_rtt_fast_ext(estimates_.sampler().FastRttExt());
  } else if (startup_or_drain) {
    estimates_.set_rtt_fast_ext(TimeSpan::Zero());
  }

  // 10. Full bandwidth.
  if (!s.is_at_full_bandwidth) {
    const TimeSpan sample_rtt = estimates_.constant_sample_rtt();
    // Normally checked once per round. A sample RTT of about 1 s, or one more than 500 ms above
    // the minimum, forces the check on any feedback so that a growing queue ends STARTUP sooner.
    if (is_round_start || sample_rtt >= TimeSpan::Micros(1000500) ||
        sample_rtt.ms() - estimates_.GetMinRtt().ms() > 500) {
      CheckIfFullBandwidthReached();
    }
  }

  // 11.
  LeaveStartupOrDrain(report);

  // 12.
  estimates_.ComputePacingRate(report.data_in_flight);
  estimates_.CalculateCongestionWindow_new();

  // 13.
  estimates_.EndFeedback(now, remote_time);
  return CreateRateUpdate(now);
}

// A round ends when a packet sent after the round began is acknowledged, or after kRoundMaxMs.
// With current_round_end_ at 100, an ack of 100 stays in the round; 101 starts a new one, whose
// end becomes the newest sent packet, say 140.
bool BbrNetworkController::CountRoundTrip(int64_t last_acked) {
  const int64_t now_ms = clock_->TimeInMilliseconds();
  if (current_round_end_ >= last_acked && now_ms - last_round_start_ms_ < kRoundMaxMs) return false;
  BbrControllerState& s = state();
  ++s.round_trip_count;
  current_round_end_ = s.last_sent_packet;
  last_round_start_ms_ = now_ms;
  BBR_LOG(LS_VERBOSE) << "BBRBW round_trip_count_ " << s.round_trip_count;
  return true;
}

// Recovery states: 0 is none, 1 or 2 the first stage after a loss, 3 the stage from the next round
// on. Each loss moves the end of recovery to the newest sent packet. If that was 200, a loss-free
// report acknowledging 200 stays in recovery and one acknowledging 201 returns to 0. One call may
// set 3 and then clear it to 0.
void BbrNetworkController::TrackRecoveryState(int64_t last_acked, bool has_losses,
                                              bool is_round_start) {
  BbrControllerState& s = state();
  if (has_losses) end_of_recovery_ = s.last_sent_packet;
  const int32_t before = s.recovery_state;
  if (before == 0) {
    if (has_losses) {
      s.recovery_state =
          s.mode == BbrMode::STARTUP ? estimates_.settings().startup_recovery_state : 1;
      // Moves the round end as well, so that the first recovery stage lasts until a packet sent
      // after the loss was seen is acknowledged, or the round times out.
      current_round_end_ = s.last_sent_packet;
    }
    return;
  }
  if ((before == 1 || before == 2) && is_round_start) s.recovery_state = 3;
  if (!has_losses && !(end_of_recovery_ && *end_of_recovery_ >= last_acked)) s.recovery_state = 0;
}

// Looks for growth of at least 25 percent over the stored baseline. With a baseline of 1000000
// bps, 1250000 or more becomes the new baseline and clears the counter, while 1200000 counts as a
// round without gain. The baseline does not move on a miss, so slow growth over several rounds can
// still pass.
void BbrNetworkController::CheckIfFullBandwidthReached() {
  BbrControllerState& s = state();
  // An app-limited sample shows what the sender offered, not what the path can carry, so it counts
  // neither way.
  if (s.last_sample_is_app_limited) return;
  const BitRate target = bandwidth_at_last_round_ * 1.25;
  const BitRate estimate = estimates_.BandwidthEstimate();
  if (estimate >= target) {
    bandwidth_at_last_round_ = estimates_.BandwidthEstimate();
    rounds_without_bandwidth_gain_ = 0;
    const BitRate third = estimates_.BandwidthEstimate();
    BBR_LOG(LS_INFO) << "  bbrbw best bw CheckIfFullBandwidthReached is_at_full_bandwidth "
                     << s.is_at_full_bandwidth << "  bandwidth_at_last_round_ "
                     << bandwidth_at_last_round_.bps() << " target bw " << target.bps()
                     << " estimateBW " << third.bps();
    return;
  }
  ++rounds_without_bandwidth_gain_;
  const int64_t rtt_rise_ms =
      estimates_.constant_sample_rtt().ms() - estimates_.GetMinRtt().ms();
  // Full bandwidth is declared after enough rounds without gain, or at once when the RTT has risen
  // more than 500 ms above the minimum.
  if (!(rounds_without_bandwidth_gain_ < estimates_.settings().full_bandwidth_rounds &&
        rtt_rise_ms <= 500)) {
    s.is_at_full_bandwidth = true;
    BBR_LOG(LS_INFO) << "  bbrbw best bw CheckIfFullBandwidthReached is_at_full_bandwidth "
                     << s.is_at_full_bandwidth << " bestbw " << estimate.bps() << " target bw "
                     << target.bps() << " exit_startup_on_loss "
                     << estimates_.settings().exit_startup_on_loss << " InRecovery "
                     << s.InRecovery() << " constant_sample_rtt_ "
                     << estimates_.constant_sample_rtt().ms() << " rtt_min_ "
                     << estimates_.GetMinRtt().ms();
  }
  BBR_LOG(LS_INFO) << " bbrbw best bw CheckIfFullBandwidthReachedis_at_full_bandwidth "
                   << s.is_at_full_bandwidth << " bestbw " << estimate.bps() << " target bw "
                   << target.bps() << " rounds_without_bandwidth_gain_ "
                   << rounds_without_bandwidth_gain_;
}

// The two tests run in sequence, so one call can go from STARTUP through DRAIN to PROBE_BW if the
// data in flight already fits the window at gain 1.0.
void BbrNetworkController::LeaveStartupOrDrain(const TransportFeedbackReport& report) {
  BbrControllerState& s = state();
  if (s.mode == BbrMode::STARTUP && s.is_at_full_bandwidth) {
    s.mode = BbrMode::DRAIN;
    s.pacing_gain = 1.0 / kHighGain;
    s.congestion_window_gain = kHighGain;
  }
  if (s.mode == BbrMode::DRAIN &&
      report.data_in_flight <= estimates_.TargetCongestionWindow(1.0)) {
    StartProbeBandwidth(report.feedback_time);
  }
}

// Starts at offset 0, the upward probe, with the phase timer set to the given time.
void BbrNetworkController::StartProbeBandwidth(TimePoint now) {
  BbrControllerState& s = state();
  s.mode = BbrMode::PROBE_BW;
  s.congestion_window_gain = 2.0;
  cycle_current_offset_ = 0;
  cycle_start_ = now;
  s.pacing_gain = 1.0 + estimates_.settings().probe_bw_gain_offset;
  BBR_LOG(LS_VERBOSE) << " BBRBW pacing gain " << s.pacing_gain;
}

double BbrNetworkController::DrainTargetGain() const {
  const bool opt = Switches().bwmax_loss_compensate_opt.load();
  const TimeSpan min_rtt = estimates_.min_rtt();
  if (min_rtt >= TimeSpan::Micros(799500)) return 0.5;
  if (min_rtt >= TimeSpan::Micros(399500)) return opt ? 0.8 : 0.7;
  if (min_rtt >= TimeSpan::Micros(199500)) return opt ? 0.85 : 0.8;
  return 0.9;
}

// Steps through eight phases: offset 0 probes above the estimate, offset 1 drains, and 2 to 7
// cruise at 1.0. The phase may end by time, by a new round or by in-flight data reaching the drain
// target, depending on the current gain. Fast minimum RTT and the loss window are updated on every
// call, also when the phase stays.
void BbrNetworkController::AdvanceGainCycle(TimePoint now, ByteSize in_flight, bool has_losses,
                                            bool is_round_start) {
  BbrControllerState& s = state();
  const double gain = s.pacing_gain;
  estimates_.set_min_rtt_fast(std::max(estimates_.min_rtt_fast(), estimates_.GetMinRtt()));

  TimeSpan length;
  if (gain > 1.0) {
    const int64_t jitter_ms = estimates_.JitterMs();
    const TimeSpan base = std::min(estimates_.constant_sample_rtt(),
                                   estimates_.min_rtt_fast() + estimates_.rtt_fast_ext());
    // Jitter lengthens the probe by 2 ms per millisecond: a base of 120 ms with 15 ms jitter gives
    // 150 ms. The loss extension comes after the cap, so the longest phase is 2.1 s.
    length = std::min(base + TimeSpan::Micros(2000 * jitter_ms), kMaxPhaseLength);
    if (estimates_.rtt_fast_ext() > TimeSpan::Zero() &&
        estimates_.loss_tracker().GetLossRate() > 0.3) {
      length += TimeSpan::Micros(100000);
    }
  } else {
    length = estimates_.GetMinRtt();
  }
  const bool elapsed = (now - cycle_start_) > length;
  bool advance;
  if (gain > 1.0) {
    advance = elapsed;
  } else if (gain == 1.0) {
    advance = is_round_start || elapsed;
  } else {
    // A drain is not ended by time, only by a new round here or by reaching the target below.
    advance = is_round_start;
  }

  const double drain_gain = DrainTargetGain();
  // The drain target is reached, so the queue should be short. The fast minimum RTT restarts from
  // the current sample and the phase ends without waiting for a round.
  if (gain < 1.0 && estimates_.TargetCongestionWindow(drain_gain) >= in_flight) {
    estimates_.ResetMinRttFastToSample();
    estimates_.ArmDrainMeasurement(true, true);
    estimates_.sampler().ResetFastRttExt();
    advance = true;
  } else {
    estimates_.set_min_rtt_fast(
        std::min(estimates_.min_rtt_fast(), estimates_.constant_sample_rtt()));
  }
  if (gain == 1.0 && estimates_.TargetCongestionWindow(drain_gain) >= in_flight) {
    estimates_.ArmDrainMeasurement(false, true);
  }
  // The probe has not yet filled its window and caused no loss, so it goes on past its length. It
  // may still end on time if pacing has reached kStartupLimit and the switch is on.
  if (gain > 1.0 && !has_losses && estimates_.TargetCongestionWindow(gain) > in_flight) {
    advance = advance && estimates_.CurrentPacingRate() >= BbrEstimates::kStartupLimit &&
              Switches().enable_limit_for_bbr_startup.load();
  }

  const bool opt = Switches().bwmax_loss_compensate_opt.load();
  // A value of -1 means no sample yet, so the first report is taken as it is. After that the old
  // value weighs 0.8: 10 percent followed by 0 gives 8. Without the switch this is scaled by 1.15
  // to 9.2 and stored as 9.
  if (smoothed_feedback_loss_ == -1.0f) {
    smoothed_feedback_loss_ = s.feedback_loss_percent;
  } else {
    smoothed_feedback_loss_ = 0.8f * smoothed_feedback_loss_ + 0.2f * s.feedback_loss_percent;
  }
  const double scaled = opt ? smoothed_feedback_loss_ : smoothed_feedback_loss_ * 1.15;
  estimates_.AddLossWindowSample(now.ms(), static_cast<uint32_t>(std::max(0.0, scaled)));

  if (!advance) return;
  cycle_current_offset_ = (cycle_current_offset_ + 1) % 8;
  cycle_start_ = now;
  // The offset moves on even if the drain is unfinished. The low gain is kept while in-flight data
  // exceeds the target, so a drain can stretch over several cruise offsets.
  if (gain < 1.0 && cycle_current_offset_ >= 2) {
    if (!(estimates_.TargetCongestionWindow(drain_gain) < in_flight)) s.pacing_gain = 1.0;
    return;
  }
  switch (cycle_current_offset_) {
    case 0:
      s.pacing_gain = 1.0 + estimates_.settings().probe_bw_gain_offset;
      // A gain still below 1.0 means the drain gain was held through offset 7, up to the wrap back
      // to 0.
      if (gain < 1.0) estimates_.ArmDrainMeasurement(true, false);
      break;
    case 1:
      s.pacing_gain = 1.0 - estimates_.settings().probe_bw_gain_offset;
      break;
    default:
      s.pacing_gain = 1.0;
      break;
  }
}

// Detects a step up to a larger profile by comparing the new maximum with the old state, so the
// tests must run before StoreConstraints and the new is_audio_mode overwrite it. The estimator is
// told about the change last, when the new limit is already in place.
ControllerUpdate BbrNetworkController::OnRateConstraints(const RateConstraints& constraints) {
  BbrControllerState& s = state();
  const double f =
      s.is_audio_mode ? 1.0 + 0.5 * Switches().audio_only_factor_param.load() : 1.0;
  // In audio mode the limit is raised by half the parameter: 64000 bps with a parameter of 1 gives
  // 96000. Otherwise the factor is 1.0.
  const int64_t audio_limit = SaturatingTrunc(f * static_cast<double>(s.audio_max_bps.bps()));
  bool profile_change = false;
  const bool have_old = s.constraints.has_value();
  if (!Switches().disable_audio_change_to_video_bw_opt.load() && constraints.max_rate &&
      have_old && s.is_audio_mode && s.is_at_full_bandwidth &&
      constraints.max_rate->bps() > audio_limit &&
      estimates_.previous_estimate().bps() >= audio_limit) {
    profile_change = true;
    BBR_LOG(LS_INFO)
        << " BBR audio change to video and is_bw_max_need_change_for_profile_change is ture handle "
        << static_cast<const void*>(this);
  } else if (!Switches().disable_video_change_to_video_bw_opt.load() && constraints.max_rate &&
             have_old && s.is_at_full_bandwidth && !s.is_audio_mode &&
             constraints.max_rate->bps() >
                 s.audio_max_bps.bps() / 2 +
                     s.constraints->max_rate.value_or(BitRate::Zero()).bps() &&
             estimates_.sampler().Frozen()) {
    profile_change = true;
    BBR_LOG(LS_INFO) << " BBR video change to larger video and "
                        "is_bw_max_need_change_for_profile_change is ture  handle "
                     << static_cast<const void*>(this);
  }
  StoreConstraints(constraints);
  if (constraints.max_rate) {
    s.is_audio_mode = constraints.max_rate->bps() < 21;
    estimates_.sampler().SetPaddingProfileRate(*constraints.max_rate);
    BBR_LOG(LS_INFO) << " BBR max_bwe " << constraints.max_rate->bps() << " bps"
                     << " is_at_full_bandwidth_ " << s.is_at_full_bandwidth << " is_audio_mode_ "
                     << s.is_audio_mode << " handle " << static_cast<const void*>(this);
  }
  if (profile_change) estimates_.OnProfileChange();
  return CreateRateUpdate(constraints.at_time);
}

// Without an engine config the network counts as not ok, which lets the periodic status line
// through.
bool BbrNetworkController::NetworkOk() const {
  return engine_config_ != nullptr && engine_config_->network_ok.load();
}

bool BbrNetworkController::HaveScreen() const {
  return engine_config_ != nullptr && engine_config_->g_zidu_is_pub_stream_have_screen.load();
}

// Builds the full update from the current estimates. It is not a pure read: PaddingWindow can
// freeze the sampler or change the gain cycle, and the indicator and status timers move on.
ControllerUpdate BbrNetworkController::CreateRateUpdate(TimePoint at_time) {
  BbrControllerState& s = state();
  BitRate bw = estimates_.BandwidthEstimate();
  if (bw.IsZero()) bw = initial_bandwidth_;
  const TimeSpan rtt = estimates_.GetMinRtt();
  const ByteSize one_bdp = estimates_.TargetCongestionWindow(1.0);
  const BitRate pacing = estimates_.CurrentPacingRate();

  BitRate target = bw;
  if (Switches().bwmax_loss_compensate_opt.load()) {
    // With the switch on, the pacing rate measured around a drain can lift the target, while
    // update.bandwidth still reports the plain estimate.
    target = std::max(target, estimates_.drain_pacing_rate());
  }
  BBR_LOG(LS_VERBOSE) << " bbr target rate CreateRateUpdate  best bw " << bw.bps() << " min rtt "
                      << rtt.ms() << " pacing_rate " << pacing.bps() << " target_rate "
                      << target.bps() << " mode_ " << static_cast<int>(s.mode);
  target = target * estimates_.settings().encoder_rate_gain;
  BBR_LOG(LS_VERBOSE) << " bbr target rate   target_rate " << target.bps() << " pacing_rate "
                      << pacing.bps() << " encoder_rate_gain_in_probe_rtt "
                      << estimates_.settings().encoder_rate_gain_in_probe_rtt
                      << " encoder_rate_gain " << estimates_.settings().encoder_rate_gain;

  ControllerUpdate update;
  update.bandwidth = bw;
  if (engine_config_ != nullptr) {
    engine_config_->feedback_loss_fraction = static_cast<float>(GetFeedbackLossPercent()) / 100.0f;
  }

  TargetRate target_rate;
  target_rate.at_time = at_time;
  target_rate.network_estimate.at_time = at_time;
  target_rate.network_estimate.bandwidth = target;
  target_rate.network_estimate.round_trip_time = rtt;
  target_rate.network_estimate.bwe_period = rtt * 8.0;
  // Loss is sent on a scale of 0 to 255, so a rate of 0.1 becomes 25.5.
  target_rate.network_estimate.loss_rate_ratio =
      static_cast<float>(255.0 * estimates_.loss_tracker().GetLossRate());
  target_rate.network_estimate.ori_rtt_ms = static_cast<int32_t>(GetOriRtt().ms());
  target_rate.target_rate = target;
  update.target_rate = target_rate;

  PacerWindows windows;
  windows.at_time = at_time;
  // The pacer window is a quarter of the minimum RTT. At 200 ms and 1000000 bps that is 50 ms and
  // 50000 bits.
  windows.time_window = rtt * 0.25;
  windows.data_window = pacing * windows.time_window;
  windows.pad_window = PaddingWindow(at_time, pacing, windows.time_window);
  update.pacer_config = windows;
  update.congestion_window = estimates_.GetCongestionWindow();
  // Read after PaddingWindow, which may have just forced the drain gain.
  update.pacing_gain = s.pacing_gain;

  // Has to run before the status line, which decides by congestion_indicator_ and periodic_.
  UpdateCongestionIndicator();
  MaybeWriteStatusLine(bw, one_bdp, pacing, windows.pad_window, windows.time_window);
  return update;
}

// Returns how much padding may fill the window. Without a maximum rate, padding is sent only while
// probing upward. With one, it stops once the estimate has held near the maximum (freeze) and
// during drains, and otherwise fills the pacing rate. Each of these branches also sets the
// sampler's frozen flag, which OnRateConstraints reads.
ByteSize BbrNetworkController::PaddingWindow(TimePoint at_time, BitRate pacing, TimeSpan window) {
  BbrControllerState& s = state();
  const int64_t now_ms = clock_->TimeInMilliseconds();
  ByteSize pad;
  if (!s.HasMaxRate()) {
    const bool probing = s.mode == BbrMode::STARTUP ||
                         (s.mode == BbrMode::PROBE_BW && s.pacing_gain > 1.0);
    pad = probing ? pacing * window : ByteSize::Zero();
  } else {
    const BitRate a = estimates_.AdjustedMaxRate();
    const BitRate eighty = a * 0.8;
    const TimeSpan rtt_ref = std::min(estimates_.constant_sample_rtt(),
                                      estimates_.min_rtt_fast() + estimates_.rtt_fast_ext());
    // Freezing needs the capped bandwidth to reach the maximum, an average that has not been seen
    // below 80 percent for 5001 ms, moderate and steady RTT, and loss under 0.2. For a maximum of
    // 2000000 bps the 80 percent mark is 1600000.
    const bool freeze =
        s.mode == BbrMode::PROBE_BW && estimates_.CappedBandwidth() >= a &&
        now_ms - bw_below_80_ms_ >= 5001 && rtt_ref <= TimeSpan::Micros(399499) &&
        estimates_.constant_sample_rtt().ms() - estimates_.GetMinRtt().ms() < 200 &&
        estimates_.loss_tracker().GetLossRate() < 0.2;
    if (freeze) {
      pad = ByteSize::Zero();
      estimates_.sampler().SetFrozen(true);
      if (!padding_frozen_) {
        padding_frozen_ = true;
        is_padding_danger_ = false;
      }
      padding_active_ = false;
    } else if (s.mode == BbrMode::DRAIN || s.mode == BbrMode::PROBE_RTT ||
               (s.mode == BbrMode::PROBE_BW && s.pacing_gain < 1.0)) {
      pad = ByteSize::Zero();
      estimates_.sampler().SetFrozen(false);
      // padding_frozen_ remembers the previous call, so the danger phase starts once on leaving
      // the freeze and not on every later call.
      if (padding_frozen_) {
        padding_frozen_ = false;
        StartPaddingDanger(at_time);
      }
      padding_active_ = false;
      // No padding is sent in this branch, but a low average still marks padding as active, which
      // keeps its status line coming, and restarts the freeze timer.
      if (estimates_.bw_avg() < eighty) {
        padding_active_ = true;
        bw_below_80_ms_ = now_ms;
      }
    } else {
      pad = pacing * window;
      estimates_.sampler().SetFrozen(false);
      if (padding_frozen_) {
        padding_frozen_ = false;
        StartPaddingDanger(at_time);
      }
      if (estimates_.bw_avg() < eighty && s.mode == BbrMode::PROBE_BW) bw_below_80_ms_ = now_ms;
      padding_active_ = true;
    }
  }
  // Comes after the branches so that it also applies in the call that just left the freeze.
  // Padding stays at zero until the gain cycle is back at offset 0.
  if (Switches().enable_padding_danger_opt.load() && is_padding_danger_) {
    if (cycle_current_offset_ == 0) {
      is_padding_danger_ = false;
    } else {
      pad = ByteSize::Zero();
    }
    BBR_LOG(LS_VERBOSE) << " bbr begin congestion not froze padding danger cycle_current_offset_:"
                        << cycle_current_offset_ << " is_padding_danger_:" << is_padding_danger_
                        << " window:" << pad.bits() << " pacing gain:" << s.pacing_gain;
  }
  return pad;
}

// Jumps to the drain phase at offset 1 so that padding which filled spare capacity can clear from
// the queue. With the switch off, the gain cycle is left alone.
void BbrNetworkController::StartPaddingDanger(TimePoint at_time) {
  if (!Switches().enable_padding_danger_opt.load()) return;
  cycle_current_offset_ = 1;
  cycle_start_ = at_time;
  state().pacing_gain = 1.0 - estimates_.settings().probe_bw_gain_offset;
  is_padding_danger_ = true;
  BBR_LOG(LS_INFO) << " bbr begin congestion not froze padding force to 0.75";
}

// Uses the drain jitter once both percentile series hold at least 5 samples. Before that it falls
// back to the average, with negative values raised to 0.
int64_t BbrNetworkController::IndicatorJitterMs() const {
  if (estimates_.rtt_p90().size() >= 5 && estimates_.rtt_p5().size() >= 5) {
    return estimates_.drain_jitter_ms();
  }
  const TimeSpan j = estimates_.jitter_avg();
  return j < TimeSpan::Zero() ? 0 : j.ms();
}

// Signals congestion when in-flight data fills the window and no screen stream is published.
// Otherwise it takes an RTT of 2 s, or one of 800 ms together with a window filled in the last 3 s
// and one more sign of queueing. With the window full at 10000 ms, the second case can hold until
// 12999.
void BbrNetworkController::UpdateCongestionIndicator() {
  const int64_t now_ms = clock_->TimeInMilliseconds();
  if (stored_in_flight_ >= estimates_.GetCongestionWindow() && !HaveScreen()) {
    window_full_ms_ = now_ms;
    congestion_indicator_ = true;
    return;
  }
  const TimeSpan sample_rtt = estimates_.constant_sample_rtt();
  congestion_indicator_ =
      sample_rtt >= TimeSpan::Micros(2000000) ||
      (sample_rtt >= TimeSpan::Micros(800000) && now_ms < window_full_ms_ + 3000 &&
       (estimates_.rtt_fast_ext() > TimeSpan::Micros(499) ||
        estimates_.downstream_congestion_delay() > TimeSpan::Micros(300499) ||
        IndicatorJitterMs() > 100 || estimates_.bw_compensate_coeff() > 1.2));
  // Left unchanged while congestion is signalled, as the status line is then written anyway.
  if (!congestion_indicator_) periodic_ = now_ms >= last_status_ms_ + 5000;
}

void BbrNetworkController::MaybeWriteStatusLine(BitRate bw, ByteSize one_bdp, BitRate pacing,
                                                ByteSize pad_window, TimeSpan time_window) {
  const int64_t now_ms = clock_->TimeInMilliseconds();
  const bool ok = NetworkOk();
  bool padding_due = false;
  if (padding_active_ && now_ms >= last_padding_status_ms_ + 5000) {
    padding_due = true;
    last_padding_status_ms_ = now_ms;
  }
  // Periodic lines are written only while the network is not ok; congestion and due padding lines
  // are written regardless. Any line restarts the periodic 5 s wait, while padding has its own
  // timer.
  if (!((periodic_ && !ok) || congestion_indicator_ || padding_due)) return;
  last_status_ms_ = now_ms;
  std::string gaps;
  for (int i = 0; i < gap_count_; ++i) {
    // Gaps are printed in units of 10 ms, cut off: 57 ms appears as 5.
    gaps += std::to_string(gaps_[i] / 10);
    gaps += '-';
  }
  gap_count_ = 0;
  {
    const BbrControllerState& s = const_state();
    // A zero minimum RTT gives a zero time window, so the division is skipped.
    const BitRate padding_rate =
        time_window.IsZero() ? BitRate::Zero() : pad_window / time_window;
    BBR_LOG(LS_INFO)
        << " bbrbw best bw " << bw.bps() << " bps " << " instant_bw " << estimates_.instant_bw().bps()
        << " bps " << " bw_avg_ " << estimates_.bw_avg().bps() << " bps "
        << " predict_feedback_bw_ " << estimates_.predict_feedback_bw().bps() << " bps "
        << " bw_max_origin " << estimates_.bw_max_origin().bps() << " bps " << " bw_max_congest "
        << estimates_.bw_max_congest().bps() << " bps " << " 1bdp " << one_bdp.bits()
        << " pacing_gain_ " << s.pacing_gain << " send_rate "
        << estimates_.sampler().feedback_datarate().bps() << " bps " << " congestion_window "
        << estimates_.GetCongestionWindow().bits() << " data_in_flight "
        << stored_in_flight_.bits() << " min_rtt: " << estimates_.GetMinRtt().ms() << " ms"
        << " mrtt_20s_f_:" << estimates_.mrtt_20s() << " instant_rtt "
        << estimates_.constant_sample_rtt().ms() << " ori_rtt_ " << estimates_.ori_rtt().ms()
        << " min_Rtt_Fast_ " << estimates_.min_rtt_fast().ms() << " rtt_fast_ext_ "
        << estimates_.rtt_fast_ext().ms() << " downstream_conges_d "
        << estimates_.downstream_congestion_delay().ms() << " cycle_offset_ "
        << cycle_current_offset_ << " round_trip_ " << s.round_trip_count << " pa_dan "
        << is_padding_danger_ << " loss_rate_1s: " << estimates_.loss_tracker().GetLossRate()
        << " loss_rate_drain " << estimates_.loss_rate_drain() << " pacing_rate: "
        << pacing.bps() << " bps" << " drain_jitter_ " << IndicatorJitterMs()
        << " padding_config_rate " << padding_rate.bps() << " fb_cnt_:" << estimates_.fb_cnt()
        << " cf_avg_ " << estimates_.current_feedback_bps_avg().bps() << " bps "
        << " rf_count_ " << s.recv_feedback_count << " fb_seq_:" << static_cast<int>(fb_seq_)
        << " fb_val(10ms) " << gaps << " mx_con " << estimates_.max_continual_loss() << " ok "
        << ok;
  }
}

}  // namespace bbr
}  // namespace webrtc_qos
