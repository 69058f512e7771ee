#pragma once
// Header-extension registration shared by the audio and video send streams.
#include <cstdint>
#include <vector>

#include "realtime/call/engine_interfaces.h"

namespace webrtc_qos {

class RtpRtcp;

// Registers each listed extension in order, except the video content type.
// An extension the module refuses (unknown URI, id out of range or already
// used) is logged at ERROR and skipped; the rest still register. Returns the
// number of refusals.
int RegisterSendStreamExtensions(RtpRtcp* module, const std::vector<RtpExtensionConfig>& list,
                                 uint32_t ssrc);

}  // namespace webrtc_qos
