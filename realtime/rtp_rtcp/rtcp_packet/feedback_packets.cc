/*
 * Reads and writes the RTCP feedback messages. The Parse methods check the payload size before
 * reading, take the common feedback part and then the entries that follow it; the Create methods
 * write the same layout back. Nack keeps its numbers both as a plain list and as packed items, and
 * Pack and Unpack bring one in line with the other. It can spread its items over several packets,
 * while the other messages go out as a single packet. Bitrates travel as mantissa and exponent, so
 * large ones lose their low bits.
 */
#include "realtime/rtp_rtcp/rtcp_packet/feedback_packets.h"

#include <algorithm>

#include "foundation/rtc_base/logging.h"

namespace webrtc_qos {
namespace rtcp {
namespace {

constexpr size_t kNackItemLength = 4;
constexpr uint32_t kRembIdentifier = 0x52454D42;  // "REMB"

}  // namespace

// Requires at least one item. The size test also keeps the subtraction below from wrapping.
bool Nack::Parse(const CommonHeader& packet) {
  if (packet.payload_size_bytes() < kCommonFeedbackLength + kNackItemLength) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Payload length " << packet.payload_size_bytes()
                        << " is too small for a Nack.";
    return false;
  }
  // Division drops an incomplete last item: 18 bytes of payload give (18 - 8) / 4 = 2 items, and
  // the last two bytes are ignored.
  const size_t count = (packet.payload_size_bytes() - kCommonFeedbackLength) / kNackItemLength;
  ParseCommonFeedback(packet.payload());
  const uint8_t* next = packet.payload() + kCommonFeedbackLength;
  packed_.resize(count);
  for (PackedNack& item : packed_) {
    item.first_pid = ReadU16(next);
    item.bitmask = ReadU16(next + 2);
    next += kNackItemLength;
  }
  // Must follow the loop, since packet_ids() is rebuilt from packed_.
  Unpack();
  return true;
}

void Nack::SetPacketIds(const uint16_t* nack_list, size_t length) {
  packet_ids_.assign(nack_list, nack_list + length);
  Pack();
}

// The extra number goes to the end, so it should follow the last one in the list; otherwise Pack
// may have to open a further item for it.
void Nack::SetPacketIds(std::vector<uint16_t> nack_list, uint16_t extra) {
  nack_list.push_back(extra);
  packet_ids_ = std::move(nack_list);
  Pack();
}

// Greedy packing: an item takes its first number as id and absorbs the following ones while they
// lie 1 to 16 above it. The list 100, 101, 116, 117 becomes id 100 with mask 0x8001, then id 117
// with mask 0.
void Nack::Pack() {
  packed_.clear();
  auto it = packet_ids_.begin();
  const auto end = packet_ids_.end();
  while (it != end) {
    PackedNack item;
    item.first_pid = *it++;
    item.bitmask = 0;
    while (it != end) {
      // The cast to 16 bits makes the distance work across the wrap: 0 after 65535 gives shift 0.
      // A repeated or smaller number turns into a large shift, for example 65535 for a duplicate,
      // and so starts a new item.
      const uint16_t shift = static_cast<uint16_t>(*it - item.first_pid - 1);
      if (shift > 15) break;
      item.bitmask |= static_cast<uint16_t>(1u << shift);
      ++it;
    }
    packed_.push_back(item);
  }
}

// Bit i stands for the number i + 1 above the id, and the cast wraps past 65535. Id 65535 with
// mask 1 therefore yields 65535 and 0.
void Nack::Unpack() {
  packet_ids_.clear();
  for (const PackedNack& item : packed_) {
    packet_ids_.push_back(item.first_pid);
    for (int i = 0; i < 16; ++i) {
      if (item.bitmask & (1u << i)) packet_ids_.push_back(static_cast<uint16_t>(item.first_pid + i + 1));
    }
  }
}

// The size as if all items went into one packet; Create may use more, each with its own 12 bytes
// of headers. Without items it is 0, and Create then writes nothing.
size_t Nack::BlockLength() const {
  return packed_.empty() ? 0 : 4 + kCommonFeedbackLength + packed_.size() * kNackItemLength;
}

bool Nack::Create(uint8_t* packet, size_t* index, size_t max_length,
                  PacketReadyCallback* callback) const {
  constexpr size_t kNackHeaderSize = 4 + kCommonFeedbackLength;
  size_t nack_index = 0;
  while (nack_index < packed_.size()) {
    // Guards against an index already at or beyond max_length, where the unsigned subtraction
    // would wrap.
    const size_t bytes_left = max_length > *index ? max_length - *index : 0;
    if (bytes_left < kNackHeaderSize + kNackItemLength) {
      // On success the loop measures the room again without advancing nack_index. It therefore
      // relies on OnBufferFull having moved index back.
      if (!OnBufferFull(packet, index, callback)) return false;
      continue;
    }
    // With 24 bytes left, (24 - 12) / 4 = 3 items fit, so seven items go out as 3, 3 and 1 when
    // every buffer offers that much room.
    const size_t items = std::min((bytes_left - kNackHeaderSize) / kNackItemLength,
                                  packed_.size() - nack_index);
    // The length in 32-bit words without the 4-byte header; three items give (8 + 12) / 4 = 5.
    const size_t payload_words = (kCommonFeedbackLength + items * kNackItemLength) / 4;
    CreateHeader(kFeedbackMessageType, kPacketType, payload_words, packet, index);
    CreateCommonFeedback(packet + *index);
    *index += kCommonFeedbackLength;
    for (size_t i = 0; i < items; ++i, ++nack_index) {
      WriteU16(packet + *index, packed_[nack_index].first_pid);
      WriteU16(packet + *index + 2, packed_[nack_index].bitmask);
      *index += kNackItemLength;
    }
  }
  return true;
}

// Overhead is capped at 511, the largest value its 9-bit field can carry, rather than being cut to
// its low bits.
TmmbItem::TmmbItem(uint32_t ssrc, uint64_t bitrate_bps, uint16_t overhead)
    : ssrc_(ssrc), bitrate_bps_(bitrate_bps), packet_overhead_(std::min<uint16_t>(overhead, 0x1ff)) {}

// Reads 8 bytes without a length of its own, so the caller must have checked the buffer. On a
// false return the fields already hold the refused values.
bool TmmbItem::Parse(const uint8_t* buffer) {
  ssrc_ = ReadU32(buffer);
  const uint32_t compact = ReadU32(buffer + 4);
  const uint8_t exponent = compact >> 26;
  const uint64_t mantissa = (compact >> 9) & 0x1ffff;
  packet_overhead_ = compact & 0x1ff;
  bitrate_bps_ = mantissa << exponent;
  // Shifting back shows whether high bits fell off the 64-bit result. A mantissa of 0x1ffff passes
  // with exponent 47 but fails with 48.
  if ((bitrate_bps_ >> exponent) != mantissa) {
    RTC_LOG(LS_ERROR) << "<ZIDU> Invalid tmmb bitrate value : " << mantissa << "*2^"
                      << int{exponent};
    return false;
  }
  return true;
}

// Halves the rate until it fits 17 bits, rounding down. 1000000 becomes 125000 with exponent 3,
// which is exact, while 200001 becomes 100000 with exponent 1 and reads back as 200000. Even a
// full 64-bit rate needs only exponent 47, which fits the 6-bit field.
void TmmbItem::Create(uint8_t* buffer) const {
  uint64_t mantissa = bitrate_bps_;
  uint32_t exponent = 0;
  while (mantissa > 0x1ffff) {
    mantissa >>= 1;
    ++exponent;
  }
  WriteU32(buffer, ssrc_);
  WriteU32(buffer + 4, exponent << 26 | static_cast<uint32_t>(mantissa) << 9 |
                           (packet_overhead_ & 0x1ff));
}

namespace {

// Shared by Tmmbr and Tmmbn, which differ in the minimum size and the log texts. The minimum must
// be at least 8, or the count below would wrap.
bool ParseTmmbItems(const CommonHeader& packet, size_t min_size, const char* too_small,
                    const char* not_valid, std::vector<TmmbItem>* items) {
  const size_t size = packet.payload_size_bytes();
  if (size < min_size) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Payload length " << size << too_small;
    return false;
  }
  // The common feedback part is 8 bytes, the same as one item, so the whole payload must be a
  // multiple of 8. A size of 24 gives two items.
  if (size % TmmbItem::kLength != 0) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Payload length " << size << not_valid;
    return false;
  }
  const size_t count = (size - 8) / TmmbItem::kLength;
  items->resize(count);
  const uint8_t* next = packet.payload() + 8;
  for (TmmbItem& item : *items) {
    // One bad item refuses the whole packet; the list has then been resized and only partly
    // filled, so it must not be used.
    if (!item.Parse(next)) return false;
    next += TmmbItem::kLength;
  }
  return true;
}

}  // namespace

bool Tmmbr::Parse(const CommonHeader& packet) {
  // 16 bytes are the common part plus one item: a request without items is refused.
  if (!ParseTmmbItems(packet, 16, " is too small for a TMMBR.", " is not valid for a TMMBR.",
                      &items_)) {
    return false;
  }
  // Comes after the items, so a refused packet leaves the earlier SSRCs in place.
  ParseCommonFeedback(packet.payload());
  return true;
}

bool Tmmbr::Create(uint8_t* packet, size_t* index, size_t max_length,
                   PacketReadyCallback* callback) const {
  if (!FitOrFlush(packet, index, max_length, callback)) return false;
  CreateHeader(kFeedbackMessageType, kPacketType, HeaderLength(), packet, index);
  CreateCommonFeedback(packet + *index);
  *index += kCommonFeedbackLength;
  for (const TmmbItem& item : items_) {
    item.Create(packet + *index);
    *index += TmmbItem::kLength;
  }
  return true;
}

bool Tmmbn::Parse(const CommonHeader& packet) {
  // The minimum is the common part alone, so an empty list is valid here, unlike in Tmmbr.
  if (!ParseTmmbItems(packet, 8, " is too small for TMMBN.", " is not valid for TMMBN.",
                      &items_)) {
    return false;
  }
  ParseCommonFeedback(packet.payload());
  return true;
}

bool Tmmbn::Create(uint8_t* packet, size_t* index, size_t max_length,
                   PacketReadyCallback* callback) const {
  if (!FitOrFlush(packet, index, max_length, callback)) return false;
  CreateHeader(kFeedbackMessageType, kPacketType, HeaderLength(), packet, index);
  CreateCommonFeedback(packet + *index);
  *index += kCommonFeedbackLength;
  for (const TmmbItem& item : items_) {
    item.Create(packet + *index);
    *index += TmmbItem::kLength;
  }
  return true;
}

bool RapidResyncRequest::Parse(const CommonHeader& packet) {
  // This message has no content beyond the common part, and any other size is refused, longer ones
  // included.
  if (packet.payload_size_bytes() != kCommonFeedbackLength) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Packet payload size should be " << kCommonFeedbackLength
                        << " instead of " << packet.payload_size_bytes()
                        << " to be a valid Rapid Resynchronisation Request";
    return false;
  }
  ParseCommonFeedback(packet.payload());
  return true;
}

bool RapidResyncRequest::Create(uint8_t* packet, size_t* index, size_t max_length,
                                PacketReadyCallback* callback) const {
  if (!FitOrFlush(packet, index, max_length, callback)) return false;
  CreateHeader(kFeedbackMessageType, kPacketType, HeaderLength(), packet, index);
  CreateCommonFeedback(packet + *index);
  *index += kCommonFeedbackLength;
  return true;
}

bool Pli::Parse(const CommonHeader& packet) {
  // Only a lower bound: extra payload after the common part is accepted and ignored.
  if (packet.payload_size_bytes() < kCommonFeedbackLength) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Packet is too small to be a valid PLI packet";
    return false;
  }
  ParseCommonFeedback(packet.payload());
  return true;
}

bool Pli::Create(uint8_t* packet, size_t* index, size_t max_length,
                 PacketReadyCallback* callback) const {
  if (!FitOrFlush(packet, index, max_length, callback)) return false;
  CreateHeader(kFeedbackMessageType, kPacketType, HeaderLength(), packet, index);
  CreateCommonFeedback(packet + *index);
  *index += kCommonFeedbackLength;
  return true;
}

bool Fir::Parse(const CommonHeader& packet) {
  const size_t size = packet.payload_size_bytes();
  if (size < kCommonFeedbackLength + 8) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Packet is too small to be a valid FIR packet.";
    return false;
  }
  // Entries and the common part are both 8 bytes, so this finds an incomplete last entry. A size
  // of 24 passes and gives two requests.
  if (size % 8 != 0) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Invalid size for a valid FIR packet.";
    return false;
  }
  ParseCommonFeedback(packet.payload());
  items_.resize((size - kCommonFeedbackLength) / 8);
  const uint8_t* next = packet.payload() + kCommonFeedbackLength;
  for (Request& request : items_) {
    request.ssrc = ReadU32(next);
    request.seq_nr = next[4];
    // Steps over the three bytes after the sequence number, which Create fills with zero.
    next += 8;
  }
  return true;
}

bool Fir::Create(uint8_t* packet, size_t* index, size_t max_length,
                 PacketReadyCallback* callback) const {
  if (!FitOrFlush(packet, index, max_length, callback)) return false;
  CreateHeader(kFeedbackMessageType, kPacketType, HeaderLength(), packet, index);
  CreateCommonFeedback(packet + *index);
  *index += kCommonFeedbackLength;
  for (const Request& request : items_) {
    WriteU32(packet + *index, request.ssrc);
    packet[*index + 4] = request.seq_nr;
    packet[*index + 5] = packet[*index + 6] = packet[*index + 7] = 0;
    *index += 8;
  }
  return true;
}

// The identifier, SSRC count and exact size are checked before any member changes. A bitrate
// overflow is found later, when the common part and bitrate_bps_ are already overwritten but
// ssrcs_ is not.
bool Remb::Parse(const CommonHeader& packet) {
  const size_t size = packet.payload_size_bytes();
  if (size < 16) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Payload length " << size << " is too small for Remb packet.";
    return false;
  }
  const uint8_t* const payload = packet.payload();
  if (ReadU32(payload + 8) != kRembIdentifier) {
    RTC_LOG(LS_WARNING) << "<ZIDU> REMB identifier not found, not a REMB packet.";
    return false;
  }
  const uint8_t number_of_ssrcs = payload[12];
  // 8 bytes of common part, 4 of identifier and 4 of count and bitrate, then 4 per SSRC. Three
  // SSRCs need exactly 28 bytes.
  if (size != 16 + 4u * number_of_ssrcs) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Payload size " << size << " does not match "
                        << static_cast<char>(number_of_ssrcs) << " ssrcs.";
    return false;
  }
  ParseCommonFeedback(payload);
  const uint8_t exponent = payload[13] >> 2;
  // The 18-bit mantissa has its top two bits in the low end of byte 13, below the 6-bit exponent.
  const uint64_t mantissa = (uint64_t{payload[13]} & 0x03) << 16 | ReadU16(payload + 14);
  bitrate_bps_ = mantissa << exponent;
  if ((bitrate_bps_ >> exponent) != mantissa) {
    RTC_LOG(LS_ERROR) << "<ZIDU> Invalid remb bitrate value : " << mantissa << "*2^"
                      << int{exponent};
    return false;
  }
  ssrcs_.resize(number_of_ssrcs);
  for (size_t i = 0; i < number_of_ssrcs; ++i) ssrcs_[i] = ReadU32(payload + 16 + 4 * i);
  return true;
}

// A refused list leaves the previous one in place. The limit comes from the single count byte that
// Create writes.
bool Remb::SetSsrcs(std::vector<uint32_t> ssrcs) {
  if (ssrcs.size() > kMaxNumberOfSsrcs) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Not enough space for all given SSRCs.";
    return false;
  }
  ssrcs_ = std::move(ssrcs);
  return true;
}

bool Remb::Create(uint8_t* packet, size_t* index, size_t max_length,
                  PacketReadyCallback* callback) const {
  if (!FitOrFlush(packet, index, max_length, callback)) return false;
  CreateHeader(kFeedbackMessageType, kPacketType, HeaderLength(), packet, index);
  CreateCommonFeedback(packet + *index);
  *index += kCommonFeedbackLength;
  uint64_t mantissa = bitrate_bps_;
  uint32_t exponent = 0;
  // Keeps 18 bits and rounds down. 1000000 becomes 250000 with exponent 2, so the next byte is
  // 0x0B (exponent 2, top bits 3) and the two after it are 0xD090.
  while (mantissa > 0x3ffff) {
    mantissa >>= 1;
    ++exponent;
  }
  WriteU32(packet + *index, kRembIdentifier);
  packet[*index + 4] = static_cast<uint8_t>(ssrcs_.size());
  packet[*index + 5] = static_cast<uint8_t>(exponent << 2 | mantissa >> 16);
  WriteU16(packet + *index + 6, static_cast<uint16_t>(mantissa));
  *index += 8;
  for (uint32_t ssrc : ssrcs_) {
    WriteU32(packet + *index, ssrc);
    *index += 4;
  }
  return true;
}

}  // namespace rtcp
}  // namespace webrtc_qos
