/*
 * Creates the payload buffer of a packet, either newly allocated and sometimes filled from the
 * caller's bytes or shared with an existing holder, and turns codec numbers into their text names.
 */
#include "realtime/sdk/common/packet.h"

#include <cstdlib>
#include <cstring>

namespace mirel {
namespace {

// A buffer owning `size` bytes of heap, with one reference for the caller.
rtc::scoped_refptr<avbase::Buffer> NewBuffer(uint32_t size) {
  // malloc(0) may return null, so an empty payload still gets one byte of heap while the buffer's
  // size stays 0.
  auto* data = static_cast<uint8_t*>(std::malloc(size ? size : 1));
  avbase::Buffer* buffer = avbase::Buffer::CreateOwned(data, size);
  rtc::scoped_refptr<avbase::Buffer> ref(buffer);
  buffer->Release();  // CreateOwned's own reference
  return ref;
}

}  // namespace

std::string CodecTypeToString(uint32_t codec) {
  switch (codec) {
    case kCodecH264: return "H264";
    case kCodecHevc: return "HEVC";
    case kCodecOpus: return "opus";
    case kCodecG722: return "G722";
    case kCodecAac: return "AAC";
    case kCodecPcm: return "PCM";
    default: return "";
  }
}

Packet::Packet(uint32_t capacity) : buffer(NewBuffer(capacity)) {}

Packet::Packet(const uint8_t* bytes, uint32_t length) : buffer(NewBuffer(bytes ? length : 0)) {
  if (bytes && length) std::memcpy(buffer->data(), bytes, length);
}

Packet::Packet(avbase::Buffer* buffer) : buffer(buffer) {}

}  // namespace mirel
