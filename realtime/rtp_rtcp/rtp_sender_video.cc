/*
 * Turns one encoded video frame into RTP packets and hands them to the RTP sender. SendVideo
 * filters the frame, builds a template packet and a richer last packet, derives the payload room
 * from their header sizes, and then fills, numbers and sends packet after packet. Configuration
 * calls may come from other threads: payload types, FEC and retransmission settings, rotation and
 * frame counters share crit_, while bitrates, network parameters and the first-frame flag have
 * locks of their own. No lock of this class is held while a packet is handed to the RTP sender.
 */
#include "realtime/rtp_rtcp/rtp_sender_video.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "foundation/rtc_base/logging.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/qos/qos_config.h"
#include "realtime/rtp_rtcp/rtp_format.h"
#include "realtime/rtp_rtcp/rtp_header_extensions.h"
#include "realtime/rtp_rtcp/rtp_sender.h"

namespace webrtc_qos {
namespace {

constexpr int64_t kBitrateWindowMs = 1000;
// The screen limit is compared with >=, so dropping starts at 501 ms. The two video steps are
// multiplied by a level from 1 to 4 and compared with >, which gives limits of 250 to 1000 ms and
// 350 to 1400 ms.
constexpr int32_t kScreenDropLevelMs = 501;
constexpr int32_t kVideoLenStepMs = 250;
constexpr int32_t kVideoLevelStepMs = 350;
// Frames of this many packets or more carry no packet index.
constexpr size_t kMaxIndexedPackets = 254;

// Only the name is upper-cased, so the prefix must be given in upper case: "h264-high" matches
// "H264". The cast to unsigned char is needed because toupper is undefined for negative char
// values.
bool StartsWithNoCase(const std::string& name, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (name.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::toupper(static_cast<unsigned char>(name[i])) != prefix[i]) return false;
  }
  return true;
}

std::string Join(const std::array<uint32_t, 4>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(values[i]);
  }
  return out;
}

}  // namespace

// The pointers are kept, not owned. The clock and the RTP sender are used unchecked and must
// outlive this object; the engine config and the intra-frame observer may be null. The factor 8000
// turns bytes per millisecond into bits per second, so 1250 bytes in a 1000 ms window are 10000
// bps.
RTPSenderVideo::RTPSenderVideo(webrtc::Clock* clock, RTPSender* rtp_sender,
                               QosEngineConfig* engine_config,
                               RtcpIntraFrameObserver* intra_frame_observer)
    : clock_(clock),
      rtp_sender_(rtp_sender),
      engine_config_(engine_config),
      intra_frame_observer_(intra_frame_observer),
      fec_bitrate_(kBitrateWindowMs, 8000),
      video_bitrate_(kBitrateWindowMs, 8000) {}

RTPSenderVideo::~RTPSenderVideo() = default;

// Matches by prefix, so a name with a suffix still finds its codec, and an unknown name becomes
// generic. VP8 and VP9 are told apart here although SendVideo turns both types away.
uint32_t RTPSenderVideo::CodecTypeOfName(const std::string& name) {
  if (StartsWithNoCase(name, "VP8")) return kRtpVideoVp8;
  if (StartsWithNoCase(name, "VP9")) return kRtpVideoVp9;
  if (StartsWithNoCase(name, "H264")) return kRtpVideoH264;
  if (StartsWithNoCase(name, "HEVC")) return kRtpVideoHevc;
  return kRtpVideoGeneric;
}

PayloadRecord RTPSenderVideo::CreateVideoPayload(const std::string& name, int8_t) {
  return PayloadRecord::Video(name, CodecTypeOfName(name));
}

// Kept in an atomic, so no lock is needed. SendVideo goes by its own codec_type argument and does
// not read this value.
uint32_t RTPSenderVideo::VideoCodecType() const { return video_type_.load(); }
void RTPSenderVideo::SetVideoCodecType(uint32_t codec_type) { video_type_.store(codec_type); }

int RTPSenderVideo::RedPayloadType() const {
  rtc::CritScope lock(&crit_);
  return red_payload_type_;
}

int RTPSenderVideo::UlpfecPayloadType() const {
  rtc::CritScope lock(&crit_);
  return ulpfec_payload_type_;
}

int RTPSenderVideo::RsFecPayloadType() const {
  rtc::CritScope lock(&crit_);
  return rsfec_payload_type_;
}

// Also resets both sets of FEC parameters, so SetFecParameters has to be called after this for its
// values to last. The RED payload type is shared with SetRsFecConfig, and the later of the two
// calls decides it.
void RTPSenderVideo::SetUlpfecConfig(int red_payload_type, int ulpfec_payload_type) {
  rtc::CritScope lock(&crit_);
  red_payload_type_ = red_payload_type;
  ulpfec_payload_type_ = ulpfec_payload_type;
  delta_fec_params_ = FecProtectionParams{};
  key_fec_params_ = FecProtectionParams{};
}

void RTPSenderVideo::GetUlpfecConfig(int* red_payload_type, int* ulpfec_payload_type) const {
  rtc::CritScope lock(&crit_);
  if (red_payload_type) *red_payload_type = red_payload_type_;
  if (ulpfec_payload_type) *ulpfec_payload_type = ulpfec_payload_type_;
}

// Unlike SetUlpfecConfig, this leaves the FEC parameters as they are.
void RTPSenderVideo::SetRsFecConfig(int red_payload_type, int rsfec_payload_type) {
  rtc::CritScope lock(&crit_);
  red_payload_type_ = red_payload_type;
  rsfec_payload_type_ = rsfec_payload_type;
}

void RTPSenderVideo::GetRsFecConfig(int* red_payload_type, int* rsfec_payload_type) const {
  rtc::CritScope lock(&crit_);
  if (red_payload_type) *red_payload_type = red_payload_type_;
  if (rsfec_payload_type) *rsfec_payload_type = rsfec_payload_type_;
}

// Copies the rate and the mask type alone; anything else in the stored parameters keeps its value.
// Both sets change under one lock, so GetFecParameters cannot see a new delta set beside an old
// key set.
void RTPSenderVideo::SetFecParameters(const FecProtectionParams& delta,
                                      const FecProtectionParams& key) {
  rtc::CritScope lock(&crit_);
  delta_fec_params_.fec_rate = delta.fec_rate;
  delta_fec_params_.fec_mask_type = delta.fec_mask_type;
  key_fec_params_.fec_rate = key.fec_rate;
  key_fec_params_.fec_mask_type = key.fec_mask_type;
}

void RTPSenderVideo::GetFecParameters(FecProtectionParams* delta, FecProtectionParams* key) const {
  rtc::CritScope lock(&crit_);
  if (delta) *delta = delta_fec_params_;
  if (key) *key = key_fec_params_;
}

// Takes effect with the next frame that reaches the locked part of SendVideo, which copies the
// value once and uses it for all packets of that frame.
void RTPSenderVideo::SetSelectiveRetransmissions(uint32_t settings) {
  rtc::CritScope lock(&crit_);
  retransmission_settings_ = settings;
}

int RTPSenderVideo::SelectiveRetransmissions() const {
  rtc::CritScope lock(&crit_);
  return static_cast<int>(retransmission_settings_);
}

// Note the swapped order: the map takes the id first, then the type. This map is separate from the
// packets SendVideo builds, whose extensions are set on what the RTP sender allocates.
bool RTPSenderVideo::RegisterRtpHeaderExtension(uint32_t type, uint8_t id) {
  rtc::CritScope lock(&crit_);
  return rtp_header_extension_map_.RegisterByType(id, type);
}

int32_t RTPSenderVideo::DeregisterRtpHeaderExtension(uint32_t type) {
  rtc::CritScope lock(&crit_);
  return rtp_header_extension_map_.Deregister(type);
}

// The rate is worked out for the current time, so it changes between calls even if nothing is
// sent. While there is no rate to give, the result is 0.
uint32_t RTPSenderVideo::VideoBitrateSent() const {
  rtc::CritScope lock(&stats_crit_);
  return video_bitrate_.Rate(clock_->TimeInMilliseconds()).value_or(0);
}

uint32_t RTPSenderVideo::FecOverheadRate() const {
  rtc::CritScope lock(&stats_crit_);
  return fec_bitrate_.Rate(clock_->TimeInMilliseconds()).value_or(0);
}

// The lock covers just the copy; the log line reads the argument and so runs without it.
void RTPSenderVideo::OnChangedNetworkParameters(const NetworkParameters& p) {
  {
    rtc::CritScope lock(&network_crit_);
    network_parameters_ = p;
  }
  RTC_LOG(LS_VERBOSE) << "<ZIDU> RTPSenderVideo::OnChangedNetworkParameters "
                      << " bitrate_bps " << p.bitrate_bps << " congestion loss rate "
                      << int{p.congestion_loss_rate} << " background loss rate "
                      << int{p.background_loss_rate} << " downlink loss rate "
                      << int{p.downlink_loss_rate} << " is more like congestion "
                      << int{p.is_more_like_congestion} << " rtt " << p.rtt_ms;
}

NetworkParameters RTPSenderVideo::network_parameters() const {
  rtc::CritScope lock(&network_crit_);
  return network_parameters_;
}

// Returns a copy taken under the lock. Slot n counts the frames whose temporal layer modulo 4 is
// n.
std::array<uint32_t, 4> RTPSenderVideo::sent_frames() const {
  rtc::CritScope lock(&crit_);
  return sent_frames_;
}

uint32_t RTPSenderVideo::sent_frames_without_layer() const {
  rtc::CritScope lock(&crit_);
  return sent_frames_without_layer_;
}

// Tests and sets the flag under one lock, so a single caller gets true even if frames are sent
// concurrently. SendVideo asks only once a frame has yielded packets, so a dropped or rejected
// frame does not use up the first-frame mark.
bool RTPSenderVideo::TakeFirstFrame() {
  rtc::CritScope lock(&first_frame_crit_);
  if (first_frame_sent_) return false;
  first_frame_sent_ = true;
  return true;
}

// Decides from the pacer's backlog whether to give up a frame of a higher temporal layer. It
// applies only with an engine config and BBR enabled. Layer 0 and frames without a layer (-1) pass
// in every branch.
bool RTPSenderVideo::DropForPacerLevel(const RTPVideoHeader& header) {
  if (!engine_config_) return false;
  if (DoveZodeveZuzozi::qos_config.enable_bbr.load() == 0) return false;
  const int tid = header.temporal_idx;
  if (header.content_type == kContentScreen) {
    // Screen content has one fixed limit and is judged before network_ok is looked at, so a good
    // network does not exempt it.
    const int32_t screen_level = engine_config_->screen_pacer_level_ms.load();
    if (screen_level >= kScreenDropLevelMs && tid >= 1) {
      RTC_LOG(LS_INFO) << "<ZIDU> SendScreen drop frame  screen_buffer_ms" << screen_level;
      return true;
    }
    return false;
  }
  if (engine_config_->network_ok.load()) return false;
  // Bits 12 and 13 of the setting choose the level: 0x2000 gives 2 + 1 = 3, so the limits are 750
  // ms for pacer_len and 1050 ms for pacer_level.
  int level = ((DoveZodeveZuzozi::qos_config.bbr.load() >> 12) & 0x3) + 1;
  level = std::clamp(level, 1, 4);
  const int32_t pacer_len = engine_config_->pacer_len_ms.load();
  const int32_t pacer_level = engine_config_->pacer_level_ms.load();
  // The two measures cut at different depths: a long pacer_len costs layers 2 and up, a high
  // pacer_level costs layer 1 as well.
  if ((pacer_len > level * kVideoLenStepMs && tid >= 2) ||
      (pacer_level > level * kVideoLevelStepMs && tid >= 1)) {
    RTC_LOG(LS_INFO) << "<ZIDU> SendVideo drop frame  Video_buffer_ms" << pacer_level;
    return true;
  }
  return false;
}

// Returns false if the frame is rejected, dropped or cannot be packetized. A failure inside the
// packet loop can come after earlier packets have already been handed on, so false does not mean
// that nothing was sent.
bool RTPSenderVideo::SendVideo(uint32_t codec_type, uint32_t frame_type, int8_t payload_type,
                               uint32_t rtp_timestamp, int64_t capture_time_ms,
                               const uint8_t* payload, size_t size,
                               const RTPFragmentationHeader* fragmentation,
                               const RTPVideoHeader* video_header) {
  const int64_t start_ms = clock_->TimeInMilliseconds();
  // Works on a local copy, so a null video_header gives default values and the codec header passed
  // to the packetizer stays valid until the function returns.
  const RTPVideoHeader header = video_header ? *video_header : RTPVideoHeader{};
  const uint32_t ssrc = rtp_sender_->SSRC();
  // Bit 0 of the flags caps the stream at temporal layers 0 and 1.
  const bool limit_layers = engine_config_ && (engine_config_->limit_flags.load() & 0x01) != 0;
  if (size == 0 || payload == nullptr || (limit_layers && header.temporal_idx >= 2)) {
    RTC_LOG(LS_WARNING) << "<ZIDU> SendVideo frame fail: payload_size:" << size
                        << ", ssrc:" << ssrc << ", pid:" << header.picture_id;
    return false;
  }
  if (codec_type != kRtpVideoGeneric && codec_type != kRtpVideoH264 &&
      codec_type != kRtpVideoHevc) {
    RTC_LOG(LS_WARNING) << "<ZIDU> SendVideo no packetizer for codec type " << codec_type
                        << ", ssrc:" << ssrc;
    return false;
  }
  // Runs before anything is allocated or counted, so a dropped frame takes no sequence number and
  // leaves no gap.
  if (DropForPacerLevel(header)) return false;
  if (header.content_type != kContentScreen) {
    RTC_LOG(LS_VERBOSE) << "<ZIDU> SendVideo frame_type " << frame_type << " byte " << size
                        << " ref_picId_delta " << header.refpicid_delta << " tid "
                        << int{header.temporal_idx} << " handle " << this;
  }

  // Read once, so the space reserved for the picture id and the values written into it later
  // follow the same mode even if the mode changes meanwhile.
  const uint32_t qos_mode = static_cast<uint32_t>(rtp_sender_->QosMode());
  std::unique_ptr<RtpPacketToSend> packet = rtp_sender_->AllocatePacket();
  bool picture_id_reserved = false;
  if (codec_type == kRtpVideoH264 || codec_type == kRtpVideoHevc) {
    const size_t length = PictureIdForFecH264::ValueSize(RtpPictureId{}, qos_mode);
    // Reserves zeroed space now and fills it per packet in the loop. This way headers_size()
    // already includes the extension when the payload room is computed. An empty view means there
    // is no such extension, and the later write is skipped.
    std::span<uint8_t> view = packet->AllocateExtension(kRtpExtensionPictureId, length);
    if (!view.empty()) {
      std::memset(view.data(), 0, view.size());
      picture_id_reserved = true;
    }
  }
  packet->SetPayloadType(static_cast<uint8_t>(payload_type));
  packet->SetTimestamp(rtp_timestamp);
  packet->capture_time_ms = capture_time_ms;
  packet->frame_type = frame_type;
  // Copied once the common fields are set. From here on, orientation, content type and timing go
  // into this copy alone, so only the frame's last packet carries them.
  auto last_packet = std::make_unique<RtpPacketToSend>(*packet);

  bool red_e = false;
  uint32_t retransmission_settings = 0;
  {
    rtc::CritScope lock(&crit_);
    // A key frame always states its rotation, even 0, so that a receiver starting there does not
    // depend on earlier frames.
    if (frame_type == kVideoFrameKey) {
      last_packet->SetExtension<VideoOrientation>(header.rotation);
      last_rotation_ = header.rotation;
      if (header.content_type != kContentUnspecified) {
        last_packet->SetExtension<VideoContentTypeExtension>(header.content_type);
      }
    } else {
      // A delta frame states its rotation while it is nonzero and once more on the return to 0:
      // for 90, 0, 0 the first two frames carry it and the third does not.
      if (last_rotation_ != 0 || header.rotation != 0) {
        last_packet->SetExtension<VideoOrientation>(header.rotation);
      }
      last_rotation_ = header.rotation;
    }
    if (header.video_timing.flags != 0) {
      const uint16_t deltas[4] = {header.video_timing.encode_start_delta_ms,
                                  header.video_timing.encode_finish_delta_ms,
                                  header.video_timing.packetization_finish_delta_ms,
                                  header.video_timing.pacer_exit_delta_ms};
      last_packet->SetExtension<VideoTimingExtension>(deltas);
    }
    // Lynx mode 2 rules RED out. Otherwise a positive RED payload type turns it on, except that
    // h5_compatible_flag can veto it while qos_optimize_h5 is 0. A null engine config counts as no
    // veto.
    if (engine_config_ && engine_config_->lynx_mode.load() == 2) {
      red_e = false;
    } else if (DoveZodeveZuzozi::qos_config.qos_optimize_h5.load() != 0) {
      red_e = red_payload_type_ > 0;
    } else {
      red_e = red_payload_type_ > 0 &&
              !(engine_config_ && engine_config_->h5_compatible_flag.load() != 0);
    }
    if (red_e && !red_warning_logged_) {
      red_warning_logged_ = true;
      RTC_LOG(LS_INFO) << "<ZIDU> RED payload type " << red_payload_type_
                       << " configured but RED is not produced; sending plain media, ssrc:"
                       << ssrc;
    }
    retransmission_settings = retransmission_settings_;
  }

  // With RTX on, two bytes stay free for the original sequence number that RTX puts before the
  // payload; with RTX off, the 2 added here cancels the 2 in overhead. For a maximum of 1200, 24
  // header bytes and no RED, the payload room is 1174 with RTX and 1176 without.
  const size_t max_packet_size =
      rtp_sender_->MaxRtpPacketSize() + (rtp_sender_->RtxStatus() == kRtxOff ? 2 : 0);
  const size_t overhead = packet->headers_size() + (red_e ? 1 : 0) + 2;
  // Both subtractions below are unsigned and would wrap to huge sizes without this check. Equality
  // is refused too, as it would leave no payload byte.
  if (max_packet_size <= overhead || last_packet->headers_size() < packet->headers_size()) {
    RTC_LOG(LS_WARNING) << "<ZIDU> SendVideo headers leave no room, ssrc:" << ssrc;
    return false;
  }
  const size_t max_payload_len = max_packet_size - overhead;
  // What the last packet's extra extensions take from its payload: with headers of 36 and 24 bytes
  // it must hold 12 bytes less.
  const size_t last_packet_reduction_len = last_packet->headers_size() - packet->headers_size();

  std::unique_ptr<RtpPacketizer> packetizer = RtpPacketizer::Create(
      codec_type, max_payload_len, last_packet_reduction_len, &header.codec_header, frame_type);
  if (!packetizer) return false;
  const uint32_t storage =
      static_cast<uint32_t>(packetizer->GetRetransmissionStorage(
          static_cast<int>(retransmission_settings)));
  // Zero packets means the frame cannot be sent, so a key frame is requested through the observer,
  // if there is one.
  const size_t num_packets = packetizer->SetPayloadData(payload, size, fragmentation);
  if (num_packets == 0) {
    RTC_LOG(LS_WARNING) << "<ZIDU> SendVideo frame gives no packets, asking for a key frame"
                        << ", ssrc:" << ssrc << ", pid:" << header.picture_id;
    if (intra_frame_observer_) intra_frame_observer_->OnReceivedIntraFrameRequest(ssrc, false);
    return false;
  }

  const bool first_frame = TakeFirstFrame();
  {
    rtc::CritScope lock(&crit_);
    RTC_LOG(LS_VERBOSE) << "<ZIDU> SendVideo " << " ft " << frame_type << " pt "
                        << int{payload_type} << " rtp_ts " << rtp_timestamp << " cap_ts "
                        << capture_time_ms << " pl_sz " << size << " num_pkts " << num_packets
                        << " first_frame " << first_frame << " red_e " << red_e
                        << " rsfec_e " << 0 << " sent_mpkts " << Join(sent_mpkts_)
                        << " sent_fpkts " << Join(sent_fpkts_) << " sent_frames "
                        << Join(sent_frames_);
    // Frames without a layer are counted apart.
    if (header.temporal_idx >= 0) {
      // Layers above 3 wrap around, so layer 5 counts in slot 1. The count is taken before the
      // loop and includes frames whose packets are refused later.
      ++sent_frames_[header.temporal_idx % 4];
    } else {
      ++sent_frames_without_layer_;
    }
  }

  // Read once per frame, so all its packets take the same route to the sender.
  const bool enable_bbr = DoveZodeveZuzozi::qos_config.enable_bbr.load() != 0;
  // A frame of 254 packets is still indexed, from 0 to 253; one of 255 is not. The limit keeps
  // both positions within a byte.
  const bool indexed = IsDefaultQosMode(static_cast<int32_t>(qos_mode)) &&
                       num_packets <= kMaxIndexedPackets;
  bool all_handed_on = true;
  for (size_t i = 0; i < num_packets; ++i) {
    // The template itself is never sent: each packet but the last is a fresh copy of it, and the
    // last is the prepared one. In a one-packet frame that prepared packet is the only one.
    std::unique_ptr<RtpPacketToSend> packet_i =
        i + 1 == num_packets ? std::move(last_packet) : std::make_unique<RtpPacketToSend>(*packet);
    if (!packetizer->NextPacket(packet_i.get())) {
      RTC_LOG(LS_VERBOSE) << "<ZIDU> SendVideo failed to get NextPacket";
      return false;
    }
    // Done after the payload is in place, so a packet that could not be filled takes no sequence
    // number.
    if (!rtp_sender_->AssignSequenceNumber(packet_i.get())) {
      RTC_LOG(LS_VERBOSE) << "<ZIDU> SendVideo failed to assign seq_num";
      return false;
    }
    const bool has_timing = packet_i->HasExtension(kRtpExtensionVideoTiming);
    if (has_timing) {
      // The field has 16 bits, so 70000 ms becomes 65535, and a capture time ahead of the clock
      // becomes 0. Index 2 is the place of packetization_finish_delta_ms in the deltas array
      // above, whose value this replaces.
      const int64_t delta =
          std::clamp<int64_t>(clock_->TimeInMilliseconds() - capture_time_ms, 0, 65535);
      packet_i->SetVideoTiming(static_cast<uint16_t>(delta), 2);
    }
    RtpPictureId pid;
    // Only the low 16 bits are kept, so picture id 65537 goes out as 1.
    pid.picid = static_cast<uint16_t>(header.picture_id);
    // For the layer and the reference delta, -1 means absent; the has_ flags carry that, since the
    // unsigned fields could not.
    if (header.temporal_idx != -1) {
      pid.has_tid = 1;
      pid.tid = static_cast<uint8_t>(header.temporal_idx);
    }
    if (header.refpicid_delta != -1) {
      pid.has_refpicid_delta = 1;
      pid.refpicid_delta = static_cast<uint8_t>(header.refpicid_delta);
    }
    pid.has_real_sn = 1;
    // Drawn for each packet, whether or not the picture id extension is there to carry it.
    pid.real_sn = rtp_sender_->AllocateRealSn();
    pid.aux_flag = header.is_hardware_encoder ? 1 : 0;
    pid.non_stand_scc = header.non_stand_scc;
    pid.non_stand_rcc = header.non_stand_rcc;
    pid.key_frame = header.key_frame_flag;
    pid.aux_code = header.layer;
    if (indexed) {
      pid.has_packet_index = 1;
      pid.packet_index = static_cast<uint8_t>(i);
      // Counts the packets still to come: of 5 packets, the one with i = 1 gets index 1 and 3
      // remaining; the last gets 0.
      pid.last_packet_index = static_cast<uint8_t>(num_packets - 1 - i);
    }
    if (picture_id_reserved) packet_i->SetExtension<PictureIdForFecH264>(pid, qos_mode);
    // Going through int32_t keeps the sign, so a frame without a layer (-1) is stored as
    // 0xFFFFFFFF.
    packet_i->temporal_id = static_cast<uint32_t>(static_cast<int32_t>(header.temporal_idx));
    packet_i->ltr_recovery = header.refpicid_delta == 0 && header.key_frame_flag == 0;

    // Everything the log needs is read here, because packet_i is moved away by the send below and
    // is empty afterwards.
    const uint16_t seq = packet_i->SequenceNumber();
    RTC_LOG(LS_VERBOSE) << "<ZIDU>  sendvideopkt " << seq << " handle_p " << this;
    RTC_LOG(LS_VERBOSE) << "<ZIDU>  tm " << start_ms << " tosend seq_num " << seq << " ssrc "
                        << ssrc << " need_pro "
                        << (has_timing ? 0 : (packetizer->GetFecProtection() == 1 ? 1 : 0))
                        << " mark " << packet_i->Marker() << " pt " << int{payload_type}
                        << " tstamp " << packet_i->Timestamp() << " ft " << frame_type
                        << " pktlen " << packet_i->size() << " storage " << storage
                        << " hdrlen " << packet_i->headers_size() << " pldlen "
                        << packet_i->payload_size() << " padlen " << packet_i->padding_size()
                        << " picid " << header.picture_id << " tid "
                        << int{header.temporal_idx} << " rpicdelta " << header.refpicid_delta
                        << " fbeg " << int{header.fbeg} << " codec " << codec_type
                        << " non_stand_scc " << int{header.non_stand_scc} << " non_stand_rcc "
                        << int{header.non_stand_rcc};
    const bool handed_on =
        enable_bbr ? SendVideoPacketWithFrameInfo(std::move(packet_i), storage, frame_type, header)
                   : SendVideoPacket(std::move(packet_i), storage);
    // A refused packet does not stop the loop; the rest of the frame is still offered to the
    // sender.
    if (!handed_on) all_handed_on = false;
    if (first_frame && i == 0) {
      RTC_LOG(LS_VERBOSE) << "<ZIDU> Sent first RTP packet of the first video frame (pre-pacer)";
    }
    if (first_frame && i + 1 == num_packets) {
      RTC_LOG(LS_VERBOSE) << "<ZIDU> Sent last RTP packet of the first video frame (pre-pacer)";
    }
  }
  if (first_frame) {
    const int64_t now_ms = clock_->TimeInMilliseconds();
    RTC_LOG(LS_INFO) << "<ZIDU> [first_frame] FIRST_FRAME (this:" << this
                     << "): video packetize consume:" << (now_ms - start_ms)
                     << ", capture_ms:" << capture_time_ms << ", packetize_start:" << start_ms
                     << ", packetize_end:" << now_ms;
  }
  // With RED configured but not produced, a frame whose packets did not all
  // get through is reported as failed.
  if (red_e && !all_handed_on) return false;
  // Without RED, refused packets have only been logged, so true means the frame was packetized,
  // not that each packet was accepted.
  return true;
}

bool RTPSenderVideo::SendVideoPacket(std::unique_ptr<RtpPacketToSend> packet, uint32_t storage) {
  // Read before the move, which gives the packet away; both are needed after the send.
  const uint16_t seq = packet->SequenceNumber();
  const size_t size = packet->size();
  RTC_LOG(LS_VERBOSE) << "<ZIDU>  send normal pkt seq_num " << seq << " ts "
                      << packet->Timestamp() << " ssrc " << packet->Ssrc() << " mb "
                      << packet->Marker() << " pt " << int{packet->PayloadType()};
  if (!rtp_sender_->SendToNetwork(std::move(packet), storage, kVideoPriority)) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Failed to send video packet " << seq;
    return false;
  }
  // Only accepted packets count towards the bitrate, with their whole size and not just the
  // payload. The lock is taken after the send, so a slow sender does not block readers of the
  // rate.
  rtc::CritScope lock(&stats_crit_);
  video_bitrate_.Update(size, clock_->TimeInMilliseconds());
  return true;
}

// The route for BBR: the same steps as SendVideoPacket, but the sender also learns the frame type
// and whether the content is a screen. A change to the bitrate accounting has to be made in both
// methods.
bool RTPSenderVideo::SendVideoPacketWithFrameInfo(std::unique_ptr<RtpPacketToSend> packet,
                                                  uint32_t storage, uint32_t frame_type,
                                                  const RTPVideoHeader& header) {
  const uint16_t seq = packet->SequenceNumber();
  const size_t size = packet->size();
  RTC_LOG(LS_VERBOSE) << "<ZIDU>  send normal pkt seq_num " << seq << " ts "
                      << packet->Timestamp() << " ssrc " << packet->Ssrc() << " mb "
                      << packet->Marker() << " pt " << int{packet->PayloadType()};
  if (!rtp_sender_->SendToNetworkWithFrameInfo(std::move(packet), storage, kVideoPriority,
                                               frame_type,
                                               header.content_type == kContentScreen)) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Failed to send video packet, sn " << seq;
    return false;
  }
  rtc::CritScope lock(&stats_crit_);
  video_bitrate_.Update(size, clock_->TimeInMilliseconds());
  return true;
}

}  // namespace webrtc_qos
