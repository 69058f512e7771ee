/*
 * Reads an RTCP APP packet into its fields and writes the fields back, with a length field that
 * counts 32-bit words minus one.
 */
#include "realtime/signaling/rtcp_app_packet.h"

#include <algorithm>

#include "realtime/signaling/tlv.h"

namespace tiny_lynx {
namespace webrtc {
namespace rtcp {

using mirel::vorn::ReadU16;
using mirel::vorn::ReadU32;
using mirel::vorn::WriteU16;
using mirel::vorn::WriteU32;

bool App::Parse(const uint8_t* packet, size_t length) {
  if (!packet || length < 4) return false;
  if ((packet[0] >> 6) != 2) return false;
  const size_t packet_size = (static_cast<size_t>(ReadU16(packet + 2)) + 1) * 4;
  if (packet_size > length) return false;
  // The payload is counted from after the first 4 bytes, so it includes SSRC and name, and 8 is
  // its minimum. A length field of 3 means a 16-byte packet, a payload of 12 and, without padding,
  // 4 bytes in data_.
  size_t payload = packet_size - 4;
  if (packet[0] & 0x20) {
    const uint8_t padding = packet[packet_size - 1];
    if (padding == 0 || padding > payload) return false;
    payload -= padding;
  }
  if (payload % 4 != 0 || payload < 8) return false;
  // The fields change only after all checks, so a rejected packet leaves the earlier values in
  // place.
  sub_type_ = packet[0] & 0x1F;
  ssrc_ = ReadU32(packet + 4);
  name_ = ReadU32(packet + 8);
  data_.assign(packet + kHeaderSize, packet + 4 + payload);
  return true;
}

bool App::Serialize(std::vector<uint8_t>* out) const {
  const size_t size = BlockLength();
  if (data_.size() % 4 != 0 || size > kMaxPacketSize) return false;
  out->resize(size);
  uint8_t* p = out->data();
  p[0] = static_cast<uint8_t>(0x80 | sub_type_);
  p[1] = kPacketType;
  WriteU16(p + 2, static_cast<uint16_t>(size / 4 - 1));
  WriteU32(p + 4, ssrc_);
  WriteU32(p + 8, name_);
  if (!data_.empty()) std::copy(data_.begin(), data_.end(), p + kHeaderSize);
  return true;
}

}  // namespace rtcp
}  // namespace webrtc
}  // namespace tiny_lynx
