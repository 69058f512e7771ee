// Operations shared by the fuzz targets that drive transport-wide feedback:
// the input reader, recording and sending a run of packets, and raw feedback
// bytes parsed as the network would deliver them.
#ifndef LUMEN_REALTIME_CONGESTION_FEEDBACK_FUZZ_OPS_H_
#define LUMEN_REALTIME_CONGESTION_FEEDBACK_FUZZ_OPS_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "foundation/rtc_base/clock.h"
#include "realtime/congestion/rtp/transport_feedback_adapter.h"
#include "realtime/rtp_rtcp/rtcp_packet/rtcp_packet.h"
#include "realtime/rtp_rtcp/rtcp_packet/transport_feedback.h"

namespace webrtc_qos::fuzz {

inline void Check(bool ok) {
  if (!ok) abort();
}

struct FuzzBytes {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  uint8_t Byte() { return pos < size ? data[pos++] : 0; }
  bool More() const { return pos < size; }
};

// Records and sends 1 + (op >> 3) packets; `send(seq, length, notice)` hands
// each one to the code under test. Returns the bytes recorded.
template <typename Send>
size_t RecordAndSendPackets(FuzzBytes& in, uint8_t op, webrtc::SimulatedClock& clock,
                            uint16_t& next_seq, Send send) {
  size_t recorded = 0;
  const int count = 1 + (op >> 3);
  for (int i = 0; i < count; ++i) {
    const size_t length = 1 + in.Byte() * 6;
    SentPacketNotice notice;
    notice.transport_sequence_number = next_seq;
    notice.rtp_sequence_number = next_seq;
    notice.send_time_ms = clock.TimeInMilliseconds();
    send(next_seq, length, notice);
    recorded += length;
    ++next_seq;
    clock.AdvanceTimeMilliseconds(in.Byte() & 15);
  }
  return recorded;
}

// A length (12 bits) then that many raw bytes, parsed as transport-wide
// feedback; nothing when the bytes are anything else.
inline std::optional<rtcp::TransportFeedback> ReadFeedback(FuzzBytes& in) {
  const size_t length = in.Byte() << 4 | in.Byte() >> 4;
  const size_t take = length < in.size - in.pos ? length : in.size - in.pos;
  const uint8_t* raw = in.data + in.pos;
  in.pos += take;
  rtcp::CommonHeader header;
  if (!header.Parse(raw, take)) return std::nullopt;
  if (header.type() != rtcp::TransportFeedback::kPacketType ||
      header.fmt() != rtcp::TransportFeedback::kFeedbackMessageType) {
    return std::nullopt;
  }
  rtcp::TransportFeedback feedback;
  if (!feedback.Parse(header)) return std::nullopt;
  return feedback;
}

}  // namespace webrtc_qos::fuzz

#endif  // LUMEN_REALTIME_CONGESTION_FEEDBACK_FUZZ_OPS_H_
