#pragma once
// What the BBR-based controller measures with, besides its mode machine: the
// bandwidth estimate with its congestion cap and snapshot filters, windowed
// minimum RTTs, fast RTT, downstream queueing delay, jitter, drain loss, the
// adjusted maximum rate, the continuous-loss tracker and ack aggregation;
// and the pacing rate and congestion window sized from them.
//
// BandwidthEstimate() changes state on every call (each result becomes the
// previous output of the next), so callers evaluate it exactly where the
// rules say and never inside a log statement. No lock: the owner serialises
// every call.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "realtime/congestion/bbr/bandwidth_sampler.h"
#include "realtime/congestion/bbr/loss_rate_tracker.h"
#include "realtime/congestion/bbr/percentile_filter.h"
#include "realtime/congestion/bbr/rtt_stats.h"
#include "realtime/congestion/bbr/units.h"
#include "realtime/congestion/bbr/windowed_filter.h"
#include "realtime/congestion/rtp/transport_feedback_adapter.h"

namespace webrtc {
class Clock;
}

namespace webrtc_qos {

struct QosEngineConfig;

namespace bbr {

enum class BbrMode : int32_t { STARTUP = 0, DRAIN = 1, PROBE_BW = 2, PROBE_RTT = 3 };

// 2.885 in single precision.
inline constexpr double kHighGain = 2.884999990463257;

struct RateConstraints {
  TimePoint at_time;
  std::optional<BitRate> min_rate;
  std::optional<BitRate> max_rate;
  std::optional<BitRate> starting_rate;
};

struct BbrSettings {
  double probe_bw_gain_offset = 0.25;
  double encoder_rate_gain = 1.0;
  double encoder_rate_gain_in_probe_rtt = 1.0;
  ByteSize initial_congestion_window = ByteSize::Bytes(4300);
  ByteSize min_congestion_window = ByteSize::Bytes(200);
  ByteSize max_congestion_window = ByteSize::Bytes(1250000);
  bool exit_startup_on_loss = false;
  int64_t full_bandwidth_rounds = 3;
  bool ignore_recovery_window = true;
  bool drain_to_target = true;
  int32_t startup_recovery_state = 1;
};

// Controller state the estimators read; the controller writes it.
struct BbrControllerState {
  BbrMode mode = BbrMode::STARTUP;
  double pacing_gain = kHighGain;
  double congestion_window_gain = kHighGain;
  bool is_at_full_bandwidth = false;
  int32_t recovery_state = 0;
  std::optional<RateConstraints> constraints;
  int64_t round_trip_count = 0;
  int64_t recv_feedback_count = 0;
  int64_t last_sent_packet = 0;
  int64_t last_acked_packet = 0;
  std::optional<TimePoint> last_feedback_receive_time;
  BitRate audio_max_bps;
  bool is_audio_mode = false;
  float feedback_loss_percent = 0;
  bool last_sample_is_app_limited = false;

  bool InRecovery() const { return recovery_state != 0; }
  bool HasMaxRate() const { return constraints && constraints->max_rate.has_value(); }
};

class BbrEstimates {
 public:
  static constexpr BitRate kMinPacingRate = BitRate::Bps(50000);
  static constexpr BitRate kMaxPacingRate = BitRate::Bps(6000000);
  static constexpr BitRate kStartupLimit = BitRate::Bps(2500000);
  static constexpr BitRate kEstimateFloor = BitRate::Bps(200000);

  // `engine_config` may be null (no screen, network not ok) and outlives this.
  BbrEstimates(webrtc::Clock* clock, QosEngineConfig* engine_config,
               const BbrSettings& settings = BbrSettings());

  BbrControllerState& state() { return state_; }
  const BbrSettings& settings() const { return settings_; }
  BandwidthSampler& sampler() { return sampler_; }
  RttStats& rtt_stats() { return rtt_stats_; }
  LossRateTracker& loss_tracker() { return loss_tracker_; }

  // ---- estimates ----
  BitRate BandwidthEstimate();
  BitRate CappedBandwidth();
  BitRate AdjustedMaxRate();
  BitRate adjusted_max_rate() const { return adjusted_max_rate_; }
  void set_adjusted_max_rate(BitRate r) { adjusted_max_rate_ = r; }
  TimeSpan GetMinRtt() const;

  // Counts a feedback and clears the feedback-gap insertion count.
  void BeginFeedback();
  // Once per feedback with at least one received packet; `received` in
  // report order, `in_flight` the bytes in flight after the feedback.
  void UpdateBandwidthAndMinRtt(TimePoint now, const std::vector<PacketFeedbackResult>& received,
                                ByteSize in_flight);
  void UpdateDownstreamRtt(TimePoint local, TimePoint remote);
  // Keeps the feedback's local and remote times for the next call above.
  void EndFeedback(TimePoint feedback_time, std::optional<TimePoint> remote_time);
  // Sent-packet checks: ack-aggregation epoch, predicted excess in flight,
  // congestion samples and the feedback-gap check.
  void OnPacketSent(TimePoint send_time, ByteSize data_in_flight);
  // A profile change: the adjusted maximum feeds the filters.
  void OnProfileChange();
  void ArmDrainMeasurement(bool loss, bool rtt);
  void UpdateContinualLoss(const TransportFeedbackReport& report);
  void UpdateAckAggregationBytes(TimePoint ack_time, ByteSize newly_acked);
  void AddLossWindowSample(int64_t now_ms, uint32_t smoothed_loss_percent);
  int64_t JitterMs() const;

  // ---- pacing rate and congestion window ----
  ByteSize TargetCongestionWindow(double gain);
  void ComputePacingRate(ByteSize data_in_flight);
  void CalculateCongestionWindow_new();
  ByteSize GetCongestionWindow() const { return congestion_window_; }
  BitRate CurrentPacingRate();

  // ---- state read by the controller and tests ----
  BitRate bw_max_origin() const { return max_bandwidth_.GetBest(); }
  BitRate bw_max_congest() const { return congestion_cap_.GetBest(); }
  int64_t fb_cnt() const { return fb_cnt_; }
  BitRate bw_avg() const { return bw_avg_; }
  void set_bw_avg(BitRate r) { bw_avg_ = r; }
  BitRate previous_estimate() const { return previous_estimate_; }
  BitRate current_feedback_bps_avg() const { return current_feadback_bps_avg_; }
  BitRate predict_feedback_bw() const { return predict_feedback_bw_; }
  BitRate instant_bw() const { return instant_bw_; }
  const BandwidthSample& last_sample() const { return last_sample_; }
  TimeSpan min_rtt() const { return min_rtt_; }
  TimeSpan constant_sample_rtt() const { return constant_sample_rtt_; }
  TimeSpan ori_rtt() const { return ori_rtt_; }
  TimeSpan min_rtt_fast() const { return min_Rtt_Fast_; }
  void set_min_rtt_fast(TimeSpan t) { min_Rtt_Fast_ = t; }
  // min_Rtt_Fast_ = constant_sample_rtt_ capped by fast_rtt_param (a drain
  // that succeeded).
  void ResetMinRttFastToSample();
  TimeSpan rtt_fast_ext() const { return rtt_fast_ext_; }
  void set_rtt_fast_ext(TimeSpan t) { rtt_fast_ext_ = t; }
  bool mrtt_20s() const { return mrtt_20s_f_; }
  TimeSpan downstream_congestion_delay() const { return downstream_congestion_delay_; }
  TimeSpan jitter_avg() const { return jitter_avg_; }
  int64_t drain_jitter_ms() const { return drain_jitter_; }
  double drain_success_loss_rate() const { return drain_sucess_loss_rate_; }
  uint32_t loss_rate_drain() const { return drain_loss_.GetSecondBest(); }
  uint32_t loss_10s_second_best() const { return loss_10s_.GetSecondBest(); }
  int64_t max_continual_loss() const { return max_continual_loss_; }
  double bw_compensate_coeff() const { return bw_compensate_coeff_; }
  double loss_coefficient() const { return loss_coefficient_; }
  BitRate pacing_rate() const { return pacing_rate_; }
  BitRate drain_pacing_rate() const { return drain_pacing_rate_; }
  ByteSize ack_aggregation_excess() const { return ack_aggregation_.GetBest(); }
  const PercentileFilter& rtt_p90() const { return rtt_p90_; }
  const PercentileFilter& rtt_p5() const { return rtt_p5_; }

 private:
  friend class BbrEstimatesPeer;

  struct ContinualLossEntry {
    bool joined_next = false;
    bool joined_prev = false;
    uint32_t head = 0;
    uint32_t tail = 0;
    int64_t time_ms = 0;
  };

  void AddCongestionSample(BitRate bw);
  void OnCongestedFeedback(TimePoint now, BitRate c_bw);
  void FeedbackGapCheck(ByteSize excess);
  void UpdateMinRtt(TimePoint now, TimeSpan sample);
  void UpdateMaxContinualLoss(uint32_t run, int64_t now_ms);
  void ApplyFastRttParam();
  static double LossCoefficient(uint32_t percent);

  webrtc::Clock* const clock_;
  QosEngineConfig* const engine_config_;
  const BbrSettings settings_;
  BbrControllerState state_;
  BandwidthSampler sampler_;
  RttStats rtt_stats_;
  LossRateTracker loss_tracker_;

  WindowedFilter<BitRate, MaxFilter> max_bandwidth_;
  WindowedFilter<BitRate, MaxFilter> congestion_cap_;
  int64_t fb_cnt_ = 0;
  BitRate congestion_bw_;
  bool cap_sample_since_feedback_ = false;
  int64_t last_congestion_ms_ = 0;
  int64_t lc_fb_count_ = 0;
  int32_t gap_insertions_ = 0;

  WindowedFilter<BitRate, MaxFilter> snapshot_max_;
  WindowedFilter<BitRate, MinFilter> snapshot_min_;
  int64_t snapshot_counter_ = 0;
  int64_t last_snapshot_ms_ = 0;

  BitRate bw_avg_;
  BitRate previous_estimate_;
  BitRate current_feadback_bps_avg_;
  BitRate predict_feedback_bw_;
  BitRate instant_bw_;
  BandwidthSample last_sample_;
  BitRate adjusted_max_rate_;

  TimeSpan min_rtt_;
  TimeSpan constant_sample_rtt_;
  TimeSpan ori_rtt_;
  TimeSpan min_Rtt_Fast_;
  TimeSpan rtt_fast_ext_;
  WindowedFilter<TimeSpan, MinFilter> min_rtt_10s_;
  WindowedFilter<TimeSpan, MinFilter> min_rtt_20s_;
  bool mrtt_20s_f_ = false;
  int64_t mrtt_20s_deadline_ms_ = 0;

  TimeSpan downstream_relative_delay_ = TimeSpan::PlusInfinity();
  WindowedFilter<TimeSpan, MinFilter> downstream_min_;
  TimeSpan downstream_prev_min_ = TimeSpan::PlusInfinity();
  TimeSpan downstream_congestion_delay_;
  std::optional<TimePoint> last_local_time_;
  std::optional<TimePoint> last_remote_time_;

  TimeSpan jitter_avg_;
  PercentileFilter rtt_p90_{0.9f};
  PercentileFilter rtt_p5_{0.05f};
  std::deque<std::pair<int64_t, int64_t>> rtt_window_;  // (rtt ms, clock ms)
  int64_t drain_jitter_ = 0;

  int64_t marker_sent_ = -1;
  int64_t marker_acked_ = -1;
  bool loss_measure_armed_ = false;
  bool rtt_measure_armed_ = true;
  int64_t loss_pkt_in_drain_cyc_ = 0;
  int64_t prev_acked_seq_ = -1;
  double drain_sucess_loss_rate_ = 0;
  WindowedFilter<uint32_t, MinFilter> drain_loss_;
  int64_t drain_counter_ = 0;

  WindowedFilter<uint32_t, MinFilter> loss_10s_;
  double bw_compensate_coeff_ = 0;
  double loss_coefficient_ = 0;

  std::map<uint8_t, ContinualLossEntry> continual_loss_;
  int64_t last_prune_ms_ = 0;
  int64_t max_continual_loss_ = 0;
  int64_t max_continual_loss_time_ms_ = 0;

  std::optional<TimePoint> aggregation_epoch_start_;
  ByteSize aggregation_epoch_bytes_;
  WindowedFilter<ByteSize, MaxFilter> ack_aggregation_;

  std::optional<TimePoint> last_pkt_send_time_;

  BitRate pacing_rate_;
  BitRate drain_pacing_rate_;
  ByteSize congestion_window_;
};

}  // namespace bbr
}  // namespace webrtc_qos
