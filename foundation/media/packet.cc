/*
 * Allocates an encoded packet's malloc block of at least one byte, with data as the raw pointer
 * and the shared buffer as its owner.
 */
#include "foundation/media/packet.h"

#include <cstdlib>

namespace avcore {

Packet::Packet(int size, PluginDataType type) : PluginData(type) {
  data = static_cast<uint8_t*>(std::malloc(size > 0 ? static_cast<size_t>(size) : 1));
  buffer = std::shared_ptr<uint8_t>(data, [](uint8_t* p) { std::free(p); });
  this->size = size;
}

Packet::~Packet() = default;

VideoPacket::VideoPacket(int size) : Packet(size, kPluginDataEncodedVideo) {}

VideoPacket::~VideoPacket() = default;

}  // namespace avcore
