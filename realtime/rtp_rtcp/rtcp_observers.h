#pragma once
// What the RTCP receiver and sender report to, and what they read: the
// observers of received feedback, the packet-type counters and the
// statistics of received streams.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "realtime/rtp_rtcp/report_block.h"

namespace webrtc_qos {

class VideoBitrateAllocation;
// How the pacer sent a packet; every value -1 outside a probe cluster.
struct PacingInfo {
  int32_t send_bitrate_bps = -1;
  int32_t probe_cluster_id = -1;
  int32_t probe_cluster_min_probes = -1;
  int32_t probe_cluster_min_bytes = -1;
};
namespace rtcp {
class TransportFeedback;
}  // namespace rtcp

struct RtcpPacketTypeCounter {
  int64_t first_packet_time_ms = -1;
  uint32_t nack_packets = 0;
  uint32_t fir_packets = 0;
  uint32_t pli_packets = 0;
  uint32_t nack_requests = 0;
  uint32_t unique_nack_requests = 0;
};

// Counts NACKed numbers; a number is unique when it is newer (16-bit
// wrap-around) than every number counted before.
class NackRequestStats {
 public:
  void ReportRequest(uint16_t sequence_number);
  uint32_t requests() const { return requests_; }
  uint32_t unique_requests() const { return unique_requests_; }

 private:
  bool has_newest_ = false;
  uint16_t newest_ = 0;
  uint32_t requests_ = 0;
  uint32_t unique_requests_ = 0;
};

// Reception statistics of one stream as a report block carries them.
struct RtcpStatistics {
  uint8_t fraction_lost = 0;
  uint32_t packets_lost = 0;
  uint32_t extended_highest_sequence_number = 0;
  uint32_t jitter = 0;
};

class RtcpIntraFrameObserver {
 public:
  // `forced`: the request comes from the receiver's own recovery policy.
  virtual void OnReceivedIntraFrameRequest(uint32_t ssrc, bool forced) = 0;
  virtual void OnReceivedRPSI(uint32_t ssrc, uint64_t rpsi_word, bool forced) = 0;
  virtual void OnReceivedVBCM(uint32_t ssrc, uint8_t req_stand_stream) = 0;
  virtual ~RtcpIntraFrameObserver() = default;
};

class RtcpBandwidthObserver {
 public:
  virtual void OnEstimatedBitrate(uint32_t bitrate_bps) = 0;
  virtual void OnReceiverReportBlocks(const std::vector<ReceivedReportBlock>& blocks,
                                      int64_t rtt_ms, int64_t now_ms) = 0;
  virtual ~RtcpBandwidthObserver() = default;
};

// One transport-wide numbered packet as the congestion controller's
// feedback adapter records it.
struct SentPacketRecord {
  int64_t creation_time_ms = -1;
  int64_t arrival_time_ms = -1;  // remote clock base; -1 = not received
  int64_t send_time_ms = -1;     // -1 until reported sent
  uint16_t sequence_number = 0;
  int64_t long_sequence_number = 0;  // unwrapped
  size_t payload_size = 0;
  size_t unacknowledged_data = 0;
  uint16_t local_net_id = 0;
  uint16_t remote_net_id = 0;
  PacingInfo pacing_info;
};

// The congestion controller's feedback side: the RTP sender reports each
// numbered packet, the RTCP receiver hands on transport-wide feedback.
class TransportFeedbackObserver {
 public:
  virtual void AddPacket(uint32_t /*ssrc*/, uint16_t /*sequence_number*/, size_t /*length*/,
                         const PacingInfo& /*pacing_info*/) {}
  virtual void OnTransportFeedback(const rtcp::TransportFeedback& feedback) = 0;
  // The network as the controller sees it; each pointer may be null.
  virtual void GetFeedbackNetworkInfo(uint32_t* /*bitrate_bps*/,
                                      uint8_t* /*congestion_loss_rate*/,
                                      uint8_t* /*background_loss_rate*/,
                                      uint8_t* /*is_more_like_congestion*/, int64_t* /*rtt_ms*/,
                                      uint8_t* /*downlink_loss_rate*/, uint64_t* /*extra*/) {}
  // The packets of the last transport-wide feedback, in feedback order.
  virtual std::vector<SentPacketRecord> GetFeedbackVector() { return {}; }
  virtual ~TransportFeedbackObserver() = default;
};

class TargetBitrateObserver {
 public:
  virtual void OnTargetBitrateAllocation(const VideoBitrateAllocation& allocation) = 0;
  virtual ~TargetBitrateObserver() = default;
};

class RtcpStatsObserver {
 public:
  virtual void OnReportStatistics(const RtcpStatistics& statistics, uint32_t source_ssrc) = 0;
  virtual void OnCnameChanged(const std::string& cname, uint32_t ssrc) = 0;
  virtual ~RtcpStatsObserver() = default;
};

class RtcpPacketTypeCounterObserver {
 public:
  virtual void OnPacketTypeCounters(uint32_t ssrc, const RtcpPacketTypeCounter& counter) = 0;
  virtual ~RtcpPacketTypeCounterObserver() = default;
};

// Statistics of the streams this module receives, for report blocks.
class ReceiveStatisticsProvider {
 public:
  virtual std::vector<uint32_t> ActiveSsrcs() = 0;
  // False when the stream has nothing to report; `reset` starts a new period.
  virtual bool GetStatistics(uint32_t ssrc, RtcpStatistics* statistics, bool reset) = 0;
  virtual ~ReceiveStatisticsProvider() = default;
};

}  // namespace webrtc_qos
