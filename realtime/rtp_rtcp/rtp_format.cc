/*
 * Chooses the packetiser for a frame's codec; the caller then calls SetPayloadData on it, and
 * NextPacket until that returns false.
 */
#include "realtime/rtp_rtcp/rtp_format.h"

#include "foundation/rtc_base/checks.h"
#include "realtime/rtp_rtcp/rtp_format_generic.h"
#include "realtime/rtp_rtcp/rtp_format_h264.h"
#include "realtime/rtp_rtcp/rtp_format_hevc.h"

namespace webrtc_qos {

std::unique_ptr<RtpPacketizer> RtpPacketizer::Create(uint32_t codec_type, size_t max_payload_len,
                                                     size_t last_packet_reduction_len,
                                                     const RTPVideoTypeHeader* rtp_type_header,
                                                     uint32_t frame_type) {
  switch (codec_type) {
    case kRtpVideoGeneric:
      return std::make_unique<RtpPacketizerGeneric>(frame_type, max_payload_len,
                                                    last_packet_reduction_len);
    case kRtpVideoH264:
      // Only the H.264 case reads the type header, so a null one stops the process here instead of
      // being dereferenced below.
      RTC_CHECK(rtp_type_header);
      return std::make_unique<RtpPacketizerH264>(max_payload_len, last_packet_reduction_len,
                                                 rtp_type_header->H264.packetization_mode);
    case kRtpVideoHevc:
      return std::make_unique<RtpPacketizerHEVC>(max_payload_len, last_packet_reduction_len);
    default:
      // VP8 and VP9 have enum values but also end here, so callers must test for null.
      return nullptr;
  }
}

}  // namespace webrtc_qos
