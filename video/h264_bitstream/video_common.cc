/*
 * Computes raw picture sizes in size_t, so that large dimensions do not overflow int.
 */
#include "video/h264_bitstream/video_common.h"

namespace webrtc {

size_t CalcBufferSize(int video_type, int width, int height) {
  // Must precede the casts, which would turn a negative size into a huge one.
  if (width <= 0 || height <= 0) return 0;
  const size_t w = static_cast<size_t>(width);
  const size_t h = static_cast<size_t>(height);
  switch (video_type) {
    case 1:
    case 2:
    case 10:
    case 13:
    case 14:
      // The last factor is twice the rounded-up chroma width, covering both chroma planes: 3x3
      // gives 9 + 2 * 4 = 17.
      return w * h + ((h + 1) >> 1) * ((w + 1) & ~static_cast<size_t>(1));
    case 3:
      return w * h * 3;
    case 4:
    case 5:
    case 15:
    case 16:
      return w * h * 4;
    case 6:
    case 7:
    case 8:
    case 9:
    case 11:
      return w * h * 2;
    default:
      return 0;
  }
}

}  // namespace webrtc
