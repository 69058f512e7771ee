/*
 * Gives the switch its single definition, with its starting value.
 */
#include "realtime/rtp_rtcp/ltr_switch.h"

namespace webrtc_qos {

std::atomic<uint8_t> g_zidu_enable_ltr{1};

}  // namespace webrtc_qos
