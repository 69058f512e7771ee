/*
 * Splits a frame into nearly equal payloads, each behind a one-byte header. SetPayloadData works
 * out the packet count and sizes, and NextPacket then walks through the caller's buffer.
 */
#include "realtime/rtp_rtcp/rtp_format_generic.h"

#include <cstring>


namespace webrtc_qos {

// One byte per packet is kept for the header; a limit of 0 stays 0 instead of wrapping.
RtpPacketizerGeneric::RtpPacketizerGeneric(uint32_t frame_type, size_t max_payload_len,
                                           size_t last_packet_reduction_len)
    : max_payload_len_(max_payload_len > 0 ? max_payload_len - 1 : 0),
      last_packet_reduction_len_(last_packet_reduction_len),
      frame_type_(frame_type) {}

RtpPacketizerGeneric::~RtpPacketizerGeneric() = default;

size_t RtpPacketizerGeneric::SetPayloadData(const uint8_t* payload_data, size_t payload_size,
                                            const RTPFragmentationHeader* /*fragmentation*/) {
  payload_data_ = payload_data;
  payload_size_ = payload_data ? payload_size : 0;
  const size_t total = payload_size_ + last_packet_reduction_len_;
  if (total == 0 || max_payload_len_ == 0) {
    num_packets_left_ = 0;
    return 0;
  }
  // The reduction is counted as if it were payload. With 25 bytes, no reduction and room for 10,
  // this gives 3 packets with a base length of 8 and 1 larger: 8, 8 and 9.
  num_packets_left_ = (total + max_payload_len_ - 1) / max_payload_len_;
  payload_length_ = total / num_packets_left_;
  num_larger_packets_ = total % num_packets_left_;
  generic_header_ = kFirstPacketBit;
  if (frame_type_ == kVideoFrameKey) generic_header_ |= kKeyFrameBit;
  return num_packets_left_;
}

bool RtpPacketizerGeneric::NextPacket(RtpPacketToSend* packet) {
  if (num_packets_left_ == 0) return false;
  if (num_packets_left_ == num_larger_packets_) ++payload_length_;
  size_t length = payload_length_;
  // Counting the reduction can use up the data early, so one byte is held back for the last
  // packet: 6 bytes with a reduction of 6 and room for 10 go out as 5 and 1.
  if (payload_size_ <= payload_length_) {
    length = payload_size_;
    if (num_packets_left_ == 2 && length > 0) --length;
  }
  uint8_t* out = packet->AllocatePayload(1 + length);
  if (out == nullptr) return false;
  out[0] = generic_header_;
  generic_header_ &= static_cast<uint8_t>(~kFirstPacketBit);
  if (length > 0) std::memcpy(out + 1, payload_data_, length);
  payload_data_ += length;
  payload_size_ -= length;
  --num_packets_left_;
  packet->SetMarker(num_packets_left_ == 0);
  return true;
}

}  // namespace webrtc_qos
