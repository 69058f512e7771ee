/*
 * Declares the module's interface along with the records and callbacks it is built from; apart
 * from constants and defaults there is no behaviour here. A stream fills in a Configuration,
 * passes it to CreateRtpRtcp() and owns what comes back. Media to send then enters through
 * SendOutgoingData(), the TimeToSend pair lets a pacer decide when packets leave, and received
 * RTCP enters through IncomingRtcpPacket(). Methods near the end, such as OnReceivedNack(), take
 * feedback that is already parsed. A new pure virtual method has to be implemented by each
 * concrete subclass, test doubles included.
 */
#pragma once
// The per-stream RTP/RTCP module as its users (send streams, packet router)
// see it, and what a stream fills in to create one.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "realtime/call/engine_interfaces.h"
#include "realtime/call/rtp_records.h"
#include "realtime/rtp_rtcp/process_thread.h"
#include "realtime/rtp_rtcp/rtcp_observers.h"
#include "realtime/rtp_rtcp/rtcp_packet/extended_reports.h"
#include "realtime/rtp_rtcp/rtcp_packet/feedback_packets.h"
#include "realtime/rtp_rtcp/rtcp_receiver.h"
#include "realtime/rtp_rtcp/rtcp_sender.h"
#include "realtime/rtp_rtcp/rtp_packet_history.h"
#include "realtime/rtp_rtcp/rtp_sender.h"
#include "realtime/rtp_rtcp/rtp_sender_interfaces.h"

namespace webrtc {
// Only pointers to these two appear below, so declarations are enough.
class Clock;
class RateLimiter;
}  // namespace webrtc

namespace webrtc_qos {

struct QosEngineConfig;
namespace rtcp {
class Snfs;
class TransportFeedback;
}  // namespace rtcp

// The RTT the module hands on and reads back.
class RtcpRttStats {
 public:
  // One half of an exchange in milliseconds: the module reports an RTT here and reads a value back
  // through LastProcessedRtt().
  virtual void OnRttUpdate(int64_t rtt_ms) = 0;
  virtual int64_t LastProcessedRtt() const = 0;
  virtual ~RtcpRttStats() = default;
};

// A receive-side estimator, asked for the TMMBR target.
class RemoteBitrateEstimator {
 public:
  // Both results come back through the pointers, so the bool has to be checked before they are
  // used.
  virtual bool LatestEstimate(std::vector<uint32_t>* ssrcs, uint32_t* bitrate_bps) const = 0;
  virtual ~RemoteBitrateEstimator() = default;
};

struct AudioCodecRecord {
  // RTP payload types have 7 bits, 0 to 127, so a signed byte holds them all and -1 is free for
  // one that isn't set.
  int8_t payload_type = -1;
  std::string name;
  uint32_t frequency = 0;
  uint64_t channels = 0;
  int32_t rate = 0;
};

struct VideoCodecRecord {
  std::string name;
  int8_t payload_type = -1;
};

class RtpRtcp : public Module {
 public:
  static constexpr size_t kDefaultMaxRtpPacketSize = 1460;
  // At this limit 600 sequence numbers, for example, would take three packets: 253, 253 and 94.
  static constexpr size_t kMaxNackNumbersPerPacket = 253;

  // The raw pointers start out null and the struct frees none of them: whoever fills it in keeps
  // ownership, and what the module goes on using has to outlive it.
  struct Configuration {
    bool audio = false;
    bool receiver_only = false;
    bool screen = false;
    webrtc::Clock* clock = nullptr;  // the real-time clock when null
    ReceiveStatisticsProvider* receive_statistics = nullptr;
    Transport* outgoing_transport = nullptr;
    RtcpIntraFrameObserver* intra_frame_observer = nullptr;
    RtcpBandwidthObserver* bandwidth_callback = nullptr;
    TransportFeedbackObserver* transport_feedback_observer = nullptr;
    TargetBitrateObserver* target_bitrate_observer = nullptr;
    RtcpRttStats* rtt_stats = nullptr;
    RtcpPacketTypeCounterObserver* rtcp_packet_type_counter_observer = nullptr;
    RemoteBitrateEstimator* remote_bitrate_estimator = nullptr;
    RtpPacketSender* paced_sender = nullptr;
    TransportSequenceNumberAllocator* transport_sequence_number_allocator = nullptr;
    BitrateStatisticsObserver* send_bitrate_observer = nullptr;
    FrameCountObserver* send_frame_count_observer = nullptr;
    SendSideDelayObserver* send_side_delay_observer = nullptr;
    NotifyCallback* notify_callback = nullptr;  // RTCP sender
    SendPacketObserver* send_packet_observer = nullptr;
    OverheadObserver* overhead_observer = nullptr;
    webrtc::RateLimiter* retransmission_rate_limiter = nullptr;
    int32_t qos_mode = 4;
    QosEngineConfig* engine_config = nullptr;
    std::string track_label;  // at most 127 characters are kept
    // Replaces the standard video sender (tests).
    RtpVideoSenderFactory video_sender_factory;
  };

  // The caller becomes the sole owner and sees the interface alone, so the implementing class can
  // change without touching callers.
  static std::unique_ptr<RtpRtcp> CreateRtpRtcp(const Configuration& configuration);

  virtual int32_t IncomingRtcpPacket(const uint8_t* packet, size_t length) = 0;
  virtual void SetRemoteSSRC(uint32_t ssrc) = 0;
  virtual int32_t SetMaxTransferUnit(size_t size) = 0;
  virtual void SetMaxRtpPacketSize(size_t size) = 0;
  virtual size_t MaxRtpPacketSize() const = 0;
  virtual void RegisterRtcpPayloadFrequency(int8_t payload_type, int frequency_hz) = 0;
  virtual int32_t RegisterSendPayload(const AudioCodecRecord& codec) = 0;
  virtual int32_t RegisterSendPayload(const VideoCodecRecord& codec) = 0;
  virtual int32_t RegisterVideoSendPayload(int8_t payload_type, const char* payload_name) = 0;
  virtual int32_t DeRegisterSendPayload(int8_t payload_type) = 0;
  // Type first, then id, the reverse of RtpHeaderExtensionMap::RegisterByType(id, type). Integers
  // convert silently, so swapped arguments compile: (3, 5) is type 3 under id 5 here, and the
  // other way round there.
  virtual int32_t RegisterSendRtpHeaderExtension(uint32_t type, uint8_t id) = 0;
  virtual int32_t DeregisterSendRtpHeaderExtension(uint32_t type) = 0;
  virtual bool HasBweExtensions() const = 0;
  virtual uint32_t StartTimestamp() const = 0;
  virtual void SetStartTimestamp(uint32_t timestamp) = 0;
  // 16 bits, so 65535 is followed by 0 and a plain < can't order two numbers across the wrap.
  virtual uint16_t SequenceNumber() const = 0;
  virtual void SetSequenceNumber(uint16_t seq) = 0;
  virtual void SetRtpState(const RtpState& state) = 0;
  virtual void SetRtxState(const RtpState& state) = 0;
  // Returned by value, so a stream can save the state and set it on a module created later; RTX
  // has its own pair of methods for this.
  virtual RtpState GetRtpState() const = 0;
  virtual RtpState GetRtxState() const = 0;
  virtual uint32_t SSRC() const = 0;
  virtual void SetSSRC(uint32_t ssrc) = 0;
  virtual void SetCsrcs(const std::vector<uint32_t>& csrcs) = 0;
  virtual void SetRtxSendStatus(uint32_t mode) = 0;
  virtual uint32_t RtxSendStatus() const = 0;
  virtual void SetRtxSsrc(uint32_t ssrc) = 0;
  // payload_type is the one the RTX packets carry, associated_payload_type that of the media they
  // repeat; both are integers, so a swap compiles.
  virtual void SetRtxSendPayloadType(int payload_type, int8_t associated_payload_type) = 0;
  // Empty means that there is no such SSRC; a plain integer couldn't say so, as 0 is a possible
  // SSRC.
  virtual std::optional<uint32_t> FlexfecSsrc() const = 0;
  virtual int32_t SetSendingStatus(bool sending) = 0;
  virtual bool Sending() const = 0;
  // A switch of its own beside SetSendingStatus(), with its own getter, so neither getter stands
  // in for the other.
  virtual void SetSendingMediaStatus(bool sending) = 0;
  virtual bool SendingMedia() const = 0;
  virtual void BitrateSent(uint32_t* total, uint32_t* video, uint32_t* fec, uint32_t* nack,
                           uint32_t* padding) const = 0;
  virtual bool SendOutgoingData(uint32_t frame_type, int8_t payload_type, uint32_t timestamp,
                                int64_t capture_time_ms, const uint8_t* payload,
                                size_t payload_size, const RTPFragmentationHeader* fragmentation,
                                const RTPVideoHeader* video_header, uint32_t* frame_id_out) = 0;
  // No bytes are passed, just SSRC and sequence number, so the module has to find the packet among
  // those it kept.
  virtual bool TimeToSendPacket(uint32_t ssrc, uint16_t sequence_number, int64_t capture_time_ms,
                                bool retransmission, const PacingInfo& pacing_info) = 0;
  virtual size_t TimeToSendPadding(size_t bytes, const PacingInfo& pacing_info) = 0;
  virtual void RegisterSendChannelRtpStatisticsCallback(StreamDataCountersCallback* callback) = 0;
  virtual StreamDataCountersCallback* GetSendChannelRtpStatisticsCallback() const = 0;
  virtual RtcpMode RTCP() const = 0;
  virtual void SetRTCPStatus(RtcpMode mode) = 0;
  virtual int32_t SetCNAME(const char* cname) = 0;
  // C++ treats the array parameter as a plain pointer, so the 256 is a demand on the caller, not a
  // check. It is enough for the longest SDES item, 255 bytes, plus a terminating zero.
  virtual int32_t RemoteCNAME(uint32_t remote_ssrc, char cname[256]) const = 0;
  // NTP time is split into whole seconds and a 32-bit binary fraction: 0x80000000 in a frac field
  // is half a second.
  virtual int32_t RemoteNTP(uint32_t* received_ntp_secs, uint32_t* received_ntp_frac,
                            uint32_t* rtcp_arrival_time_secs, uint32_t* rtcp_arrival_time_frac,
                            uint32_t* rtcp_timestamp) const = 0;
  virtual int32_t AddMixedCNAME(uint32_t ssrc, const char* cname) = 0;
  virtual int32_t RemoveMixedCNAME(uint32_t ssrc) = 0;
  virtual int32_t RTT(uint32_t remote_ssrc, int64_t* rtt, int64_t* avg_rtt, int64_t* min_rtt,
                      int64_t* max_rtt) const = 0;
  virtual int32_t SendRTCP(uint32_t packet_type) = 0;
  virtual int32_t SendCompoundRTCP(const std::vector<uint32_t>& packet_types) = 0;
  virtual int32_t SendRTCPReferencePictureSelection(uint64_t picture_id) = 0;
  virtual int32_t SendRTCPVbcm(uint64_t value) = 0;
  virtual void SetOpaqueValue(uint64_t value) = 0;
  virtual uint64_t OpaqueValue() const = 0;
  virtual int32_t DataCountersRTP(size_t* bytes_sent, uint32_t* packets_sent) const = 0;
  virtual int32_t DataCountersDetailed(size_t* bytes_sent, size_t* media_bytes,
                                       size_t* padding_bytes, uint32_t* packets_sent) const = 0;
  virtual void GetSendStreamDataCounters(StreamDataCounters* rtp,
                                         StreamDataCounters* rtx) const = 0;
  virtual void NackStatistics(bool own_stream, uint32_t ssrc, uint32_t* requests,
                              uint32_t* unique_requests, uint32_t* lists) const = 0;
  virtual int32_t RemoteRTCPSenderInfo(RemoteSenderInfo* info) const = 0;
  virtual int32_t RemoteRTCPStat(std::vector<ReceivedReportBlock>* blocks) const = 0;
  // As RTCP APP defines it, sub_type has 5 bits (0 to 31), name is four ASCII characters in one
  // 32-bit value, and the data has to be a multiple of 4 bytes long.
  virtual int32_t SetAppSpecificData(uint8_t sub_type, uint32_t name, const uint8_t* data,
                                     uint16_t length) = 0;
  virtual int32_t SetVoipMetric(const rtcp::VoipMetric& metric) = 0;
  virtual void SetRtcpXrRrtrStatus(bool enable) = 0;
  virtual bool RtcpXrRrtrStatus() const = 0;
  virtual bool REMB() const = 0;
  virtual void SetREMBStatus(bool enable) = 0;
  virtual void SetREMBData(uint32_t bitrate_bps, const std::vector<uint32_t>& ssrcs) = 0;
  virtual bool TMMBR() const = 0;
  virtual void SetTMMBRStatus(bool enable) = 0;
  virtual int SelectiveRetransmissions() const = 0;
  virtual int SetSelectiveRetransmissions(uint8_t settings) = 0;
  // size counts sequence numbers, not bytes. SendNack() takes a vector instead and is a separate
  // method, not an overload.
  virtual int32_t SendNACK(const uint16_t* nack_list, uint16_t size) = 0;
  virtual int32_t SendNack(const std::vector<uint16_t>& sequence_numbers) = 0;
  virtual void SetStorePacketsStatus(bool enable, uint16_t number_to_store) = 0;
  virtual bool StorePackets() const = 0;
  virtual void RegisterRtcpStatisticsCallback(RtcpStatsObserver* callback) = 0;
  virtual RtcpStatsObserver* GetRtcpStatisticsCallback() = 0;
  virtual bool SendFeedbackPacket(const rtcp::TransportFeedback& packet) = 0;
  virtual bool SendSnfsPacket(const rtcp::Snfs& packet) = 0;
  virtual int32_t SetVideoBitrateAllocation(const VideoBitrateAllocation& allocation) = 0;
  virtual int32_t CheckAudio() const = 0;
  virtual int32_t SendTelephoneEventOutband(uint8_t key, uint16_t time_ms, uint8_t level) = 0;
  // In the RTP audio level extension the level is the distance below full scale: 0 is the loudest
  // and 127 the quietest, so a larger value means softer sound.
  virtual int32_t SetAudioLevel(uint8_t level_dbov) = 0;
  virtual int32_t SetAudioRankingLevel(uint8_t level, float value) = 0;
  virtual void SetUlpfecConfig(int red_payload_type, int ulpfec_payload_type) = 0;
  virtual void SetRsFecConfig(int red_payload_type, int rsfec_payload_type) = 0;
  // Key frames get parameters of their own, since a loss in one also spoils the delta frames that
  // depend on it.
  virtual bool SetFecParameters(const FecProtectionParams& delta,
                                const FecProtectionParams& key) = 0;
  virtual int32_t SetKeyFrameRequestMethod(uint32_t method) = 0;
  virtual int32_t RequestKeyFrame() = 0;
  virtual void OnPacketArrive(const std::vector<PacketArrival>& arrivals) = 0;
  virtual bool NackResponseTimedOut() = 0;
  virtual bool IsHardwareEncoder() = 0;
  // Taken by value, so a caller that is done with its vector can move it in.
  virtual void SetTmmbn(std::vector<rtcp::TmmbItem> bounding_set) = 0;
  virtual void OnReceivedNack(const std::vector<uint16_t>& nack_sequence_numbers) = 0;
  virtual void OnReceivedRtcpReportBlocks(const std::vector<ReceivedReportBlock>& blocks) = 0;
  virtual int32_t OnRequestSendReport() = 0;
  virtual void SnfsAcknowledge(uint16_t msgid, uint32_t media_ssrc, uint32_t value) = 0;
};

}  // namespace webrtc_qos
