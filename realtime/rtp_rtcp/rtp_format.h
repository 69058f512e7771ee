#pragma once
// Packetisers: one encoded video frame into the payloads of a run of RTP
// packets, the marker bit on the last.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "realtime/rtp_rtcp/rtp_packet.h"

namespace webrtc_qos {

enum RtpVideoCodecTypes : uint32_t {
  kRtpVideoNone = 0,
  kRtpVideoGeneric = 1,
  kRtpVideoVp8 = 2,
  kRtpVideoVp9 = 3,
  kRtpVideoH264 = 4,
  kRtpVideoHevc = 5,
};

enum FrameType : uint32_t {
  kEmptyFrame = 0,
  kAudioFrameSpeech = 1,
  kAudioFrameCN = 2,
  kVideoFrameKey = 3,
  kVideoFrameDelta = 4,
};

enum class H264PacketizationMode : uint32_t { NonInterleaved = 0, SingleNalUnit = 1 };
const char* ToString(H264PacketizationMode mode);

struct RTPVideoHeaderH264 {
  H264PacketizationMode packetization_mode = H264PacketizationMode::NonInterleaved;
};

// Codec-specific part of a video frame's RTP header.
struct RTPVideoTypeHeader {
  RTPVideoHeaderH264 H264;
};

// One entry per NAL unit of a frame, start codes removed: offsets into the
// frame and lengths.
struct RTPFragmentationHeader {
  uint16_t fragmentationVectorSize = 0;
  std::vector<size_t> fragmentationOffset;
  std::vector<size_t> fragmentationLength;
  uint8_t layer = 0;  // copied into the video header's layer byte

  void VerifyAndAllocateFragmentationHeader(size_t size) {
    fragmentationVectorSize = static_cast<uint16_t>(size);
    fragmentationOffset.assign(size, 0);
    fragmentationLength.assign(size, 0);
  }
};

class RtpPacketizer {
 public:
  // Null for a codec type other than generic, H.264 or HEVC. H.264 needs
  // `rtp_type_header`.
  static std::unique_ptr<RtpPacketizer> Create(uint32_t codec_type, size_t max_payload_len,
                                               size_t last_packet_reduction_len,
                                               const RTPVideoTypeHeader* rtp_type_header,
                                               uint32_t frame_type);

  virtual ~RtpPacketizer() = default;

  // Number of packets the frame takes; 0 when it cannot be sent. The frame
  // must stay alive and unchanged until the last NextPacket.
  virtual size_t SetPayloadData(const uint8_t* payload_data, size_t payload_size,
                                const RTPFragmentationHeader* fragmentation) = 0;
  // Writes the next payload into `packet`; false once none is left.
  virtual bool NextPacket(RtpPacketToSend* packet) = 0;
  virtual int GetFecProtection() const { return 1; }
  virtual int GetRetransmissionStorage(int /*retransmission_settings*/) const { return 1; }
  virtual const char* GetName() const = 0;
};

}  // namespace webrtc_qos
