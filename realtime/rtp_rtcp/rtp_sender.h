#pragma once
// The send half of one RTP stream: numbers the media packets the audio or
// video sender builds, stamps their send times, keeps them in the packet
// history and queues them in the pacer or sends them straight away.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/critical_section.h"
#include "foundation/rtc_base/random.h"
#include "foundation/rtc_base/rate_statistics.h"
#include "realtime/call/engine_interfaces.h"
#include "realtime/call/rtp_records.h"
#include "realtime/rtp_rtcp/report_block.h"
#include "realtime/rtp_rtcp/rtp_header_extension_map.h"
#include "realtime/rtp_rtcp/rtp_packet.h"
#include "realtime/rtp_rtcp/rtp_packet_history.h"
#include "realtime/rtp_rtcp/rtp_sender_interfaces.h"
#include "realtime/rtp_rtcp/rtp_sender_records.h"

namespace webrtc {
class RateLimiter;
}  // namespace webrtc

namespace webrtc_qos {

struct QosEngineConfig;
class RTPSender;
class RTPSenderAudio;

// Storage values of the send calls.
enum StorageType : uint32_t { kDontRetransmit = 0, kAllowRetransmission = 1 };

// RTX mode bits.
enum RtxMode : uint32_t { kRtxOff = 0, kRtxRetransmitted = 1, kRtxRedundantPayloads = 2 };

using RtpVideoSenderFactory = std::function<std::unique_ptr<RtpVideoSenderInterface>(
    webrtc::Clock* clock, RTPSender* rtp_sender, QosEngineConfig* engine_config)>;

struct RtpSenderConfig {
  bool audio = false;
  bool screen = false;
  webrtc::Clock* clock = nullptr;
  Transport* outgoing_transport = nullptr;
  TransportFeedbackObserver* transport_feedback_observer = nullptr;
  RtpPacketSender* paced_sender = nullptr;
  TransportSequenceNumberAllocator* transport_sequence_number_allocator = nullptr;
  BitrateStatisticsObserver* send_bitrate_observer = nullptr;
  FrameCountObserver* send_frame_count_observer = nullptr;
  SendSideDelayObserver* send_side_delay_observer = nullptr;
  SendPacketObserver* send_packet_observer = nullptr;
  webrtc::RateLimiter* retransmission_rate_limiter = nullptr;
  OverheadObserver* overhead_observer = nullptr;
  // Asked for a key frame when a video frame cannot be packetised.
  RtcpIntraFrameObserver* intra_frame_observer = nullptr;
  int32_t qos_mode = 4;
  QosEngineConfig* engine_config = nullptr;
  // Builds the video sender of a video stream; without one the stream gets
  // the standard video sender.
  RtpVideoSenderFactory video_sender_factory;
};

struct RtpState {
  uint16_t sequence_number = 0;
  uint32_t start_timestamp = 0;
  uint32_t timestamp = 0;
  int64_t capture_time_ms = -1;
  int64_t last_timestamp_time_ms = -1;
  bool media_has_been_sent = false;
};

class RTPSender {
 public:
  static constexpr size_t kDefaultMaxPacketSize = 1472;
  static constexpr size_t kDefaultHistorySize = 600;

  explicit RTPSender(const RtpSenderConfig& config);
  ~RTPSender();
  RTPSender(const RTPSender&) = delete;
  RTPSender& operator=(const RTPSender&) = delete;

  int32_t RegisterPayload(const std::string& name, int8_t payload_type, uint32_t frequency,
                          uint64_t channels, uint32_t rate);
  int32_t DeRegisterSendPayload(int8_t payload_type);
  int8_t SendPayloadType() const;

  int32_t RegisterRtpHeaderExtension(uint32_t type, uint8_t id);
  bool IsRtpHeaderExtensionRegistered(uint32_t type) const;
  int32_t DeregisterRtpHeaderExtension(uint32_t type);

  void SetMaxRtpPacketSize(size_t max_packet_size);
  size_t MaxRtpPacketSize() const;

  void SetSSRC(uint32_t ssrc);
  uint32_t SSRC() const;
  void SetSequenceNumber(uint16_t seq);
  uint16_t SequenceNumber() const;
  void SetTimestampOffset(uint32_t timestamp);
  uint32_t TimestampOffset() const;
  void SetCsrcs(const std::vector<uint32_t>& csrcs);

  void SetRtxStatus(uint32_t mode);
  uint32_t RtxStatus() const;
  void SetRtxSsrc(uint32_t ssrc);
  uint32_t RtxSsrc() const;
  void SetRtxPayloadType(int payload_type, int8_t associated_payload_type);

  void SetSendingMediaStatus(bool enabled);
  bool SendingMedia() const;

  void SetStorePacketsStatus(bool enable, uint16_t number_to_store);
  bool StorePackets() const;

  bool SendOutgoingData(uint32_t frame_type, int8_t payload_type, uint32_t rtp_timestamp,
                        int64_t capture_time_ms, const uint8_t* payload, size_t payload_size,
                        const RTPFragmentationHeader* fragmentation,
                        const RTPVideoHeader* video_header, uint32_t* transport_frame_id_out);

  // For the audio and video senders.
  // Reuses a packet the history released when it can.
  std::unique_ptr<RtpPacketToSend> AllocatePacket();
  // Numbers the packet and adds the stream's time-stamp offset to its RTP
  // time stamp; false while media sending is off.
  bool AssignSequenceNumber(RtpPacketToSend* packet);
  uint16_t AllocateRealSn();
  bool SendToNetwork(std::unique_ptr<RtpPacketToSend> packet, uint32_t storage,
                     int32_t priority);
  bool SendToNetworkWithFrameInfo(std::unique_ptr<RtpPacketToSend> packet, uint32_t storage,
                                  int32_t priority, uint32_t frame_type, bool is_screen);

  // The pacer's callback.
  bool TimeToSendPacket(uint32_t ssrc, uint16_t sequence_number, int64_t capture_time_ms,
                        bool retransmission, const PacingInfo& pacing_info);

  size_t RtpHeaderLength() const;

  void GetDataCounters(StreamDataCounters* rtp_stats, StreamDataCounters* rtx_stats) const;
  void RegisterRtpStatisticsCallback(StreamDataCountersCallback* callback);
  StreamDataCountersCallback* GetRtpStatisticsCallback() const;
  void ProcessBitrate();
  uint32_t BitrateSent() const;
  uint32_t NackOverheadRate() const;
  uint32_t PaddingBitrateSent() const;
  uint32_t VideoBitrateSent() const;
  uint32_t FecOverheadRate() const;
  FrameCounts GetFrameCounts() const;

  void SetRtpState(const RtpState& state);
  RtpState GetRtpState() const;
  void SetRtxRtpState(const RtpState& state);
  RtpState GetRtxRtpState() const;

  void OnReceivedRtcpReportBlocks(const std::vector<ReceivedReportBlock>& report_blocks);
  void OnPacketsArrived(const std::vector<PacketArrival>& arrivals);
  bool IsHardwareEncoder() const;
  int32_t QosMode() const { return qos_mode_; }
  std::optional<uint32_t> FlexfecSsrc() const { return std::nullopt; }
  int64_t clock_delta_ms() const { return clock_delta_ms_; }
  bool audio_configured() const { return audio_configured_; }

  // Video protection and retransmission settings, kept by the video sender.
  void SetUlpfecConfig(int red_payload_type, int ulpfec_payload_type);
  void SetRsFecConfig(int red_payload_type, int rsfec_payload_type);
  // False for an audio stream.
  bool SetFecParameters(const FecProtectionParams& delta, const FecProtectionParams& key);
  // -1 without a video sender.
  int SelectiveRetransmissions() const;
  int SetSelectiveRetransmissions(uint32_t settings);

  // Retransmission and padding.
  static constexpr size_t kAudioResendCacheSize = 30;
  static constexpr int64_t kFailedResendLogIntervalMs = 60000;
  static constexpr size_t kMaxPaddingLength = 224;
  static constexpr size_t kMinAudioPaddingLength = 50;
  static constexpr int64_t kRecoveryRequestIntervalMs = 501;

  // Queues the stored packets of a NACK list again in the pacer.
  void OnReceivedNACK(const std::vector<uint16_t>& nack_sequence_numbers, int64_t avg_rtt_ms);
  // Bytes queued or sent, -1 on failure.
  int32_t ReSendPacket(std::unique_ptr<RtpPacketToSend> packet, int64_t min_resend_time_ms,
                       int64_t nack_round_id);
  std::vector<std::unique_ptr<RtpPacketToSend>> CollectNackedPackets(
      const std::vector<uint16_t>& nack_sequence_numbers, int64_t min_resend_time_ms);
  // RFC 4588 wrapping: null when the payload type has no RTX type or media
  // sending is off.
  std::unique_ptr<RtpPacketToSend> BuildRtxPacket(const RtpPacketToSend& packet);
  size_t TimeToSendPadding(size_t bytes, const PacingInfo& pacing_info);
  size_t TrySendRedundantPayloads(size_t bytes, const PacingInfo& pacing_info);
  size_t TrySendBestFittingPayloads(size_t bytes, const PacingInfo& pacing_info);
  // Padding-only packets; counts only what the transport took.
  size_t SendPadData(size_t bytes, const PacingInfo& pacing_info);
  // Keeps the transport-wide number of a packet the transport refused
  // (none for -1) for the next packet numbered.
  void KeepRefusedTransportNumber(int packet_id);
  bool NackResponseTimedOut();
  int64_t nack_round_id() const;
  size_t audio_resend_cache_size() const;

  int32_t SendTelephoneEvent(uint8_t key, uint16_t time_ms, uint8_t level);
  int32_t SetAudioLevel(uint8_t level_dbov);
  int32_t SetAudioRankingLevel(uint8_t level, float value);

  RtpPacketHistory* packet_history() { return &packet_history_; }
  RtpVideoSenderInterface* video_sender() { return video_.get(); }

 private:
  int32_t CheckPayloadType(int8_t payload_type, uint32_t* video_type);
  bool SendToNetworkInternal(std::unique_ptr<RtpPacketToSend> packet, uint32_t storage,
                             int32_t priority, bool with_frame_info, bool is_screen);
  bool PrepareAndSendPacket(std::unique_ptr<RtpPacketToSend> packet, bool send_over_rtx,
                            bool is_retransmit, const PacingInfo& pacing_info, bool is_padding);
  // With `scratch`, a packet sharing its bytes is stamped in that private
  // store instead of a fresh clone, and left with its own bytes.
  bool PrepareAndSendPacket(RtpPacketToSend* packet, bool send_over_rtx, bool is_retransmit,
                            const PacingInfo& pacing_info, bool is_padding,
                            rtc::CopyOnWriteBuffer* scratch);
  void StampSendTimes(RtpPacketToSend* packet, int64_t now_ms, int64_t offset_capture_time_ms,
                      bool always_offset) const;
  bool UpdateTransportSequenceNumber(RtpPacketToSend* packet, int* packet_id);
  void AddPacketToTransportFeedback(uint16_t packet_id, const RtpPacketToSend& packet,
                                    const PacingInfo& pacing_info);
  bool SendPacketToNetwork(const RtpPacketToSend& packet, PacketOptions options);
  void UpdateRtpOverhead(const RtpPacketToSend& packet);
  void UpdateRtpStats(const RtpPacketToSend& packet, bool is_rtx, bool is_retransmit,
                      bool is_padding);
  bool IsFecPacket(const RtpPacketToSend& packet) const;
  void UpdateDelayStatistics(int64_t capture_time_ms, int64_t now_ms);
  void NotifySendPacket(int packet_id, int64_t capture_time_ms);

  // Asks the pacer to shed queued video when the queues grow old.
  void DropVideoFrameIfNeed();
  void DropPacedTemporalLayers(bool is_screen);
  // For a key frame or an LTR-marked packet.
  void CleanPacedBuffers(bool is_screen);

  webrtc::Clock* const clock_;
  const int64_t clock_delta_ms_;
  webrtc::Random random_;
  const bool audio_configured_;
  const bool screen_configured_;
  const int32_t qos_mode_;
  QosEngineConfig* const engine_config_;
  std::unique_ptr<RTPSenderAudio> audio_;
  std::unique_ptr<RtpVideoSenderInterface> video_;
  RtpPacketSender* const paced_sender_;
  TransportSequenceNumberAllocator* const transport_sequence_number_allocator_;
  TransportFeedbackObserver* const transport_feedback_observer_;
  int64_t last_capture_time_ms_sent_ = 0;
  rtc::CriticalSection send_critsect_;
  Transport* const transport_;
  bool sending_media_ = true;
  size_t max_packet_size_ = kDefaultMaxPacketSize;
  int8_t last_payload_type_ = -1;
  std::map<int8_t, std::unique_ptr<PayloadRecord>> payload_type_map_;
  RtpHeaderExtensionMap rtp_header_extension_map_;
  PlayoutDelayOracle playout_delay_oracle_;
  RtpPacketHistory packet_history_;
  rtc::CriticalSection audio_resend_lock_;
  std::deque<std::unique_ptr<RtpPacketToSend>> audio_resend_cache_;
  // The pacer's callback fetches into and stamps in these, under
  // audio_resend_lock_, so a first send allocates nothing.
  RtpPacketToSend paced_packet_;
  rtc::CopyOnWriteBuffer paced_scratch_{size_t{0}, kDefaultMaxPacketSize};
  // Transport-wide numbers of packets the transport refused, oldest first,
  // under send_critsect_: the next packets this sender numbers take them
  // again, so the numbers handed on have no holes (the feedback would read
  // each hole as a lost packet).
  static constexpr size_t kMaxRefusedTransportNumbers = 64;
  std::deque<uint16_t> refused_transport_numbers_;

  rtc::CriticalSection statistics_crit_;
  std::map<int64_t, int> send_delays_;
  FrameCounts frame_counts_;
  uint16_t last_frame_count_seq_ = 0;
  bool frame_counted_ = false;
  StreamDataCounters rtp_stats_;
  StreamDataCounters rtx_rtp_stats_;
  StreamDataCountersCallback* rtp_stats_callback_ = nullptr;
  mutable webrtc::RateStatistics total_bitrate_sent_;
  mutable webrtc::RateStatistics nack_bitrate_sent_;
  mutable webrtc::RateStatistics padding_bitrate_sent_;
  webrtc::RateStatistics padding_packet_rate_;
  FrameCountObserver* const frame_count_observer_;
  SendSideDelayObserver* const send_side_delay_observer_;
  SendPacketObserver* const send_packet_observer_;
  BitrateStatisticsObserver* const bitrate_observer_;

  uint32_t timestamp_offset_ = 0;
  bool sequence_number_forced_ = false;
  uint16_t sequence_number_ = 0;
  uint16_t sequence_number_rtx_ = 0;
  uint16_t real_sn_counter_ = 0;
  std::optional<uint32_t> ssrc_;
  uint32_t last_rtp_timestamp_ = 0;
  int64_t capture_time_ms_ = 0;
  int64_t last_timestamp_time_ms_ = 0;
  bool media_has_been_sent_ = false;
  bool last_packet_marker_bit_ = false;
  std::vector<uint32_t> csrcs_;
  uint32_t rtx_mode_ = kRtxOff;
  std::optional<uint32_t> ssrc_rtx_;
  std::map<int8_t, uint8_t> rtx_payload_type_map_;
  size_t last_rtp_overhead_ = 0;
  webrtc::RateLimiter* const retransmission_rate_limiter_;
  OverheadObserver* const overhead_observer_;
  const bool send_side_bwe_with_overhead_;
  int32_t rsfec_payload_type_ = -1;
  bool audio_twcc_logged_ = false;
  // Counted on the encoder's and the pacer's threads.
  std::atomic<uint32_t> audio_packets_sent_{0};
  std::atomic<uint32_t> video_key_packets_sent_{0};
  bool is_hardware_encoder_ = false;

  // Retransmission state.
  mutable rtc::CriticalSection nack_lock_;
  int64_t nack_round_id_ = 0;
  std::atomic<int64_t> nack_avg_rtt_ms_{0};
  uint32_t failed_resend_count_ = 0;
  int64_t last_failed_resend_log_ms_ = 0;
  int32_t last_failed_resend_seq_ = -1;
  // Shedding state, on the thread that queues packets.
  rtc::CriticalSection shed_lock_;
  bool recovery_request_pending_ = false;
  int64_t last_recovery_report_ms_ = 0;
  std::optional<int64_t> last_pacer_queue_delete_time_;
};

}  // namespace webrtc_qos
