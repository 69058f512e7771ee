#pragma once
// H.264 NAL-unit helpers of the send streams. They give exactly the results
// of the bitstream tools' helpers, so they share that code.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/rtc_base/buffer.h"
#include "video/h264_bitstream/h264_common.h"

namespace webrtc_qos {
namespace H264 {

using NaluIndex = webrtc::H264::NaluIndex;

inline std::vector<NaluIndex> FindNaluIndices(const uint8_t* buffer, size_t buffer_size) {
  return webrtc::H264::FindNaluIndices(buffer, buffer_size);
}
inline uint8_t ParseNaluType(uint8_t header) { return webrtc::H264::ParseNaluType(header); }
inline std::vector<uint8_t> ParseRbsp(const uint8_t* data, size_t length) {
  return webrtc::H264::ParseRbsp(data, length);
}
inline void WriteRbsp(const uint8_t* data, size_t length, rtc::BufferT<uint8_t>* destination) {
  webrtc::H264::WriteRbsp(data, length, destination);
}

}  // namespace H264
}  // namespace webrtc_qos
