/*
 * Keeps one frame's packet plan between calls: SetPayloadData builds packets_ from
 * input_fragments_ and NextPacket consumes it through next_packet_, while the two size limits stay
 * fixed for the object's life.
 */
#pragma once
// HEVC payloads: single NAL unit packets and fragmentation units, never
// aggregation packets.
#include <vector>

#include "realtime/rtp_rtcp/rtp_format.h"

namespace webrtc_qos {

class RtpPacketizerHEVC : public RtpPacketizer {
 public:
  RtpPacketizerHEVC(size_t max_payload_len, size_t last_packet_reduction_len);
  ~RtpPacketizerHEVC() override;

  size_t SetPayloadData(const uint8_t* payload_data, size_t payload_size,
                        const RTPFragmentationHeader* fragmentation) override;
  bool NextPacket(RtpPacketToSend* packet) override;
  const char* GetName() const override { return "RtpPacketizerHEVC"; }

 private:
  static constexpr size_t kNalHeaderSize = 2;

  struct Fragment {
    const uint8_t* buffer = nullptr;
    size_t length = 0;
  };
  // Both flags set means the unit goes out whole; neither means a middle fragment.
  struct PacketUnit {
    const uint8_t* data = nullptr;  // after the NAL header
    size_t length = 0;
    bool first_fragment = false;
    bool last_fragment = false;
    // Start of the unit in the caller's payload, not owned; each fragment's headers are built from
    // it.
    const uint8_t* nal_header = nullptr;
  };

  bool PacketizeFuA(size_t fragment_index);
  void Reset();

  const size_t max_payload_len_;
  const size_t last_packet_reduction_len_;
  size_t num_packets_left_ = 0;
  std::vector<Fragment> input_fragments_;
  std::vector<PacketUnit> packets_;
  size_t next_packet_ = 0;
};

}  // namespace webrtc_qos
