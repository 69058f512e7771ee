/*
 * Reads and writes three feedback messages: Snfs, a list of type-length-value items, and Vbcm and
 * Rpsi, which carry one value each. The Create methods call FitOrFlush first and then write the
 * header, the common feedback part and the message body. Parse is not a full mirror of Create:
 * Snfs reads its one-byte items and clears the others, and Vbcm stores what it reads in separate
 * members instead of the combined value that Create sends.
 */
#include "realtime/rtp_rtcp/rtcp_packet/own_feedback.h"

#include <cstring>

#include "foundation/rtc_base/logging.h"

namespace webrtc_qos {
namespace rtcp {
namespace {

constexpr size_t kItemHeaderSize = 3;

// The first item of `type` in `body`; absent when its value byte would lie
// beyond the body.
std::optional<uint8_t> FindItemByte(const uint8_t* body, size_t size, uint8_t type) {
  size_t pos = 0;
  while (pos + kItemHeaderSize <= size) {
    if (body[pos] == type) {
      // The loop condition ensures only the three header bytes, so the value byte needs its own
      // check.
      if (pos + kItemHeaderSize >= size) return std::nullopt;
      return body[pos + kItemHeaderSize];
    }
    // Advances by at least three bytes, so the loop ends even with zero-length items. A length
    // beyond the body moves pos past the end and stops the search.
    pos += kItemHeaderSize + ReadU16(body + pos + 1);
  }
  return std::nullopt;
}

}  // namespace

// The size before padding: 4 bytes of RTCP header, 8 of common feedback and 4 of version, kind and
// msgid, then the items. The conditions here must match those in Create.
size_t Snfs::RawLength() const {
  size_t length = 16;
  if (!octets.empty()) length += kItemHeaderSize + std::min<size_t>(octets.size(), 0xffff);
  if (bitmask) length += kItemHeaderSize + 1;
  if (value) length += kItemHeaderSize + 4;
  return length;
}

bool Snfs::Create(uint8_t* packet, size_t* index, size_t max_length,
                  PacketReadyCallback* callback) const {
  if (!FitOrFlush(packet, index, max_length, callback)) return false;
  // The outer remainder turns 4 into 0 for sizes that are already aligned. Two octets alone give
  // 16 + 5 = 21 bytes and a pad of 3; a bitmask alone gives 20 and no pad.
  const size_t pad = (4 - RawLength() % 4) % 4;
  CreateHeader(kFeedbackMessageType, kPacketType, HeaderLength(), pad != 0, packet, index);
  CreateCommonFeedback(packet + *index);
  *index += kCommonFeedbackLength;
  uint8_t* p = packet + *index;
  p[0] = kTlvVersion;
  p[1] = kind & 0x0f;
  WriteU16(p + 2, msgid);
  *index += 4;
  if (value) {
    p = packet + *index;
    p[0] = kItemValue;
    WriteU16(p + 1, 4);
    WriteU32(p + 3, *value);
    *index += kItemHeaderSize + 4;
  }
  if (!octets.empty()) {
    // The length field has 16 bits, so longer data is cut, with the same limit as in RawLength.
    const size_t length = std::min<size_t>(octets.size(), 0xffff);
    p = packet + *index;
    p[0] = kItemOctets;
    WriteU16(p + 1, static_cast<uint16_t>(length));
    std::memcpy(p + kItemHeaderSize, octets.data(), length);
    *index += kItemHeaderSize + length;
  }
  if (bitmask) {
    p = packet + *index;
    p[0] = kItemBitmask;
    WriteU16(p + 1, 1);
    p[3] = *bitmask;
    *index += kItemHeaderSize + 1;
  }
  if (pad != 0) {
    // The last padding byte holds the padding length, as RTCP requires: a pad of 3 is written as
    // 0, 0, 3, and a pad of 1 as a single 1.
    std::memset(packet + *index, 0, pad - 1);
    packet[*index + pad - 1] = static_cast<uint8_t>(pad);
    *index += pad;
  }
  return true;
}

// The minimum of 16 bytes is 12 fixed bytes plus the smallest useful item, 3 of header and 1 of
// value. Members are updated along the way, so they should be used only after a true return.
bool Snfs::Parse(const CommonHeader& packet) {
  const size_t size = packet.payload_size_bytes();
  if (size < 16) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Payload length " << size << " is too small for Snfs packet.";
    return false;
  }
  const uint8_t* const payload = packet.payload();
  ParseCommonFeedback(payload);
  const uint8_t message_kind = payload[9] & 0x0f;
  if (message_kind != 0 && message_kind != 4) return false;
  kind = message_kind;
  msgid = ReadU16(payload + 10);
  const uint8_t* const body = payload + 12;
  const size_t body_size = size - 12;
  // Each lookup scans from the start, so the items may come in any order and the first of a type
  // counts. A missing one resets its member and leaves nothing from an earlier packet.
  bitmask = FindItemByte(body, body_size, kItemBitmask);
  small_level = FindItemByte(body, body_size, kItemSmallLevel);
  screen_weak = FindItemByte(body, body_size, kItemScreenWeak);
  // These are not read from the packet; clearing them keeps old outgoing values from mixing with
  // received ones.
  octets.clear();
  value.reset();
  if (bitmask) RTC_LOG(LS_INFO) << "<ZIDU>  SNFS packet,  bitmask, msgid:" << msgid;
  if (small_level) {
    RTC_LOG(LS_INFO) << "<ZIDU>  SNFS packet, small level, msgid:" << msgid
                     << " small_level_:" << int{*small_level};
  }
  if (screen_weak) {
    RTC_LOG(LS_INFO) << "<ZIDU>  SNFS packet, screen weak, msgid:" << msgid
                     << " screen_weak_:" << int{*screen_weak};
  }
  // One of the three items is enough, but a packet with none of them is refused.
  if (!bitmask && !small_level && !screen_weak) {
    RTC_LOG(LS_WARNING)
        << "<ZIDU> Invalid SNFS packet, no small level no bitmask, no screen weak msgid:"
        << msgid;
    return false;
  }
  return true;
}

// The argument is the 8-byte tail of the message in wire order, with the value length in bits 32
// to 47 and the value left-aligned in the low 32 bits. A refused length keeps the previous string
// and size.
bool Vbcm::SetVbcm(uint64_t vbcm_string) {
  const uint16_t length = static_cast<uint16_t>(vbcm_string >> 32);
  if (length < 1 || length > 4) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Vbcm length " << length << " refused: 1 to 4 bytes only";
    return false;
  }
  vbcm_string_ = vbcm_string;
  // Rounds the value up to whole words, so every accepted length from 1 to 4 gives 24 bytes, which
  // is what Create writes.
  block_length_ = 20 + (length + 3u) / 4 * 4;
  return true;
}

bool Vbcm::Parse(const CommonHeader& packet) {
  const size_t size = packet.payload_size_bytes();
  if (size < 16) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Packet is too small to be a valid VBCM packet.";
    return false;
  }
  const uint8_t* const payload = packet.payload();
  const uint16_t length = ReadU16(payload + 14);
  // The value starts at offset 16, so its length must fit the payload as well as the limit of four
  // bytes.
  if (length < 1 || length > 4 || size < 16u + length) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Invalid VBCM packet: value length " << length << " in "
                        << size << " bytes of payload.";
    return false;
  }
  ParseCommonFeedback(payload);
  pt_ = payload[13];
  len_ = length;
  octstr_ = 0;
  // Big-endian and without the filler: length 2 with bytes 0x12, 0x34 gives 0x1234.
  for (size_t i = 0; i < length; ++i) octstr_ = octstr_ << 8 | payload[16 + i];
  return true;
}

bool Vbcm::Create(uint8_t* packet, size_t* index, size_t max_length,
                  PacketReadyCallback* callback) const {
  RTC_LOG(LS_VERBOSE) << "<ZIDU> Vbcm::Create() vbcm_string= " << vbcm_string_
                      << ", BlockLength()= " << BlockLength();
  if (!FitOrFlush(packet, index, max_length, callback)) return false;
  CreateHeader(kFeedbackMessageType, kPacketType, HeaderLength(), packet, index);
  CreateCommonFeedback(packet + *index);
  *index += kCommonFeedbackLength;
  WriteU32(packet + *index, 0);
  // Sends the stored string unchanged, so byte 13 of the payload is the type and bytes 14 and 15
  // are the length that Parse reads.
  WriteU64(packet + *index + 4, vbcm_string_);
  *index += 12;
  return true;
}

bool Rpsi::Parse(const CommonHeader& packet) {
  const size_t size = packet.payload_size_bytes();
  if (size < 12) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Packet is too small to be a valid RPSI packet.";
    return false;
  }
  const uint8_t* const payload = packet.payload();
  const uint8_t padding_bits = payload[8];
  // The padding is given in bits, but the id is read in whole bytes, so only multiples of 8 can be
  // handled.
  if (padding_bits % 8 != 0) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Unknown rpsi packet with fractional number of bytes.";
    return false;
  }
  const size_t padding_bytes = padding_bits / 8;
  // Leaves at least one id byte after the 10 fixed ones. With size 12, a padding of 8 bits passes
  // and 16 bits is refused.
  if (padding_bytes + 10 >= size) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Too many padding bytes in a RPSI packet.";
    return false;
  }
  ParseCommonFeedback(payload);
  payload_type_ = payload[9] & 0x7f;
  picture_id_ = 0;
  // Collects the id from the highest byte down and stops before the padding.
  for (size_t i = 10; i < size - padding_bytes; ++i) picture_id_ = picture_id_ << 8 | payload[i];
  return true;
}

bool Rpsi::Create(uint8_t* packet, size_t* index, size_t max_length,
                  PacketReadyCallback* callback) const {
  RTC_LOG(LS_VERBOSE) << "<ZIDU> Rpsi::Create() picture_id_= " << picture_id_
                      << ", BlockLength()= " << BlockLength() << ", pt=" << int{payload_type_};
  if (!FitOrFlush(packet, index, max_length, callback)) return false;
  CreateHeader(kFeedbackMessageType, kPacketType, HeaderLength(), packet, index);
  CreateCommonFeedback(packet + *index);
  *index += kCommonFeedbackLength;
  packet[*index] = 0;
  packet[*index + 1] = payload_type_;
  // The id always takes six bytes, high 16 bits first, so no padding is needed; id 5 goes out as
  // five zero bytes and a 5, which Parse reads back as 5.
  WriteU16(packet + *index + 2, static_cast<uint16_t>(picture_id_ >> 32));
  WriteU32(packet + *index + 4, static_cast<uint32_t>(picture_id_));
  *index += 8;
  return true;
}

}  // namespace rtcp
}  // namespace webrtc_qos
