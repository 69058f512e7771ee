#pragma once
// Decisions of the RTCP sender that depend only on numbers: how many extra
// copies of a NACK-bearing datagram go out, and when the next report is due.
#include <cstdint>

#include "foundation/rtc_base/random.h"

namespace webrtc_qos {

// Extra copies of a NACK datagram from the upstream loss (percent) and
// bandwidth estimate (bps); 0 unless bit 0 of `hwl_nack_sn` is set.
int NackCopies(uint8_t hwl_nack_sn, uint32_t up_loss_percent, uint32_t up_bandwidth_bps);

// Nominal report interval: audio 5000 ms; video 1000 ms, shorter when sending
// at 360 kbps or more (500 ms at 720 kbps).
int64_t RtcpReportIntervalMs(bool audio, bool sending, uint32_t send_bitrate_bps);

// Delay to the next report: uniform in [interval / 2, 3 * interval / 2].
int64_t RtcpReportDelayMs(int64_t interval_ms, webrtc::Random& random);

}  // namespace webrtc_qos
