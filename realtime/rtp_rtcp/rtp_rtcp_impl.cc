/*
 * Ties one RTP sender, one RTCP sender and one RTCP receiver together behind a single module
 * interface. Outgoing frames pass through SendOutgoingData, which updates RTCP timing and may emit
 * a report before the media. Incoming RTCP goes to the receiver, which was given this object at
 * construction, and NACKs and report blocks that reach the module are handed on to the RTP sender.
 * Process must be called regularly: it drives bitrate upkeep, RTT updates, timeout warnings,
 * periodic reports and TMMBR expiry. A receive-only module has no RTP sender, so each use of
 * rtp_sender_ is guarded and falls back to a neutral or error result.
 */
#include "realtime/rtp_rtcp/rtp_rtcp_impl.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/logging.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/rtp_rtcp/ltr_switch.h"
#include "realtime/rtp_rtcp/rtcp_kind.h"

namespace webrtc_qos {
namespace {

// Minimum gaps in milliseconds, compared with the module clock inside Process. The work runs on
// the first Process call at or after the gap, so the real spacing also depends on how often
// Process is called.
constexpr int64_t kBitrateProcessMs = 10;
constexpr int64_t kRttProcessMs = 1000;
constexpr int64_t kAudioRtcpIntervalMs = 5000;
constexpr int64_t kVideoRtcpIntervalMs = 1000;
constexpr int64_t kRrTimeoutLogMs = 60000;
// Longest prefix of the configured track label, in chars, that is handed to the RTCP receiver as
// its stream name.
constexpr size_t kMaxTrackLabel = 127;

// Copies the sender's share of the module configuration field by field. A setting added to both
// structs reaches the RTP sender only if it is also copied here.
RtpSenderConfig SenderConfig(const RtpRtcp::Configuration& c) {
  RtpSenderConfig s;
  s.audio = c.audio;
  s.screen = c.screen;
  s.clock = c.clock;
  s.outgoing_transport = c.outgoing_transport;
  s.transport_feedback_observer = c.transport_feedback_observer;
  s.paced_sender = c.paced_sender;
  s.transport_sequence_number_allocator = c.transport_sequence_number_allocator;
  s.send_bitrate_observer = c.send_bitrate_observer;
  s.send_frame_count_observer = c.send_frame_count_observer;
  s.send_side_delay_observer = c.send_side_delay_observer;
  s.send_packet_observer = c.send_packet_observer;
  s.retransmission_rate_limiter = c.retransmission_rate_limiter;
  s.overhead_observer = c.overhead_observer;
  s.intra_frame_observer = c.intra_frame_observer;
  s.qos_mode = c.qos_mode;
  s.engine_config = c.engine_config;
  s.video_sender_factory = c.video_sender_factory;
  return s;
}

// Picks out the callbacks the RTCP receiver reports to. The intra-frame and transport feedback
// observers are also given to the RTP sender by SenderConfig, so those two objects can be called
// from both sides.
RTCPReceiver::Observers ReceiverObservers(const RtpRtcp::Configuration& c) {
  RTCPReceiver::Observers o;
  o.packet_type_counter = c.rtcp_packet_type_counter_observer;
  o.bandwidth = c.bandwidth_callback;
  o.intra_frame = c.intra_frame_observer;
  o.transport_feedback = c.transport_feedback_observer;
  o.target_bitrate = c.target_bitrate_observer;
  return o;
}

}  // namespace

// The caller becomes the sole owner of the module. The configuration is copied, but the objects
// its pointers refer to are not, so they must stay valid while the module uses them.
std::unique_ptr<RtpRtcp> RtpRtcp::CreateRtpRtcp(const Configuration& configuration) {
  return std::make_unique<ModuleRtpRtcpImpl>(configuration);
}

// Works on a copy so the caller's configuration stays unchanged, and fills in the real-time clock
// when none was given. It runs while config_ is being initialised, before the other members can be
// relied on, so it must not read module state.
RtpRtcp::Configuration ModuleRtpRtcpImpl::WithClock(const Configuration& configuration) {
  Configuration c = configuration;
  if (!c.clock) c.clock = webrtc::Clock::GetRealTimeClock();
  return c;
}

// The initialisers read config_ rather than the parameter, because only config_ is sure to have a
// clock. C++ initialises members in declaration order, not in the order of this list, so config_
// must be declared before the members built from it, and clock_ before last_process_time_. All the
// timers start at construction time, so the first RTT pass comes at least 1000 ms later and the
// first receiver report timeout warning at least 60000 ms later.
ModuleRtpRtcpImpl::ModuleRtpRtcpImpl(const Configuration& configuration)
    : config_(WithClock(configuration)),
      rtcp_sender_(config_.audio, config_.clock, config_.receive_statistics,
                   config_.rtcp_packet_type_counter_observer, config_.outgoing_transport,
                   config_.notify_callback, config_.qos_mode, config_.engine_config),
      rtcp_receiver_(config_.clock, config_.receiver_only, ReceiverObservers(config_), this,
                     config_.engine_config),
      clock_(config_.clock),
      audio_(config_.audio),
      last_process_time_(clock_->TimeInMilliseconds()),
      last_bitrate_process_time_(last_process_time_),
      last_rtt_process_time_(last_process_time_),
      last_rr_timeout_log_time_(last_process_time_),
      remote_bitrate_estimator_(config_.remote_bitrate_estimator),
      rtt_stats_(config_.rtt_stats) {
  // This is the only place where rtp_sender_ is created, so a receive-only module keeps it null
  // for its whole life. Copying the SSRC makes RTCP reports name the same source as the RTP
  // packets.
  if (!config_.receiver_only) {
    rtp_sender_ = std::make_unique<RTPSender>(SenderConfig(config_));
    rtcp_sender_.SetSsrc(rtp_sender_->SSRC());
  }
  // substr accepts an empty or short label and returns what there is; a 200-char label is cut to
  // its first 127 chars.
  rtcp_receiver_.SetStreamName(config_.track_label.substr(0, kMaxTrackLabel));
  // Has to follow the creation of rtp_sender_, otherwise only the RTCP sender would receive the
  // default size.
  SetMaxRtpPacketSize(kDefaultMaxRtpPacketSize);
}

ModuleRtpRtcpImpl::~ModuleRtpRtcpImpl() = default;

// Gives the milliseconds left until the next Process call is due. The result is zero or negative
// once the call is due or late, so callers must not treat it as unsigned.
int64_t ModuleRtpRtcpImpl::TimeUntilNextProcess() {
  return last_process_time_ + kProcessIntervalMs - clock_->TimeInMilliseconds();
}

// The clock is read once, so every interval check in this pass uses the same moment. The order
// matters: the RTT is refreshed before any report is built, and last_rtt_process_time_ moves
// forward only after the code above it has compared against the old value.
void ModuleRtpRtcpImpl::Process() {
  const int64_t now = clock_->TimeInMilliseconds();
  last_process_time_ = now;
  if (rtp_sender_ && now >= last_bitrate_process_time_ + kBitrateProcessMs) {
    rtp_sender_->ProcessBitrate();
    last_bitrate_process_time_ = now;
  }
  // With the last pass at 5000, this is false at 5999 and true from 6000 on. The next interval
  // counts from the actual run time, so a late pass is not followed by catch-up passes.
  const bool process_rtt = now >= last_rtt_process_time_ + kRttProcessMs;
  if (rtcp_sender_.IsSending()) {
    // Recomputes the RTT only if a receiver report arrived after the previous RTT pass; without
    // this check, old report blocks would be fed to the statistics again every second.
    if (process_rtt && rtcp_receiver_.LastReceiverReportMs() > last_rtt_process_time_) {
      std::vector<ReceivedReportBlock> blocks;
      rtcp_receiver_.GetReportBlocks(&blocks);
      // Several remote receivers may report on this stream, and the slowest one counts: RTTs of
      // 40, 0 and 95 give 95. Zero stands for no measurement, both as the start value of rtt and
      // in the check before OnRttUpdate.
      int64_t max_rtt = 0;
      for (const ReceivedReportBlock& block : blocks) {
        int64_t rtt = 0;
        rtcp_receiver_.GetRtt(block.remote_ssrc, &rtt, nullptr, nullptr, nullptr);
        max_rtt = std::max(max_rtt, rtt);
      }
      if (max_rtt != 0 && rtt_stats_) rtt_stats_->OnRttUpdate(max_rtt);
    }
    // Audio is judged against a 5000 ms report interval and video against 1000 ms, so the same
    // silence counts as a timeout much sooner for video.
    const int64_t rtcp_interval = audio_ ? kAudioRtcpIntervalMs : kVideoRtcpIntervalMs;
    if (rtcp_receiver_.ReceiverReportTimedOut(rtcp_interval)) {
      // Limits the warning to one per 60000 ms while reports stay absent. Passes in between only
      // raise rr_timeout_count_, and the next warning prints that number and resets it: after 7
      // silent passes it shows 7.
      if (now - last_rr_timeout_log_time_ >= kRrTimeoutLogMs) {
        RTC_LOG(LS_WARNING) << "<ZIDU> Process: Timeout: No RTCP RR received.NO RTCP CNT"
                            << rr_timeout_count_;
        last_rr_timeout_log_time_ = now;
        rr_timeout_count_ = 0;
      } else {
        ++rr_timeout_count_;
      }
    } else if (rtcp_receiver_.SequenceNumberStalled(rtcp_interval)) {
      // Reached only when reports are still arriving, since the timeout check comes first. It then
      // tells of reports whose highest sequence number has stopped rising. Unlike the timeout
      // warning, this one has no rate limit here.
      RTC_LOG(LS_WARNING) << "<ZIDU> Process: Timeout: No increase in RTCP RR extended highest "
                             "sequence number. rtcp_interval "
                          << rtcp_interval;
    }
    if (remote_bitrate_estimator_ && rtcp_sender_.IsTmmbrEnabled()) {
      std::vector<uint32_t> ssrcs;
      uint32_t bitrate = 0;
      if (remote_bitrate_estimator_->LatestEstimate(&ssrcs, &bitrate)) {
        // Splits the estimate evenly over the streams it covers, as this module asks for its own
        // share only: 900000 over 3 SSRCs gives 300000. The empty check avoids a division by zero
        // and leaves the estimate whole.
        if (!ssrcs.empty()) bitrate /= static_cast<uint32_t>(ssrcs.size());
        rtcp_sender_.SetTmmbrTarget(bitrate);
      }
    }
  } else if (process_rtt && rtt_stats_) {
    // A module that is not sending gets no RTT from report blocks here, so it uses the one
    // measured through RTCP extended reports, if the receiver has one to hand over.
    int64_t xr_rtt = 0;
    if (rtcp_receiver_.TakeXrRtt(&xr_rtt)) rtt_stats_->OnRttUpdate(xr_rtt);
  }
  if (process_rtt) {
    last_rtt_process_time_ = now;
    if (rtt_stats_) {
      // Stores the value the statistics object reports back, not the sample passed to it above. A
      // negative value leaves the stored RTT as it was, while zero is stored and makes
      // OnReceivedNack and RTT look for another source.
      const int64_t last_rtt = rtt_stats_->LastProcessedRtt();
      if (last_rtt >= 0) set_rtt_ms(last_rtt);
    }
  }
  // Stands outside the sending branch, so reports also go out from a module that only receives.
  if (rtcp_sender_.IsTimeToSendReport(false)) {
    rtcp_sender_.SendRtcpKind(GetFeedbackState(), kRtcpReport);
  }
  // Recomputes the bounding set only when ExpireTmmbr reports a change, which spares the work on
  // ordinary passes.
  if (rtcp_sender_.IsTmmbrEnabled() && rtcp_receiver_.ExpireTmmbr()) {
    rtcp_receiver_.RecomputeTmmbr();
  }
}

// Takes the snapshot of send and receive state that the RTCP sender needs to fill in a report.
// Nearly every RTCP send in this class builds a fresh one just before the call, so it should not
// be kept and reused. In a receive-only module the send fields keep their defaults.
RtcpFeedbackState ModuleRtpRtcpImpl::GetFeedbackState() {
  RtcpFeedbackState state;
  if (rtp_sender_) {
    StreamDataCounters rtp, rtx;
    rtp_sender_->GetDataCounters(&rtp, &rtx);
    state.send_payload_type = static_cast<uint8_t>(rtp_sender_->SendPayloadType());
    // Retransmissions sent on the RTX stream are added to the primary stream. The byte total takes
    // payload only, leaving out headers and padding.
    state.packets_sent = rtp.transmitted.packets + rtx.transmitted.packets;
    state.media_bytes_sent = rtp.transmitted.payload_bytes + rtx.transmitted.payload_bytes;
    state.send_bitrate = rtp_sender_->BitrateSent();
  }
  state.module = this;
  // The return value is not needed: when no remote NTP time is known, remote_sr keeps the default
  // from RtcpFeedbackState.
  LastReceivedNTP(&state.last_rr_ntp_secs, &state.last_rr_ntp_frac, &state.remote_sr);
  uint32_t ssrc = 0, last_rr = 0, delay = 0;
  if (rtcp_receiver_.GetLastXrTimeInfo(&ssrc, &last_rr, &delay)) {
    state.has_last_xr_rr = true;
    state.last_xr_rr = {ssrc, last_rr, delay};
  }
  return state;
}

// Builds the compact 32-bit NTP form used in report blocks from the low 16 bits of the seconds and
// the high 16 bits of the fraction. Seconds 0x12345678 and fraction 0x9ABCDEF0 give 0x56789ABC. On
// false, remote_sr is not written. It must not be null, whereas the two arrival pointers are
// simply passed on to the receiver.
bool ModuleRtpRtcpImpl::LastReceivedNTP(uint32_t* rtcp_arrival_time_secs,
                                        uint32_t* rtcp_arrival_time_frac,
                                        uint32_t* remote_sr) const {
  uint32_t ntp_secs = 0, ntp_frac = 0;
  if (!rtcp_receiver_.GetRemoteNtp(&ntp_secs, &ntp_frac, rtcp_arrival_time_secs,
                                   rtcp_arrival_time_frac, nullptr)) {
    return false;
  }
  *remote_sr = ((ntp_secs & 0x0000FFFF) << 16) | ((ntp_frac & 0xFFFF0000) >> 16);
  return true;
}

std::vector<rtcp::TmmbItem> ModuleRtpRtcpImpl::GetTmmbnBoundingSet(bool* tmmbr_owner) {
  return rtcp_receiver_.GetTmmbnBoundingSet(tmmbr_owner);
}

// Turns the receiver's success flag into the 0 or -1 convention of the module interface.
int32_t ModuleRtpRtcpImpl::IncomingRtcpPacket(const uint8_t* packet, size_t length) {
  return rtcp_receiver_.OnIncomingRtcp(packet, length) ? 0 : -1;
}

// Both halves need the same remote SSRC: the sender to address its feedback, the receiver to
// recognise the peer. Changing only one would split them.
void ModuleRtpRtcpImpl::SetRemoteSSRC(uint32_t ssrc) {
  rtcp_sender_.SetRemoteSsrc(ssrc);
  rtcp_receiver_.SetRemoteSsrc(ssrc);
}

int32_t ModuleRtpRtcpImpl::SetMaxTransferUnit(size_t size) {
  SetMaxRtpPacketSize(size);
  return 0;
}

// Keeps the RTP and RTCP size limits equal. SetMaxTransferUnit and the constructor both go through
// here, so a further size consumer belongs in this method.
void ModuleRtpRtcpImpl::SetMaxRtpPacketSize(size_t size) {
  rtcp_sender_.SetMaxPacketSize(size);
  if (rtp_sender_) rtp_sender_->SetMaxRtpPacketSize(size);
}

size_t ModuleRtpRtcpImpl::MaxRtpPacketSize() const {
  return rtp_sender_ ? rtp_sender_->MaxRtpPacketSize() : 0;
}

void ModuleRtpRtcpImpl::RegisterRtcpPayloadFrequency(int8_t payload_type, int frequency_hz) {
  rtcp_sender_.SetRtpClockRate(payload_type, frequency_hz);
}

// A negative codec rate is raised to 0 before the unsigned cast; without that, -1 would turn into
// 4294967295.
int32_t ModuleRtpRtcpImpl::RegisterSendPayload(const AudioCodecRecord& codec) {
  if (!rtp_sender_) return -1;
  return rtp_sender_->RegisterPayload(codec.name, codec.payload_type, codec.frequency,
                                      codec.channels,
                                      static_cast<uint32_t>(std::max(codec.rate, 0)));
}

// 90000 Hz is the usual RTP clock for video. Channels and rate are passed as 0 because they have
// no meaning for a video payload.
int32_t ModuleRtpRtcpImpl::RegisterSendPayload(const VideoCodecRecord& codec) {
  if (!rtp_sender_) return -1;
  return rtp_sender_->RegisterPayload(codec.name, codec.payload_type, 90000, 0, 0);
}

// Any nonzero result from the RTP sender is reduced to -1. The conditions run left to right, so a
// missing sender or a null name is caught before RegisterPayload, and the log line replaces a null
// name with empty text.
int32_t ModuleRtpRtcpImpl::RegisterVideoSendPayload(int8_t payload_type,
                                                    const char* payload_name) {
  // The payload types come from the stream configuration: a refusal is the
  // caller's to handle, not a reason to stop the process.
  if (!rtp_sender_ || !payload_name ||
      rtp_sender_->RegisterPayload(payload_name, payload_type, 90000, 0, 0) != 0) {
    RTC_LOG(LS_ERROR) << "<ZIDU> RegisterVideoSendPayload refused: payload type "
                      << int{payload_type} << ", name " << (payload_name ? payload_name : "");
    return -1;
  }
  return 0;
}

int32_t ModuleRtpRtcpImpl::DeRegisterSendPayload(int8_t payload_type) {
  return rtp_sender_ ? rtp_sender_->DeRegisterSendPayload(payload_type) : -1;
}

int32_t ModuleRtpRtcpImpl::RegisterSendRtpHeaderExtension(uint32_t type, uint8_t id) {
  return rtp_sender_ ? rtp_sender_->RegisterRtpHeaderExtension(type, id) : -1;
}

int32_t ModuleRtpRtcpImpl::DeregisterSendRtpHeaderExtension(uint32_t type) {
  return rtp_sender_ ? rtp_sender_->DeregisterRtpHeaderExtension(type) : -1;
}

// One of the three timing extensions is enough for a true result; they are not required together.
bool ModuleRtpRtcpImpl::HasBweExtensions() const {
  return rtp_sender_ &&
         (rtp_sender_->IsRtpHeaderExtensionRegistered(kRtpExtensionTransportSequenceNumber) ||
          rtp_sender_->IsRtpHeaderExtensionRegistered(kRtpExtensionAbsoluteSendTime) ||
          rtp_sender_->IsRtpHeaderExtensionRegistered(kRtpExtensionTransmissionTimeOffset));
}

uint32_t ModuleRtpRtcpImpl::StartTimestamp() const {
  return rtp_sender_ ? rtp_sender_->TimestampOffset() : 0;
}

// The offset must be the same on both sides, since sender reports relate RTP timestamps to
// wall-clock time. With different offsets a receiver would work out wrong capture times.
void ModuleRtpRtcpImpl::SetStartTimestamp(uint32_t timestamp) {
  rtcp_sender_.SetTimestampOffset(timestamp);
  if (rtp_sender_) rtp_sender_->SetTimestampOffset(timestamp);
}

uint16_t ModuleRtpRtcpImpl::SequenceNumber() const {
  return rtp_sender_ ? rtp_sender_->SequenceNumber() : 0;
}

void ModuleRtpRtcpImpl::SetSequenceNumber(uint16_t seq) {
  if (rtp_sender_) rtp_sender_->SetSequenceNumber(seq);
}

// Restoring a saved state also has to pass its start timestamp to the RTCP sender, for the same
// reason as in SetStartTimestamp.
void ModuleRtpRtcpImpl::SetRtpState(const RtpState& state) {
  if (rtp_sender_) rtp_sender_->SetRtpState(state);
  rtcp_sender_.SetTimestampOffset(state.start_timestamp);
}

void ModuleRtpRtcpImpl::SetRtxState(const RtpState& state) {
  if (rtp_sender_) rtp_sender_->SetRtxRtpState(state);
}

RtpState ModuleRtpRtcpImpl::GetRtpState() const {
  return rtp_sender_ ? rtp_sender_->GetRtpState() : RtpState{};
}

RtpState ModuleRtpRtcpImpl::GetRtxState() const {
  return rtp_sender_ ? rtp_sender_->GetRtxRtpState() : RtpState{};
}

// Read from the RTCP sender because that one exists in a receive-only module too.
uint32_t ModuleRtpRtcpImpl::SSRC() const { return rtcp_sender_.GetSsrc(); }

// The SSRC is held in three places, and all of them are changed here. Setting it on the RTP sender
// alone would leave reports under the old SSRC and the receiver matching feedback against it.
void ModuleRtpRtcpImpl::SetSSRC(uint32_t ssrc) {
  if (rtp_sender_) rtp_sender_->SetSSRC(ssrc);
  rtcp_sender_.SetSsrc(ssrc);
  SetRtcpReceiverSsrcs(ssrc);
}

// Tells the receiver which SSRCs count as local. The RTX SSRC joins only if RTX is on at the
// moment of the call; the list is a snapshot, rebuilt by SetSSRC and when sending is switched on.
// The set drops a duplicate if both SSRCs are equal.
void ModuleRtpRtcpImpl::SetRtcpReceiverSsrcs(uint32_t main_ssrc) {
  std::set<uint32_t> ssrcs{main_ssrc};
  if (rtp_sender_ && rtp_sender_->RtxStatus() != kRtxOff) ssrcs.insert(rtp_sender_->RtxSsrc());
  rtcp_receiver_.SetLocalSsrcs(main_ssrc, ssrcs);
}

void ModuleRtpRtcpImpl::SetCsrcs(const std::vector<uint32_t>& csrcs) {
  rtcp_sender_.SetCsrcs(csrcs);
  if (rtp_sender_) rtp_sender_->SetCsrcs(csrcs);
}

void ModuleRtpRtcpImpl::SetRtxSendStatus(uint32_t mode) {
  if (rtp_sender_) rtp_sender_->SetRtxStatus(mode);
}

uint32_t ModuleRtpRtcpImpl::RtxSendStatus() const {
  return rtp_sender_ ? rtp_sender_->RtxStatus() : kRtxOff;
}

void ModuleRtpRtcpImpl::SetRtxSsrc(uint32_t ssrc) {
  if (rtp_sender_) rtp_sender_->SetRtxSsrc(ssrc);
}

void ModuleRtpRtcpImpl::SetRtxSendPayloadType(int payload_type, int8_t associated_payload_type) {
  if (rtp_sender_) rtp_sender_->SetRtxPayloadType(payload_type, associated_payload_type);
}

std::optional<uint32_t> ModuleRtpRtcpImpl::FlexfecSsrc() const {
  return rtp_sender_ ? rtp_sender_->FlexfecSsrc() : std::nullopt;
}

// Asking for the current state does nothing and returns 0. A failed switch is only logged, and the
// result is 0 in that case as well, so callers should look at Sending() for the actual state.
// Turning sending on also refreshes the receiver's local SSRCs, which picks up RTX settings made
// earlier.
int32_t ModuleRtpRtcpImpl::SetSendingStatus(bool sending) {
  if (rtcp_sender_.IsSending() == sending) return 0;
  if (rtcp_sender_.SetSending(GetFeedbackState(), sending) != 0) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Failed to send RTCP BYE";
  }
  if (sending && rtp_sender_) SetRtcpReceiverSsrcs(rtp_sender_->SSRC());
  return 0;
}

bool ModuleRtpRtcpImpl::Sending() const { return rtcp_sender_.IsSending(); }

void ModuleRtpRtcpImpl::SetSendingMediaStatus(bool sending) {
  if (rtp_sender_) rtp_sender_->SetSendingMediaStatus(sending);
}

bool ModuleRtpRtcpImpl::SendingMedia() const {
  return rtp_sender_ && rtp_sender_->SendingMedia();
}

// Each output pointer may be null. Without an RTP sender nothing is written, so callers should
// initialise their variables.
void ModuleRtpRtcpImpl::BitrateSent(uint32_t* total, uint32_t* video, uint32_t* fec,
                                    uint32_t* nack, uint32_t* padding) const {
  if (!rtp_sender_) return;
  if (total) *total = rtp_sender_->BitrateSent();
  if (video) *video = rtp_sender_->VideoBitrateSent();
  if (fec) *fec = rtp_sender_->FecOverheadRate();
  if (nack) *nack = rtp_sender_->NackOverheadRate();
  if (padding) *padding = rtp_sender_->PaddingBitrateSent();
}

bool ModuleRtpRtcpImpl::SendOutgoingData(uint32_t frame_type, int8_t payload_type,
                                         uint32_t timestamp, int64_t capture_time_ms,
                                         const uint8_t* payload, size_t payload_size,
                                         const RTPFragmentationHeader* fragmentation,
                                         const RTPVideoHeader* video_header,
                                         uint32_t* frame_id_out) {
  if (!rtp_sender_) return false;
  // Has to come before the report check: a sender report sent just below then relates wall-clock
  // time to this frame's timestamp instead of the previous one's.
  rtcp_sender_.SetLastRtpTime(timestamp, capture_time_ms, payload_type);
  const bool ltr_on = g_zidu_enable_ltr.load() != 0;
  // Passes force for key frames and, with the LTR switch on, for frames whose refpicid_delta is 0.
  // A report sent for this reason leaves ahead of the frame's own packets. The switch is an atomic
  // global read per frame, so a change takes effect from the next frame.
  const bool force = frame_type == kVideoFrameKey ||
                     (ltr_on && video_header && video_header->refpicid_delta == 0);
  if (rtcp_sender_.IsTimeToSendReport(force)) {
    rtcp_sender_.SendRtcpKind(GetFeedbackState(), kRtcpReport);
  }
  return rtp_sender_->SendOutgoingData(frame_type, payload_type, timestamp, capture_time_ms,
                                       payload, payload_size, fragmentation, video_header,
                                       frame_id_out);
}

bool ModuleRtpRtcpImpl::TimeToSendPacket(uint32_t ssrc, uint16_t sequence_number,
                                         int64_t capture_time_ms, bool retransmission,
                                         const PacingInfo& pacing_info) {
  // Answers true here, unlike most fallbacks in this class, so that the pacer sees the packet as
  // dealt with when there is no sender to handle it.
  if (!rtp_sender_) return true;
  return rtp_sender_->TimeToSendPacket(ssrc, sequence_number, capture_time_ms, retransmission,
                                       pacing_info);
}

size_t ModuleRtpRtcpImpl::TimeToSendPadding(size_t bytes, const PacingInfo& pacing_info) {
  if (!rtp_sender_ || bytes == 0) return 0;
  return rtp_sender_->TimeToSendPadding(bytes, pacing_info);
}

void ModuleRtpRtcpImpl::RegisterSendChannelRtpStatisticsCallback(
    StreamDataCountersCallback* callback) {
  if (rtp_sender_) rtp_sender_->RegisterRtpStatisticsCallback(callback);
}

StreamDataCountersCallback* ModuleRtpRtcpImpl::GetSendChannelRtpStatisticsCallback() const {
  return rtp_sender_ ? rtp_sender_->GetRtpStatisticsCallback() : nullptr;
}

RtcpMode ModuleRtpRtcpImpl::RTCP() const { return rtcp_sender_.GetMode(); }
void ModuleRtpRtcpImpl::SetRTCPStatus(RtcpMode mode) { rtcp_sender_.SetMode(mode); }
int32_t ModuleRtpRtcpImpl::SetCNAME(const char* cname) { return rtcp_sender_.SetCname(cname); }

int32_t ModuleRtpRtcpImpl::RemoteCNAME(uint32_t remote_ssrc, char cname[256]) const {
  return rtcp_receiver_.GetCname(remote_ssrc, cname);
}

int32_t ModuleRtpRtcpImpl::RemoteNTP(uint32_t* received_ntp_secs, uint32_t* received_ntp_frac,
                                     uint32_t* rtcp_arrival_time_secs,
                                     uint32_t* rtcp_arrival_time_frac,
                                     uint32_t* rtcp_timestamp) const {
  return rtcp_receiver_.GetRemoteNtp(received_ntp_secs, received_ntp_frac,
                                     rtcp_arrival_time_secs, rtcp_arrival_time_frac,
                                     rtcp_timestamp)
             ? 0
             : -1;
}

int32_t ModuleRtpRtcpImpl::AddMixedCNAME(uint32_t ssrc, const char* cname) {
  return rtcp_sender_.AddCsrcCname(ssrc, cname);
}

int32_t ModuleRtpRtcpImpl::RemoveMixedCNAME(uint32_t ssrc) {
  return rtcp_sender_.RemoveCsrcCname(ssrc);
}

// Each output may be null. The last RTT is fetched into a local first because zero means that the
// receiver has no value for this SSRC; then the RTT stored by Process is given instead. The return
// value is still that of the receiver lookup, so rtt can hold a usable number even when the lookup
// reports failure.
int32_t ModuleRtpRtcpImpl::RTT(uint32_t remote_ssrc, int64_t* rtt, int64_t* avg_rtt,
                               int64_t* min_rtt, int64_t* max_rtt) const {
  int64_t last = 0;
  const int32_t ret = rtcp_receiver_.GetRtt(remote_ssrc, &last, avg_rtt, min_rtt, max_rtt);
  // Without an RTT of the receiver's own, the one stored from the RTT stats.
  if (rtt) *rtt = last != 0 ? last : rtt_ms();
  return ret;
}

int32_t ModuleRtpRtcpImpl::SendRTCP(uint32_t packet_type) {
  return rtcp_sender_.SendRtcpKind(GetFeedbackState(), packet_type);
}

int32_t ModuleRtpRtcpImpl::SendCompoundRTCP(const std::vector<uint32_t>& packet_types) {
  return rtcp_sender_.SendCompound(GetFeedbackState(), packet_types);
}

int32_t ModuleRtpRtcpImpl::SendRTCPReferencePictureSelection(uint64_t picture_id) {
  return rtcp_sender_.SendRtcpKind(GetFeedbackState(), kRtcpRpsi, 0, nullptr, picture_id);
}

int32_t ModuleRtpRtcpImpl::SendRTCPVbcm(uint64_t value) {
  return rtcp_sender_.SendRtcpKind(GetFeedbackState(), kRtcpVbcm, 0, nullptr, value);
}

// Counts everything sent on the primary and RTX streams: headers, payload and padding. With 1200
// bytes on the first and 300 on the second the result is 1500. Without an RTP sender both totals
// come from default-constructed counters.
int32_t ModuleRtpRtcpImpl::DataCountersRTP(size_t* bytes_sent, uint32_t* packets_sent) const {
  StreamDataCounters rtp, rtx;
  if (rtp_sender_) rtp_sender_->GetDataCounters(&rtp, &rtx);
  if (bytes_sent) {
    *bytes_sent = rtp.transmitted.header_bytes + rtp.transmitted.payload_bytes +
                  rtp.transmitted.padding_bytes + rtx.transmitted.header_bytes +
                  rtx.transmitted.payload_bytes + rtx.transmitted.padding_bytes;
  }
  if (packets_sent) *packets_sent = rtp.transmitted.packets + rtx.transmitted.packets;
  return 0;
}

int32_t ModuleRtpRtcpImpl::DataCountersDetailed(size_t* bytes_sent, size_t* media_bytes,
                                                size_t* padding_bytes,
                                                uint32_t* packets_sent) const {
  DataCountersRTP(bytes_sent, packets_sent);
  StreamDataCounters rtp, rtx;
  if (rtp_sender_) rtp_sender_->GetDataCounters(&rtp, &rtx);
  const uint64_t media = rtp.transmitted.media_packet_bytes + rtx.transmitted.media_packet_bytes;
  const uint64_t padding =
      rtp.transmitted.padding_packet_bytes + rtx.transmitted.padding_packet_bytes;
  if (media_bytes) *media_bytes = media;
  if (padding_bytes) *padding_bytes = padding;
  RTC_LOG(LS_VERBOSE) << "<ZIDU> rtp_stats.transmitted.zeno_media_bytes : " << media
                      << " rtp_stats.transmitted.zeno_padding_bytes : " << padding;
  return 0;
}

void ModuleRtpRtcpImpl::GetSendStreamDataCounters(StreamDataCounters* rtp,
                                                  StreamDataCounters* rtx) const {
  if (rtp_sender_) rtp_sender_->GetDataCounters(rtp, rtx);
}

// The two counters cover opposite directions: own_stream selects NACKs received about our stream
// and is matched with the local SSRC, otherwise NACKs we sent are matched with the remote SSRC. If
// the SSRC does not match, the outputs stay untouched. Only the choice of counter happens outside
// the lock; the values are read together under it.
void ModuleRtpRtcpImpl::NackStatistics(bool own_stream, uint32_t ssrc, uint32_t* requests,
                                       uint32_t* unique_requests, uint32_t* lists) const {
  const NackCounts* counts = nullptr;
  if (own_stream && ssrc == SSRC()) counts = &received_nack_stats_;
  if (!own_stream && ssrc == rtcp_receiver_.GetRemoteSsrc()) counts = &sent_nack_stats_;
  if (!counts) return;
  std::lock_guard<std::mutex> lock(nack_stats_lock_);
  if (requests) *requests = counts->stats.requests();
  if (unique_requests) *unique_requests = counts->stats.unique_requests();
  if (lists) *lists = counts->lists;
}

int32_t ModuleRtpRtcpImpl::RemoteRTCPSenderInfo(RemoteSenderInfo* info) const {
  return rtcp_receiver_.GetRemoteSenderInfo(info);
}

int32_t ModuleRtpRtcpImpl::RemoteRTCPStat(std::vector<ReceivedReportBlock>* blocks) const {
  return rtcp_receiver_.GetReportBlocks(blocks);
}

int32_t ModuleRtpRtcpImpl::SetAppSpecificData(uint8_t sub_type, uint32_t name,
                                              const uint8_t* data, uint16_t length) {
  return rtcp_sender_.SetApplicationSpecificData(sub_type, name, data, length);
}

int32_t ModuleRtpRtcpImpl::SetVoipMetric(const rtcp::VoipMetric& metric) {
  return rtcp_sender_.SetVoipMetric(metric);
}

// Both halves must be switched together: the sender emits the reference time and the receiver
// works out the RTT from the reply, which Process then collects through TakeXrRtt.
void ModuleRtpRtcpImpl::SetRtcpXrRrtrStatus(bool enable) {
  rtcp_receiver_.SetXrRttEnabled(enable);
  rtcp_sender_.SetXrReferenceTimeEnabled(enable);
}

bool ModuleRtpRtcpImpl::RtcpXrRrtrStatus() const {
  return rtcp_sender_.IsXrReferenceTimeEnabled();
}

bool ModuleRtpRtcpImpl::REMB() const { return rtcp_sender_.IsRembEnabled(); }
void ModuleRtpRtcpImpl::SetREMBStatus(bool enable) { rtcp_sender_.SetRembEnabled(enable); }

void ModuleRtpRtcpImpl::SetREMBData(uint32_t bitrate_bps, const std::vector<uint32_t>& ssrcs) {
  rtcp_sender_.SetRembData(bitrate_bps, ssrcs);
}

bool ModuleRtpRtcpImpl::TMMBR() const { return rtcp_sender_.IsTmmbrEnabled(); }
void ModuleRtpRtcpImpl::SetTMMBRStatus(bool enable) { rtcp_sender_.SetTmmbrEnabled(enable); }

int ModuleRtpRtcpImpl::SelectiveRetransmissions() const {
  return rtp_sender_ ? rtp_sender_->SelectiveRetransmissions() : -1;
}

int ModuleRtpRtcpImpl::SetSelectiveRetransmissions(uint8_t settings) {
  return rtp_sender_ ? rtp_sender_->SetSelectiveRetransmissions(settings) : -1;
}

// Rejects a null or empty list first, which also keeps the nack_list[count - 1] access in the log
// line within bounds.
int32_t ModuleRtpRtcpImpl::SendNACK(const uint16_t* nack_list, uint16_t size) {
  if (!nack_list || size == 0) return -1;
  {
    // The scope ends the lock before the packet is built and sent, so the statistics lock is never
    // held during a call to the transport.
    std::lock_guard<std::mutex> lock(nack_stats_lock_);
    for (uint16_t i = 0; i < size; ++i) sent_nack_stats_.stats.ReportRequest(nack_list[i]);
    ++sent_nack_stats_.lists;
  }
  const uint16_t count =
      static_cast<uint16_t>(std::min<size_t>(size, kMaxNackNumbersPerPacket));
  RTC_LOG(LS_VERBOSE) << "<ZIDU> audio_SendNACK start_sn " << nack_list[0] << " end_sn "
                      << nack_list[count - 1] << " size " << count;
  return rtcp_sender_.SendRtcpKind(GetFeedbackState(), kRtcpNack, count, nack_list);
}

// Hands the list over as it is, without the size limit and statistics of SendNACK. The RTCP sender
// gets a pointer into the caller's vector, which must stay unchanged during the call.
int32_t ModuleRtpRtcpImpl::SendNack(const std::vector<uint16_t>& sequence_numbers) {
  return rtcp_sender_.SendRtcpKind(GetFeedbackState(), kRtcpNack,
                                   static_cast<int32_t>(sequence_numbers.size()),
                                   sequence_numbers.data());
}

void ModuleRtpRtcpImpl::SetStorePacketsStatus(bool enable, uint16_t number_to_store) {
  if (rtp_sender_) rtp_sender_->SetStorePacketsStatus(enable, number_to_store);
}

bool ModuleRtpRtcpImpl::StorePackets() const {
  return rtp_sender_ && rtp_sender_->StorePackets();
}

void ModuleRtpRtcpImpl::RegisterRtcpStatisticsCallback(RtcpStatsObserver* callback) {
  rtcp_receiver_.SetStatisticsObserver(callback);
}

RtcpStatsObserver* ModuleRtpRtcpImpl::GetRtcpStatisticsCallback() {
  return rtcp_receiver_.GetStatisticsObserver();
}

bool ModuleRtpRtcpImpl::SendFeedbackPacket(const rtcp::TransportFeedback& packet) {
  return rtcp_sender_.SendFeedbackPacket(packet);
}

bool ModuleRtpRtcpImpl::SendSnfsPacket(const rtcp::Snfs& packet) {
  return rtcp_sender_.SendSnfsPacket(packet);
}

int32_t ModuleRtpRtcpImpl::SetVideoBitrateAllocation(const VideoBitrateAllocation& allocation) {
  rtcp_sender_.SetTargetBitrateAllocation(allocation);
  return 0;
}

int32_t ModuleRtpRtcpImpl::SendTelephoneEventOutband(uint8_t key, uint16_t time_ms,
                                                     uint8_t level) {
  return rtp_sender_ ? rtp_sender_->SendTelephoneEvent(key, time_ms, level) : -1;
}

int32_t ModuleRtpRtcpImpl::SetAudioLevel(uint8_t level_dbov) {
  return rtp_sender_ ? rtp_sender_->SetAudioLevel(level_dbov) : -1;
}

int32_t ModuleRtpRtcpImpl::SetAudioRankingLevel(uint8_t level, float value) {
  return rtp_sender_ ? rtp_sender_->SetAudioRankingLevel(level, value) : -1;
}

void ModuleRtpRtcpImpl::SetUlpfecConfig(int red_payload_type, int ulpfec_payload_type) {
  if (rtp_sender_) rtp_sender_->SetUlpfecConfig(red_payload_type, ulpfec_payload_type);
}

void ModuleRtpRtcpImpl::SetRsFecConfig(int red_payload_type, int rsfec_payload_type) {
  if (rtp_sender_) rtp_sender_->SetRsFecConfig(red_payload_type, rsfec_payload_type);
}

bool ModuleRtpRtcpImpl::SetFecParameters(const FecProtectionParams& delta,
                                         const FecProtectionParams& key) {
  return rtp_sender_ && rtp_sender_->SetFecParameters(delta, key);
}

// Accepts any value; RequestKeyFrame checks it on use and returns -1 for anything other than 0
// (PLI) or 1 (FIR).
int32_t ModuleRtpRtcpImpl::SetKeyFrameRequestMethod(uint32_t method) {
  key_frame_request_method_ = method;
  return 0;
}

int32_t ModuleRtpRtcpImpl::RequestKeyFrame() {
  switch (key_frame_request_method_) {
    case 0: return SendRTCP(kRtcpPli);
    case 1: return SendRTCP(kRtcpFir);
    default: return -1;
  }
}

void ModuleRtpRtcpImpl::OnPacketArrive(const std::vector<PacketArrival>& arrivals) {
  if (rtp_sender_) rtp_sender_->OnPacketsArrived(arrivals);
}

bool ModuleRtpRtcpImpl::NackResponseTimedOut() {
  return rtp_sender_ && rtp_sender_->NackResponseTimedOut();
}

bool ModuleRtpRtcpImpl::IsHardwareEncoder() {
  return rtp_sender_ && rtp_sender_->IsHardwareEncoder();
}

void ModuleRtpRtcpImpl::SetTmmbn(std::vector<rtcp::TmmbItem> bounding_set) {
  rtcp_sender_.SetBoundingSet(std::move(bounding_set));
}

// Statistics are updated before the early return, so NACKs are counted even when packet storage is
// off and nothing can be resent. The lock covers only the counting and is released before
// retransmission starts.
void ModuleRtpRtcpImpl::OnReceivedNack(const std::vector<uint16_t>& nack_sequence_numbers) {
  if (!rtp_sender_) return;
  {
    std::lock_guard<std::mutex> lock(nack_stats_lock_);
    for (uint16_t seq : nack_sequence_numbers) received_nack_stats_.stats.ReportRequest(seq);
    ++received_nack_stats_.lists;
  }
  if (!rtp_sender_->StorePackets() || nack_sequence_numbers.empty()) return;
  // Prefers the RTT stored by Process. While that is still 0, the receiver's average RTT for the
  // remote SSRC is used; if that is missing too, the sender is given 0.
  int64_t rtt = rtt_ms();
  if (rtt == 0) {
    rtcp_receiver_.GetRtt(rtcp_receiver_.GetRemoteSsrc(), nullptr, &rtt, nullptr, nullptr);
  }
  rtp_sender_->OnReceivedNACK(nack_sequence_numbers, rtt);
}

void ModuleRtpRtcpImpl::OnReceivedRtcpReportBlocks(
    const std::vector<ReceivedReportBlock>& blocks) {
  if (rtp_sender_) rtp_sender_->OnReceivedRtcpReportBlocks(blocks);
}

int32_t ModuleRtpRtcpImpl::OnRequestSendReport() { return SendRTCP(kRtcpSr); }

void ModuleRtpRtcpImpl::SnfsAcknowledge(uint16_t msgid, uint32_t media_ssrc, uint32_t value) {
  RTC_LOG(LS_VERBOSE) << "<ZIDU> Snfs acknowledged m_ssrc " << media_ssrc << " s_ssrc "
                      << SSRC() << " msgid " << msgid;
  rtcp_sender_.AckSnfs(msgid, media_ssrc, value);
}

void ModuleRtpRtcpImpl::ApplyBoundingSet(std::vector<rtcp::TmmbItem> bounding_set) {
  SetTmmbn(std::move(bounding_set));
}

// From here to AckSnfs, thin adapters pass calls on to the module methods. Behaviour belongs in
// those methods, so that both entry points stay the same.
void ModuleRtpRtcpImpl::RequestSenderReport() { OnRequestSendReport(); }
bool ModuleRtpRtcpImpl::TakeNackResponseTimeout() { return NackResponseTimedOut(); }
void ModuleRtpRtcpImpl::OnNackList(const std::vector<uint16_t>& nack_list) {
  OnReceivedNack(nack_list);
}
void ModuleRtpRtcpImpl::OnReportBlocks(const std::vector<ReceivedReportBlock>& blocks) {
  OnReceivedRtcpReportBlocks(blocks);
}
void ModuleRtpRtcpImpl::AckSnfs(uint16_t msgid, uint32_t media_ssrc, uint32_t value) {
  SnfsAcknowledge(msgid, media_ssrc, value);
}

// Process writes the RTT while NACK handling and RTT queries may read it on other threads, so
// rtt_ms_ should be reached only through this pair of accessors. The lock is held just for the
// copy, so no other lock is taken under it.
int64_t ModuleRtpRtcpImpl::rtt_ms() const {
  rtc::CritScope lock(&rtt_lock_);
  return rtt_ms_;
}

void ModuleRtpRtcpImpl::set_rtt_ms(int64_t rtt_ms) {
  rtc::CritScope lock(&rtt_lock_);
  rtt_ms_ = rtt_ms;
}

}  // namespace webrtc_qos
