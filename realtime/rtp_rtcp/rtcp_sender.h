#pragma once
// The send half of RTCP for one stream: schedules the regular reports and,
// on each request, builds one compound datagram from the pending kinds (SR or
// RR first, BYE last), split at the maximum datagram size and sent through
// the transport, with extra copies of NACK datagrams on lossy links. Also
// sends transport-wide feedback and Snfs messages on their own.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/rtc_base/random.h"
#include "realtime/call/rtp_records.h"
#include "realtime/rtp_rtcp/rtcp_kind.h"
#include "realtime/rtp_rtcp/rtcp_observers.h"
#include "realtime/rtp_rtcp/rtcp_packet/extended_reports.h"
#include "realtime/rtp_rtcp/rtcp_packet/feedback_packets.h"
#include "realtime/rtp_rtcp/rtcp_packet/report_packets.h"

namespace webrtc {
class Clock;
}  // namespace webrtc

namespace webrtc_qos {

struct QosEngineConfig;
class NotifyCallback;
class Transport;
namespace rtcp {
class Snfs;
class TransportFeedback;
}  // namespace rtcp

enum class RtcpMode : uint32_t { kOff = 0, kCompound = 1, kReducedSize = 2 };

// What the sender reads of the bounding set through its module (which asks
// its RTCP receiver); called with the sender lock held.
class RtcpBoundingSetSource {
 public:
  virtual std::vector<rtcp::TmmbItem> GetTmmbnBoundingSet(bool* tmmbr_owner) = 0;
  virtual ~RtcpBoundingSetSource() = default;
};

// The module's view of the stream, made for every compound.
struct RtcpFeedbackState {
  uint8_t send_payload_type = 0xFF;
  uint32_t packets_sent = 0;
  uint64_t media_bytes_sent = 0;
  uint32_t send_bitrate = 0;  // bps
  uint32_t last_rr_ntp_secs = 0;
  uint32_t last_rr_ntp_frac = 0;
  uint32_t remote_sr = 0;  // compact NTP of the last received SR
  bool has_last_xr_rr = false;
  rtcp::ReceiveTimeInfo last_xr_rr;
  RtcpBoundingSetSource* module = nullptr;
};

class RTCPSender {
 public:
  static constexpr size_t kMaxCsrcCnames = 30;
  static constexpr size_t kMaxReportBlocks = 31;

  // `config` must be present; the others may be null except clock and transport.
  RTCPSender(bool audio, webrtc::Clock* clock, ReceiveStatisticsProvider* receive_statistics,
             RtcpPacketTypeCounterObserver* packet_type_counter_observer, Transport* transport,
             NotifyCallback* notify_callback, int32_t qos_mode, const QosEngineConfig* config);
  ~RTCPSender();
  RTCPSender(const RTCPSender&) = delete;
  RTCPSender& operator=(const RTCPSender&) = delete;

  RtcpMode GetMode() const;
  void SetMode(RtcpMode mode);
  bool IsSending() const;
  // Going from sending to not sending with RTCP on sends a BYE compound.
  int32_t SetSending(const RtcpFeedbackState& feedback_state, bool sending);

  // 0 when something was sent, -1 otherwise.
  int32_t SendRtcpKind(const RtcpFeedbackState& feedback_state, uint32_t kind,
                       int32_t nack_size = 0, const uint16_t* nack_list = nullptr,
                       uint64_t picture_id = 0);
  int32_t SendCompound(const RtcpFeedbackState& feedback_state, const std::vector<uint32_t>& kinds,
                       int32_t nack_size = 0, const uint16_t* nack_list = nullptr,
                       uint64_t picture_id = 0);

  bool IsTimeToSendReport(bool send_keyframe_before_rtp) const;

  bool IsRembEnabled() const;
  void SetRembEnabled(bool enabled);
  void SetRembData(uint32_t bitrate_bps, const std::vector<uint32_t>& ssrcs);
  bool IsTmmbrEnabled() const;
  void SetTmmbrEnabled(bool enabled);
  void SetTmmbrTarget(uint32_t target_bitrate_bps);
  void SetBoundingSet(std::vector<rtcp::TmmbItem> bounding_set);
  void SetMaxPacketSize(size_t max_packet_size);

  void SetTimestampOffset(uint32_t timestamp_offset);
  // A negative capture time stands for now.
  void SetLastRtpTime(uint32_t rtp_timestamp, int64_t capture_time_ms, int8_t payload_type);
  void SetRtpClockRate(int8_t payload_type, int rtp_clock_rate_hz);

  uint32_t GetSsrc() const;
  void SetSsrc(uint32_t ssrc);
  void SetRemoteSsrc(uint32_t ssrc);
  // -1 for a missing name or one of 256 bytes or more (SDES cannot carry it).
  int32_t SetCname(const char* cname);
  // -1 once 30 are stored.
  int32_t AddCsrcCname(uint32_t ssrc, const char* cname);
  int32_t RemoveCsrcCname(uint32_t ssrc);
  void SetCsrcs(const std::vector<uint32_t>& csrcs);

  // -1 for a length that is not a multiple of 4.
  int32_t SetApplicationSpecificData(uint8_t sub_type, uint32_t name, const uint8_t* data,
                                     uint16_t length);
  int32_t SetVoipMetric(const rtcp::VoipMetric& voip_metric);
  bool IsXrReferenceTimeEnabled() const;
  void SetXrReferenceTimeEnabled(bool enabled);
  void SetTargetBitrateAllocation(const VideoBitrateAllocation& allocation);

  bool SendFeedbackPacket(const rtcp::TransportFeedback& packet);
  bool SendSnfsPacket(const rtcp::Snfs& packet);
  void AckSnfs(uint16_t msgid, uint32_t media_ssrc, uint32_t value);

  RtcpPacketTypeCounter packet_type_counter() const;
  int64_t next_time_to_send_rtcp_ms() const;

 private:
  struct BuildContext;
  class PacketContainer;
  using Builder = std::unique_ptr<rtcp::RtcpPacket> (RTCPSender::*)(const BuildContext&);

  bool SendStandalone(const rtcp::RtcpPacket& packet);
  void ScheduleReport(const RtcpFeedbackState& feedback_state);
  bool AddReceptionReport(const RtcpFeedbackState& feedback_state, uint32_t ssrc,
                          const RtcpStatistics& statistics);

  std::unique_ptr<rtcp::RtcpPacket> BuildSR(const BuildContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildRR(const BuildContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildSDES(const BuildContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildBYE(const BuildContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildPLI(const BuildContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildNACK(const BuildContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildFIR(const BuildContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildTMMBR(const BuildContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildTMMBN(const BuildContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildAPP(const BuildContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildVBCM(const BuildContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildRPSI(const BuildContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildREMB(const BuildContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildXR(const BuildContext& ctx);

  const bool audio_;
  webrtc::Clock* const clock_;
  ReceiveStatisticsProvider* const receive_statistics_;
  RtcpPacketTypeCounterObserver* const packet_type_counter_observer_;
  Transport* const transport_;
  NotifyCallback* const notify_callback_;
  const int32_t qos_mode_;
  const QosEngineConfig* const config_;
  std::map<uint32_t, Builder> builders_;

  mutable std::mutex lock_;
  webrtc::Random random_;
  RtcpMode mode_ = RtcpMode::kOff;
  bool sending_ = false;
  bool remb_enabled_ = false;
  int64_t next_time_to_send_rtcp_ms_ = 0;

  uint32_t timestamp_offset_ = 0;
  uint32_t last_rtp_timestamp_ = 0;
  int64_t last_frame_capture_time_ms_ = -1;
  int last_payload_type_ = -1;
  std::map<int8_t, int> rtp_clock_rates_khz_;

  uint32_t ssrc_ = 0;
  uint32_t remote_ssrc_ = 0;
  std::string cname_;
  std::map<uint32_t, std::string> csrc_cnames_;
  std::vector<uint32_t> csrcs_;
  std::map<uint32_t, rtcp::ReportBlock> report_blocks_;

  uint8_t sequence_number_fir_ = 0;
  uint32_t remb_bitrate_ = 0;
  std::vector<uint32_t> remb_ssrcs_;
  std::vector<rtcp::TmmbItem> tmmbn_to_send_;
  uint32_t tmmbr_send_bps_ = 0;
  size_t max_packet_size_ = 1472;

  uint8_t app_sub_type_ = 0;
  uint32_t app_name_ = 0;
  std::vector<uint8_t> app_data_;

  bool xr_send_receiver_reference_time_enabled_ = false;
  std::optional<rtcp::VoipMetric> xr_voip_metric_;
  std::optional<VideoBitrateAllocation> video_bitrate_allocation_;

  uint16_t nack_build_count_ = 0;
  RtcpPacketTypeCounter packet_type_counter_;
  NackRequestStats nack_stats_;
  PendingRtcpFlags flags_;
};

// Writes runs of consecutive numbers as "first-last", items joined by ",".
class NackRangeFormatter {
 public:
  void Push(uint16_t number);
  std::string Text() const;

 private:
  std::string text_;
  bool open_ = false;
  uint16_t first_ = 0;
  uint16_t last_ = 0;
};

}  // namespace webrtc_qos
