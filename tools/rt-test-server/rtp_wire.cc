/*
 * Reads one datagram into an RtpView by moving an offset past the fixed header, the CSRCs and the
 * extension block, checking the remaining length before each step, then trimming padding off the
 * end. The view is built in a local and copied out on success, so a failed parse leaves *out
 * untouched. Its payload pointer aims into the caller's buffer.
 */
#include "tools/rt-test-server/rtp_wire.h"

#include "tools/rt-test-server/bytes.h"

namespace rtts {

bool ParseRtp(const uint8_t* p, size_t n, uint8_t twcc_id, RtpView* out) {
  if (!p || n < 12 || (p[0] >> 6) != 2) return false;
  RtpView v;
  v.padding = (p[0] & 0x20) != 0;
  bool ext = (p[0] & 0x10) != 0;
  size_t csrcs = p[0] & 15;
  v.marker = (p[1] & 0x80) != 0;
  v.pt = p[1] & 0x7F;
  v.seq = Get16(p + 2);
  v.ts = Get32(p + 4);
  v.ssrc = Get32(p + 8);
  size_t at = 12 + 4 * csrcs;
  if (at > n) return false;
  if (ext) {
    if (n - at < 4) return false;
    uint16_t profile = Get16(p + at);
    size_t words = Get16(p + at + 2);
    size_t start = at + 4;
    if (words * 4 > n - start) return false;
    size_t end = start + words * 4;
    if (profile == 0xBEDE) {
      size_t e = start;
      while (e < end) {
        uint8_t b = p[e];
        if (b == 0) {  // padding between elements
          ++e;
          continue;
        }
        uint8_t id = b >> 4;
        // The low nibble holds the length minus one: 0x51 is id 5 with 2 data bytes, so the next
        // element starts 3 bytes on.
        size_t len = (b & 15) + 1u;
        if (id == 15) break;
        if (len > end - e - 1) return false;
        if (id == twcc_id && twcc_id != 0 && len == 2) {
          v.has_transport_seq = true;
          v.transport_seq = Get16(p + e + 1);
        }
        e += 1 + len;
      }
    }
    at = end;
  }
  size_t payload = n - at;
  if (v.padding) {
    if (payload == 0) return false;
    uint8_t pad = p[n - 1];
    if (pad == 0 || pad > payload) return false;
    payload -= pad;
  }
  v.header_size = at;
  v.payload = p + at;
  v.payload_size = payload;
  *out = v;
  return true;
}

}  // namespace rtts
