/*
 * Declares the data passed between the send path and its bandwidth controller, the abstract
 * controller and factory, and the BBR implementation of both. Sent packets and feedback reports go
 * in through the On... calls. The implementation keeps rate and round-trip state in estimates_,
 * moves its mode and gain phase on each feedback, and answers with window, pacing and target
 * figures. The owner creates a controller through the factory, reports packets as they are sent,
 * and then passes in the feedback that covers them. The mode, gains and round count live in the
 * state object inside estimates_, so the controller and the estimators work on the same copy.
 */
#pragma once
// The BBR-based network controller of the real-time send path: STARTUP,
// DRAIN and an eight-phase PROBE_BW gain cycle over the estimators of
// BbrEstimates, with padding protections, a congestion indicator and a
// periodic status line. Every input returns a ControllerUpdate for the
// control handler. No lock and no thread: the owner serialises every call.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "realtime/congestion/bbr/bbr_estimates.h"
#include "realtime/congestion/bbr/units.h"
#include "realtime/congestion/rtp/transport_feedback_adapter.h"

namespace webrtc {
class Clock;
}

namespace webrtc_qos {

struct QosEngineConfig;
using bbr::RateConstraints;

// engine_config is a plain pointer with no ownership attached. The controller holds such a pointer
// as a member, so the engine config has to outlive the controller built from it.
struct ControllerInitConfig {
  RateConstraints constraints;
  int64_t unused_word = 0;
  QosEngineConfig* engine_config = nullptr;
};

// data_window bytes may leave per time_window, so the two together express the pacing rate: 992400
// bps over 25 ms is 3101 bytes. pad_window is the padding share for the same span, and zero means
// no padding.
struct PacerWindows {
  TimePoint at_time;
  ByteSize data_window;
  TimeSpan time_window;
  ByteSize pad_window;
};

struct ProbeClusterRequest {
  TimePoint at_time;
  BitRate target_rate;
  TimeSpan target_duration;
  int32_t target_probe_count = 0;
};

struct LinkEstimate {
  TimePoint at_time;
  BitRate bandwidth;
  TimeSpan round_trip_time;
  TimeSpan bwe_period;
  uint8_t fixed_255 = 255;
  float loss_rate_ratio = 0;  // loss fraction scaled to 0..255
  int32_t ori_rtt_ms = 0;
  uint8_t fixed_1 = 1;
};

struct TargetRate {
  TimePoint at_time;
  LinkEstimate network_estimate;
  BitRate target_rate;
  int64_t trailing_word = 0;
};

// An empty optional means the input brought no new value for that field, so the receiver keeps
// what it had. pacing_gain is not optional: an otherwise empty update still carries 1.0, and that
// value alone says nothing about the current gain.
struct ControllerUpdate {
  std::optional<ByteSize> congestion_window;
  std::optional<PacerWindows> pacer_config;
  std::vector<ProbeClusterRequest> probe_cluster_configs;
  std::optional<TargetRate> target_rate;
  std::optional<BitRate> bandwidth;
  double pacing_gain = 1.0;
};

struct NetworkAvailability {
  TimePoint at_time;
  bool network_available = true;
};

struct NetworkRouteChange {
  TimePoint at_time;
  RateConstraints constraints;
};

struct ProcessInterval {
  TimePoint at_time;
};

// Report inputs the controller accepts and ignores.
struct RemoteBitrateReport {
  TimePoint receive_time;
  BitRate bandwidth;
};
struct RoundTripTimeUpdate {
  TimePoint receive_time;
  TimeSpan round_trip_time;
  bool smoothed = false;
};
struct TransportLossReport {
  TimePoint receive_time;
  TimePoint start_time;
  TimePoint end_time;
  int64_t packets_lost_delta = 0;
  int64_t packets_received_delta = 0;
};
struct SentPacketReport {
  TimePoint at_time;
};
struct StreamsConfig {
  TimePoint at_time;
};
struct ReceivedPacketReport {
  TimePoint at_time;
};

// The inputs with a body return an empty update, so an implementation overrides them only if it
// uses them. The pure virtual ones must be provided.
class NetworkControllerInterface {
 public:
  virtual ~NetworkControllerInterface() = default;
  virtual ControllerUpdate OnNetworkStateChange(const NetworkAvailability& report) = 0;
  virtual ControllerUpdate OnNetworkRouteChange(const NetworkRouteChange& change) = 0;
  virtual ControllerUpdate OnProcessInterval(const ProcessInterval& tick) = 0;
  virtual ControllerUpdate OnRemoteBitrateReport(const RemoteBitrateReport&) { return {}; }
  virtual ControllerUpdate OnRoundTripTimeUpdate(const RoundTripTimeUpdate&) { return {}; }
  virtual ControllerUpdate OnSentPacket(const SentPacketInfo& sent) = 0;
  virtual ControllerUpdate OnReceivedPacket(const ReceivedPacketReport&) { return {}; }
  virtual ControllerUpdate OnStreamsConfig(const StreamsConfig&) { return {}; }
  virtual ControllerUpdate OnRateConstraints(const RateConstraints& constraints) = 0;
  virtual ControllerUpdate OnTransportLossReport(const TransportLossReport&) { return {}; }
  virtual ControllerUpdate OnPacketsFeedback(const TransportFeedbackReport& report) = 0;
  virtual ControllerUpdate OnSentPacketReport(const SentPacketReport&) { return {}; }
  virtual TimeSpan GetMinRtt() const = 0;
  virtual TimeSpan GetOriRtt() const = 0;
  virtual int8_t GetLossRatePercent() const = 0;
  virtual int8_t GetFeedbackLossPercent() const = 0;
  virtual int64_t GetLostPacketCount() const = 0;
  virtual int64_t GetExpectedPacketCount() const = 0;
  virtual BitRate GetPredictFeedbackBandwidth() const = 0;
  virtual void SetStartBitrate(int32_t bps) = 0;
  virtual void SetAudioMaxBitrate(int32_t bps) = 0;
  virtual BitRate GetMaxBitrate() const = 0;
};

class NetworkControllerFactoryInterface {
 public:
  virtual ~NetworkControllerFactoryInterface() = default;
  virtual std::unique_ptr<NetworkControllerInterface> Create(const ControllerInitConfig& config) = 0;
  virtual TimeSpan GetProcessInterval() const = 0;
};

// The record of one received packet handed to the packet-arrived observer.
struct TwccPacketArrival {
  uint16_t transport_sequence_number = 0;
  uint16_t rtp_sequence_number = 0;
  uint32_t ssrc = 0;
};

// Views of a report, in report order.
std::vector<PacketFeedbackResult> ReceivedPackets(const TransportFeedbackReport& report);
std::vector<PacketFeedbackResult> LostPackets(const TransportFeedbackReport& report);
// The map orders its keys by ascending ssrc, while the arrivals under one key keep the order of
// the report.
std::map<uint32_t, std::vector<TwccPacketArrival>> ArrivalsBySsrc(const TransportFeedbackReport& report);

namespace bbr {

class BbrNetworkController : public NetworkControllerInterface {
 public:
  // One slot more than is printed: after sixteen feedbacks the status line shows the first fifteen
  // gaps. Keep the printed count at or below the slot count, since the gaps are read from an array
  // of this size.
  static constexpr int kStatusGapSlots = 16;
  static constexpr int kStatusGapsPrinted = 15;

  BbrNetworkController(webrtc::Clock* clock, const ControllerInitConfig& config);
  ~BbrNetworkController() override;

  ControllerUpdate OnNetworkStateChange(const NetworkAvailability& report) override;
  ControllerUpdate OnNetworkRouteChange(const NetworkRouteChange& change) override;
  ControllerUpdate OnProcessInterval(const ProcessInterval& tick) override;
  ControllerUpdate OnSentPacket(const SentPacketInfo& sent) override;
  ControllerUpdate OnRateConstraints(const RateConstraints& constraints) override;
  ControllerUpdate OnPacketsFeedback(const TransportFeedbackReport& report) override;
  TimeSpan GetMinRtt() const override { return estimates_.GetMinRtt(); }
  TimeSpan GetOriRtt() const override { return estimates_.ori_rtt(); }
  int8_t GetLossRatePercent() const override;
  int8_t GetFeedbackLossPercent() const override;
  int64_t GetLostPacketCount() const override;
  int64_t GetExpectedPacketCount() const override;
  BitRate GetPredictFeedbackBandwidth() const override;
  void SetStartBitrate(int32_t bps) override;
  void SetAudioMaxBitrate(int32_t bps) override;
  // Reads zero while no maximum has been set, so zero here means "no limit known" and not a limit
  // of zero.
  BitRate GetMaxBitrate() const override { return estimates_.adjusted_max_rate(); }

  // Read by tests and the status line.
  BbrMode mode() const { return const_state().mode; }
  double pacing_gain() const { return const_state().pacing_gain; }
  double congestion_window_gain() const { return const_state().congestion_window_gain; }
  int cycle_offset() const { return cycle_current_offset_; }
  bool is_at_full_bandwidth() const { return const_state().is_at_full_bandwidth; }
  bool is_audio_mode() const { return const_state().is_audio_mode; }
  int64_t round_trip_count() const { return const_state().round_trip_count; }
  int64_t rounds_without_bandwidth_gain() const { return rounds_without_bandwidth_gain_; }
  int32_t recovery_state() const { return const_state().recovery_state; }
  bool padding_frozen() const { return padding_frozen_; }
  bool is_padding_danger() const { return is_padding_danger_; }
  bool congestion_indicator() const { return congestion_indicator_; }
  BitRate CurrentPacingRate() { return estimates_.CurrentPacingRate(); }
  BbrEstimates& estimates() { return estimates_; }

 private:
  // Lets tests put the mode machine into a chosen phase without driving it there through feedback.
  friend class BbrNetworkControllerPeer;

  // The cast lets the const getters share the non-const state() accessor of the estimators. The
  // result is returned as a const reference, so callers cannot change the state through it.
  const BbrControllerState& const_state() const {
    return const_cast<BbrEstimates&>(estimates_).state();
  }
  BbrControllerState& state() { return estimates_.state(); }

  // A route change ends in STARTUP with the round count at zero and full bandwidth undeclared,
  // because figures measured on the old path say nothing about the new one.
  void Reset();
  void StoreConstraints(const RateConstraints& constraints);
  bool CountRoundTrip(int64_t last_acked);
  void TrackRecoveryState(int64_t last_acked, bool has_losses, bool is_round_start);
  // Three checks without 25 % growth declare full bandwidth. A sample round trip far above the
  // minimum declares it sooner: 650 ms against 50 ms is enough at the second such check.
  void CheckIfFullBandwidthReached();
  // DRAIN lasts while too much data is in flight. If the pipe is already drained when STARTUP
  // ends, the same feedback goes on to PROBE_BW and DRAIN is never seen from outside.
  void LeaveStartupOrDrain(const TransportFeedbackReport& report);
  void StartProbeBandwidth(TimePoint now);
  // A 0.75 phase that has drained gives way to gain 1.0. While the data in flight stays too high,
  // the offset still advances but the gain remains 0.75 until the cycle wraps to phase 0.
  void AdvanceGainCycle(TimePoint now, ByteSize in_flight, bool has_losses, bool is_round_start);
  double DrainTargetGain() const;
  ControllerUpdate CreateRateUpdate(TimePoint at_time);

  // Padding protections and status line.
  ByteSize PaddingWindow(TimePoint at_time, BitRate pacing, TimeSpan window);
  // Moves the cycle to phase 1 with gain 0.75, so the queue can shrink before padding is allowed
  // again.
  void StartPaddingDanger(TimePoint at_time);
  void UpdateCongestionIndicator();
  void MaybeWriteStatusLine(BitRate bw, ByteSize one_bdp, BitRate pacing, ByteSize pad_window,
                            TimeSpan time_window);
  int64_t IndicatorJitterMs() const;
  bool NetworkOk() const;
  bool HaveScreen() const;

  // Borrowed like engine_config_: both pointers are fixed for the controller's lifetime and are
  // not deleted through these members.
  webrtc::Clock* const clock_;
  QosEngineConfig* const engine_config_;
  BbrEstimates estimates_;

  // Ranges from 0 to 7. Phase 0 probes at gain 1.25, phase 1 drains at 0.75, and the later phases
  // run at 1.0 once the drain has succeeded. After 7 it returns to 0.
  int cycle_current_offset_ = 0;
  TimePoint cycle_start_;
  int64_t current_round_end_ = 0;
  int64_t last_round_start_ms_ = 0;
  int64_t rounds_without_bandwidth_gain_ = 0;
  BitRate bandwidth_at_last_round_;
  std::optional<int64_t> end_of_recovery_;
  BitRate initial_bandwidth_ = BitRate::Bps(800000);
  std::optional<BitRate> last_max_rate_;
  ByteSize stored_in_flight_;
  // A loss figure cannot be negative, so the starting value -1 is distinct from a measured loss of
  // zero.
  float smoothed_feedback_loss_ = -1;
  // Eight bits wide, so it wraps from 255 to 0.
  uint8_t fb_seq_ = 0;

  // Padding.
  bool padding_frozen_ = false;
  // Set when a padding freeze is lifted with the danger switch on, and cleared when the cycle is
  // in phase 0. Until then padding is withheld even in phases that would normally pad.
  bool is_padding_danger_ = false;
  int64_t bw_below_80_ms_ = 0;
  bool padding_active_ = false;

  // Status line.
  int64_t gaps_[kStatusGapSlots] = {};
  // Number of filled entries in gaps_. Writing a status line empties the list, so the next line
  // shows only gaps collected since.
  int gap_count_ = 0;
  bool congestion_indicator_ = false;
  bool periodic_ = false;
  int64_t last_status_ms_ = 0;
  int64_t last_padding_status_ms_ = 0;
  int64_t window_full_ms_ = 0;
};

}  // namespace bbr

// Passes its clock to the controllers it creates, so the clock must outlive them as well as the
// factory.
class BbrNetworkControllerFactory : public NetworkControllerFactoryInterface {
 public:
  explicit BbrNetworkControllerFactory(webrtc::Clock* clock) : clock_(clock) {}
  std::unique_ptr<NetworkControllerInterface> Create(const ControllerInitConfig& config) override;
  // An infinite interval asks for no periodic ticks. The controller still accepts
  // OnProcessInterval whenever its owner calls it.
  TimeSpan GetProcessInterval() const override { return TimeSpan::PlusInfinity(); }

 private:
  webrtc::Clock* const clock_;
};

}  // namespace webrtc_qos
