/*
 * Joins the parts of one stream so that they can feed each other. Outgoing media enters through
 * SendOutgoingData, which may let a due report go out ahead of the frame. Incoming RTCP enters
 * through IncomingRtcpPacket, and what the receiver finds there returns through its callbacks such
 * as OnNackList and OnReportBlocks. The RTCP sender reads the module's current state through the
 * feedback state and the bounding-set source. Process does the timed work and has to be called
 * again and again; the NACK counts and the RTT sit beside locks of their own.
 */
#pragma once
// The per-stream module: one RTP sender, one RTCP sender and one RTCP
// receiver behind one facade. Its own decisions: the report trigger on
// outgoing media, incoming NACK handling, the key-frame request method, the
// RTT it keeps and the periodic Process work.
#include <memory>
#include <mutex>

#include "foundation/rtc_base/critical_section.h"
#include "realtime/rtp_rtcp/rtcp_receiver.h"
#include "realtime/rtp_rtcp/rtcp_sender.h"
#include "realtime/rtp_rtcp/rtp_rtcp.h"
#include "realtime/rtp_rtcp/rtp_sender.h"

namespace webrtc_qos {

// Has three roles: the full interface for its owner, the callback target of its own RTCP receiver,
// and the bounding-set source for its RTCP sender. It can be neither copied nor moved, since it
// holds a mutex and const members.
class ModuleRtpRtcpImpl : public RtpRtcp,
                          public RTCPReceiver::ModuleRtpRtcp,
                          public RtcpBoundingSetSource {
 public:
  // The wait is counted from the last Process call, not from a fixed grid. At 3 ms after creation
  // 2 ms are left; a Process call at that point starts a full 5 ms again.
  static constexpr int64_t kProcessIntervalMs = 5;

  explicit ModuleRtpRtcpImpl(const Configuration& configuration);
  ~ModuleRtpRtcpImpl() override;

  // Module.
  int64_t TimeUntilNextProcess() override;
  void Process() override;
  // Being attached to a process thread changes nothing here, so no handle to the thread is kept.
  void ProcessThreadAttached(ProcessThread*) override {}

  // A null, empty packet gives -1. A NACK in the packet is already counted in NackStatistics when
  // the call returns.
  int32_t IncomingRtcpPacket(const uint8_t* packet, size_t length) override;
  void SetRemoteSSRC(uint32_t ssrc) override;
  // The size is used as it is, with no header taken off: after 1200, MaxRtpPacketSize also answers
  // 1200. Before any call the limit is 1460.
  int32_t SetMaxTransferUnit(size_t size) override;
  void SetMaxRtpPacketSize(size_t size) override;
  size_t MaxRtpPacketSize() const override;
  void RegisterRtcpPayloadFrequency(int8_t payload_type, int frequency_hz) override;
  int32_t RegisterSendPayload(const AudioCodecRecord& codec) override;
  int32_t RegisterSendPayload(const VideoCodecRecord& codec) override;
  // Gives -1 for a null name, and for a payload type already taken under another name: with 96
  // registered as H264, a later HEVC on 96 is refused and logged.
  int32_t RegisterVideoSendPayload(int8_t payload_type, const char* payload_name) override;
  int32_t DeRegisterSendPayload(int8_t payload_type) override;
  int32_t RegisterSendRtpHeaderExtension(uint32_t type, uint8_t id) override;
  int32_t DeregisterSendRtpHeaderExtension(uint32_t type) override;
  bool HasBweExtensions() const override;
  uint32_t StartTimestamp() const override;
  void SetStartTimestamp(uint32_t timestamp) override;
  uint16_t SequenceNumber() const override;
  void SetSequenceNumber(uint16_t seq) override;
  void SetRtpState(const RtpState& state) override;
  void SetRtxState(const RtpState& state) override;
  RtpState GetRtpState() const override;
  RtpState GetRtxState() const override;
  uint32_t SSRC() const override;
  void SetSSRC(uint32_t ssrc) override;
  void SetCsrcs(const std::vector<uint32_t>& csrcs) override;
  void SetRtxSendStatus(uint32_t mode) override;
  uint32_t RtxSendStatus() const override;
  void SetRtxSsrc(uint32_t ssrc) override;
  void SetRtxSendPayloadType(int payload_type, int8_t associated_payload_type) override;
  std::optional<uint32_t> FlexfecSsrc() const override;
  // Setting the status that already holds sends nothing. Going from sending to not sending emits
  // an RTCP BYE. Media has its own switch, SetSendingMediaStatus, so a normal sender sets both.
  int32_t SetSendingStatus(bool sending) override;
  bool Sending() const override;
  void SetSendingMediaStatus(bool sending) override;
  bool SendingMedia() const override;
  void BitrateSent(uint32_t* total, uint32_t* video, uint32_t* fec, uint32_t* nack,
                   uint32_t* padding) const override;
  // The report decision comes before the frame's packets, so an early sender report precedes the
  // frame on the wire. With a report due at 500 ms, a key frame at 420 ms brings it forward and a
  // plain delta frame does not. frame_id_out may be null.
  bool SendOutgoingData(uint32_t frame_type, int8_t payload_type, uint32_t timestamp,
                        int64_t capture_time_ms, const uint8_t* payload, size_t payload_size,
                        const RTPFragmentationHeader* fragmentation,
                        const RTPVideoHeader* video_header, uint32_t* frame_id_out) override;
  // Answers true on a receiver-only module, although there is nothing to send.
  bool TimeToSendPacket(uint32_t ssrc, uint16_t sequence_number, int64_t capture_time_ms,
                        bool retransmission, const PacingInfo& pacing_info) override;
  size_t TimeToSendPadding(size_t bytes, const PacingInfo& pacing_info) override;
  void RegisterSendChannelRtpStatisticsCallback(StreamDataCountersCallback* callback) override;
  StreamDataCountersCallback* GetSendChannelRtpStatisticsCallback() const override;
  RtcpMode RTCP() const override;
  void SetRTCPStatus(RtcpMode mode) override;
  int32_t SetCNAME(const char* cname) override;
  int32_t RemoteCNAME(uint32_t remote_ssrc, char cname[256]) const override;
  int32_t RemoteNTP(uint32_t* received_ntp_secs, uint32_t* received_ntp_frac,
                    uint32_t* rtcp_arrival_time_secs, uint32_t* rtcp_arrival_time_frac,
                    uint32_t* rtcp_timestamp) const override;
  int32_t AddMixedCNAME(uint32_t ssrc, const char* cname) override;
  int32_t RemoveMixedCNAME(uint32_t ssrc) override;
  // Falls back to the stored rtt_ms_ when the receiver has no figure for remote_ssrc. Outputs that
  // are not wanted may be null.
  int32_t RTT(uint32_t remote_ssrc, int64_t* rtt, int64_t* avg_rtt, int64_t* min_rtt,
              int64_t* max_rtt) const override;
  int32_t SendRTCP(uint32_t packet_type) override;
  int32_t SendCompoundRTCP(const std::vector<uint32_t>& packet_types) override;
  int32_t SendRTCPReferencePictureSelection(uint64_t picture_id) override;
  int32_t SendRTCPVbcm(uint64_t value) override;
  void SetOpaqueValue(uint64_t value) override { opaque_value_ = value; }
  uint64_t OpaqueValue() const override { return opaque_value_; }
  int32_t DataCountersRTP(size_t* bytes_sent, uint32_t* packets_sent) const override;
  int32_t DataCountersDetailed(size_t* bytes_sent, size_t* media_bytes, size_t* padding_bytes,
                               uint32_t* packets_sent) const override;
  void GetSendStreamDataCounters(StreamDataCounters* rtp, StreamDataCounters* rtx) const override;
  // With own_stream true this reads the NACKs received for our SSRC, with false those we sent to
  // the remote SSRC. If ssrc does not fit the chosen direction, the outputs keep their old values.
  void NackStatistics(bool own_stream, uint32_t ssrc, uint32_t* requests,
                      uint32_t* unique_requests, uint32_t* lists) const override;
  int32_t RemoteRTCPSenderInfo(RemoteSenderInfo* info) const override;
  int32_t RemoteRTCPStat(std::vector<ReceivedReportBlock>* blocks) const override;
  int32_t SetAppSpecificData(uint8_t sub_type, uint32_t name, const uint8_t* data,
                             uint16_t length) override;
  int32_t SetVoipMetric(const rtcp::VoipMetric& metric) override;
  void SetRtcpXrRrtrStatus(bool enable) override;
  bool RtcpXrRrtrStatus() const override;
  bool REMB() const override;
  void SetREMBStatus(bool enable) override;
  void SetREMBData(uint32_t bitrate_bps, const std::vector<uint32_t>& ssrcs) override;
  bool TMMBR() const override;
  void SetTMMBRStatus(bool enable) override;
  int SelectiveRetransmissions() const override;
  int SetSelectiveRetransmissions(uint8_t settings) override;
  // At most 253 numbers go out per call, but the statistics count the full list: 300 numbers add
  // 300 requests and one list.
  int32_t SendNACK(const uint16_t* nack_list, uint16_t size) override;
  int32_t SendNack(const std::vector<uint16_t>& sequence_numbers) override;
  void SetStorePacketsStatus(bool enable, uint16_t number_to_store) override;
  bool StorePackets() const override;
  void RegisterRtcpStatisticsCallback(RtcpStatsObserver* callback) override;
  RtcpStatsObserver* GetRtcpStatisticsCallback() override;
  bool SendFeedbackPacket(const rtcp::TransportFeedback& packet) override;
  bool SendSnfsPacket(const rtcp::Snfs& packet) override;
  int32_t SetVideoBitrateAllocation(const VideoBitrateAllocation& allocation) override;
  // A status code, not a truth value: 0 means audio and -1 means video.
  int32_t CheckAudio() const override { return audio_ ? 0 : -1; }
  int32_t SendTelephoneEventOutband(uint8_t key, uint16_t time_ms, uint8_t level) override;
  int32_t SetAudioLevel(uint8_t level_dbov) override;
  int32_t SetAudioRankingLevel(uint8_t level, float value) override;
  void SetUlpfecConfig(int red_payload_type, int ulpfec_payload_type) override;
  void SetRsFecConfig(int red_payload_type, int rsfec_payload_type) override;
  bool SetFecParameters(const FecProtectionParams& delta, const FecProtectionParams& key) override;
  // Method 0 asks with a PLI and 1 with a FIR. Another value such as 2 is accepted here; the
  // failure shows later, when RequestKeyFrame returns -1 and sends nothing.
  int32_t SetKeyFrameRequestMethod(uint32_t method) override;
  int32_t RequestKeyFrame() override;
  void OnPacketArrive(const std::vector<PacketArrival>& arrivals) override;
  // Reading clears the latch, which is shared with TakeNackResponseTimeout: whichever of the two
  // reads first gets the true.
  bool NackResponseTimedOut() override;
  bool IsHardwareEncoder() override;
  void SetTmmbn(std::vector<rtcp::TmmbItem> bounding_set) override;
  void OnReceivedNack(const std::vector<uint16_t>& nack_sequence_numbers) override;
  void OnReceivedRtcpReportBlocks(const std::vector<ReceivedReportBlock>& blocks) override;
  int32_t OnRequestSendReport() override;
  void SnfsAcknowledge(uint16_t msgid, uint32_t media_ssrc, uint32_t value) override;

  // What the RTCP receiver calls.
  void ApplyBoundingSet(std::vector<rtcp::TmmbItem> bounding_set) override;
  void RequestSenderReport() override;
  bool TakeNackResponseTimeout() override;
  void OnNackList(const std::vector<uint16_t>& nack_list) override;
  void OnReportBlocks(const std::vector<ReceivedReportBlock>& blocks) override;
  void AckSnfs(uint16_t msgid, uint32_t media_ssrc, uint32_t value) override;

  // What the RTCP sender reads through the feedback state.
  std::vector<rtcp::TmmbItem> GetTmmbnBoundingSet(bool* tmmbr_owner) override;
  RtcpFeedbackState GetFeedbackState();
  bool LastReceivedNTP(uint32_t* rtcp_arrival_time_secs, uint32_t* rtcp_arrival_time_frac,
                       uint32_t* remote_sr) const;

  // These three hand out pointers to parts the module still owns, good just as long as it lives.
  // The RTP sender is held by a pointer that can be empty; the RTCP parts are plain members.
  RTPSender* rtp_sender() { return rtp_sender_.get(); }
  RTCPSender* rtcp_sender() { return &rtcp_sender_; }
  RTCPReceiver* rtcp_receiver() { return &rtcp_receiver_; }
  int64_t rtt_ms() const;
  void set_rtt_ms(int64_t rtt_ms);

 private:
  // Counts of one direction of NACKs.
  struct NackCounts {
    NackRequestStats stats;
    // Counts NACK messages, not the sequence numbers in them.
    uint32_t lists = 0;
  };

  void SetRtcpReceiverSsrcs(uint32_t main_ssrc);
  // Static and returning a new Configuration because config_ is const: whatever must be filled in
  // has to be there before that member is initialised.
  static Configuration WithClock(const Configuration& configuration);

  // Declared first so that the initialisers of the later members can read it. clock_ and audio_
  // come after the RTCP parts and hold no value yet while those are being built.
  const Configuration config_;
  // Released after the RTCP parts, which call into it.
  std::unique_ptr<RTPSender> rtp_sender_;
  // Members are destroyed in reverse order, so the receiver goes first, then this, then the RTP
  // sender. Moving these lines changes that order.
  RTCPSender rtcp_sender_;
  RTCPReceiver rtcp_receiver_;
  webrtc::Clock* const clock_;
  const bool audio_;
  int64_t last_process_time_;
  int64_t last_bitrate_process_time_;
  int64_t last_rtt_process_time_;
  int64_t last_rr_timeout_log_time_;
  uint64_t rr_timeout_count_ = 0;
  // Starts as 0, so RequestKeyFrame uses a PLI until another method is set.
  uint32_t key_frame_request_method_ = 0;
  RemoteBitrateEstimator* const remote_bitrate_estimator_;
  RtcpRttStats* const rtt_stats_;
  // Mutable because NackStatistics is const and still has to lock.
  mutable std::mutex nack_stats_lock_;
  NackCounts received_nack_stats_;
  NackCounts sent_nack_stats_;
  rtc::CriticalSection rtt_lock_;
  // Stays 0 until a value is stored, so RTT reports 0 when nothing has been measured.
  int64_t rtt_ms_ = 0;
  uint64_t opaque_value_ = 0;
};

}  // namespace webrtc_qos
