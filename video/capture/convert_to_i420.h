#pragma once
// Conversion of any raw codec-layer frame into a contiguous I420 frame.
#include <cstdint>
#include <memory>

#include "foundation/media/video_frame.h"

namespace avbase {

// FourCC used to convert a frame type; 0xFFFFFFFF for types without one.
uint32_t FourCCOfFrameType(int32_t type);

// A new I420 frame of the source's size (type 0, rotation 0), or none when
// the source cannot be converted: a pixel buffer that cannot be locked, has
// an unsupported format or another size than the frame, an in-memory
// frame whose size does not cover its packed picture, or a failed
// conversion.
std::unique_ptr<VideoFrame> ConvertToI420Buffer(const VideoFrame& source);

}  // namespace avbase
