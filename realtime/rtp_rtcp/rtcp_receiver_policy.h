#pragma once
// Video recovery decisions of the RTCP receiver that depend only on numbers:
// the long-term-reference recovery word, when heavy loss asks for recovery by
// itself, and what a VBCM request means.
#include <cstdint>

namespace webrtc_qos {

// Bit 47 of an RPSI word marks a recovery request; bits 16..31 carry the IDR
// number, bits 0..15 the last correct frame number.
constexpr uint64_t kRpsiRequestFlag = uint64_t{1} << 47;
constexpr uint16_t kUnknownIdrNumber = 0xFFFF;

// Recovery request for `idr_nr`; last16 is 1, or 0xFFFF while no IDR number
// is known.
uint64_t LtrRecoveryWord(uint16_t idr_nr);

// Heavy loss: the larger of the two loss figures (percent) above 44, or above
// 11 with an RTT above 400 ms. Any -1 (unknown) figure decides against it.
bool PeriodicLtrRecoveryDue(int32_t average_loss, int32_t transport_loss, int32_t transport_rtt_ms);

struct VbcmRequest {
  bool stop_three_streams = false;  // no callback, only the stop log
  uint8_t value = 0;                // 0..2 for OnReceivedVBCM
};
VbcmRequest MapVbcm(uint8_t payload_type, uint16_t length, uint8_t octet);

}  // namespace webrtc_qos
