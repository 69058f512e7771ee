#pragma once
// Receive side of transport-wide congestion control: records the arrival
// time of every packet with a transport-wide sequence number and, at an
// interval that follows the bitrate, packs the arrivals into transport-wide
// feedback packets for the packet router to send.
#include <cstdint>
#include <map>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/critical_section.h"
#include "realtime/call/rtp_records.h"
#include "realtime/rtp_rtcp/process_thread.h"
#include "realtime/rtp_rtcp/rtp_rtcp.h"

namespace webrtc_qos {

class TransportFeedbackSenderInterface;
namespace rtcp {
class TransportFeedback;
}  // namespace rtcp

// Told of the call's round-trip times.
class CallStatsObserver {
 public:
  virtual void OnRttUpdate(int64_t avg_rtt_ms, int64_t max_rtt_ms) = 0;
  virtual ~CallStatsObserver() = default;
};

// What the proxy reads of a received RTP header.
struct ReceivedRtpHeader {
  uint32_t ssrc = 0;
  bool has_transport_sequence_number = false;
  uint16_t transport_sequence_number = 0;
};

class RemoteEstimatorProxy : public RemoteBitrateEstimator,
                             public CallStatsObserver,
                             public Module {
 public:
  static constexpr int64_t kDefaultIntervalMs = 50;
  static constexpr int64_t kMaxIntervalMs = 250;
  static constexpr int64_t kBackWindowMs = 500;
  static constexpr int64_t kRepeatLogIntervalMs = 10001;

  struct Stats {
    int64_t loss_percent = 0;
    int64_t lost_packets = 0;
    int64_t expected_packets = 0;
    int64_t feedback_covered = 0;
  };

  RemoteEstimatorProxy(webrtc::Clock* clock, TransportFeedbackSenderInterface* feedback_sender);
  ~RemoteEstimatorProxy() override;
  RemoteEstimatorProxy(const RemoteEstimatorProxy&) = delete;
  RemoteEstimatorProxy& operator=(const RemoteEstimatorProxy&) = delete;

  void OnRttUpdate(int64_t, int64_t) override {}
  void IncomingPacket(int64_t arrival_time_ms, size_t payload_size,
                      const ReceivedRtpHeader& header);
  // No estimate of its own: false, outputs untouched.
  bool LatestEstimate(std::vector<uint32_t>*, uint32_t*) const override { return false; }
  void OnBitrateChanged(int32_t bitrate_bps, uint32_t qos_mode);
  bool GetStats(Stats* stats);
  void Reset();
  int64_t TimeUntilNextProcess() override;
  void Process() override {}

  int64_t feedback_interval_ms() const;

 private:
  void OnPacketArrival(uint16_t sequence_number, int64_t arrival_time_ms);
  bool BuildFeedbackPacket(rtcp::TransportFeedback* packet);
  void ResetLocked();

  webrtc::Clock* const clock_;
  TransportFeedbackSenderInterface* const feedback_sender_;
  int64_t last_send_time_ms_ = -1;
  mutable rtc::CriticalSection lock_;
  uint32_t media_ssrc_ = 0;
  uint8_t feedback_sequence_ = 0;
  SequenceNumberUnwrapper unwrapper_;
  int64_t window_start_seq_ = -1;
  std::map<int64_t, int64_t> packet_arrival_times_;
  int64_t send_interval_ms_ = kDefaultIntervalMs;
  int64_t packets_received_ = 0;
  int64_t highest_seq_ = 0;
  int64_t feedback_covered_ = 0;
  int64_t last_packets_received_ = 0;
  int64_t last_highest_seq_ = 0;
  int64_t last_feedback_covered_ = 0;
  int64_t last_repeat_log_ms_ = 0;
  int32_t rep_twcc_seq_cnts_ = 0;
};

}  // namespace webrtc_qos
