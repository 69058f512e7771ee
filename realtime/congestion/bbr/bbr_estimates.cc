/*
 * Turns transport feedback into bandwidth, round-trip, loss and jitter estimates, then derives a
 * BBR pacing rate and congestion window from them. A feedback runs from BeginFeedback through the
 * update methods to EndFeedback, which has to come last because the updates compare the new
 * arrival time with the previous one. Sends go through OnPacketSent, which can lower the
 * congestion cap while feedback is late. The bandwidth figure is the smaller of a delivery-rate
 * filter and that cap, and reading it through BandwidthEstimate also moves smoothing state.
 * ComputePacingRate refreshes the loss coefficients that the window calculations then reuse.
 */
#include "realtime/congestion/bbr/bbr_estimates.h"

#include <algorithm>
#include <cmath>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/logging.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/qos/qos_config.h"

#define BBR_LOG(sev) RTC_LOG(sev) << "<ZIDU> "

namespace webrtc_qos {
namespace bbr {

namespace {

// Returned by reference, so each load sees the current setting and a switch can change between two
// calls.
QosSwitchRecord& Switches() { return DoveZodeveZuzozi::qos_config; }

constexpr double kSingle001 = 0.009999999776482582;  // 0.01f
constexpr double kSingle17 = 1.7000000476837158;     // 1.7f
constexpr TimeSpan kMinRttFloor = TimeSpan::Micros(50000);

template <typename T>
T Clamp(T v, T lo, T hi) {
  // The lower bound is applied last, so lo wins if lo is greater than hi.
  return std::max(lo, std::min(v, hi));
}

// A loss percent from a window, held to 100 so that 1 - L/100 + 0.01 stays
// positive.
uint32_t ClampPercent(uint32_t p) { return std::min<uint32_t>(p, 100); }

// p in 2..7 gives p * 200 ms + 400 ms; anything else no ceiling.
std::optional<TimeSpan> SwitchCeiling(int32_t p) {
  // The accepted range yields ceilings from 800 ms (p = 2) to 1800 ms (p = 7).
  if (p < 2 || p > 7) return std::nullopt;
  return TimeSpan::Micros(int64_t{p} * 200000 + 400000);
}

}  // namespace

// The windows run on different clocks. max_bandwidth_ and ack_aggregation_ are 10 round trips
// long, congestion_cap_ counts its own insertions, the snapshots count snapshots, and drain_loss_
// counts drain measurements. The RTT, downstream and loss_10s_ windows are in milliseconds.
// Minimum filters start at infinity so that the first real sample replaces the initial value.
BbrEstimates::BbrEstimates(webrtc::Clock* clock, QosEngineConfig* engine_config,
                           const BbrSettings& settings)
    : clock_(clock),
      engine_config_(engine_config),
      settings_(settings),
      sampler_(clock),
      max_bandwidth_(10, BitRate::Zero()),
      congestion_cap_(5, BitRate::PlusInfinity()),
      snapshot_max_(3, BitRate::Zero()),
      snapshot_min_(3, BitRate::PlusInfinity()),
      min_rtt_10s_(10000, TimeSpan::PlusInfinity(), TimeSpan::PlusInfinity(),
                   clock->TimeInMilliseconds()),
      min_rtt_20s_(20000, TimeSpan::PlusInfinity(), TimeSpan::PlusInfinity(),
                   clock->TimeInMilliseconds()),
      downstream_min_(10000, TimeSpan::PlusInfinity(), TimeSpan::PlusInfinity(),
                      clock->TimeInMilliseconds()),
      drain_loss_(4, 0u),
      loss_10s_(10000, 10u, 10u, clock->TimeInMilliseconds()),
      ack_aggregation_(10, ByteSize::Zero()),
      congestion_window_(settings.initial_congestion_window) {}

TimeSpan BbrEstimates::GetMinRtt() const {
  // A zero min_rtt_ means no sample has been taken yet; the initial RTT then stands in, which also
  // gives CurrentPacingRate a divisor.
  return min_rtt_.IsZero() ? rtt_stats_.initial_rtt() : min_rtt_;
}

// ---- estimates ----

BitRate BbrEstimates::CappedBandwidth() {
  // Applies the same limits as BandwidthEstimate but leaves previous_estimate_ and bw_avg_ alone,
  // so it can be compared before and after a filter update without disturbing the smoothing.
  BitRate bw = std::min(bw_max_origin(), bw_max_congest());
  if (!state_.is_at_full_bandwidth && Switches().enable_limit_for_bbr_startup.load()) {
    bw = std::min(bw, kStartupLimit);
  }
  if (state_.HasMaxRate()) bw = std::min(bw, AdjustedMaxRate());
  return bw;
}

// Not a plain getter: each call stores its result in previous_estimate_, and the next call decides
// "rising" against that value. Adding or removing a call can therefore change later results.
BitRate BbrEstimates::BandwidthEstimate() {
  const BitRate origin = bw_max_origin();
  const BitRate congest = bw_max_congest();
  BitRate bw = std::min(origin, congest);
  if (!state_.is_at_full_bandwidth && Switches().enable_limit_for_bbr_startup.load()) {
    bw = std::min(bw, kStartupLimit);
  }
  if (state_.HasMaxRate()) {
    const BitRate max_rate = AdjustedMaxRate();
    bw = std::min(bw, max_rate);
    // The average is capped too; otherwise the max with bw_avg_ further down could lift the result
    // back over the configured maximum.
    bw_avg_ = std::min(bw_avg_, max_rate);
  }
  // Low values skip the smoothing and are returned as they are, so the result can be zero, which
  // ComputePacingRate tests for.
  if (bw <= kEstimateFloor) {
    previous_estimate_ = bw;
    return bw;
  }
  const BitRate prev = previous_estimate_;
  const bool probe_bw = state_.mode == BbrMode::PROBE_BW;
  const bool rising = bw > prev;
  if (rising && probe_bw) {
    // A rise in PROBE_BW is held to the lowest recent snapshot. With prev 1000 kbps, bw 1500 kbps
    // and a snapshot minimum of 1200 kbps, the result is 1200 kbps before the average is
    // considered.
    bw = std::max(prev, snapshot_min_.GetBest());
  } else if (origin <= congest && probe_bw) {
    // When the delivery filter is the limit, a drop is softened to the highest recent snapshot,
    // but not above prev. When the congestion cap is the lower one, this branch is skipped and the
    // drop takes effect at once.
    bw = std::min(snapshot_max_.GetBest(), prev);
  }
  if (probe_bw && (rising || origin <= congest)) bw = std::max(bw, bw_avg_);
  if (bw < kEstimateFloor) bw = kEstimateFloor;
  previous_estimate_ = bw;
  return bw;
}

BitRate BbrEstimates::AdjustedMaxRate() {
  // Without a configured maximum the answer is a fixed 300 kbps; OnProfileChange can end up using
  // it.
  if (!state_.HasMaxRate()) return BitRate::Bps(300000);
  const double loss = loss_tracker_.GetLossRate();
  // Scales the limit up to make room for loss. A loss of 0.2 gives 1 / 0.81, about 1.23; zero loss
  // gives about 0.99, which is raised to 1.0; the factor stops at 1.7, reached near a loss of
  // 0.42.
  const double k = Clamp(1.0 / (1.0 - loss + kSingle001), 1.0, kSingle17);
  int64_t m = state_.constraints->max_rate->bps();
  const int32_t big_video = Switches().big_video_opt_param.load();
  const bool have_screen =
      engine_config_ != nullptr && engine_config_->g_zidu_is_pub_stream_have_screen.load();
  const bool network_ok = engine_config_ != nullptr && engine_config_->network_ok.load();
  // Lowers the video limit while probing, but not under the floor and not above the original. With
  // big_video 1, 1000 kbps scales to 300 and becomes 480 kbps, while 400 kbps stays at 400.
  if (big_video > 0 && state_.mode == BbrMode::PROBE_BW && !have_screen && !network_ok) {
    const float f = big_video == 1 ? 0.3f : 0.6f;
    const int64_t floor = big_video == 1 ? 480000 : 840000;
    const int64_t scaled = SaturatingTrunc(static_cast<float>(m) * f);
    m = std::min(std::max(floor, scaled), m);
  }
  // Records the limit before the loss boost and the audio share are added.
  adjusted_max_rate_ = BitRate::Bps(m);
  const double a = state_.is_audio_mode ? 1.0 + 0.5 * Switches().audio_only_factor_param.load() : 1.0;
  // The boost stops at 2 Mbps but does not reduce a larger limit: 1.8 Mbps times 1.23 becomes 2
  // Mbps, and 3 Mbps stays at 3 Mbps.
  const int64_t boosted = std::max<int64_t>(
      std::min<int64_t>(SaturatingTrunc(static_cast<double>(m) * k), 2000000), m);
  const float sum = static_cast<float>(static_cast<double>(state_.audio_max_bps.bps()) * a) +
                    static_cast<float>(boosted);
  const BitRate result = BitRate::Bps(SaturatingTrunc(sum));
  // Reading the limit also passes it to the sampler, so this call has an effect outside the class.
  sampler_.SetPaddingProfileRate(result);
  return result;
}

// Has to run before UpdateBandwidthAndMinRtt. OnCongestedFeedback copies the count into
// lc_fb_count_, and FeedbackGapCheck acts only while the two are equal, which shows that no newer
// feedback has begun. The insertion budget starts again here.
void BbrEstimates::BeginFeedback() {
  ++state_.recv_feedback_count;
  gap_insertions_ = 0;
}

// Feeds each received packet to the sampler, but updates the rate filters once, from the last
// packet. The front and back entries are taken as the first and last arrivals, so the order of the
// vector matters.
void BbrEstimates::UpdateBandwidthAndMinRtt(TimePoint now,
                                            const std::vector<PacketFeedbackResult>& received,
                                            ByteSize in_flight) {
  if (received.empty()) return;
  const int64_t now_ms = now.ms();
  TimeSpan max_instant_rtt = TimeSpan::Zero();
  TimeSpan min_instant_rtt = TimeSpan::Micros(1000000000);
  TimeSpan min_rtt_sample = TimeSpan::PlusInfinity();
  TimeSpan min_ori_rtt_sample = TimeSpan::PlusInfinity();
  state_.last_acked_packet = received.back().sent_packet.sequence_number;
  const TimePoint first_receive = received.front().receive_time;
  const TimePoint last_receive = received.back().receive_time;
  ByteSize acked_bytes;
  BandwidthSample sample;

  for (size_t i = 0; i < received.size(); ++i) {
    const PacketFeedbackResult& packet = received[i];
    const int64_t seq = packet.sent_packet.sequence_number;
    const bool is_last = i + 1 == received.size();
    acked_bytes += packet.sent_packet.size;
    sample = sampler_.OnPacketAcknowledged(now, seq, packet.receive_time, last_receive, is_last);

    // Drain-success measurement.
    bool measured = false;
    int64_t pkt_sum = 0;
    // A drain measurement completes at the first acknowledged packet that reaches both markers
    // taken by ArmDrainMeasurement.
    if (seq >= marker_sent_ && seq >= marker_acked_) {
      if (loss_measure_armed_) {
        // The span includes both ends. With marker_acked_ at 100 and seq at 149 it is 50 packets,
        // so 5 counted losses give 10 percent.
        pkt_sum = seq - marker_acked_ + 1;
        double loss = static_cast<double>(loss_pkt_in_drain_cyc_) * 100.0 / static_cast<double>(pkt_sum);
        // A batch larger than the measured span also covers packets outside it, so the loss of the
        // whole feedback is used instead.
        if (static_cast<int64_t>(received.size()) > pkt_sum) loss = state_.feedback_loss_percent;
        drain_sucess_loss_rate_ = loss;
        const double clamped = Clamp(loss, 0.0, 4294967295.0);
        // The counter serves as the filter's time, so old entries age by number of measurements,
        // not by elapsed time.
        drain_loss_.Update(static_cast<uint32_t>(clamped), drain_counter_);
        ++drain_counter_;
        loss_measure_armed_ = false;
        measured = true;
      }
      if (rtt_measure_armed_) {
        const int64_t rtt_ms = sample.instant_rtt.ms();
        // The same value goes into both percentile filters and, with its time, into rtt_window_.
        // All three have to stay in step, because expiry erases by value.
        rtt_p90_.Insert(rtt_ms);
        rtt_p5_.Insert(rtt_ms);
        rtt_window_.emplace_back(rtt_ms, clock_->TimeInMilliseconds());
        const float spread =
            static_cast<float>(rtt_p90_.GetPercentileValue() - rtt_p5_.GetPercentileValue());
        // Smooths the p90 to p5 spread and drops the fraction: an old value of 100 with a spread
        // of 60 gives 92 + 4.8, stored as 96.
        drain_jitter_ = SaturatingTrunc(0.92f * static_cast<float>(drain_jitter_) + 0.07999998f * spread);
        rtt_measure_armed_ = false;
        measured = true;
      }
      if (measured) {
        BBR_LOG(LS_VERBOSE) << " drain sucsess instant_rtt  " << sample.instant_rtt.ms()
                            << " max rtt " << rtt_p90_.GetPercentileValue() << " min rtt "
                            << rtt_p5_.GetPercentileValue() << " drain_sucess_loss_rate "
                            << drain_sucess_loss_rate_ << " loss_pkt_in_drain_cyc_ "
                            << loss_pkt_in_drain_cyc_ << " pkt_sum " << pkt_sum
                            << " acked_packets.size() " << received.size();
      }
    } else if (loss_measure_armed_) {
      // Counts sequence gaps as losses while the measurement is pending: acknowledging 120 right
      // after 117 adds 2.
      loss_pkt_in_drain_cyc_ += seq - prev_acked_seq_ - 1;
    }
    const int64_t clock_ms = clock_->TimeInMilliseconds();
    // Samples older than 10 s leave both filters, so JitterMs can drop back to its fallback when
    // drains become rare.
    while (!rtt_window_.empty() && clock_ms - rtt_window_.front().second >= 10001) {
      rtt_p90_.Erase(rtt_window_.front().first);
      rtt_p5_.Erase(rtt_window_.front().first);
      rtt_window_.pop_front();
    }
    prev_acked_seq_ = seq;
    BBR_LOG(LS_VERBOSE) << " drain sucses ack_sequence_number  " << seq;

    max_instant_rtt = std::max(max_instant_rtt, sample.instant_rtt);
    min_instant_rtt = std::min(min_instant_rtt, sample.instant_rtt);
    state_.last_sample_is_app_limited = sample.is_app_limited;
    // Zero RTTs are left out because a single one would pin the minimum at zero. If no packet
    // qualifies, the minima stay infinite and the later steps ignore them.
    if (!sample.rtt.IsZero() && !sample.ori_rtt.IsZero()) {
      min_rtt_sample = std::min(min_rtt_sample, sample.rtt);
      min_ori_rtt_sample = std::min(min_ori_rtt_sample, sample.ori_rtt);
    }

    if (is_last) {
      const TimeSpan span = last_receive - first_receive;
      if (current_feadback_bps_avg_.IsZero()) current_feadback_bps_avg_ = sample.delivery_rate;
      BitRate rate = current_feadback_bps_avg_;
      // A batch rate is computed only when arrivals span more than 25 ms; a shorter or zero span
      // would give a huge or undefined quotient. For instance, 12,500 bytes over 100 ms is 1 Mbps.
      if (span > TimeSpan::Micros(25000)) rate = std::min(sample.delivery_rate, acked_bytes / span);
      // Blends 40 percent new with 60 percent old: 1 Mbps against an average of 500 kbps gives
      // about 700 kbps. The delivery rate is applied after the floor, so it can pull the average
      // below the floor.
      const float mixed = 0.39999998f * static_cast<float>(rate.bps()) +
                          0.6f * static_cast<float>(current_feadback_bps_avg_.bps());
      current_feadback_bps_avg_ = std::min(
          std::max(BitRate::Bps(SaturatingTrunc(mixed)), BandwidthSampler::kRateFloor),
          sample.delivery_rate);
      BBR_LOG(LS_VERBOSE) << " current_feadback_bps " << rate.bps()
                          << " current_feadback_bps_avg_ " << current_feadback_bps_avg_.bps()
                          << " feedback_recive_diff_time " << span.ms();
      // ori_rtt_ still holds the value of an earlier feedback here, since it is assigned after the
      // loop. From about 2 s upward the smoothed rate replaces the raw delivery rate.
      const BitRate bw_sample = ori_rtt_ >= TimeSpan::Micros(2000500) ? current_feadback_bps_avg_
                                                                       : sample.delivery_rate;
      // Taken before the filter update, so that comparing it with the value afterwards shows
      // whether this sample moved the capped bandwidth.
      const BitRate before = CappedBandwidth();
      max_bandwidth_.Update(bw_sample, state_.round_trip_count);
      const bool startup_or_drain =
          state_.mode == BbrMode::STARTUP || state_.mode == BbrMode::DRAIN;
      // In STARTUP and DRAIN the average jumps to a higher sample; otherwise it moves by a fifth.
      // From 1 Mbps, a 2 Mbps sample gives 2 Mbps in STARTUP but 1.2 Mbps in PROBE_BW.
      if (startup_or_drain && bw_sample > bw_avg_) {
        bw_avg_ = bw_sample;
      } else {
        bw_avg_ = BitRate::Bps(SaturatingTrunc(0.19999999999999996 * static_cast<double>(bw_sample.bps()) +
                                               0.8 * static_cast<double>(bw_avg_.bps())));
      }
      const BitRate after = CappedBandwidth();
      // An unchanged value is recorded about once a second at most, so that repeats do not flush
      // the three-entry snapshot windows. While the startup limit applies, each feedback is
      // recorded.
      const bool skip = after == before && now_ms - last_snapshot_ms_ < 1001 &&
                        (state_.is_at_full_bandwidth || !Switches().enable_limit_for_bbr_startup.load());
      if (!skip) {
        snapshot_max_.Update(after, snapshot_counter_);
        snapshot_min_.Update(after, snapshot_counter_);
        ++snapshot_counter_;
        last_snapshot_ms_ = now_ms;
      }
    }
    // A sample without bandwidth leaves the previous one in place, so instant_bw_ further down may
    // come from an earlier packet.
    if (!sample.bandwidth.IsZero()) {
      last_sample_ = sample;
      instant_bw_ = sample.delivery_rate;
    }
    // Runs after the last use of this sequence number, as the sampler may drop state for older
    // packets.
    sampler_.ForgetBelow(seq);
  }

  // After the loop, sample is that of the last packet. The distance from the largest to the
  // smallest RTT in the batch feeds an average that gives new values 8 percent weight.
  const TimeSpan feedback_min_rtt = std::min(min_instant_rtt, sample.rtt);
  jitter_avg_ = jitter_avg_ * 0.9200000166893005 +
                (max_instant_rtt - feedback_min_rtt) * 0.07999998331069946;
  if (min_rtt_sample.IsFinite() && min_ori_rtt_sample.IsFinite()) {
    constant_sample_rtt_ = min_rtt_sample;
    ori_rtt_ = min_ori_rtt_sample;
  }

  // Cleared for each feedback so that OnPacketSent may insert at most one cap sample until the
  // next one. Both branches that set congestion_bw_ set it again.
  cap_sample_since_feedback_ = false;
  // Keeps the predicted rate at or below the estimate. If more is in flight than the window
  // allows, the measured average is taken directly, even when it is lower.
  if (current_feadback_bps_avg_ > predict_feedback_bw_) {
    predict_feedback_bw_ = std::min(BandwidthEstimate(), current_feadback_bps_avg_);
  }
  if (predict_feedback_bw_ > BandwidthEstimate()) predict_feedback_bw_ = BandwidthEstimate();
  if (GetCongestionWindow() < in_flight) predict_feedback_bw_ = current_feadback_bps_avg_;

  // Disarms FeedbackGapCheck; OnCongestedFeedback arms it again only if this feedback shows
  // congestion.
  last_congestion_ms_ = 0;
  lc_fb_count_ = 0;
  const BitRate c_bw = instant_bw_;
  // A full window alone is not congestion. The RTT must also be above about 500 ms or at least 201
  // ms over min_Rtt_Fast_, for example 360 ms against 150 ms.
  const bool congested =
      GetCongestionWindow() < in_flight &&
      (constant_sample_rtt_ > TimeSpan::Micros(500499) ||
       constant_sample_rtt_.ms() - min_Rtt_Fast_.ms() >= 201);
  if (congested) {
    OnCongestedFeedback(now, c_bw);
  } else if (c_bw > congestion_cap_.GetThirdBest()) {
    congestion_cap_.Update(c_bw, fb_cnt_);
    congestion_bw_ = c_bw;
    cap_sample_since_feedback_ = true;
  }
  UpdateMinRtt(now, min_rtt_sample);
}

void BbrEstimates::AddCongestionSample(BitRate bw) {
  // The counter advances first, so each insertion ages the older entries. Repeating one value is
  // how callers push higher values out and bring the cap down faster.
  ++fb_cnt_;
  congestion_cap_.Update(bw, fb_cnt_);
}

void BbrEstimates::OnCongestedFeedback(TimePoint now, BitRate c_bw) {
  AddCongestionSample(c_bw);
  const int32_t n = Switches().feedback_lost_fast_drain_big_rtt_times.load();
  // With an RTT of at least 1.5 s and more than 1.5 s since the previous feedback, the sample goes
  // in n more times: n = 2 makes three insertions in total. This reads the previous feedback time,
  // which EndFeedback later overwrites.
  if (n >= 1 && constant_sample_rtt_ >= TimeSpan::Micros(1500500) &&
      state_.last_feedback_receive_time &&
      now.ms() > state_.last_feedback_receive_time->ms() + 1500) {
    for (int32_t i = 0; i < n; ++i) AddCongestionSample(c_bw);
    BBR_LOG(LS_INFO) << " BBRBW rtt big fb too long  cs_rtt_:" << constant_sample_rtt_.ms()
                     << " last_fb_time_:" << state_.last_feedback_receive_time->ms()
                     << " now:" << now.ms() << " c_bw:" << c_bw.bps() << " fb_cnt_:" << fb_cnt_
                     << " max_cong:" << bw_max_congest().bps();
  }
  congestion_bw_ = c_bw;
  cap_sample_since_feedback_ = true;
  // These two values arm FeedbackGapCheck until the next feedback.
  last_congestion_ms_ = now.ms();
  lc_fb_count_ = state_.recv_feedback_count;
  BBR_LOG(LS_VERBOSE) << " BBRBW best bw send_pkt_data_in_flight_ UpdateBandwidthAndMinRtt "
                      << " prior_in_flight " << " congest_windows "
                      << GetCongestionWindow().bits() << " sample_rtt "
                      << constant_sample_rtt_.ms();
}

void BbrEstimates::UpdateMinRtt(TimePoint now, TimeSpan sample) {
  // An infinite sample means no packet had a usable RTT; the current minimum is kept.
  if (!sample.IsFinite()) return;
  const int64_t now_ms = now.ms();
  // Both windows are always fed, so switching between them finds a full history.
  min_rtt_10s_.Update(sample, now_ms);
  min_rtt_20s_.Update(sample, now_ms);
  bool use_20s = false;
  if (Switches().min_rtt_20s_timeout.load()) {
    // A pause of more than 5 s selects the 20 s window for the next 20 s, since the 10 s window
    // may have lost its low samples. If feedback at 10,000 ms is followed by one at 16,000 ms, the
    // longer window applies until 36,000 ms.
    const bool gap = state_.last_feedback_receive_time &&
                     now_ms > state_.last_feedback_receive_time->ms() + 5000;
    if (now_ms < mrtt_20s_deadline_ms_ || gap) {
      use_20s = true;
      if (gap) mrtt_20s_deadline_ms_ = now_ms + 20000;
    }
  }
  mrtt_20s_f_ = use_20s;
  min_rtt_ = use_20s ? min_rtt_20s_.GetBest() : min_rtt_10s_.GetBest();
  if (auto ceiling = SwitchCeiling(Switches().max_min_rtt.load())) {
    min_rtt_ = std::min(*ceiling, min_rtt_);
  }
}

void BbrEstimates::ApplyFastRttParam() {
  // Lowers min_Rtt_Fast_ but does not raise it. A value of 1 gives no ceiling here; it has its own
  // meaning in CalculateCongestionWindow_new.
  if (auto ceiling = SwitchCeiling(Switches().fast_rtt_param.load())) {
    min_Rtt_Fast_ = std::min(*ceiling, min_Rtt_Fast_);
  }
}

void BbrEstimates::ResetMinRttFastToSample() {
  // Discards the old baseline, including growth added by UpdateDownstreamRtt, and starts from the
  // latest sample.
  min_Rtt_Fast_ = constant_sample_rtt_;
  ApplyFastRttParam();
}

void BbrEstimates::UpdateDownstreamRtt(TimePoint local, TimePoint remote) {
  const int32_t compensate = Switches().downstream_congestion_delay_compensate.load();
  // The first usable call only sets a zero baseline, because a difference needs two arrivals. A
  // disabled switch or a missing previous time restarts it the same way.
  if (downstream_relative_delay_.IsPlusInfinity() || compensate == 0 || !last_local_time_ ||
      !last_remote_time_) {
    downstream_relative_delay_ = TimeSpan::Zero();
    return;
  }
  // Compares intervals, so a constant offset between the two clocks cancels out. If 120 ms pass
  // locally and 100 ms remotely, the relative delay grows by 20 ms.
  const TimeSpan diff = (local - *last_local_time_) - (remote - *last_remote_time_);
  downstream_relative_delay_ += diff;
  downstream_min_.Update(downstream_relative_delay_, local.ms());
  const TimeSpan best = downstream_min_.GetBest();
  // Delay above the 10 s minimum counts as queueing; modes 2 and 3 limit it to 2 s and 1 s.
  downstream_congestion_delay_ = downstream_relative_delay_ - best;
  if (compensate == 2) {
    downstream_congestion_delay_ = std::min(downstream_congestion_delay_, TimeSpan::Micros(2000000));
  } else if (compensate == 3) {
    downstream_congestion_delay_ = std::min(downstream_congestion_delay_, TimeSpan::Micros(1000000));
  }
  BBR_LOG(LS_VERBOSE) << " UpdateDownstreamRtt local_arrival_time_ms " << local.ms()
                      << " last local_arrival_time_ms " << last_local_time_->ms()
                      << " remote_arrival_time_ms " << remote.ms()
                      << " last remote_arrival_time_ms " << last_remote_time_->ms()
                      << " diff_delay " << diff.ms() << " downstream_relative_delay_ "
                      << downstream_relative_delay_.ms() << " downstream_congestion_delay_ "
                      << downstream_congestion_delay_.ms();
  if (downstream_prev_min_.IsFinite()) {
    const TimeSpan growth = best - downstream_prev_min_;
    // A rising minimum is treated as a longer base path and moves min_Rtt_Fast_ with it: from 30
    // to 80 ms adds 50 ms. A falling minimum does not lower it, and growth above 2000 ms adds 2 s.
    if (growth >= TimeSpan::Zero()) {
      const int64_t g_ms = growth.ms();
      if (g_ms >= 1 && g_ms <= 1999) {
        min_Rtt_Fast_ += growth;
      } else if (g_ms > 2000) {
        min_Rtt_Fast_ += TimeSpan::Micros(2000000);
      }
    }
    ApplyFastRttParam();
  }
  downstream_prev_min_ = best;
  // The first 50 ms are not passed on: a delay of 80 ms becomes 30 ms and 40 ms becomes zero.
  const TimeSpan to_sampler = downstream_congestion_delay_ - TimeSpan::Micros(50000);
  sampler_.SetDownstreamDelay(std::max(TimeSpan::Zero(), to_sampler));
}

void BbrEstimates::EndFeedback(TimePoint feedback_time, std::optional<TimePoint> remote_time) {
  last_local_time_ = feedback_time;
  // Without a remote time the older one is kept, while the local time still advances.
  if (remote_time) last_remote_time_ = remote_time;
  state_.last_feedback_receive_time = feedback_time;
}

void BbrEstimates::OnPacketSent(TimePoint send_time, ByteSize data_in_flight) {
  // The first send opens the aggregation epoch that UpdateAckAggregationBytes requires.
  if (!aggregation_epoch_start_) aggregation_epoch_start_ = send_time;
  if (state_.last_feedback_receive_time && last_pkt_send_time_) {
    const TimeSpan since_feedback = send_time - *state_.last_feedback_receive_time;
    // Estimates what has probably arrived but is not yet acknowledged. At 1 Mbps, 200 ms after the
    // last feedback, that is 25,000 bytes, so 60,000 bytes in flight count as 35,000.
    const ByteSize predicted = predict_feedback_bw_ * since_feedback;
    ByteSize excess = data_in_flight - predicted;
    if (excess <= ByteSize::Zero()) excess = ByteSize::Zero();
    BBR_LOG(LS_VERBOSE) << " send_pkt_data_in_flight  " << excess.bits() << " cwnd "
                        << GetCongestionWindow().bits() << " predict_byte_in_flight "
                        << predicted.bits() << " msg.data_in_flight " << data_in_flight.bits()
                        << " time_diff " << since_feedback.ms()
                        << " predict_next_feedback_bandwidth_ " << predict_feedback_bw_.bps()
                        << " msg.send_time " << send_time.ms() << " last_pkt_send_time_ "
                        << last_pkt_send_time_->ms() << " last_feedback_receive_time_ "
                        << state_.last_feedback_receive_time->ms();
    // The flag limits this to one insertion per feedback, however many packets are sent in the
    // meantime.
    if (excess > GetCongestionWindow() && !cap_sample_since_feedback_) {
      AddCongestionSample(congestion_bw_);
      cap_sample_since_feedback_ = true;
    }
    if (Switches().feedback_lost_fast_drain.load()) FeedbackGapCheck(excess);
  }
  last_pkt_send_time_ = send_time;
}

void BbrEstimates::FeedbackGapCheck(ByteSize excess) {
  // The wait grows in 100 ms steps: a setting of 2 gives 500 ms. The repeat count is the setting
  // plus one, so zero still inserts once.
  const int64_t limit_ms = 300 + 100 * int64_t{Switches().feedback_lost_fast_drain_rtt_thre.load()};
  const int32_t count = Switches().feedback_lost_fast_drain_times.load() + 1;
  const int64_t now_ms = clock_->TimeInMilliseconds();
  // Acts only if the latest feedback was congested, none has begun since, the excess is above the
  // window, and the wait is over. At most six rounds run per feedback.
  if (last_congestion_ms_ == 0 || lc_fb_count_ == 0 || !(GetCongestionWindow() < excess) ||
      now_ms <= last_congestion_ms_ + limit_ms || state_.recv_feedback_count != lc_fb_count_ ||
      gap_insertions_ >= 6) {
    return;
  }
  ++gap_insertions_;
  for (int32_t i = 0; i < count; ++i) AddCongestionSample(congestion_bw_);
  const int64_t interval = now_ms - last_congestion_ms_;
  // Restarts the wait, so the next round needs another full interval of silence.
  last_congestion_ms_ = now_ms;
  BBR_LOG(LS_INFO) << " bbrbw fb too long time_now:" << now_ms << " interval:" << interval
                   << " interval_max:" << limit_ms << " lc_fb_count_:" << lc_fb_count_
                   << " origin in_flight:" << excess.bits() << " congestion:"
                   << congestion_bw_.bps() << " recv_feedback_count_:"
                   << state_.recv_feedback_count << " times_tmp:" << count
                   << " fb_cnt_:" << fb_cnt_ << " max_cong:" << bw_max_congest().bps();
}

void BbrEstimates::OnProfileChange() {
  const BitRate r = AdjustedMaxRate();
  // Feeds the new limit into the filters so the estimate moves to it without waiting for samples.
  // The cap gets an entry only if it is lower than the limit, and the round count advances
  // afterwards so that older rounds age.
  max_bandwidth_.Update(r, state_.round_trip_count);
  if (bw_max_congest() < r) AddCongestionSample(r);
  bw_avg_ = r;
  ++state_.round_trip_count;
}

void BbrEstimates::ArmDrainMeasurement(bool loss, bool rtt) {
  // The measurement ends at the first acknowledgement at or past the last packet sent so far.
  // Arming again while one is pending moves the markers and restarts the loss count.
  marker_sent_ = state_.last_sent_packet;
  marker_acked_ = state_.last_acked_packet;
  loss_pkt_in_drain_cyc_ = 0;
  if (loss) loss_measure_armed_ = true;
  if (rtt) rtt_measure_armed_ = true;
}

void BbrEstimates::AddLossWindowSample(int64_t now_ms, uint32_t smoothed_loss_percent) {
  // The second best value of this window sets bw_compensate_coeff_ in ComputePacingRate.
  loss_10s_.Update(smoothed_loss_percent, now_ms);
}

int64_t BbrEstimates::JitterMs() const {
  // Percentiles of fewer than five samples say little, so the per-feedback average is used until
  // then.
  if (rtt_p90_.size() >= 5 && rtt_p5_.size() >= 5) return drain_jitter_;
  return jitter_avg_.ms();
}

void BbrEstimates::UpdateMaxContinualLoss(uint32_t run, int64_t now_ms) {
  // Kept in hundredths so that slow decay survives integer storage. A run of 4 is stored as 400;
  // after 15 s without a higher peak, a call with run 0 leaves 398, published as 3.
  const int64_t scaled = int64_t{run} * 100;
  if (scaled > max_continual_loss_) {
    max_continual_loss_ = scaled;
    max_continual_loss_time_ms_ = now_ms;
  } else if (now_ms - max_continual_loss_time_ms_ > 15000) {
    const double fresh = static_cast<double>(run) * 0.004999995231628418 * 100.0;
    const float kept = 0.995f * static_cast<float>(max_continual_loss_);
    max_continual_loss_ = SaturatingTrunc(fresh + static_cast<double>(kept));
  }
  if (engine_config_ != nullptr) {
    engine_config_->max_continual_loss = static_cast<uint32_t>(max_continual_loss_ / 100);
  }
}

// Finds the longest run of consecutive lost packets, including runs that cross report boundaries.
// Each report keeps the length of the run touching its start and its end, so neighbours can be
// joined in whichever order they arrive.
void BbrEstimates::UpdateContinualLoss(const TransportFeedbackReport& report) {
  const uint8_t fb_seq = report.feedback_count;
  // A sequence number still in the map marks a duplicate, which must not be added to its
  // neighbours twice.
  if (continual_loss_.count(fb_seq) != 0) return;
  const int64_t now_ms = report.feedback_time.ms();
  // The 8-bit number wraps after 256 reports, so stale entries have to go before a new report
  // could be matched with them.
  if (now_ms - last_prune_ms_ >= 5000) {
    for (auto it = continual_loss_.begin(); it != continual_loss_.end();) {
      it = now_ms - it->second.time_ms > 5000 ? continual_loss_.erase(it) : std::next(it);
    }
    if (continual_loss_.size() > 200) continual_loss_.clear();
    last_prune_ms_ = now_ms;
  }
  if (report.packet_feedbacks.empty()) return;
  int64_t first_seq = report.packet_feedbacks.front().sent_packet.sequence_number;
  int64_t last_seq = first_seq;
  std::vector<int64_t> lost;
  for (const PacketFeedbackResult& p : report.packet_feedbacks) {
    first_seq = std::min(first_seq, p.sent_packet.sequence_number);
    last_seq = std::max(last_seq, p.sent_packet.sequence_number);
    // An infinite receive time marks a lost packet.
    if (p.receive_time.IsPlusInfinity()) lost.push_back(p.sent_packet.sequence_number);
  }
  ContinualLossEntry entry;
  entry.time_ms = now_ms;
  uint32_t longest = 0;
  if (!lost.empty()) {
    // Run detection compares neighbours, so the sequence numbers have to be ascending.
    std::sort(lost.begin(), lost.end());
    uint32_t run = 1;
    uint32_t head = 0;
    bool in_head = true;
    longest = 1;
    for (size_t i = 1; i < lost.size(); ++i) {
      if (lost[i] == lost[i - 1] + 1) {
        ++run;
      } else {
        if (in_head) head = run;
        in_head = false;
        run = 1;
      }
      longest = std::max(longest, run);
    }
    if (in_head) head = run;
    // A run counts as head or tail only if it touches the edge of the report. For packets 10 to 15
    // with 10, 11 and 15 lost, head is 2, tail is 1 and the longest run is 2.
    entry.head = lost.front() == first_seq ? head : 0;
    entry.tail = lost.back() == last_seq ? run : 0;
  }
  UpdateMaxContinualLoss(longest, now_ms);
  // The cast wraps, so report 0 looks for 255 as its predecessor.
  auto prev = continual_loss_.find(static_cast<uint8_t>(fb_seq - 1));
  if (prev != continual_loss_.end()) {
    // Joins the two edges: a tail of 3 followed by a head of 2 is one run of 5, which is then
    // offered as a new maximum.
    prev->second.tail += entry.head;
    entry.head = prev->second.tail;
    prev->second.joined_next = true;
    entry.joined_prev = true;
    UpdateMaxContinualLoss(entry.head, now_ms);
    // An entry joined on both sides has no neighbour left to wait for.
    if (prev->second.joined_prev) continual_loss_.erase(prev);
  }
  auto next = continual_loss_.find(static_cast<uint8_t>(fb_seq + 1));
  if (next != continual_loss_.end()) {
    next->second.head += entry.tail;
    entry.tail = next->second.head;
    next->second.joined_prev = true;
    entry.joined_next = true;
    UpdateMaxContinualLoss(entry.tail, now_ms);
    if (next->second.joined_next) continual_loss_.erase(next);
  }
  if (!(entry.joined_prev && entry.joined_next)) continual_loss_[fb_seq] = entry;
}

void BbrEstimates::UpdateAckAggregationBytes(TimePoint ack_time, ByteSize newly_acked) {
  if (!aggregation_epoch_start_) {
    RTC_LOG(LS_ERROR) << "<ZIDU> Received feedback before information about sent packets.";
    return;
  }
  // Acknowledged data beyond what the bandwidth explains is aggregation. At 1 Mbps over 100 ms,
  // 12,500 bytes are expected; 20,000 already counted plus 2,500 new gives an excess of 10,000.
  // Once the count is within the expectation, a new epoch starts.
  const ByteSize expected = bw_max_origin() * (ack_time - *aggregation_epoch_start_);
  if (aggregation_epoch_bytes_ <= expected) {
    aggregation_epoch_bytes_ = newly_acked;
    aggregation_epoch_start_ = ack_time;
  } else {
    aggregation_epoch_bytes_ += newly_acked;
    ack_aggregation_.Update(aggregation_epoch_bytes_ - expected, state_.round_trip_count);
  }
  BBR_LOG(LS_VERBOSE) << " UpdateAckAggregationBytes newly_acked_bytes" << newly_acked.bits()
                      << " expected_bytes_acked " << expected.bits()
                      << " aggregation_epoch_bytes_ " << aggregation_epoch_bytes_.bits();
}

// ---- pacing rate and congestion window ----

double BbrEstimates::LossCoefficient(uint32_t percent) {
  // Zero loss gives about 0.99, 20 percent about 1.23 and 100 percent about 100, so callers limit
  // the resulting gain to 4.
  return 1.0 / (1.0 - static_cast<double>(ClampPercent(percent)) / 100.0 + kSingle001);
}

ByteSize BbrEstimates::TargetCongestionWindow(double gain) {
  const TimeSpan rtt = std::max(GetMinRtt(), kMinRttFloor);
  const BitRate estimate = BandwidthEstimate();
  const ByteSize bdp = estimate * rtt;
  // Uses the loss_coefficient_ that ComputePacingRate has just set. At 1 Mbps, 100 ms, a
  // coefficient of 1.2 and gain 0.5, the target is 7,500 bytes.
  ByteSize window = bdp * (std::min(4.0, loss_coefficient_) * gain);
  if (window.IsZero()) window = settings_.initial_congestion_window * gain;
  // The minimum window applies only from gain 1.0 upward, so a drain may aim below it.
  if (gain < 1.0) {
    window = std::max(window, ByteSize::Zero());
  } else {
    window = std::max(window, settings_.min_congestion_window);
  }
  BBR_LOG(LS_VERBOSE) << " BBRBW pacing_gain_ BBRBW TargetCongestionWindow gain " << gain
                      << " BandwidthEstimate() " << estimate.bps() << " rtt " << rtt.ms()
                      << " downstream_congestion_delay_ " << downstream_congestion_delay_.ms()
                      << " bdp " << bdp.bits() << " congestion_window " << window.bits();
  return window;
}

void BbrEstimates::ComputePacingRate(ByteSize data_in_flight) {
  // With no estimate, the last pacing rate stays in force.
  if (BandwidthEstimate().IsZero()) return;
  const bool opt = Switches().bwmax_loss_compensate_opt.load();
  bw_compensate_coeff_ = LossCoefficient(loss_10s_.GetSecondBest());
  // Unless the switch is on, the smaller coefficient is used, so loss must show in both windows
  // before the drain rate is raised for it.
  loss_coefficient_ = opt ? bw_compensate_coeff_
                          : std::min(LossCoefficient(drain_loss_.GetSecondBest()), bw_compensate_coeff_);
  const double gain = state_.pacing_gain;
  const bool probe_bw = state_.mode == BbrMode::PROBE_BW;
  BitRate rate;
  if (probe_bw && gain > 1.0) {
    double g = gain;
    if (state_.HasMaxRate()) {
      const BitRate max_rate = AdjustedMaxRate();
      // Probing above an estimate that already meets the limit would find nothing usable, so only
      // loss compensation remains.
      if (max_rate <= BandwidthEstimate()) g = 1.0;
    }
    g = Clamp(g * bw_compensate_coeff_, 1.0, 4.0);
    rate = BandwidthEstimate() * g;
    if (state_.constraints && state_.constraints->min_rate) {
      rate = std::max(rate, *state_.constraints->min_rate * g);
    }
    BBR_LOG(LS_VERBOSE) << " BBRBW pacing rate " << rate.bps() << " pacing_gain_ " << gain
                        << " best bw " << previous_estimate_.bps() << " mode "
                        << static_cast<int>(state_.mode);
    // Bounds the minimum-rate floor as well, which could otherwise far exceed a small estimate.
    rate = std::min(rate, BandwidthEstimate() * (2.0 * bw_compensate_coeff_));
  } else if (gain == 1.0) {
    double g = std::min(4.0, bw_compensate_coeff_);
    // More data in flight than the target takes off a further tenth so that the queue can shrink.
    if (TargetCongestionWindow(g) < data_in_flight) g *= 0.9;
    rate = BandwidthEstimate() * g;
  } else if (gain < 1.0) {
    double g = std::min(gain * loss_coefficient_, 4.0);
    if (opt) {
      if (constant_sample_rtt_.ms() - GetMinRtt().ms() > 600) g *= 0.9;
    } else {
      if (TargetCongestionWindow(g) < data_in_flight) g *= 0.9;
      if (constant_sample_rtt_ >= TimeSpan::Micros(600500)) g *= 0.7;
    }
    BBR_LOG(LS_VERBOSE) << " BBRBW pacing rate gain " << g << " drain_sucess_loss_rate "
                        << drain_sucess_loss_rate_;
    rate = BandwidthEstimate() * g;
  } else {
    // Reached with a gain above 1.0 outside PROBE_BW, where no loss compensation is applied.
    rate = BandwidthEstimate() * gain;
  }
  // The configured maximum comes after this clamp, so it can bring the rate below kMinPacingRate.
  rate = Clamp(rate, kMinPacingRate, kMaxPacingRate);
  if (state_.HasMaxRate()) {
    const BitRate max_rate = AdjustedMaxRate();
    if (probe_bw) {
      // Probing may reach twice the limit. The addition saturates, and the mask rounds down to a
      // multiple of 16: 2,000,010 becomes 2,000,000.
      const int64_t twice = units_internal::SatAdd(max_rate.bps(), max_rate.bps());
      rate = std::min(rate, BitRate::Bps(twice & ~int64_t{15}));
    } else {
      rate = std::min(rate, max_rate);
    }
  }
  BBR_LOG(LS_VERBOSE) << " BBRBW pacing rate " << rate.bps() << " mode "
                      << static_cast<int>(state_.mode);
  if (settings_.ignore_recovery_window && state_.InRecovery()) {
    pacing_rate_ = Clamp(max_bandwidth_.GetThirdBest() * gain, kMinPacingRate, kMaxPacingRate);
  }
  const bool limit_startup = Switches().enable_limit_for_bbr_startup.load();
  if (state_.is_at_full_bandwidth) {
    pacing_rate_ = rate;
    BBR_LOG(LS_VERBOSE) << " BBRBW pacing rate is at full bw  target rate " << rate.bps()
                        << " pacing_rate_ " << pacing_rate_.bps();
    return;
  }
  // The first rate spreads the initial window over the measured minimum RTT.
  if (pacing_rate_.IsZero() && !rtt_stats_.min_rtt().IsZero()) {
    pacing_rate_ = Clamp(settings_.initial_congestion_window / rtt_stats_.min_rtt(),
                         kMinPacingRate, kMaxPacingRate);
    BBR_LOG(LS_VERBOSE) << " BBRBW pacing rate pacing rate is zero  initial_congestion_window_ "
                        << settings_.initial_congestion_window.bits() << " min rtt "
                        << rtt_stats_.min_rtt().ms();
  } else {
    BBR_LOG(LS_VERBOSE) << " BBRBW pacing rate is not at full bw ";
    // Until full bandwidth is reached, a lower sample does not slow the sender; the startup limit
    // below may still do so.
    pacing_rate_ = std::max(pacing_rate_, rate);
  }
  if (limit_startup) pacing_rate_ = std::min(pacing_rate_, kStartupLimit);
}

void BbrEstimates::CalculateCongestionWindow_new() {
  TimeSpan floor = TimeSpan::Micros(200000);
  if (state_.mode != BbrMode::STARTUP) {
    floor = BandwidthEstimate() <= BitRate::Bps(100000) ? TimeSpan::Micros(300000)
                                                         : TimeSpan::Micros(50000);
  }
  TimeSpan fast;
  if (Switches().fast_rtt_param.load() != 1) {
    // The current sample is used up to the fast baseline plus its extension: with 400 ms, 150 ms
    // and 100 ms the result is 250 ms. A setting of 1 skips this and leaves the floor and
    // GetMinRtt to decide.
    fast = std::min(constant_sample_rtt_, min_Rtt_Fast_ + rtt_fast_ext_);
  }
  if (state_.pacing_gain > 1.0) fast = fast * state_.pacing_gain;
  const TimeSpan rtt = std::max(fast, std::max(floor, GetMinRtt()));
  // Adds the loss surplus to the gain instead of multiplying: gain 2.0 with coefficient 1.2 gives
  // 2.2.
  ByteSize window =
      (BandwidthEstimate() * rtt) * (state_.congestion_window_gain + bw_compensate_coeff_ - 1.0);
  const int64_t jitter_ms = JitterMs();
  // Jitter and downstream delay each add the data sent in that time, so acknowledgements that
  // arrive late do not stall sending; 20 ms at 1 Mbps adds 2,500 bytes. The 128-bit product keeps
  // the conversion to microseconds from overflowing.
  window += BandwidthEstimate() * TimeSpan::Micros(units_internal::SatFrom128(static_cast<__int128>(jitter_ms) * 1000));
  window += BandwidthEstimate() * downstream_congestion_delay_;
  if (window.IsZero()) window = settings_.initial_congestion_window * state_.congestion_window_gain;
  congestion_window_ =
      Clamp(window, settings_.min_congestion_window, settings_.max_congestion_window);
  BBR_LOG(LS_VERBOSE) << "CalculateCongestionWindow_new congestion_window_ "
                      << congestion_window_.bits() << " min_Rtt_Fast_ " << min_Rtt_Fast_.ms()
                      << " downlinkDelay " << downstream_congestion_delay_.ms() << " meanRtt "
                      << rtt.ms() << " jitter_avg_ " << jitter_avg_.ms()
                      << " bw_compensate_coeff_ " << bw_compensate_coeff_;
}

BitRate BbrEstimates::CurrentPacingRate() {
  if (!pacing_rate_.IsZero()) {
    BBR_LOG(LS_VERBOSE) << " initial_congestion_window_ pacing not 0 " << pacing_rate_.bps();
    // Remembers the latest drain rate, but only once full bandwidth has been reached.
    if (state_.pacing_gain < 1.0 && state_.is_at_full_bandwidth) drain_pacing_rate_ = pacing_rate_;
    return pacing_rate_;
  }
  // Before any rate exists, the initial window times kHighGain is spread over the minimum or
  // initial RTT. The result is not stored, so pacing_rate_ stays zero for ComputePacingRate to
  // detect.
  const ByteSize initial = settings_.initial_congestion_window * kHighGain;
  BBR_LOG(LS_VERBOSE) << " initial_congestion_window_ " << settings_.initial_congestion_window.bits();
  return initial / GetMinRtt();
}

}  // namespace bbr
}  // namespace webrtc_qos
