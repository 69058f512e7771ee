/*
 * Turns one HEVC frame at a time into RTP payloads, planning first and copying later.
 * SetPayloadData drops the old plan, checks the range of each NAL unit, has PacketizeFuA append
 * the pieces to packets_ and returns their number; NextPacket then writes one planned piece per
 * call until it returns false. The plan points into the caller's payload, so that buffer must stay
 * alive and unchanged until the last packet is written. A frame is planned whole or not at all: a
 * failure empties the plan and returns 0.
 */
#include "realtime/rtp_rtcp/rtp_format_hevc.h"

#include <algorithm>
#include <cstring>

#include "foundation/rtc_base/checks.h"
#include "foundation/rtc_base/logging.h"
#include "realtime/rtp_rtcp/rtp_format_split.h"

namespace webrtc_qos {
namespace {

constexpr size_t kFuHeaderSize = 3;  // payload header (2) and FU header
constexpr uint8_t kFuType = 49;
constexpr uint8_t kFuStart = 0x80;
constexpr uint8_t kFuEnd = 0x40;
constexpr size_t kMinNalUnitSize = 3;

}  // namespace

RtpPacketizerHEVC::RtpPacketizerHEVC(size_t max_payload_len, size_t last_packet_reduction_len)
    : max_payload_len_(max_payload_len), last_packet_reduction_len_(last_packet_reduction_len) {
  RTC_CHECK_GT(max_payload_len, last_packet_reduction_len);
}

RtpPacketizerHEVC::~RtpPacketizerHEVC() = default;

void RtpPacketizerHEVC::Reset() {
  input_fragments_.clear();
  packets_.clear();
  next_packet_ = 0;
  num_packets_left_ = 0;
}

size_t RtpPacketizerHEVC::SetPayloadData(const uint8_t* payload_data, size_t payload_size,
                                         const RTPFragmentationHeader* fragmentation) {
  Reset();
  if (fragmentation == nullptr || payload_data == nullptr) {
    RTC_LOG(LS_WARNING) << "<ZIDU> HEVC frame without data or fragmentation, payload_size "
                        << payload_size;
    return 0;
  }
  const size_t count = fragmentation->fragmentationVectorSize;
  // The count and the two vectors are separate fields, so both are measured before the loop
  // indexes them.
  if (fragmentation->fragmentationOffset.size() < count ||
      fragmentation->fragmentationLength.size() < count) {
    RTC_LOG(LS_WARNING) << "<ZIDU> HEVC fragmentation record shorter than its count " << count;
    return 0;
  }
  input_fragments_.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t offset = fragmentation->fragmentationOffset[i];
    const size_t length = fragmentation->fragmentationLength[i];
    // The offset is tested first so that the subtraction cannot wrap. Adding offset and length
    // instead could overflow and let a huge offset pass.
    if (offset > payload_size || length > payload_size - offset) {
      RTC_LOG(LS_WARNING) << "<ZIDU> HEVC NAL unit " << i << " fragoff " << offset << " fraglen "
                          << length << " outside the payload of " << payload_size << " bytes";
      Reset();
      return 0;
    }
    // A short unit is skipped without failing the frame. Each kept unit has at least one byte
    // after its header, so the subtraction in PacketizeFuA cannot wrap, and the reduction falls on
    // the last kept unit.
    if (length < kMinNalUnitSize) continue;
    const uint8_t* nal = payload_data + offset;
    RTC_LOG(LS_VERBOSE) << "<ZIDU> SetPayloadData  nalut " << ((nal[0] >> 1) & 63) << " fragoff "
                        << offset << " fraglen " << length;
    input_fragments_.push_back({nal, length});
  }
  RTC_LOG(LS_VERBOSE) << "<ZIDU> RtpPacketizerHEVC::GeneratePackets packetization_mode " << 0
                      << " max_payload_len " << max_payload_len_;
  // One planned unit per packet piece: reserved once for the frame.
  size_t units = 0;
  // The fallback of 1 avoids a zero divisor for limits of three bytes or less, which PacketizeFuA
  // then refuses.
  const size_t piece = max_payload_len_ > kFuHeaderSize ? max_payload_len_ - kFuHeaderSize : 1;
  for (const Fragment& fragment : input_fragments_) {
    units += std::max<size_t>(1, (fragment.length + last_packet_reduction_len_) / piece + 1);
  }
  packets_.reserve(units);
  for (size_t i = 0; i < input_fragments_.size(); ++i) {
    // Earlier units, or the first pieces of this one, may already be in the plan, so it is cleared
    // before reporting failure.
    if (!PacketizeFuA(i)) {
      Reset();
      return 0;
    }
  }
  return num_packets_left_;
}

// Plans one unit, taking off the FU header size even when the unit ends up in one piece. At a
// limit of 1200 a piece holds 1197 bytes: a 1199-byte unit stays whole, a 1200-byte one becomes
// two pieces of 599, and a 3000-byte one becomes 999, 999 and 1000.
bool RtpPacketizerHEVC::PacketizeFuA(size_t fragment_index) {
  const Fragment& fragment = input_fragments_[fragment_index];
  const size_t payload_left_total = fragment.length - kNalHeaderSize;
  // Only the frame's last packet must leave the reduction free, so only the last unit reserves it.
  const size_t extra =
      fragment_index + 1 == input_fragments_.size() ? last_packet_reduction_len_ : 0;
  if (max_payload_len_ <= kFuHeaderSize) {
    RTC_LOG(LS_WARNING) << "<ZIDU> max_payload_len " << max_payload_len_ << " leaves no room";
    return false;
  }
  const size_t capacity = max_payload_len_ - kFuHeaderSize;
  size_t bad_length = 0;
  const bool planned = SplitEvenly(
      payload_left_total, extra, capacity, 1,
      [&](size_t at, size_t length, bool last) {
        const size_t offset = kNalHeaderSize + at;
        RTC_LOG(LS_VERBOSE) << "<ZIDU> PacketizeFuA off " << offset << " length " << length
                            << " header " << int{fragment.buffer[0]};
        // A piece that is both first and last is sent by NextPacket as a plain NAL unit.
        packets_.push_back({fragment.buffer + offset, length, at == 0, last, fragment.buffer});
        ++num_packets_left_;
      },
      &bad_length);
  if (!planned) {
    RTC_LOG(LS_WARNING) << "<ZIDU> FU split of NAL unit " << fragment_index << " ("
                        << fragment.length << " bytes) with reduction " << extra
                        << " gives a piece of " << bad_length << " bytes: frame dropped";
    return false;
  }
  return true;
}

bool RtpPacketizerHEVC::NextPacket(RtpPacketToSend* packet) {
  if (next_packet_ >= packets_.size()) return false;
  const PacketUnit& unit = packets_[next_packet_];
  if (unit.first_fragment && unit.last_fragment) {
    uint8_t* buffer = packet->AllocatePayload(kNalHeaderSize + unit.length);
    // Nothing has advanced yet, so a later call tries the same unit again.
    if (buffer == nullptr) return false;
    std::memcpy(buffer, unit.nal_header, kNalHeaderSize);
    std::memcpy(buffer + kNalHeaderSize, unit.data, unit.length);
  } else {
    uint8_t* buffer = packet->AllocatePayload(kFuHeaderSize + unit.length);
    if (buffer == nullptr) return false;
    // The type bits become 49 and the lowest bit, part of the layer id, is kept; the real type
    // moves to the FU header. For a unit starting 26 01 (type 19) the first fragment starts 62 01
    // 93 and the last 62 01 53.
    buffer[0] = static_cast<uint8_t>((kFuType << 1) | (unit.nal_header[0] & 0x01));
    buffer[1] = unit.nal_header[1];
    uint8_t fu_header = (unit.nal_header[0] >> 1) & 0x3F;
    if (unit.first_fragment) fu_header |= kFuStart;
    if (unit.last_fragment) fu_header |= kFuEnd;
    buffer[2] = fu_header;
    std::memcpy(buffer + kFuHeaderSize, unit.data, unit.length);
    RTC_LOG(LS_VERBOSE) << "<ZIDU> NextFragmentPacket " << kFuHeaderSize + unit.length;
  }
  ++next_packet_;
  // next_packet_ has already moved on, so it equals the size exactly on the frame's last packet.
  packet->SetMarker(next_packet_ == packets_.size());
  --num_packets_left_;
  return true;
}

}  // namespace webrtc_qos
