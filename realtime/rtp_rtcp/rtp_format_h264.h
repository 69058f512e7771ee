#pragma once
// H.264 payloads: single NAL unit packets, STAP-A aggregation of small units
// and an even FU-A split of large ones. Every SPS gets a VUI that declares no
// reordering.
#include <memory>
#include <vector>

#include "foundation/rtc_base/buffer.h"
#include "realtime/rtp_rtcp/rtp_format.h"

namespace webrtc_qos {

class RtpPacketizerH264 : public RtpPacketizer {
 public:
  // A unit of up to this many bytes (reduction included for the frame's
  // last) opens an aggregation; a larger one is fragmented.
  static constexpr size_t kStapAThreshold = 300;

  RtpPacketizerH264(size_t max_payload_len, size_t last_packet_reduction_len,
                    H264PacketizationMode packetization_mode);
  ~RtpPacketizerH264() override;

  size_t SetPayloadData(const uint8_t* payload_data, size_t payload_size,
                        const RTPFragmentationHeader* fragmentation) override;
  bool NextPacket(RtpPacketToSend* packet) override;
  const char* GetName() const override { return "RtpPacketizerH264"; }

 private:
  struct Fragment {
    const uint8_t* buffer = nullptr;
    size_t length = 0;
    std::unique_ptr<rtc::Buffer> tmp_buffer;  // a rewritten SPS
  };
  struct PacketUnit {
    const uint8_t* data = nullptr;
    size_t length = 0;
    bool first_fragment = false;
    bool last_fragment = false;
    bool aggregated = false;
    uint8_t header = 0;
  };

  bool GeneratePackets();
  bool PacketizeFuA(size_t fragment_index);
  bool PacketizeStapA(size_t fragment_index, size_t* next_index);
  bool PacketizeSingleNalUnit(size_t fragment_index);
  bool NextAggregatePacket(RtpPacketToSend* packet, bool last);
  bool NextFragmentPacket(RtpPacketToSend* packet);
  void Reset();

  const size_t max_payload_len_;
  const size_t last_packet_reduction_len_;
  size_t num_packets_left_ = 0;
  const H264PacketizationMode packetization_mode_;
  std::vector<Fragment> input_fragments_;
  std::vector<PacketUnit> packets_;
  size_t next_packet_ = 0;
};

}  // namespace webrtc_qos
