#pragma once
// The encoded audio unit the audio encoder plugin sends to the publishers.
#include <cstdint>

#include "foundation/media/packet.h"

namespace avcore {

// frame_type 10: AudioSpecificConfig; 6: raw AAC frame.
class AudioPacket : public Packet {
 public:
  explicit AudioPacket(int size) : Packet(size, kPluginDataEncodedAudio) {}
  ~AudioPacket() override;

  uint32_t channels = 0;
  uint32_t sample_rate = 0;
  uint32_t frame_tag = 0xFFFFFFFFu;  // copied from the encoded frame
  uint32_t codec = 1001;             // AAC
};

}  // namespace avcore
