// Pieces shared by the software encoder's fuzz targets: the input reader, a
// sink that touches every output, and an I420 frame in one malloc'd buffer.
#ifndef LUMEN_VIDEO_ENCODER_COMPONENT_RUZU_R264_FUZZ_SUPPORT_H_
#define LUMEN_VIDEO_ENCODER_COMPONENT_RUZU_R264_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "video/encoder/component/ruzu_r264_encoder.h"

namespace avbase::fuzz {

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t Byte() { return at < size ? data[at++] : 0; }
  uint64_t Word() {
    uint64_t w = 0;
    for (int i = 0; i < 8; ++i) w = (w << 8) | Byte();
    return w;
  }
  bool Done() const { return at >= size; }
};

class Sink : public VideoEncoderCallback {
 public:
  int OnEncodedImage(std::shared_ptr<EncodedVideoFrame> frame) override {
    if (frame && frame->size_ > 0 && frame->data()) {
      checksum_ += frame->data()[0] + frame->data()[frame->size_ - 1] + frame->ref_picture_id_delta_;
    }
    return 0;
  }
  void OnEvent(std::shared_ptr<VideoEncoderEventBase>) override {}
  uint32_t checksum_ = 0;
};

// A w × h I420 frame with the given luma and chroma strides, filled by
// `fill(buffer, bytes)`; the frame owns the buffer. Null when out of memory.
template <typename Fill>
std::shared_ptr<VideoFrame> MakeI420(int w, int h, int luma_stride, int chroma_stride, int frame_index, Fill fill) {
  const int ch = (h + 1) / 2;
  const size_t bytes = static_cast<size_t>(luma_stride) * h + 2 * static_cast<size_t>(chroma_stride) * ch;
  auto* buffer = static_cast<uint8_t*>(std::malloc(bytes));
  if (!buffer) return nullptr;
  fill(buffer, bytes);
  const int32_t strides[4] = {luma_stride, chroma_stride, chroma_stride, 0};
  uint8_t* u = buffer + static_cast<size_t>(luma_stride) * h;
  uint8_t* v = u + static_cast<size_t>(chroma_stride) * ch;
  auto picture = std::make_shared<VideoFrame>(buffer, buffer, u, v, static_cast<uint32_t>(bytes), strides,
                                              static_cast<uint32_t>(w), static_cast<uint32_t>(h), kVideoFrameI420, 0);
  picture->time_ms_ = frame_index * 40;
  picture->time_us_ = frame_index * 40000;
  return picture;
}

}  // namespace avbase::fuzz

#endif  // LUMEN_VIDEO_ENCODER_COMPONENT_RUZU_R264_FUZZ_SUPPORT_H_
