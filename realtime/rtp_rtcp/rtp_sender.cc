/*
 * Sends one RTP stream, either audio or video, from encoded frames down to the transport.
 * SendOutgoingData checks the payload type and hands the frame to the audio or video helper, while
 * AllocatePacket, AssignSequenceNumber and SendToNetwork build, number and dispatch single
 * packets. A packet is either written to the transport at once, or stored in the packet history
 * while the pacer queues only its identity and later claims it through TimeToSendPacket. Both
 * routes take a transport number, register it for feedback, call SendPacketToNetwork and then
 * update the statistics. send_critsect_ guards stream identity, numbering and payload maps,
 * statistics_crit_ guards counters and rates; where both are held, send_critsect_ is taken first.
 */
#include "realtime/rtp_rtcp/rtp_sender.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "foundation/rtc_base/logging.h"
#include "foundation/rtc_base/time_utils.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/qos/qos_config.h"
#include "realtime/rtp_rtcp/audio_uplink_delay.h"
#include "realtime/rtp_rtcp/rtp_header_extensions.h"
#include "realtime/rtp_rtcp/rtp_sender_audio.h"
#include "realtime/rtp_rtcp/rtp_sender_video.h"
#include "realtime/rtp_rtcp/rtp_trace.h"

namespace webrtc_qos {

namespace {

constexpr int64_t kSendSideDelayWindowMs = 1000;
constexpr int64_t kBitrateWindowMs = 1000;
constexpr size_t kPayloadNameLength = 31;

// Returns the shared record itself, not a copy, so the write in UpdateTransportSequenceNumber
// changes the routing in SendToNetworkInternal for every sender that reads it.
QosSwitchRecord& Switches() { return DoveZodeveZuzozi::qos_config; }

// Ignores case and compares no more than the 31 characters CopyName keeps, so a 40-character name
// still matches the record that was made from it.
bool NamesMatch(const char* stored, const std::string& name) {
  return strncasecmp(stored, name.c_str(), kPayloadNameLength) == 0;
}

// strncpy adds no terminator when the name has 31 or more characters; the cleared last byte of the
// array then ends the string.
void CopyName(char (&out)[32], const std::string& name) {
  std::memset(out, 0, sizeof(out));
  std::strncpy(out, name.c_str(), kPayloadNameLength);
}

// Newer by 16-bit serial order; a distance of exactly 0x8000 favours the larger.
bool IsNewerSequenceNumber(uint16_t value, uint16_t than) {
  // The subtraction wraps, so order survives the step from 65535 to 0: 2 against 65534 gives 4 and
  // is newer, while 65534 against 2 gives 65532 and is not.
  const uint16_t diff = static_cast<uint16_t>(value - than);
  // At this distance both directions give the same difference; without the tie-break neither
  // number would count as newer than the other.
  if (diff == 0x8000) return value > than;
  return diff != 0 && diff < 0x8000;
}

}  // namespace

// Unknown values give an empty string and never null, so the result can go straight into a trace
// argument.
const char* FrameTypeName(uint32_t frame_type) {
  switch (frame_type) {
    case kEmptyFrame: return "empty";
    case kAudioFrameSpeech: return "audio_speech";
    case kAudioFrameCN: return "audio_cn";
    case kVideoFrameKey: return "video_key";
    case kVideoFrameDelta: return "video_delta";
    case kRetransmissionFrame: return "retransmission";
    default: return "";
  }
}

// Sets the audio flag, which RegisterPayload and CheckPayloadType use to tell the two kinds of
// record apart; codec_type keeps its default.
PayloadRecord PayloadRecord::Audio(const std::string& name, uint32_t frequency,
                                   uint64_t channels, uint32_t rate) {
  PayloadRecord record;
  CopyName(record.name, name);
  record.audio = true;
  record.frequency = frequency;
  record.channels = channels;
  record.rate = rate;
  return record;
}

PayloadRecord PayloadRecord::Video(const std::string& name, uint32_t codec_type) {
  PayloadRecord record;
  CopyName(record.name, name);
  record.codec_type = codec_type;
  return record;
}

// clock_ is used by later initializers, so it must be non-null and be declared before them.
// clock_delta_ms_ is the fixed distance between clock_ and rtc::TimeMillis(): with 5000 and 4200
// it is 800. The seed is forced odd so that it cannot be zero. The factor 8000 turns bytes over
// the window into bits per second, so 125 bytes in 1000 ms read as 1000, and the factor 1000 turns
// packets into packets per second.
RTPSender::RTPSender(const RtpSenderConfig& config)
    : clock_(config.clock),
      clock_delta_ms_(clock_->TimeInMilliseconds() - rtc::TimeMillis()),
      random_(static_cast<uint64_t>(clock_->TimeInMicroseconds()) | 1),
      audio_configured_(config.audio),
      screen_configured_(config.screen),
      qos_mode_(config.qos_mode),
      engine_config_(config.engine_config),
      paced_sender_(config.paced_sender),
      transport_sequence_number_allocator_(config.transport_sequence_number_allocator),
      transport_feedback_observer_(config.transport_feedback_observer),
      transport_(config.outgoing_transport),
      packet_history_(clock_, engine_config_),
      total_bitrate_sent_(kBitrateWindowMs, 8000),
      nack_bitrate_sent_(kBitrateWindowMs, 8000),
      padding_bitrate_sent_(kBitrateWindowMs, 8000),
      padding_packet_rate_(kBitrateWindowMs, 1000),
      frame_count_observer_(config.send_frame_count_observer),
      send_side_delay_observer_(config.send_side_delay_observer),
      send_packet_observer_(config.send_packet_observer),
      bitrate_observer_(config.send_bitrate_observer),
      retransmission_rate_limiter_(config.retransmission_rate_limiter),
      overhead_observer_(config.overhead_observer),
      send_side_bwe_with_overhead_(field_trial::IsEnabled("WebRTC-SendSideBwe-WithOverhead")) {
  // audio_ exists exactly when audio_configured_ is true, which lets SendOutgoingData use it
  // unchecked. video_ is empty in an audio sender, so shared paths test it first. The helpers get
  // this pointer before the time stamp offset is drawn and packet storing is on, so their
  // constructors must not send.
  if (audio_configured_) {
    audio_ = std::make_unique<RTPSenderAudio>(clock_, this, engine_config_);
  } else if (config.video_sender_factory) {
    video_ = config.video_sender_factory(clock_, this, engine_config_);
  } else {
    video_ = std::make_unique<RTPSenderVideo>(clock_, this, engine_config_,
                                              config.intra_frame_observer);
  }
  // RTP streams start at an unpredictable time stamp; SetTimestampOffset or SetRtpState can
  // replace this value to continue an earlier stream.
  timestamp_offset_ = random_.Rand();
  packet_history_.SetStorePacketsStatus(true, kDefaultHistorySize);
}

RTPSender::~RTPSender() = default;

// Registering a known payload type again succeeds if it describes the same codec and fails with -1
// otherwise. To give a number to another codec, remove it with DeRegisterSendPayload first.
int32_t RTPSender::RegisterPayload(const std::string& name, int8_t payload_type,
                                   uint32_t frequency, uint64_t channels, uint32_t rate) {
  rtc::CritScope lock(&send_critsect_);
  auto it = payload_type_map_.find(payload_type);
  if (it != payload_type_map_.end()) {
    PayloadRecord& record = *it->second;
    if (!NamesMatch(record.name, name)) return -1;
    if (audio_configured_) {
      if (!record.audio || record.frequency != frequency) return -1;
      // A rate of 0 on either side matches any rate. The new rate is then stored, so a record
      // holding 0 takes over the 64000 of a later call.
      if (record.rate != 0 && rate != 0 && record.rate != rate) return -1;
      record.rate = rate;
      return 0;
    }
    return record.audio ? -1 : 0;
  }
  std::unique_ptr<PayloadRecord> record;
  int32_t result = -1;
  if (audio_configured_) {
    result = audio_->RegisterAudioPayload(name, payload_type, frequency, channels, rate, &record);
  } else if (video_) {
    record = std::make_unique<PayloadRecord>(video_->CreateVideoPayload(name, payload_type));
    result = 0;
  }
  // The map and the return value are set independently: a type for which the audio helper hands
  // back no record stays out of the map, and CheckPayloadType will not find it there.
  if (record) payload_type_map_[payload_type] = std::move(record);
  return result;
}

// erase returns the number of entries removed, so an unknown payload type yields -1.
int32_t RTPSender::DeRegisterSendPayload(int8_t payload_type) {
  rtc::CritScope lock(&send_critsect_);
  return payload_type_map_.erase(payload_type) ? 0 : -1;
}

int8_t RTPSender::SendPayloadType() const {
  rtc::CritScope lock(&send_critsect_);
  return last_payload_type_;
}

// The video helper is told first, but the result rests on the sender's own map alone.
// AllocatePacket gives packets this map, so registration has to precede the packets that should
// carry the extension.
int32_t RTPSender::RegisterRtpHeaderExtension(uint32_t type, uint8_t id) {
  rtc::CritScope lock(&send_critsect_);
  if (video_) video_->RegisterRtpHeaderExtension(type, id);
  const bool ok = rtp_header_extension_map_.RegisterByType(id, type);
  RTC_LOG(LS_INFO) << "<ZIDU> Register HeaderExt ssrc:" << ssrc_.value_or(0) << " tp:" << type
                   << " id:" << int{id} << (ok ? " OK" : " FAIL");
  return ok ? 0 : -1;
}

bool RTPSender::IsRtpHeaderExtensionRegistered(uint32_t type) const {
  rtc::CritScope lock(&send_critsect_);
  return rtp_header_extension_map_.IsRegistered(type);
}

int32_t RTPSender::DeregisterRtpHeaderExtension(uint32_t type) {
  rtc::CritScope lock(&send_critsect_);
  if (video_) video_->DeregisterRtpHeaderExtension(type);
  return rtp_header_extension_map_.Deregister(type);
}

// Takes effect with the next AllocatePacket, where recycled packets of the former capacity are
// discarded instead of reused.
void RTPSender::SetMaxRtpPacketSize(size_t max_packet_size) {
  rtc::CritScope lock(&send_critsect_);
  max_packet_size_ = max_packet_size;
}

size_t RTPSender::MaxRtpPacketSize() const {
  rtc::CritScope lock(&send_critsect_);
  return max_packet_size_;
}

// Setting the same SSRC again leaves the numbering untouched. A different one restarts at sequence
// number 0, unless SetSequenceNumber or SetRtpState has chosen the number.
void RTPSender::SetSSRC(uint32_t ssrc) {
  rtc::CritScope lock(&send_critsect_);
  if (ssrc_ && *ssrc_ == ssrc) return;
  ssrc_ = ssrc;
  if (!sequence_number_forced_) sequence_number_ = 0;
}

// Returns 0 while no SSRC is set; code that must tell the two apart tests ssrc_ directly, as
// ProcessBitrate does.
uint32_t RTPSender::SSRC() const {
  rtc::CritScope lock(&send_critsect_);
  return ssrc_.value_or(0);
}

// The flag makes the call order irrelevant: a number chosen here survives a later SetSSRC.
void RTPSender::SetSequenceNumber(uint16_t seq) {
  rtc::CritScope lock(&send_critsect_);
  sequence_number_forced_ = true;
  sequence_number_ = seq;
}

uint16_t RTPSender::SequenceNumber() const {
  rtc::CritScope lock(&send_critsect_);
  return sequence_number_;
}

// Applies to packets numbered from now on, so a change in mid-stream makes the time stamps on the
// wire jump by the difference.
void RTPSender::SetTimestampOffset(uint32_t timestamp) {
  rtc::CritScope lock(&send_critsect_);
  timestamp_offset_ = timestamp;
}

uint32_t RTPSender::TimestampOffset() const {
  rtc::CritScope lock(&send_critsect_);
  return timestamp_offset_;
}

void RTPSender::SetCsrcs(const std::vector<uint32_t>& csrcs) {
  rtc::CritScope lock(&send_critsect_);
  csrcs_ = csrcs;
}

// The mode is a bit mask; TimeToSendPacket tests kRtxRetransmitted to choose between an RTX packet
// and a plain resend.
void RTPSender::SetRtxStatus(uint32_t mode) {
  rtc::CritScope lock(&send_critsect_);
  rtx_mode_ = mode;
}

uint32_t RTPSender::RtxStatus() const {
  rtc::CritScope lock(&send_critsect_);
  return rtx_mode_;
}

void RTPSender::SetRtxSsrc(uint32_t ssrc) {
  rtc::CritScope lock(&send_critsect_);
  ssrc_rtx_ = ssrc;
}

uint32_t RTPSender::RtxSsrc() const {
  rtc::CritScope lock(&send_critsect_);
  return ssrc_rtx_.value_or(0);
}

// The key is the media payload type and the value is the RTX type used for it, so a second call
// for the same media type replaces the first. A negative RTX type is rejected before the narrowing
// cast could turn it into a valid-looking number.
void RTPSender::SetRtxPayloadType(int payload_type, int8_t associated_payload_type) {
  rtc::CritScope lock(&send_critsect_);
  if (payload_type < 0) {
    RTC_LOG(LS_ERROR) << "<ZIDU> Invalid RTX payload type: " << payload_type << ".";
    return;
  }
  rtx_payload_type_map_[associated_payload_type] = static_cast<uint8_t>(payload_type);
}

// While this is off, SendOutgoingData accepts frames and discards them, AssignSequenceNumber
// refuses to number packets, and TimeToSendPacket tells the pacer that its packets are done.
void RTPSender::SetSendingMediaStatus(bool enabled) {
  rtc::CritScope lock(&send_critsect_);
  if (sending_media_ != enabled) {
    RTC_LOG(LS_INFO) << "<ZIDU> SendingMedia changed (" << (audio_configured_ ? "auido" : "video")
                     << "), enable=" << enabled;
  }
  sending_media_ = enabled;
}

bool RTPSender::SendingMedia() const {
  rtc::CritScope lock(&send_critsect_);
  return sending_media_;
}

// Paced packets are read back from this history by sequence number, so it has to hold those still
// waiting in the pacer; TimeToSendPacket gives up on a packet that is gone.
void RTPSender::SetStorePacketsStatus(bool enable, uint16_t number_to_store) {
  packet_history_.SetStorePacketsStatus(enable, number_to_store);
}

bool RTPSender::StorePackets() const { return packet_history_.StorePackets(); }

// More than a check: it also makes the given type the current one and switches the video helper to
// its codec. video_type is written only on the video path, so the caller has to initialise it and
// must not pass null there.
int32_t RTPSender::CheckPayloadType(int8_t payload_type, uint32_t* video_type) {
  rtc::CritScope lock(&send_critsect_);
  if (payload_type < 0) {
    RTC_LOG(LS_ERROR) << "<ZIDU> Invalid payload_type " << int{payload_type} << ".";
    return -1;
  }
  // The usual case of an unchanged type skips the map; the codec then comes from the video helper,
  // which was given it when the type was switched.
  if (last_payload_type_ == payload_type) {
    if (!audio_configured_ && video_) *video_type = video_->VideoCodecType();
    return 0;
  }
  auto it = payload_type_map_.find(payload_type);
  if (it == payload_type_map_.end()) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Payload type " << int{payload_type} << " not registered.";
    return -1;
  }
  last_payload_type_ = payload_type;
  const PayloadRecord& record = *it->second;
  if (!record.audio && video_) {
    video_->SetVideoCodecType(record.codec_type);
    *video_type = record.codec_type;
  }
  return 0;
}

// Returns true for frames that are deliberately not sent, namely while media is off and for empty
// video frames; false means an unknown payload type, no video helper or a failure in the helper.
bool RTPSender::SendOutgoingData(uint32_t frame_type, int8_t payload_type, uint32_t rtp_timestamp,
                                 int64_t capture_time_ms, const uint8_t* payload,
                                 size_t payload_size, const RTPFragmentationHeader* fragmentation,
                                 const RTPVideoHeader* video_header,
                                 uint32_t* transport_frame_id_out) {
  uint32_t ssrc;
  uint16_t sequence_number;
  {
    rtc::CritScope lock(&send_critsect_);
    // Taken together under one lock. The number is the one the next packet will get, so it marks
    // the start of this frame when passed to playout_delay_oracle_ below.
    ssrc = ssrc_.value_or(0);
    sequence_number = sequence_number_;
    // Written before the sending check, so the caller gets an id even for a discarded frame. It is
    // the frame's time stamp without timestamp_offset_ and therefore differs from the value on the
    // wire.
    if (transport_frame_id_out) *transport_frame_id_out = rtp_timestamp;
    if (!sending_media_) return true;
  }
  uint32_t video_type = 0;
  if (CheckPayloadType(payload_type, &video_type) != 0) {
    RTC_LOG(LS_ERROR) << "<ZIDU> Don't send data with unknown payload type: "
                      << int{payload_type} << ".";
    return false;
  }
  if (audio_configured_) {
    rtp_trace::Event(rtp_trace::kAsyncStep, rtp_trace::kCategory, "Audio", rtp_timestamp,
                     {rtp_trace::Text("step", "Send"),
                      rtp_trace::Text("type", FrameTypeName(frame_type))});
    {
      // The frame's uplink-delay entry follows the time stamp its packet carries.
      rtc::CritScope lock(&send_critsect_);
      // SendPacketToNetwork reports packets by the offset time stamp, for example 1960 for a frame
      // at 960 with an offset of 1000, so the entry has to be remapped before SendAudio runs.
      if (AudioUplinkDelayObserver* uplink = GetAudioUplinkDelayObserver()) {
        uplink->RemapTimestamp(timestamp_offset_, rtp_timestamp);
      }
    }
    return audio_->SendAudio(frame_type, payload_type, rtp_timestamp, payload, payload_size);
  }
  rtp_trace::Event(rtp_trace::kAsyncStep, rtp_trace::kCategory, "Video", rtp_timestamp,
                   {rtp_trace::Text("step", "Send"),
                    rtp_trace::Text("type", FrameTypeName(frame_type))});
  // Leaves before the header is looked at, so an empty frame changes neither the playout delay
  // request nor the encoder flag.
  if (frame_type == kEmptyFrame) return true;
  if (video_header) {
    // Has to run before SendVideo, because AllocatePacket attaches the delay limits only while a
    // request is pending. Receiver reports reach the same object through
    // OnReceivedRtcpReportBlocks.
    playout_delay_oracle_.UpdateRequest(ssrc, video_header->playout_delay.min_ms,
                                        video_header->playout_delay.max_ms, sequence_number);
    rtc::CritScope lock(&send_critsect_);
    if (video_header->is_hardware_encoder != is_hardware_encoder_) {
      // Takes statistics_crit_ while send_critsect_ is held. This fixes the lock order: code that
      // holds statistics_crit_ must not go on to take send_critsect_, or two threads could block
      // each other.
      FrameCounts counts = GetFrameCounts();
      RTC_LOG(LS_INFO) << "<ZIDU> is_hardware_encoder: " << is_hardware_encoder_ << " --> "
                       << video_header->is_hardware_encoder
                       << ", pid: " << video_header->picture_id
                       << ", frames: " << counts.key_frames << "+" << counts.delta_frames;
      is_hardware_encoder_ = video_header->is_hardware_encoder;
    }
  }
  if (!video_) return false;
  return video_->SendVideo(video_type, frame_type, payload_type, rtp_timestamp, capture_time_ms,
                           payload, payload_size, fragmentation, video_header);
}

// Returns a packet with SSRC, CSRCs and extension space filled in, but without its own sequence
// number or time stamp offset, which AssignSequenceNumber supplies. The capacity is compared with
// at least 12 bytes, the size of the fixed RTP header.
std::unique_ptr<RtpPacketToSend> RTPSender::AllocatePacket() {
  std::unique_ptr<RtpPacketToSend> packet = packet_history_.TakeRecycledPacket();
  rtc::CritScope lock(&send_critsect_);
  // A released packet of the same capacity is as good as a new one.
  if (packet && packet->capacity() == std::max<size_t>(max_packet_size_, 12)) {
    // A recycled packet still has the state of its former use, so it is reset against the
    // extension map as it is now before any field is set.
    packet->Reinitialize(&rtp_header_extension_map_, qos_mode_);
  } else {
    packet = std::make_unique<RtpPacketToSend>(&rtp_header_extension_map_, max_packet_size_,
                                               qos_mode_);
  }
  packet->SetSsrc(ssrc_.value_or(0));
  packet->SetCsrcs(csrcs_);
  // Reserved now, written at send time.
  packet->SetExtension<AbsoluteSendTime>(0u);
  // The results are ignored on purpose of the later checks: StampSendTimes and
  // UpdateTransportSequenceNumber write only to extensions that HasExtension finds. Reserving the
  // space here keeps the header from growing after the payload is in place.
  packet->SetExtension<TransmissionOffset>(0);
  packet->SetExtension<TransportSequenceNumber>(uint16_t{0});
  // Costs header bytes only while a changed playout delay is still pending.
  if (playout_delay_oracle_.pending()) {
    packet->SetExtension<PlayoutDelayLimits>(playout_delay_oracle_.min_ms(),
                                             playout_delay_oracle_.max_ms());
  }
  return packet;
}

// Call it once per packet and only for packets that will be sent. A second call would add the
// offset again, and a number that never leaves looks like a loss to the receiver.
bool RTPSender::AssignSequenceNumber(RtpPacketToSend* packet) {
  rtc::CritScope lock(&send_critsect_);
  // Refuses before the counter moves, so turning media off leaves no gap in the numbering.
  if (!sending_media_) return false;
  // Packets carry the same offset time stamps as the sender reports.
  packet->SetTimestamp(packet->Timestamp() + timestamp_offset_);
  // The 16-bit number wraps from 65535 to 0.
  packet->SetSequenceNumber(sequence_number_++);
  last_packet_marker_bit_ = packet->Marker();
  // Read after the offset was added, so GetRtpState hands on the time stamp as it appears on the
  // wire.
  last_rtp_timestamp_ = packet->Timestamp();
  capture_time_ms_ = packet->capture_time_ms;
  last_timestamp_time_ms_ = clock_->TimeInMilliseconds();
  return true;
}

// Counts apart from the RTP sequence number; SetSSRC and SetRtpState leave it as it is.
uint16_t RTPSender::AllocateRealSn() {
  rtc::CritScope lock(&send_critsect_);
  return real_sn_counter_++;
}

// Overwrites the extensions reserved in the packet and skips those it lacks. With always_offset
// false, an unknown capture time of 0 or less leaves the transmission offset and the video timing
// alone; the absolute send time is written either way.
void RTPSender::StampSendTimes(RtpPacketToSend* packet, int64_t now_ms,
                               int64_t offset_capture_time_ms, bool always_offset) const {
  if ((always_offset || offset_capture_time_ms > 0) &&
      packet->HasExtension(kRtpExtensionTransmissionTimeOffset)) {
    // RTP video time runs at 90 ticks per millisecond, so 20 ms since capture become 1800. The
    // unsigned product wraps instead of overflowing, and the cast back restores the sign: -10 ms
    // become -900.
    packet->SetExtension<TransmissionOffset>(
        static_cast<int32_t>(static_cast<uint32_t>(now_ms - offset_capture_time_ms) * 90u));
  }
  if (packet->HasExtension(kRtpExtensionVideoTiming) &&
      (always_offset || packet->capture_time_ms > 0)) {
    // The field has 16 bits. Clamping turns 70000 ms into 65535 and a capture time in the future
    // into 0, where a bare cast would wrap.
    const int64_t elapsed = std::clamp<int64_t>(now_ms - packet->capture_time_ms, 0, 65535);
    packet->SetVideoTiming(static_cast<uint16_t>(elapsed), 3);
  }
  if (packet->HasExtension(kRtpExtensionAbsoluteSendTime)) {
    // Absolute send time is a 24-bit count with 18 bits of fraction, so 1500 ms become 393216 and
    // the value wraps every 64 seconds.
    packet->SetExtension<AbsoluteSendTime>(AbsoluteSendTime::MsTo24Bits(now_ms));
  }
}

bool RTPSender::SendToNetwork(std::unique_ptr<RtpPacketToSend> packet, uint32_t storage,
                              int32_t priority) {
  return SendToNetworkInternal(std::move(packet), storage, priority, false, false);
}

// Puts the frame type on the packet before it is dispatched, because SendPacketToNetwork and
// UpdateRtpStats later read it from there to recognise key and delta frames.
bool RTPSender::SendToNetworkWithFrameInfo(std::unique_ptr<RtpPacketToSend> packet,
                                           uint32_t storage, int32_t priority,
                                           uint32_t frame_type, bool is_screen) {
  if (!packet) return false;
  packet->frame_type = frame_type;
  return SendToNetworkInternal(std::move(packet), storage, priority, true, is_screen);
}

// Takes ownership and picks the route. On the paced route true means only that the packet was
// queued; on the direct route it means that the transport took it.
bool RTPSender::SendToNetworkInternal(std::unique_ptr<RtpPacketToSend> packet, uint32_t storage,
                                      int32_t priority, bool with_frame_info, bool is_screen) {
  if (!packet) return false;
  const int64_t now_ms = clock_->TimeInMilliseconds();
  // Gives direct packets their final times. Paced packets are stamped once more in
  // PrepareAndSendPacket, when they really leave.
  StampSendTimes(packet.get(), now_ms, packet->capture_time_ms, false);

  // Without an engine config there is no bypass, and the pacer is used whenever the other
  // conditions allow it.
  const bool bypass = engine_config_ && engine_config_->bypass_bitrate_control.load();
  // Packets of priority 0 are paced only while enable_audio_bw_adpt is non-zero; with the switch
  // at 0 they go straight out, while priority 1, for instance, is still paced.
  if (paced_sender_ && (Switches().enable_audio_bw_adpt.load() != 0 || priority != 0) &&
      !bypass) {
    // All that the pacer needs is copied out here, because the packet itself is moved into the
    // history before InsertPacket is called.
    const uint32_t ssrc = packet->Ssrc();
    const uint16_t seq = packet->SequenceNumber();
    const int64_t capture_time_ms = packet->capture_time_ms;
    // Shifts the capture time from the rtc::TimeMillis() base to that of clock_: with a delta of
    // 800, a capture at 4150 becomes 4950.
    const int64_t corrected_time_ms = capture_time_ms + clock_delta_ms_;
    // The pacer is charged the payload, not the whole packet.
    const size_t payload_length = packet->payload_size();
    const uint32_t frame_type = packet->frame_type;
    const PacedLayerInfo layer{static_cast<int32_t>(packet->temporal_id), packet->ltr_recovery};
    const bool marker = packet->Marker();
    RTC_LOG(LS_VERBOSE) << "<ZIDU> SendToNetwork::send_to_pacer---diff="
                        << (now_ms - capture_time_ms) << " ,capture_time_ms=" << capture_time_ms
                        << " ,corrected_time_ms=" << corrected_time_ms
                        << " ,Timestamp=" << packet->Timestamp() << " ,SequenceNumber=" << seq
                        << " ,Ssrc=" << ssrc;
    // Must come before InsertPacket: the pacer knows only SSRC and sequence number, and
    // TimeToSendPacket has to find the packet under them. The last argument is false because it
    // has not been sent yet, unlike on the direct route.
    packet_history_.PutRtpPacket(std::move(packet), storage, false);
    if (with_frame_info && Switches().enable_bbr.load() != 0) {
      // These steps run ahead of InsertPacket, so whatever they take out of the pacer's queue
      // cannot be the present packet.
      DropVideoFrameIfNeed();
      if (Switches().enable_pace_sender_drop_t.load()) DropPacedTemporalLayers(is_screen);
      if (frame_type == kVideoFrameKey || layer.ltr) CleanPacedBuffers(is_screen);
      paced_sender_->InsertPacket(priority, ssrc, seq, corrected_time_ms, payload_length, false,
                                  0, frame_type, layer, is_screen, marker);
    } else {
      paced_sender_->InsertPacket(priority, ssrc, seq, corrected_time_ms, payload_length, false);
    }
    // Packets of one frame share a capture time, so only the first of them opens the trace span.
    // PrepareAndSendPacket closes it at the marker packet, using the same uncorrected capture time
    // as id.
    if (last_capture_time_ms_sent_ == 0 || corrected_time_ms > last_capture_time_ms_sent_) {
      last_capture_time_ms_sent_ = corrected_time_ms;
      rtp_trace::Event(rtp_trace::kAsyncBegin, rtp_trace::kRtpCategory, "PacedSend",
                       static_cast<unsigned long long>(capture_time_ms),
                       {rtp_trace::Int("capture_time_ms", corrected_time_ms)});
    }
    return true;
  }

  PacketOptions options;
  int packet_id = -1;
  if (UpdateTransportSequenceNumber(packet.get(), &packet_id)) {
    options.packet_id = packet_id;
    // Registered before the send, so that feedback cannot come in for a packet the observer has
    // not heard of.
    AddPacketToTransportFeedback(static_cast<uint16_t>(packet_id), *packet, PacingInfo());
  }
  const bool sent = SendPacketToNetwork(*packet, options);
  if (sent) {
    {
      rtc::CritScope lock(&send_critsect_);
      media_has_been_sent_ = true;
    }
    UpdateDelayStatistics(packet->capture_time_ms, now_ms);
    NotifySendPacket(options.packet_id, packet->capture_time_ms);
    UpdateRtpStats(*packet, false, false, false);
  } else {
    KeepRefusedTransportNumber(options.packet_id);
  }
  // Comes last because it moves the packet away. Direct packets are stored only for possible
  // retransmission, whatever the transport answered, and are marked as already sent.
  if (storage == kAllowRetransmission) {
    packet_history_.PutRtpPacket(std::move(packet), storage, true);
  }
  return sent;
}

// The result tells the pacer whether it is finished with the packet. True covers a successful send
// as well as packets that need no sending any more; false comes only from a failed attempt in
// PrepareAndSendPacket.
bool RTPSender::TimeToSendPacket(uint32_t ssrc, uint16_t sequence_number,
                                 int64_t capture_time_ms, bool retransmission,
                                 const PacingInfo& pacing_info) {
  (void)capture_time_ms;
  if (!SendingMedia()) return true;
  // Held to the end, since it covers not just the resend cache but also paced_packet_ and
  // paced_scratch_, which are reused from call to call. It is taken before send_critsect_, and
  // that order has to be kept.
  rtc::CritScope cache_lock(&audio_resend_lock_);
  bool rtx;
  {
    rtc::CritScope lock(&send_critsect_);
    if (!ssrc_ || *ssrc_ != ssrc) return true;
    // Without the RTX bit a retransmission repeats the original packet under its own SSRC and
    // sequence number.
    rtx = retransmission && (rtx_mode_ & kRtxRetransmitted) != 0;
  }
  if (audio_configured_ && retransmission) {
    // Audio is resent from its own cache, not from the packet history. A number that is not in it
    // counts as done.
    auto cached = std::find_if(audio_resend_cache_.begin(), audio_resend_cache_.end(),
                               [&](const std::unique_ptr<RtpPacketToSend>& p) {
                                 return p->SequenceNumber() == sequence_number;
                               });
    if (cached == audio_resend_cache_.end()) return true;
    // Sends a copy, because stamping changes the packet; after a failed send the cached original
    // is unchanged and can be tried again.
    const bool sent = PrepareAndSendPacket(std::make_unique<RtpPacketToSend>(**cached), rtx,
                                           retransmission, pacing_info, false);
    // Erased only after success, so a cached audio packet goes out again at most once.
    if (sent) audio_resend_cache_.erase(cached);
    return sent;
  }
  // Gone from the history: the pacer drops it.
  if (!packet_history_.GetPacketAndSetSendTime(sequence_number, 0, retransmission, false,
                                               &paced_packet_)) {
    return true;
  }
  const bool sent = PrepareAndSendPacket(&paced_packet_, rtx, retransmission, pacing_info, false,
                                         &paced_scratch_);
  // Holds no stored bytes until the next call.
  rtc::CopyOnWriteBuffer released;
  paced_packet_.SwapBuffer(&released);
  return sent;
}

// For packets the caller gives away: with no scratch buffer the times are written into the packet
// itself, which is freed on return.
bool RTPSender::PrepareAndSendPacket(std::unique_ptr<RtpPacketToSend> packet, bool send_over_rtx,
                                     bool is_retransmit, const PacingInfo& pacing_info,
                                     bool is_padding) {
  return PrepareAndSendPacket(packet.get(), send_over_rtx, is_retransmit, pacing_info,
                              is_padding, nullptr);
}

// Sends a packet the caller keeps. Given a scratch buffer, it leaves the packet's own bytes as
// they were, apart from the RTX case, where a separate packet is built and changed.
bool RTPSender::PrepareAndSendPacket(RtpPacketToSend* packet, bool send_over_rtx,
                                     bool is_retransmit, const PacingInfo& pacing_info,
                                     bool is_padding, rtc::CopyOnWriteBuffer* scratch) {
  const int64_t capture_time_ms = packet->capture_time_ms;
  // Closes the span opened in SendToNetworkInternal. The marker stands for the last packet of a
  // frame, and resends are left out because their span has ended already.
  if (!is_retransmit && packet->Marker()) {
    rtp_trace::Event(rtp_trace::kAsyncEnd, rtp_trace::kRtpCategory, "PacedSend",
                     static_cast<unsigned long long>(capture_time_ms), {});
  }
  rtp_trace::Event(rtp_trace::kInstant, rtp_trace::kCategory, "PrepareAndSendPacket", 0,
                   {rtp_trace::Uint("timestamp", packet->Timestamp()),
                    rtp_trace::Uint("seqnum", packet->SequenceNumber())});
  std::unique_ptr<RtpPacketToSend> rtx_packet;
  RtpPacketToSend* to_send = packet;
  bool swapped = false;
  if (send_over_rtx) {
    // A failure here returns before a transport number is taken, so nothing has to be given back.
    rtx_packet = BuildRtxPacket(*packet);
    if (!rtx_packet) return false;
    to_send = rtx_packet.get();
  } else if (scratch) {
    // The packet may share its bytes with the history. They are copied to scratch and the buffers
    // swapped, so stamps land in the copy while scratch holds the original bytes until the swap
    // back. Reusing one buffer avoids a new allocation for each packet.
    scratch->SetData(packet->data(), packet->size());
    packet->SwapBuffer(scratch);
    swapped = true;
  }
  const int64_t now_ms = clock_->TimeInMilliseconds();
  // Replaces the times set when the packet was queued, so waiting in the pacer counts: 20 ms at
  // queueing plus 15 ms of waiting give an offset of 35 ms, or 3150 ticks.
  StampSendTimes(to_send, now_ms, capture_time_ms, true);

  PacketOptions options;
  int packet_id = -1;
  if (UpdateTransportSequenceNumber(to_send, &packet_id)) {
    options.packet_id = packet_id;
    AddPacketToTransportFeedback(static_cast<uint16_t>(packet_id), *to_send, pacing_info);
  }
  const bool sent = SendPacketToNetwork(*to_send, options);
  if (sent) {
    {
      rtc::CritScope lock(&send_critsect_);
      media_has_been_sent_ = true;
    }
    // A resend happens long after capture; counting it would inflate the send delay and report the
    // same media twice.
    if (!send_over_rtx && !is_retransmit) {
      UpdateDelayStatistics(capture_time_ms, now_ms);
      NotifySendPacket(options.packet_id, capture_time_ms);
    }
    // Uses the packet that really went out, so an RTX packet is counted with its own size and in
    // the RTX counters.
    UpdateRtpStats(*to_send, send_over_rtx, is_retransmit, is_padding);
  } else {
    KeepRefusedTransportNumber(options.packet_id);
  }
  // Reached on success and failure alike; it returns the original bytes to the packet and the
  // working buffer to scratch.
  if (swapped) packet->SwapBuffer(scratch);
  return sent;
}

// -1 means that no transport number was used. The id stays an int up to this test, because 65535
// is a valid number and would look the same as -1 in 16 bits.
void RTPSender::NotifySendPacket(int packet_id, int64_t capture_time_ms) {
  if (packet_id == -1 || capture_time_ms <= 0 || !send_packet_observer_) return;
  send_packet_observer_->OnSendPacket(static_cast<uint16_t>(packet_id), capture_time_ms, SSRC());
}

// Returns true only when a number was written into the packet, and packet_id is set only then.
// Callers may register feedback only in that case.
bool RTPSender::UpdateTransportSequenceNumber(RtpPacketToSend* packet, int* packet_id) {
  rtc::CritScope lock(&send_critsect_);
  if (rtp_header_extension_map_.IsRegistered(kRtpExtensionTransportSequenceNumber)) {
    if (audio_configured_ && !audio_twcc_logged_) {
      audio_twcc_logged_ = true;
      RTC_LOG(LS_INFO) << "<ZIDU> #audio_twcc audio_twcc_is_enable ";
    }
    if (!transport_sequence_number_allocator_) return false;
    // A number is taken only by a packet that can carry it: a number that
    // never reaches the wire reads as a loss in the feedback.
    if (!packet->HasExtension(kRtpExtensionTransportSequenceNumber)) return false;
    uint16_t id;
    // Numbers the transport refused are used up first, oldest first, before a new one is
    // allocated; this closes the gaps they would leave in the feedback.
    if (!refused_transport_numbers_.empty()) {
      id = refused_transport_numbers_.front();
      refused_transport_numbers_.pop_front();
    } else {
      id = transport_sequence_number_allocator_->AllocateSequenceNumber();
    }
    if (!packet->SetExtension<TransportSequenceNumber>(id)) {
      // Goes back to the front to keep the order: with 7 and 8 waiting, a failed write of 7 leaves
      // 7 and 8 again.
      refused_transport_numbers_.push_front(id);
      return false;
    }
    *packet_id = id;
    RTC_LOG(LS_VERBOSE) << "<ZIDU>  RTPSender::UpdateTransportSequenceNumber  seq_num "
                        << packet->SequenceNumber() << " packet_id " << id << " hdrsz "
                        << packet->headers_size() << " plsz " << packet->payload_size();
    return true;
  }
  // Reached when the transport number extension is not registered. Values 0 and 4 are left alone
  // and any other becomes 0, after which SendToNetworkInternal no longer paces packets of priority
  // 0.
  const int32_t adapt = Switches().enable_audio_bw_adpt.load();
  if (adapt == 0 || adapt == 4) return false;
  Switches().enable_audio_bw_adpt = 0;
  RTC_LOG(LS_INFO) << "<ZIDU> #audio_twcc because sfu not support audio_twcc "
                      "DoveZodeveZuzozi::qos_config.enable_audio_bw_adpt is change to "
                   << Switches().enable_audio_bw_adpt.load();
  return false;
}

void RTPSender::KeepRefusedTransportNumber(int packet_id) {
  if (packet_id < 0) return;
  rtc::CritScope lock(&send_critsect_);
  // Bounded: a sender that stops sending keeps no more than this.
  if (refused_transport_numbers_.size() >= kMaxRefusedTransportNumbers) {
    // Drops the oldest number to make room; that number is then never sent.
    refused_transport_numbers_.pop_front();
  }
  refused_transport_numbers_.push_back(static_cast<uint16_t>(packet_id));
}

void RTPSender::AddPacketToTransportFeedback(uint16_t packet_id, const RtpPacketToSend& packet,
                                             const PacingInfo& pacing_info) {
  // The size depends on whether overhead counts: 1200 bytes of payload behind a 20-byte header are
  // reported as 1220 with it and as 1200 without. Audio in the default QoS mode uses the whole
  // packet in either case.
  size_t size = send_side_bwe_with_overhead_ ? packet.size()
                                              : packet.payload_size() + packet.padding_size();
  if (IsDefaultQosMode(qos_mode_) && audio_configured_) size = packet.size();
  if (!transport_feedback_observer_) return;
  // Reported under the media SSRC, also when the packet itself is an RTX packet.
  transport_feedback_observer_->AddPacket(SSRC(), packet_id, size, pacing_info);
  if (video_) {
    // The video helper learns network changes here, in step with its own sending: each registered
    // packet fetches the latest estimate and passes it on.
    NetworkParameters parameters;
    transport_feedback_observer_->GetFeedbackNetworkInfo(
        &parameters.bitrate_bps, &parameters.congestion_loss_rate,
        &parameters.background_loss_rate, &parameters.is_more_like_congestion,
        &parameters.rtt_ms, &parameters.downlink_loss_rate, &parameters.extra);
    video_->OnChangedNetworkParameters(parameters);
  }
}

// Reports the header size only when it differs from the last one. The observer is called after the
// lock is released, so it may call back into the sender.
void RTPSender::UpdateRtpOverhead(const RtpPacketToSend& packet) {
  if (!overhead_observer_) return;
  size_t overhead;
  {
    rtc::CritScope lock(&send_critsect_);
    if (packet.headers_size() == last_rtp_overhead_) return;
    last_rtp_overhead_ = packet.headers_size();
    overhead = last_rtp_overhead_;
  }
  overhead_observer_->OnOverheadChanged(overhead);
}

// Fills in the remaining options from the packet; the caller has set only packet_id. Without a
// transport, bytes_sent stays -1 and the call fails like a refused send.
bool RTPSender::SendPacketToNetwork(const RtpPacketToSend& packet, PacketOptions options) {
  int64_t bytes_sent = -1;
  if (transport_) {
    UpdateRtpOverhead(packet);
    const int64_t now_ms = clock_->TimeInMilliseconds();
    if (audio_configured_) {
      if (AudioUplinkDelayObserver* uplink = GetAudioUplinkDelayObserver()) {
        uplink->OnPacketSent(packet.Timestamp(), now_ms, packet.Ssrc());
      }
      // Counted before the transport is asked, so refused packets count too. Only the first six
      // are logged, and padding among them is passed over.
      const uint32_t count = ++audio_packets_sent_;
      if (count <= 6 && packet.padding_size() == 0) {
        RTC_LOG(LS_INFO) << "<ZIDU> [first_frame] send a_pkt to net: idx=" << count
                         << ", ssrc:" << packet.Ssrc() << ", sn:" << packet.SequenceNumber()
                         << ", tm:" << packet.Timestamp()
                         << ", cost:" << (now_ms - packet.capture_time_ms);
      }
    } else if (packet.frame_type == kVideoFrameKey && packet.Marker()) {
      // Only the marker packet gets here, so this counts key frames and not their packets.
      const uint32_t count = ++video_key_packets_sent_;
      RtpPictureId picture_id;
      const bool has_picture_id = packet.GetPictureId(qos_mode_, &picture_id);
      RTC_LOG(LS_INFO) << "<ZIDU> [first_frame] send v_key_pkt to net: idx=" << count
                       << ", ssrc:" << packet.Ssrc()
                       << ", sn_num:" << (has_picture_id ? int{picture_id.packet_index} : -1)
                       << ", sn:" << packet.SequenceNumber() << ", tm:" << packet.Timestamp()
                       << ", pid:" << (has_picture_id ? int{picture_id.picid} : -1)
                       << ", cost:" << (now_ms - packet.capture_time_ms);
    }
    options.marker = packet.Marker();
    options.padding = packet.padding_size() != 0 ? 1 : 0;
    options.payload_type = packet.PayloadType();
    options.ssrc = packet.Ssrc();
    options.sequence_number = packet.SequenceNumber();
    options.timestamp = packet.Timestamp();
    if (transport_->SendRtp(packet.data(), packet.size(), options)) {
      bytes_sent = static_cast<int64_t>(packet.size());
    }
  }
  rtp_trace::Event(rtp_trace::kInstant, rtp_trace::kCategory, "RTPSender::SendPacketToNetwork", 0,
                   {rtp_trace::Uint("size", packet.size()), rtp_trace::Int("sent", bytes_sent)});
  if (bytes_sent <= 0) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Transport failed to send packet.";
    return false;
  }
  return true;
}

// Recognises FEC carried inside RED, whose first payload byte names the type of the block that
// follows. The empty-payload test has to come first because that byte is read below.
bool RTPSender::IsFecPacket(const RtpPacketToSend& packet) const {
  if (!video_ || packet.payload_size() == 0) return false;
  const int red = video_->RedPayloadType();
  if (red < 0 || packet.PayloadType() != red) return false;
  const uint8_t first = packet.payload()[0];
  return first == video_->UlpfecPayloadType() || first == video_->RsFecPayloadType();
}

// Call it once for each packet the transport accepted. The categories overlap: a retransmitted
// packet is added to retransmitted and to transmitted, so their sums must not be added together.
void RTPSender::UpdateRtpStats(const RtpPacketToSend& packet, bool is_rtx, bool is_retransmit,
                               bool is_padding) {
  const int64_t now_ms = clock_->TimeInMilliseconds();
  // Asked before statistics_crit_ is taken, so the video helper is not called under that lock.
  const bool is_fec = IsFecPacket(packet);
  FrameCounts counts;
  bool tell_frame_counts = false;
  {
    rtc::CritScope lock(&statistics_crit_);
    StreamDataCounters* counters = is_rtx ? &rtx_rtp_stats_ : &rtp_stats_;
    total_bitrate_sent_.Update(packet.size(), now_ms);
    // -1 marks a set of counters without packets; media and RTX each keep their own first time.
    if (counters->first_packet_time_ms == -1) {
      counters->first_packet_time_ms = now_ms;
      if (!audio_configured_) {
        RtpPictureId picture_id;
        const bool has_picture_id = packet.GetPictureId(qos_mode_, &picture_id);
        RTC_LOG(LS_INFO) << "<ZIDU> [first_frame] first video pkt to net ssrc:" << packet.Ssrc()
                         << ", sn_num:"
                         << (has_picture_id ? int{picture_id.last_packet_index} + 1 : -1)
                         << ", sn:" << packet.SequenceNumber() << ", tm:" << packet.Timestamp()
                         << ", pid:" << (has_picture_id ? int{picture_id.picid} : -1);
      }
    }
    const size_t header = packet.headers_size();
    const size_t payload = packet.payload_size();
    const size_t padding = packet.padding_size();
    if (is_padding) {
      padding_bitrate_sent_.Update(packet.size(), now_ms);
      padding_packet_rate_.Update(1, now_ms);
      counters->padding.AddPacket(header, payload, padding);
    }
    if (is_fec) counters->fec.AddPacket(header, payload, padding);
    if (is_retransmit) {
      counters->retransmitted.AddPacket(header, payload, padding);
      nack_bitrate_sent_.Update(packet.size(), now_ms);
    }
    counters->transmitted.AddPacket(header, payload, padding);
    // Runs under statistics_crit_, so the callback should be short and must not wait for a thread
    // that needs this lock.
    if (rtp_stats_callback_) rtp_stats_callback_->DataCountersUpdated(*counters, packet.Ssrc());
    if (!is_padding) {
      const uint16_t seq = packet.SequenceNumber();
      // Keeps a repeated packet from counting its frame twice: after 100, a resend of 98 is not
      // newer and is skipped. Until the first video marker packet is seen, each number is
      // accepted, so a stream can start anywhere.
      const bool newer = !frame_counted_ || IsNewerSequenceNumber(seq, last_frame_count_seq_);
      if (newer) {
        last_frame_count_seq_ = seq;
        if (!audio_configured_ && packet.Marker()) {
          // The marker closes a video frame, so each frame counts once however many packets it
          // has.
          frame_counted_ = true;
          if (packet.frame_type == kVideoFrameKey) {
            ++frame_counts_.key_frames;
            tell_frame_counts = true;
          } else if (packet.frame_type == kVideoFrameDelta) {
            ++frame_counts_.delta_frames;
            tell_frame_counts = true;
          }
          counts = frame_counts_;
        }
      }
    }
  }
  // The observer gets a copy of the counts after the lock is released.
  if (tell_frame_counts && frame_count_observer_) {
    frame_count_observer_->FrameCountUpdated(counts, packet.Ssrc());
  }
}

// Keeps the delay from capture to sending for the last second and reports average and maximum. A
// capture time below 1 means unknown and is skipped.
void RTPSender::UpdateDelayStatistics(int64_t capture_time_ms, int64_t now_ms) {
  if (capture_time_ms < 1 || !send_side_delay_observer_) return;
  uint32_t ssrc;
  {
    rtc::CritScope lock(&send_critsect_);
    if (!ssrc_) return;
    ssrc = *ssrc_;
  }
  int avg_delay_ms = 0;
  int max_delay_ms = 0;
  {
    rtc::CritScope lock(&statistics_crit_);
    // Keyed by send time, so of several packets sent in the same millisecond only the last one
    // remains.
    send_delays_[now_ms] = static_cast<int>(now_ms - capture_time_ms);
    send_delays_.erase(send_delays_.begin(),
                       send_delays_.lower_bound(now_ms - kSendSideDelayWindowMs));
    int64_t sum = 0;
    int64_t count = 0;
    // The window excludes its start: at 5000, entries before 4000 are erased, and one at exactly
    // 4000 is kept but not averaged.
    for (auto it = send_delays_.upper_bound(now_ms - kSendSideDelayWindowMs);
         it != send_delays_.end(); ++it) {
      max_delay_ms = std::max(max_delay_ms, it->second);
      sum += it->second;
      ++count;
    }
    if (count == 0) return;
    // Adding half the count rounds to the nearest value: delays of 10 and 11 give (21 + 1) / 2 =
    // 11, where plain division would give 10.
    avg_delay_ms = static_cast<int>((sum + count / 2) / count);
  }
  send_side_delay_observer_->SendSideDelayUpdated(avg_delay_ms, max_delay_ms, ssrc);
}

// Starts from the 12-byte fixed header plus 4 bytes for each CSRC, so two CSRCs make 20 before
// extensions. The list matches the extensions AllocatePacket sets and has to grow with it.
size_t RTPSender::RtpHeaderLength() const {
  rtc::CritScope lock(&send_critsect_);
  return 12 + 4 * csrcs_.size() +
         rtp_header_extension_map_.GetTotalLengthInBytes(
             {{kRtpExtensionAbsoluteSendTime, 3},
              {kRtpExtensionTransmissionTimeOffset, 3},
              {kRtpExtensionTransportSequenceNumber, 2},
              {kRtpExtensionPlayoutDelay, 3}});
}

// Both sets are copied under one lock, so they belong to the same moment.
void RTPSender::GetDataCounters(StreamDataCounters* rtp_stats,
                                StreamDataCounters* rtx_stats) const {
  rtc::CritScope lock(&statistics_crit_);
  *rtp_stats = rtp_stats_;
  *rtx_stats = rtx_rtp_stats_;
}

// Callbacks run under the same lock, so once this returns the former callback is no longer in use
// and may be destroyed.
void RTPSender::RegisterRtpStatisticsCallback(StreamDataCountersCallback* callback) {
  rtc::CritScope lock(&statistics_crit_);
  rtp_stats_callback_ = callback;
}

StreamDataCountersCallback* RTPSender::GetRtpStatisticsCallback() const {
  rtc::CritScope lock(&statistics_crit_);
  return rtp_stats_callback_;
}

FrameCounts RTPSender::GetFrameCounts() const {
  rtc::CritScope lock(&statistics_crit_);
  return frame_counts_;
}

// Reports once per call and has no timer of its own. Nothing is reported until an SSRC is set. The
// two rates are read under separate locks and may differ slightly in time.
void RTPSender::ProcessBitrate() {
  if (!bitrate_observer_) return;
  uint32_t ssrc;
  {
    rtc::CritScope lock(&send_critsect_);
    if (!ssrc_) return;
    ssrc = *ssrc_;
  }
  bitrate_observer_->Notify(BitrateSent(), NackOverheadRate(), ssrc);
}

// Rate gives no value when it lacks data; this is reported as 0. Retransmissions and padding are
// included in the total.
uint32_t RTPSender::BitrateSent() const {
  rtc::CritScope lock(&statistics_crit_);
  return total_bitrate_sent_.Rate(clock_->TimeInMilliseconds()).value_or(0);
}

uint32_t RTPSender::NackOverheadRate() const {
  rtc::CritScope lock(&statistics_crit_);
  return nack_bitrate_sent_.Rate(clock_->TimeInMilliseconds()).value_or(0);
}

uint32_t RTPSender::PaddingBitrateSent() const {
  rtc::CritScope lock(&statistics_crit_);
  return padding_bitrate_sent_.Rate(clock_->TimeInMilliseconds()).value_or(0);
}

uint32_t RTPSender::VideoBitrateSent() const { return video_ ? video_->VideoBitrateSent() : 0; }

uint32_t RTPSender::FecOverheadRate() const { return video_ ? video_->FecOverheadRate() : 0; }

// Continues an earlier stream. Marking the number as forced keeps a later SetSSRC from resetting
// it to 0.
void RTPSender::SetRtpState(const RtpState& state) {
  rtc::CritScope lock(&send_critsect_);
  sequence_number_ = state.sequence_number;
  sequence_number_forced_ = true;
  timestamp_offset_ = state.start_timestamp;
  last_rtp_timestamp_ = state.timestamp;
  capture_time_ms_ = state.capture_time_ms;
  last_timestamp_time_ms_ = state.last_timestamp_time_ms;
  media_has_been_sent_ = state.media_has_been_sent;
}

// The sequence number is the next one to use: after a last packet of 41 the state holds 42, and
// SetRtpState continues without a gap or a repeat.
RtpState RTPSender::GetRtpState() const {
  rtc::CritScope lock(&send_critsect_);
  RtpState state;
  state.sequence_number = sequence_number_;
  state.start_timestamp = timestamp_offset_;
  state.timestamp = last_rtp_timestamp_;
  state.capture_time_ms = capture_time_ms_;
  state.last_timestamp_time_ms = last_timestamp_time_ms_;
  state.media_has_been_sent = media_has_been_sent_;
  return state;
}

// RTX shares the time stamp offset with the media stream, so only the sequence number is restored
// and the other fields are ignored.
void RTPSender::SetRtxRtpState(const RtpState& state) {
  rtc::CritScope lock(&send_critsect_);
  sequence_number_rtx_ = state.sequence_number;
}

// Fields not set here keep their defaults; the time stamp offset is the one of the media stream.
RtpState RTPSender::GetRtxRtpState() const {
  rtc::CritScope lock(&send_critsect_);
  RtpState state;
  state.sequence_number = sequence_number_rtx_;
  state.start_timestamp = timestamp_offset_;
  return state;
}

void RTPSender::OnReceivedRtcpReportBlocks(const std::vector<ReceivedReportBlock>& blocks) {
  playout_delay_oracle_.AckByReportBlocks(blocks);
}

void RTPSender::OnPacketsArrived(const std::vector<PacketArrival>& arrivals) {
  packet_history_.OnPacketArrive(arrivals);
}

bool RTPSender::IsHardwareEncoder() const {
  rtc::CritScope lock(&send_critsect_);
  return is_hardware_encoder_;
}

// Returns -1 in a video sender, as do the two audio level setters below.
int32_t RTPSender::SendTelephoneEvent(uint8_t key, uint16_t time_ms, uint8_t level) {
  return audio_ ? audio_->SendTelephoneEvent(key, time_ms, level) : -1;
}

int32_t RTPSender::SetAudioLevel(uint8_t level_dbov) {
  return audio_ ? audio_->SetAudioLevel(level_dbov) : -1;
}

int32_t RTPSender::SetAudioRankingLevel(uint8_t level, float value) {
  return audio_ ? audio_->SetAudioRankingLevel(level, value) : -1;
}

void RTPSender::SetUlpfecConfig(int red_payload_type, int ulpfec_payload_type) {
  if (video_) video_->SetUlpfecConfig(red_payload_type, ulpfec_payload_type);
}

// Calls the video helper before taking send_critsect_, and keeps the RS-FEC type here as well. An
// audio sender ignores the call.
void RTPSender::SetRsFecConfig(int red_payload_type, int rsfec_payload_type) {
  if (!video_) return;
  video_->SetRsFecConfig(red_payload_type, rsfec_payload_type);
  rtc::CritScope lock(&send_critsect_);
  rsfec_payload_type_ = rsfec_payload_type;
}

// Both arguments have the same type, so a swap would compile unnoticed: delta frames come first,
// key frames second.
bool RTPSender::SetFecParameters(const FecProtectionParams& delta, const FecProtectionParams& key) {
  if (audio_configured_ || !video_) return false;
  video_->SetFecParameters(delta, key);
  return true;
}

// -1 means there is no video helper.
int RTPSender::SelectiveRetransmissions() const {
  return video_ ? video_->SelectiveRetransmissions() : -1;
}

int RTPSender::SetSelectiveRetransmissions(uint32_t settings) {
  if (!video_) return -1;
  video_->SetSelectiveRetransmissions(settings);
  return 0;
}


}  // namespace webrtc_qos
