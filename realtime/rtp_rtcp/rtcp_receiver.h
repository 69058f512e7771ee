#pragma once
// The receive half of RTCP for one stream: walks each compound datagram from
// the server, keeps what it learns per remote SSRC (sender reports, report
// blocks with round-trip times, CNAMEs, TMMBR state, the last FIR), then
// raises the callbacks to the owner and the observers outside its lock, and
// applies the video recovery policy (key frames, long-term references).
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "realtime/call/rtp_records.h"
#include "realtime/rtp_rtcp/rtcp_observers.h"
#include "realtime/rtp_rtcp/rtcp_packet/feedback_packets.h"
#include "realtime/rtp_rtcp/rtcp_packet/transport_feedback.h"

namespace webrtc {
class Clock;
}  // namespace webrtc

namespace webrtc_qos {

struct QosEngineConfig;

namespace rtcp {
class CommonHeader;
class ReportBlock;
}  // namespace rtcp

struct ReportBlockStats {
  ReceivedReportBlock block;
  int64_t last_rtt_ms = 0;
  int64_t min_rtt_ms = 0;
  int64_t max_rtt_ms = 0;
  int64_t sum_rtt_ms = 0;
  uint64_t num_rtts = 0;
};

struct RemoteSenderInfo {
  uint32_t ntp_seconds = 0;
  uint32_t ntp_fraction = 0;
  uint32_t rtp_timestamp = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;
};

class RTCPReceiver {
 public:
  // Remote SSRCs whose state (report blocks, CNAME, TMMBR/TMMBN, FIR) is
  // kept; a new one beyond them takes the place of the one least recently
  // heard from, never the remote SSRC set with SetRemoteSsrc.
  static constexpr size_t kMaxRemoteSsrcs = 16;

  // What the receiver holds per remote SSRC (report blocks over all local
  // sources).
  struct RemoteStateSizes {
    size_t report_blocks = 0;
    size_t tmmbr_peers = 0;
    size_t fir_records = 0;
    size_t cnames = 0;
    size_t remote_ssrcs = 0;
  };

  // The owner module, called outside the receiver lock.
  class ModuleRtpRtcp {
   public:
    virtual void ApplyBoundingSet(std::vector<rtcp::TmmbItem> bounding_set) = 0;
    virtual void RequestSenderReport() = 0;
    // True once after retransmissions stopped arriving in time; reading clears it.
    virtual bool TakeNackResponseTimeout() = 0;
    virtual bool IsHardwareEncoder() = 0;
    virtual void OnNackList(const std::vector<uint16_t>& nack_list) = 0;
    virtual void OnReportBlocks(const std::vector<ReceivedReportBlock>& blocks) = 0;
    virtual void AckSnfs(uint16_t msgid, uint32_t media_ssrc, uint32_t value) = 0;
    virtual ~ModuleRtpRtcp() = default;
  };

  struct Observers {
    RtcpPacketTypeCounterObserver* packet_type_counter = nullptr;
    RtcpBandwidthObserver* bandwidth = nullptr;
    RtcpIntraFrameObserver* intra_frame = nullptr;
    TransportFeedbackObserver* transport_feedback = nullptr;
    TargetBitrateObserver* target_bitrate = nullptr;
  };

  // `config` may be null; it must outlive the receiver, as must the others.
  RTCPReceiver(webrtc::Clock* clock, bool receiver_only, const Observers& observers,
               ModuleRtpRtcp* owner, const QosEngineConfig* config);
  ~RTCPReceiver();
  RTCPReceiver(const RTCPReceiver&) = delete;
  RTCPReceiver& operator=(const RTCPReceiver&) = delete;

  // False for an empty datagram or one whose first header is invalid.
  bool OnIncomingRtcp(const uint8_t* packet, size_t length);

  void SetLocalSsrcs(uint32_t main_ssrc, const std::set<uint32_t>& registered_ssrcs);
  void SetRemoteSsrc(uint32_t ssrc);
  uint32_t GetRemoteSsrc() const;

  // 0 with the figures asked for (any may be null) once an RTT was computed
  // for the main SSRC from `remote_ssrc`; else -1.
  int32_t GetRtt(uint32_t remote_ssrc, int64_t* last_rtt_ms, int64_t* avg_rtt_ms,
                 int64_t* min_rtt_ms, int64_t* max_rtt_ms) const;
  void SetXrRttEnabled(bool enabled);
  bool TakeXrRtt(int64_t* rtt_ms);

  bool GetRemoteNtp(uint32_t* received_ntp_secs, uint32_t* received_ntp_frac,
                    uint32_t* rtcp_arrival_time_secs, uint32_t* rtcp_arrival_time_frac,
                    uint32_t* rtcp_timestamp) const;
  bool GetLastXrTimeInfo(uint32_t* ssrc, uint32_t* last_rr, uint32_t* delay_since_last_rr) const;
  int32_t GetRemoteSenderInfo(RemoteSenderInfo* info) const;
  int32_t GetReportBlocks(std::vector<ReceivedReportBlock>* blocks) const;

  int64_t LastReceiverReportMs() const;
  // True once when more than three intervals passed since the last RR.
  bool ReceiverReportTimedOut(int64_t rtcp_interval_ms);
  bool SequenceNumberStalled(int64_t rtcp_interval_ms);

  // True when a request set expired.
  bool ExpireTmmbr();
  void RecomputeTmmbr();
  // The last TMMBN items from the remote SSRC; `tmmbr_owner`: the main SSRC
  // is among them.
  std::vector<rtcp::TmmbItem> GetTmmbnBoundingSet(bool* tmmbr_owner) const;

  void SetStatisticsObserver(RtcpStatsObserver* observer);
  RtcpStatsObserver* GetStatisticsObserver() const;

  void SetStreamName(const std::string& name);
  // 0 and at most 255 characters plus a zero when a CNAME is known.
  int32_t GetCname(uint32_t ssrc, char cname[256]) const;

  RtcpPacketTypeCounter packet_type_counter() const;
  uint32_t skipped_blocks() const;
  RemoteStateSizes remote_state_sizes() const;
  // Key frames asked for in place of LTR recovery, and LTR recoveries asked
  // for without an RPSI, since the last counter log.
  uint32_t iframe_by_ltr_count() const;
  uint32_t ltr_by_no_rpsi_count() const;

 private:
  struct PacketSummary;
  struct TmmbrPeerState {
    int64_t last_time_ms = 0;
    bool ready_for_delete = false;
    std::vector<rtcp::TmmbItem> tmmbn;
    std::map<uint32_t, std::pair<rtcp::TmmbItem, int64_t>> requests;  // by SSRC
  };
  struct FirRecord {
    int64_t time_ms = 0;
    uint8_t sequence_number = 0;
  };

  bool ParseCompound(const uint8_t* packet, size_t length, PacketSummary* summary);
  void HandleSr(const rtcp::CommonHeader& header, PacketSummary* summary);
  void HandleRr(const rtcp::CommonHeader& header, PacketSummary* summary);
  void HandleReportBlock(const rtcp::ReportBlock& block, PacketSummary* summary,
                         uint32_t remote_ssrc);
  void HandleSdes(const rtcp::CommonHeader& header, PacketSummary* summary);
  void HandleBye(const rtcp::CommonHeader& header);
  void HandleNack(const rtcp::CommonHeader& header, PacketSummary* summary);
  void HandleTmmbr(const rtcp::CommonHeader& header, PacketSummary* summary);
  void HandleTmmbn(const rtcp::CommonHeader& header, PacketSummary* summary);
  void HandleResyncRequest(const rtcp::CommonHeader& header, PacketSummary* summary);
  void HandleTransportFeedback(const rtcp::CommonHeader& header, PacketSummary* summary);
  void HandlePli(const rtcp::CommonHeader& header, PacketSummary* summary);
  void HandleRpsi(const rtcp::CommonHeader& header, PacketSummary* summary);
  void HandleFir(const rtcp::CommonHeader& header, PacketSummary* summary);
  void HandleVbcm(const rtcp::CommonHeader& header, PacketSummary* summary);
  void HandleRemb(const rtcp::CommonHeader& header, PacketSummary* summary);
  void HandleSnfs(const rtcp::CommonHeader& header, PacketSummary* summary);
  void HandleXr(const rtcp::CommonHeader& header, PacketSummary* summary);
  void RefreshTmmbrActivity(uint32_t remote_ssrc, int64_t now_ms);
  // Before state is kept for `remote_ssrc`: marks it heard from, making
  // room for it when it is new.
  void TouchRemote(uint32_t remote_ssrc);
  void ForgetRemote(uint32_t remote_ssrc);
  std::vector<rtcp::TmmbItem> TmmbrCandidates();
  void RaiseCallbacks(PacketSummary& summary);
  void LogCounters(uint32_t main_ssrc, uint16_t idr_nr, int64_t now_ms);
  bool IsRegistered(uint32_t ssrc) const;

  webrtc::Clock* const clock_;
  const bool receiver_only_;
  const Observers observers_;
  ModuleRtpRtcp* const owner_;
  const QosEngineConfig* const config_;

  mutable std::mutex receiver_lock_;
  mutable std::mutex feedback_lock_;
  RtcpStatsObserver* stats_observer_ = nullptr;  // under feedback_lock_

  uint32_t main_ssrc_ = 0;
  std::set<uint32_t> registered_ssrcs_;
  uint32_t remote_ssrc_ = 0;
  RemoteSenderInfo remote_sender_;
  uint64_t remote_sender_arrival_ntp_ = 0;

  uint32_t xr_reference_ssrc_ = 0;
  uint32_t xr_reference_compact_ntp_ = 0;
  uint64_t xr_reference_arrival_ntp_ = 0;
  bool xr_rtt_enabled_ = false;
  int64_t xr_rtt_ms_ = 0;

  int64_t oldest_tmmbr_time_ms_ = 0;
  std::map<uint32_t, TmmbrPeerState> tmmbr_peers_;
  std::map<uint32_t, std::map<uint32_t, ReportBlockStats>> report_blocks_;
  std::map<uint32_t, FirRecord> fir_records_;
  std::map<uint32_t, std::string> cnames_;
  // Every remote SSRC with state in the maps above (and some whose state a
  // BYE or TMMBR expiry removed), with when it was last heard from.
  std::map<uint32_t, uint64_t> remote_activity_;
  uint64_t activity_clock_ = 0;

  int64_t last_rr_ms_ = 0;
  int64_t last_increased_sequence_number_ms_ = 0;

  RtcpPacketTypeCounter counter_;
  NackRequestStats nack_stats_;
  uint32_t skipped_blocks_ = 0;
  int64_t last_skipped_warning_ms_;

  uint16_t idr_nr_ = 0xFFFF;
  uint16_t last_cor_fn_ = 0xFFFF;
  // Counted by the callbacks, outside the receiver lock.
  std::atomic<uint32_t> ltr_by_no_rpsi_cnts_{0};
  std::atomic<uint32_t> iframe_by_ltr_cnts_{0};
  std::atomic<int64_t> last_counter_log_ms_;  // creation time at first

  std::string stream_name_;
};

}  // namespace webrtc_qos
