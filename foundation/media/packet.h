#pragma once
// Encoded media units that travel from the encoder plugins to the publishers.
#include <cstdint>
#include <memory>

#include "foundation/plugin_interface.h"

namespace avcore {

enum PacketFrameType : uint32_t {
  kPacketVideoFrame = 1,
  kPacketUnclassified = 2,
  kPacketVideoKeyFrame = 5,
  kPacketAudioFrame = 6,
  kPacketVideoConfig = 9,
  kPacketAudioConfig = 10,
};

// One block of encoded bytes (malloc'ed, freed with the last owner) with its
// time stamps and kind.
class Packet : public PluginData {
 public:
  Packet(int size, PluginDataType type);
  ~Packet() override;
  // An encoded picture: a video frame, not a configuration packet.
  bool IsPicture() const override { return IsVideoDataType(type) && !(frame_type & 8); }

  bool sps_changed = false;
  int64_t pts = 0;  // µs as made; milliseconds once a publisher rebased it
  int64_t dts = 0;  // µs
  int64_t cts = 0;  // ms, presentation minus decode time
  uint8_t* data = nullptr;
  int32_t size = 0;
  uint32_t frame_type = kPacketUnclassified;
  std::shared_ptr<uint8_t> buffer;
};

// Composition offset in ms of a frame, truncated toward zero.
inline int64_t CompositionOffsetMs(int64_t presentation_us, int64_t decode_us) {
  return (presentation_us - decode_us) / 1000;
}

class VideoPacket : public Packet {
 public:
  explicit VideoPacket(int size);
  ~VideoPacket() override;

  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t reserved = 5;
  uint32_t unused = 0;
  uint32_t codec = 1;  // 1 H.264, 2 H.265
  int64_t pts_ms = 0;
  int64_t render_begin_ms = 0;
  int64_t render_end_ms = 0;
  int64_t encode_input_ms = 0;
  int64_t output_ms = 0;
  int64_t encode_cost_ms = 0;
};

}  // namespace avcore
