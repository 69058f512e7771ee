#pragma once
// NAL unit helpers for H.264 Annex B streams.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/rtc_base/buffer.h"

namespace webrtc {
namespace H264 {

enum NaluType : uint8_t {
  kSlice = 1,
  kIdr = 5,
  kSei = 6,
  kSps = 7,
  kPps = 8,
  kAud = 9,
  kPrefix = 14,
  kSliceExtension = 20,
  kSliceExtension3d = 21,
};

struct NaluIndex {
  size_t start_offset = 0;          // first byte of the start code
  size_t payload_start_offset = 0;  // the NAL header byte
  size_t payload_size = 0;          // up to the next start code or the end
};

std::vector<NaluIndex> FindNaluIndices(const uint8_t* buffer, size_t buffer_size);

inline uint8_t ParseNaluType(uint8_t header) { return header & 0x1F; }

// Removes emulation-prevention bytes (00 00 03 -> 00 00).
std::vector<uint8_t> ParseRbsp(const uint8_t* data, size_t length);

// Appends `data` to `destination`, inserting emulation-prevention bytes.
void WriteRbsp(const uint8_t* data, size_t length, rtc::BufferT<uint8_t>* destination);

}  // namespace H264
}  // namespace webrtc
