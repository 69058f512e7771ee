#pragma once
// A report block as received from the far end, handed to observers.
#include <cstdint>

namespace webrtc_qos {

struct ReceivedReportBlock {
  uint32_t remote_ssrc = 0;  // sender of the report
  uint32_t source_ssrc = 0;  // local stream reported on
  uint8_t fraction_lost = 0;
  uint32_t packets_lost = 0;  // 24 bits used
  uint32_t extended_highest_sequence_number = 0;
  uint32_t jitter = 0;
  uint32_t last_sender_report_timestamp = 0;
  uint32_t delay_since_last_sender_report = 0;
};

}  // namespace webrtc_qos
