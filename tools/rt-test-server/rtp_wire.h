#pragma once
// RTP header reading with one-byte header extensions.
#include <cstddef>
#include <cstdint>

namespace rtts {

struct RtpView {
  bool marker = false;
  bool padding = false;
  uint8_t pt = 0;
  uint16_t seq = 0;
  uint32_t ts = 0;
  uint32_t ssrc = 0;
  const uint8_t* payload = nullptr;  // padding removed
  size_t payload_size = 0;
  size_t header_size = 0;
  bool has_transport_seq = false;
  uint16_t transport_seq = 0;
};

// Checks version, CSRCs, the extension block and the padding count against
// the datagram; reads the transport-wide number at element id `twcc_id`
// (one-byte form, 2 bytes of data) when the packet carries it.
bool ParseRtp(const uint8_t* p, size_t n, uint8_t twcc_id, RtpView* out);

}  // namespace rtts
