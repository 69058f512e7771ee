/*
 * Turns plain numbers into recovery decisions for the RTCP receiver and keeps no state.
 */
#include "realtime/rtp_rtcp/rtcp_receiver_policy.h"

#include <algorithm>

namespace webrtc_qos {

uint64_t LtrRecoveryWord(uint16_t idr_nr) {
  const uint16_t last16 = idr_nr == kUnknownIdrNumber ? 0xFFFF : 1;
  return kRpsiRequestFlag | (uint64_t{idr_nr} << 16) | last16;
}

bool PeriodicLtrRecoveryDue(int32_t average_loss, int32_t transport_loss, int32_t transport_rtt_ms) {
  const int32_t loss = std::max(average_loss, transport_loss);
  // Only an unknown average loss is tolerated: -1 and 12 give a loss of 12, which still decides.
  if (transport_rtt_ms == -1 || loss == -1 || transport_loss == -1) return false;
  return loss > 44 || (loss > 11 && transport_rtt_ms > 400);
}

VbcmRequest MapVbcm(uint8_t payload_type, uint16_t length, uint8_t octet) {
  VbcmRequest request;
  if (length != 1) return request;
  if (payload_type == 6 && octet == 0) request.stop_three_streams = true;
  // Octet 0 gives 1, octet 1 gives 2.
  if (payload_type == 5 && octet <= 1) request.value = octet + 1;
  return request;
}

}  // namespace webrtc_qos
