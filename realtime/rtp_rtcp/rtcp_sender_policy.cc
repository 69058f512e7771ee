/*
 * Turns loss and bandwidth into a NACK copy count, and stream kind and bitrate into a jittered
 * report delay.
 */
#include "realtime/rtp_rtcp/rtcp_sender_policy.h"

#include <algorithm>

namespace webrtc_qos {

int NackCopies(uint8_t hwl_nack_sn, uint32_t up_loss_percent, uint32_t up_bandwidth_bps) {
  if ((hwl_nack_sn & 1) == 0) return 0;
  int level;
  if (up_loss_percent < 16) level = 0;
  else if (up_loss_percent <= 25) level = 1;
  else if (up_loss_percent <= 35) level = 2;
  else if (up_loss_percent <= 45) level = 3;
  else if (up_loss_percent <= 55) level = 4;
  else level = 5;
  // Bandwidth caps the level in steps: 30% loss is level 2 and stays 2 at 350 kbps (cap 3), while
  // 60% is level 5 and drops to 1 at 250 kbps.
  if (up_bandwidth_bps < 200000) return 0;
  if (up_bandwidth_bps <= 259999) return level != 0 ? 1 : 0;
  if (up_bandwidth_bps <= 319999) return std::min(level, 2);
  if (up_bandwidth_bps <= 379999) return std::min(level, 3);
  if (up_bandwidth_bps <= 439999) return std::min(level, 4);
  return level;
}

int64_t RtcpReportIntervalMs(bool audio, bool sending, uint32_t send_bitrate_bps) {
  if (audio) return 5000;
  // The 360 kbps floor keeps the divisor nonzero and the result at or below 1000 ms.
  if (sending && send_bitrate_bps >= 360000) return 360000 / (send_bitrate_bps / 1000);
  return 1000;
}

int64_t RtcpReportDelayMs(int64_t interval_ms, webrtc::Random& random) {
  const auto low = static_cast<uint32_t>(interval_ms / 2);
  const auto high = static_cast<uint32_t>(3 * interval_ms / 2);
  return random.Rand(low, high);
}

}  // namespace webrtc_qos
