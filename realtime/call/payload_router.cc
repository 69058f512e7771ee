/*
 * Passes encoded frames to the RTP module chosen by their simulcast index, with a video header
 * built from the image and the codec information. SetActive switches the modules on or off, and
 * OnEncodedImage refuses frames until that has happened. Both take the same lock, while the header
 * is built by a static function that uses no router state.
 */
#include "realtime/call/payload_router.h"

#include <algorithm>

#include "realtime/rtp_rtcp/rtp_rtcp.h"

namespace webrtc_qos {

namespace {

// Limits before the cast, which would otherwise wrap: 70000 ms would become 4464 instead of 65535.
// An end before the start, such as 1000 to 900, gives 0.
uint16_t ClampedDelta(int64_t from_ms, int64_t to_ms) {
  return static_cast<uint16_t>(std::clamp<int64_t>(to_ms - from_ms, 0, 65535));
}

}  // namespace

// Copies the list but does not own the modules, so they must outlive the router.
PayloadRouter::PayloadRouter(const std::vector<RtpRtcp*>& rtp_modules, int32_t payload_type)
    : rtp_modules_(rtp_modules), payload_type_(payload_type) {}

PayloadRouter::~PayloadRouter() = default;

void PayloadRouter::SetActive(bool active) {
  rtc::CritScope lock(&crit_);
  if (active_ == active) return;
  active_ = active;
  for (RtpRtcp* module : rtp_modules_) {
    module->SetSendingStatus(active);
    module->SetSendingMediaStatus(active);
  }
}

bool PayloadRouter::IsActive() {
  rtc::CritScope lock(&crit_);
  return active_;
}

RTPVideoHeader PayloadRouter::BuildVideoHeader(const EncodedImage& image,
                                               const CodecSpecificInfo* info,
                                               const RTPFragmentationHeader* fragmentation,
                                               size_t* simulcast_idx) {
  RTPVideoHeader header;
  // Only the H.264 and HEVC case below replaces these -1 values; the other codecs leave them as
  // they are.
  header.picture_id = -1;
  header.temporal_idx = -1;
  header.refpicid_delta = -1;
  *simulcast_idx = 0;
  if (info) {
    switch (info->codecType) {
      case kVideoCodecH264:
      case kVideoCodecHEVC: {
        header.codec = info->codecType == kVideoCodecH264 ? kRtpVideoH264 : kRtpVideoHevc;
        // HEVC frames carry their fields in the H264 member too, so one case serves both. It
        // leaves the simulcast index at 0, which selects the first module.
        const CodecSpecificInfoH264& h264 = info->H264;
        header.codec_header.H264.packetization_mode =
            h264.packetization_mode == 1 ? H264PacketizationMode::SingleNalUnit
                                         : H264PacketizationMode::NonInterleaved;
        header.picture_id = h264.picture_id;
        header.temporal_idx = h264.temporal_idx;
        header.refpicid_delta = h264.refpicid_delta;
        header.is_hardware_encoder = h264.frame_info[0] != 0;
        header.non_stand_scc = h264.frame_info[1];
        header.non_stand_rcc = h264.frame_info[2];
        header.key_frame_flag = h264.frame_info[3];
        if (fragmentation) header.layer = fragmentation->layer;
        break;
      }
      case kVideoCodecVP8:
        header.codec = kRtpVideoVp8;
        *simulcast_idx = info->simulcast_idx;
        break;
      case kVideoCodecVP9:
        header.codec = kRtpVideoVp9;
        *simulcast_idx = info->simulcast_idx;
        break;
      case kVideoCodecGeneric:
        header.codec = kRtpVideoGeneric;
        *simulcast_idx = info->simulcast_idx;
        break;
      default:
        break;
    }
  }
  header.rotation = image.rotation_;
  header.content_type = image.content_type_;
  // With zero flags the header's timing fields keep their defaults, whatever times the image
  // holds.
  if (image.timing_.flags != 0) {
    header.video_timing.encode_start_delta_ms =
        ClampedDelta(image.capture_time_ms_, image.timing_.encode_start_ms);
    header.video_timing.encode_finish_delta_ms =
        ClampedDelta(image.capture_time_ms_, image.timing_.encode_finish_ms);
    header.video_timing.flags = image.timing_.flags;
  }
  header.playout_delay.min_ms = image.playout_delay_min_ms;
  header.playout_delay.max_ms = image.playout_delay_max_ms;
  return header;
}

EncodedImageCallback::Result PayloadRouter::OnEncodedImage(
    const EncodedImage& image, const CodecSpecificInfo* info,
    const RTPFragmentationHeader* fragmentation) {
  rtc::CritScope lock(&crit_);
  // The lock stays held until the module has taken the frame, so SetActive cannot switch the
  // modules off between this check and the send.
  if (!active_) return {Result::ERROR_SEND_FAILED, 0};
  size_t simulcast_idx = 0;
  const RTPVideoHeader header = BuildVideoHeader(image, info, fragmentation, &simulcast_idx);
  // An index from the caller selects a module only when it has one.
  if (simulcast_idx >= rtp_modules_.size()) return {Result::ERROR_SEND_FAILED, 0};
  uint32_t frame_id = 0;
  const bool sent = rtp_modules_[simulcast_idx]->SendOutgoingData(
      image._frameType, static_cast<int8_t>(payload_type_), image._timeStamp,
      image.capture_time_ms_, image._buffer, image._length, fragmentation, &header, &frame_id);
  // The frame id is passed on only after a successful send; each failure reports 0.
  if (!sent) return {Result::ERROR_SEND_FAILED, 0};
  return {Result::OK, frame_id};
}

}  // namespace webrtc_qos
