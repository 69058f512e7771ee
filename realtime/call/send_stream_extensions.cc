/*
 * Turns each configured URI into an extension type and offers it to the RTP module, counting and
 * logging what cannot be registered. A failure never ends the loop, so one bad entry does not cost
 * the stream its other extensions.
 */
#include "realtime/call/send_stream_extensions.h"

#include "foundation/rtc_base/logging.h"
#include "realtime/call/rtp_records.h"
#include "realtime/rtp_rtcp/rtp_header_extension_map.h"
#include "realtime/rtp_rtcp/rtp_rtcp.h"

namespace webrtc_qos {

int RegisterSendStreamExtensions(RtpRtcp* module, const std::vector<RtpExtensionConfig>& list,
                                 uint32_t ssrc) {
  int refused = 0;
  for (const RtpExtensionConfig& extension : list) {
    const RtpExtensionType type = StringToRtpExtensionType(extension.uri);
    // Without the trial this type is passed over silently: it is neither logged nor counted as a
    // refusal.
    if (type == kRtpExtensionVideoContentType &&
        !field_trial::IsEnabled("WebRTC-VideoContentTypeExtension")) {
      continue;
    }
    // Ids beyond a byte would wrap into valid ones; the module never sees them.
    const bool in_range = extension.id >= 0 && extension.id <= 255;
    // The range test must come first: 259 cast to uint8_t would register as id 3.
    if (in_range &&
        module->RegisterSendRtpHeaderExtension(type, static_cast<uint8_t>(extension.id)) == 0) {
      continue;
    }
    ++refused;
    RTC_LOG(LS_ERROR) << "<ZIDU> header extension refused, skipped: uri:" << extension.uri
                      << " id:" << extension.id << " type:" << static_cast<uint32_t>(type)
                      << " ssrc:" << ssrc;
    if (type == kRtpExtensionTransportSequenceNumber) {
      RTC_LOG(LS_ERROR) << "<ZIDU> no transport-wide sequence numbers, congestion feedback off "
                           "for ssrc:"
                        << ssrc;
    }
  }
  return refused;
}

}  // namespace webrtc_qos
