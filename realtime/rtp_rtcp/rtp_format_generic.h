#pragma once
// Generic payloads: a one-byte header (0x02 on the frame's first packet,
// 0x01 on every packet of a key frame), the frame split evenly.
#include "realtime/rtp_rtcp/rtp_format.h"

namespace webrtc_qos {

class RtpPacketizerGeneric : public RtpPacketizer {
 public:
  static constexpr uint8_t kKeyFrameBit = 0x01;
  static constexpr uint8_t kFirstPacketBit = 0x02;

  RtpPacketizerGeneric(uint32_t frame_type, size_t max_payload_len,
                       size_t last_packet_reduction_len);
  ~RtpPacketizerGeneric() override;

  size_t SetPayloadData(const uint8_t* payload_data, size_t payload_size,
                        const RTPFragmentationHeader* fragmentation) override;
  bool NextPacket(RtpPacketToSend* packet) override;
  const char* GetName() const override { return "RtpPacketizerGeneric"; }

 private:
  const uint8_t* payload_data_ = nullptr;
  size_t payload_size_ = 0;
  const size_t max_payload_len_;
  const size_t last_packet_reduction_len_;
  const uint32_t frame_type_;
  size_t payload_length_ = 0;
  uint8_t generic_header_ = 0;
  size_t num_packets_left_ = 0;
  size_t num_larger_packets_ = 0;
};

}  // namespace webrtc_qos
