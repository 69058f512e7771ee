/*
 * Anchors the packet class's destructor in a single translation unit.
 */
#include "audio/audio_packet.h"

namespace avcore {

AudioPacket::~AudioPacket() = default;

}  // namespace avcore
