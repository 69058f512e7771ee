#pragma once
// Buffer sizes of raw picture layouts.
#include <cstddef>

namespace webrtc {

// Bytes of a width x height picture of `video_type`: 1, 2, 10, 13, 14 planar
// 4:2:0; 3 three bytes a pixel; 4, 5, 15, 16 four; 6..9 and 11 two; anything
// else (12 included) 0. Negative sizes give 0.
size_t CalcBufferSize(int video_type, int width, int height);

}  // namespace webrtc
