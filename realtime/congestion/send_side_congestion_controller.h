#pragma once
// The congestion controller of the real-time send path: owns the pacer, the
// transport feedback adapter, the control handler and, once a network
// observer is registered, the BBR network controller. Entry point for sent
// packets, transport-wide feedback, receiver reports, REMB, bitrate bounds,
// route changes, the engine mode and the module tick; derives `network_ok`.
//
// One mutex serialises every operation that reaches the adapter, the network
// controller or the control handler, whatever thread calls it. Network
// observer calls are made after that mutex is released, in report order,
// under the observer lock (which ClearNetworkObserver also takes).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "realtime/congestion/bbr/bbr_network_controller.h"
#include "realtime/congestion/bbr/windowed_filter.h"
#include "realtime/congestion/rtp/control_handler.h"
#include "realtime/congestion/rtp/transport_feedback_adapter.h"
#include "realtime/call/engine_interfaces.h"
#include "realtime/remote_estimator/remote_estimator_proxy.h"
#include "realtime/rtp_rtcp/process_thread.h"
#include "realtime/rtp_rtcp/rtcp_observers.h"

namespace webrtc {
class Clock;
class RateLimiter;
}  // namespace webrtc

namespace webrtc_qos {

class PacedSender;
class PacedPacketSender;
struct QosEngineConfig;

struct NetworkRoute {
  int32_t packet_overhead = 0;
};

class SendSideCongestionController : public CallStatsObserver,
                                     public Module,
                                     public TransportFeedbackObserver {
 public:
  using Observer = NetworkChangedObserver;

  class PacketArrivedObserver {
   public:
    virtual void OnPacketArrive(const std::map<uint32_t, std::vector<TwccPacketArrival>>& arrivals) = 0;
    virtual ~PacketArrivedObserver() = default;
  };

  ~SendSideCongestionController() override = default;
  virtual void RegisterFeedbackObserver(PacketFeedbackObserver* observer) = 0;
  virtual void DeregisterFeedbackObserver(PacketFeedbackObserver* observer) = 0;
  virtual void SetNetworkObserver(Observer* observer) = 0;
  virtual void ClearNetworkObserver() = 0;
  virtual void SetPacketArrivedObserver(PacketArrivedObserver* observer) = 0;
  virtual void ClearPacketArrivedObserver() = 0;
  virtual void SetBweBitrates(int32_t min_bps, uint32_t start_bps, int32_t max_bps) = 0;
  virtual void OnRouteChange(const NetworkRoute& route, int32_t start_bps, int32_t min_bps,
                             int32_t max_bps) = 0;
  virtual void OnNetworkState(bool up) = 0;
  virtual bool AvailableBandwidth(uint32_t* bps) = 0;
  virtual int64_t PacerOldestWaitMs() = 0;
  virtual int64_t FirstPacketTimeMs() = 0;
  virtual PacedSender* Pacer() = 0;
  virtual TransportFeedbackObserver* FeedbackObserver() = 0;
  virtual webrtc::RateLimiter* RetransmissionLimiter() = 0;
  virtual void UpdateAllocationLimits(uint32_t min_send_bitrate_bps,
                                      int32_t max_padding_bitrate_bps) = 0;
  virtual void OnSentPacket(const SentPacketNotice& sent_packet) = 0;
  virtual void ResetEstimator() = 0;
  virtual void GetTwccNetInfo(uint8_t* loss, int64_t* rtt_ms, int64_t* lost, int64_t* expected) = 0;
  virtual uint32_t RembBitrate() = 0;
  virtual void SetEngineMode(int32_t mode) = 0;
};

class SendSideCongestionControllerBbr : public SendSideCongestionController,
                                        public RtcpBandwidthObserver {
 public:
  static constexpr int64_t kRembMaxAgeMs = 60000;
  static constexpr int64_t kDownlinkReportMaxAgeMs = 4000;
  static constexpr uint32_t kMaxPaddingBps = 1000000;

  // `packet_sender` (the packet router) carries what the pacer sends.
  SendSideCongestionControllerBbr(webrtc::Clock* clock, void* event_log, PacedPacketSender* packet_sender,
                                  int32_t start_bps, int32_t min_bps, int32_t max_padding_bps,
                                  QosEngineConfig* engine_config, int32_t mode);
  ~SendSideCongestionControllerBbr() override;

  // CallStatsObserver.
  void OnRttUpdate(int64_t avg_rtt_ms, int64_t max_rtt_ms) override;

  void RegisterFeedbackObserver(PacketFeedbackObserver* observer) override;
  void DeregisterFeedbackObserver(PacketFeedbackObserver* observer) override;
  void SetNetworkObserver(Observer* observer) override;
  void ClearNetworkObserver() override;
  void SetPacketArrivedObserver(PacketArrivedObserver* observer) override;
  void ClearPacketArrivedObserver() override;
  void SetBweBitrates(int32_t min_bps, uint32_t start_bps, int32_t max_bps) override;
  void OnRouteChange(const NetworkRoute& route, int32_t start_bps, int32_t min_bps,
                     int32_t max_bps) override;
  void OnNetworkState(bool up) override;
  bool AvailableBandwidth(uint32_t* bps) override;
  int64_t PacerOldestWaitMs() override;
  int64_t FirstPacketTimeMs() override;
  PacedSender* Pacer() override { return pacer_.get(); }
  TransportFeedbackObserver* FeedbackObserver() override { return this; }
  webrtc::RateLimiter* RetransmissionLimiter() override { return retransmission_limiter_.get(); }
  void UpdateAllocationLimits(uint32_t min_send_bitrate_bps,
                              int32_t max_padding_bitrate_bps) override;
  void OnSentPacket(const SentPacketNotice& sent_packet) override;
  void ResetEstimator() override;
  void GetTwccNetInfo(uint8_t* loss, int64_t* rtt_ms, int64_t* lost, int64_t* expected) override;
  uint32_t RembBitrate() override;
  void SetEngineMode(int32_t mode) override;

  // Module.
  int64_t TimeUntilNextProcess() override;
  void Process() override;

  // TransportFeedbackObserver.
  void AddPacket(uint32_t ssrc, uint16_t sequence_number, size_t length,
                 const PacingInfo& pacing_info) override;
  void OnTransportFeedback(const rtcp::TransportFeedback& feedback) override;
  void GetFeedbackNetworkInfo(uint32_t* bitrate_bps, uint8_t* congestion_loss_rate,
                              uint8_t* background_loss_rate, uint8_t* is_more_like_congestion,
                              int64_t* rtt_ms, uint8_t* downlink_loss_rate,
                              uint64_t* extra) override;
  std::vector<SentPacketRecord> GetFeedbackVector() override;

  // RtcpBandwidthObserver: REMB and receiver reports.
  void OnEstimatedBitrate(uint32_t bitrate_bps) override { OnReceivedRemb(bitrate_bps); }
  void OnReceiverReportBlocks(const std::vector<ReceivedReportBlock>& blocks, int64_t rtt_ms,
                              int64_t now_ms) override {
    OnReceiverReport(blocks, rtt_ms, now_ms);
  }
  void OnReceivedRemb(uint32_t bps);
  void OnReceiverReport(const std::vector<ReceivedReportBlock>& blocks, int64_t rtt_ms,
                        int64_t now_ms);

  // Feeds the windowed maxima and rewrites `network_ok`; run for every
  // feedback that produced a report.
  void CalculateNetworkIsOK(uint32_t bandwidth_bps, uint32_t loss, uint32_t rtt_ms);

  // For tests and the harness.
  RateConstraints initial_constraints() const;
  bool feedback_seen() const;
  // Whether OnSentPacket took a packet with a transport-wide number.
  bool sent_packet_reported() const;
  int64_t total_requested_padding_bitrate() const;
  bool has_network_controller() const;
  // The network controller's maximum rate; 0 without a network controller.
  int64_t ControllerMaxBitrateBps() const;
  std::optional<TargetRate> LastTargetRate() const;
  // Pacing rate (data window over time window) and congestion window of the
  // last update applied; 0 before any.
  struct AppliedWindows {
    int64_t pacing_bps = 0;
    int64_t congestion_window_bytes = 0;
  };
  AppliedWindows LastAppliedWindows() const;
  size_t BytesInFlight() const;

 private:
  // Reports from the control handler, delivered after the mutex is released.
  class ReportQueue : public NetworkChangedObserver {
   public:
    struct Report {
      uint32_t target_bps;
      uint8_t loss_a;
      uint8_t fraction_loss;
      bool flag;
      int64_t rtt_ms;
      int64_t probing_interval_ms;
    };
    void OnNetworkChanged(uint32_t target_bitrate_bps, uint8_t loss_a, uint8_t loss_b, bool flag,
                          int64_t rtt_ms, int64_t probing_interval_ms) override {
      reports.push_back({target_bitrate_bps, loss_a, loss_b, flag, rtt_ms, probing_interval_ms});
    }
    std::vector<Report> reports;
  };

  void CreateControllersIfReady();
  void StoreInitialConstraints(const RateConstraints& constraints);
  void ApplyUpdateLocked(const ControllerUpdate& update);
  void CalculateNetworkIsOKLocked(uint32_t bandwidth_bps, uint32_t loss, uint32_t rtt_ms);
  // Hands queued reports to the network observer; call without `mutex_`.
  void DeliverReports();
  TimePoint Now() const;

  QosEngineConfig* const engine_config_;
  const int32_t qos_mode_;
  webrtc::Clock* const clock_;
  void* const event_log_;
  int64_t transport_overhead_bytes_per_packet_ = 0;
  ControllerInitConfig init_config_;
  bool feedback_seen_ = false;

  std::recursive_mutex observer_lock_;
  Observer* observer_ = nullptr;
  PacketArrivedObserver* packet_arrived_observer_ = nullptr;

  std::unique_ptr<PacedSender> pacer_;
  std::unique_ptr<webrtc::RateLimiter> retransmission_limiter_;
  TransportFeedbackAdapterRtp adapter_;
  std::unique_ptr<BbrNetworkControllerFactory> factory_;
  ReportQueue report_queue_;
  std::unique_ptr<ControlHandlerRtp> handler_;
  std::unique_ptr<NetworkControllerInterface> controller_;

  std::map<uint32_t, std::pair<uint32_t, uint32_t>> report_block_state_;  // lost, ext. highest
  TimePoint last_report_evaluation_;

  uint32_t fb_origin_bw_ = 0;
  uint8_t fb_congestion_loss_rate_ = 0;
  uint8_t fb_background_loss_rate_ = 0;
  uint8_t fb_more_like_congestion_ = 0;
  int64_t fb_rtt_ms_ = 0;
  uint8_t fb_downlink_loss_rate_ = 0;
  uint64_t fb_downlink_word_ = 0;

  AppliedWindows applied_;
  uint32_t remb_bps_ = 0;
  int64_t remb_time_ms_ = 0;

  int32_t last_sent_sequence_number_ = -1;
  int64_t last_sent_time_ms_ = -1;
  bool has_sent_packets_ = false;

  mutable std::mutex mutex_;
  std::optional<uint16_t> last_feedback_base_;
  WindowedFilter<uint32_t, MaxFilter> max_bandwidth_;
  WindowedFilter<uint32_t, MaxFilter> max_rtt_;
  WindowedFilter<uint32_t, MaxFilter> max_loss_;
  int64_t total_requested_padding_bitrate_ = 0;
};

}  // namespace webrtc_qos
