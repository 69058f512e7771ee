#pragma once
// A sample buffer: one picture buffer with its presentation time, as the
// camera delivers it. The record keeps one reference of its picture.
#include <cstdint>

#include "platform/pixel_buffer/pixel_buffer.h"

namespace plat {

class SampleBuffer {
 public:
  // Adds a reference to `image` (may be null).
  SampleBuffer(PixelBuffer* image, int64_t presentation_time_us)
      : image_(PixelBufferRetain(image)), presentation_time_us_(presentation_time_us) {}
  ~SampleBuffer() { PixelBufferRelease(image_); }
  SampleBuffer(const SampleBuffer&) = delete;
  SampleBuffer& operator=(const SampleBuffer&) = delete;

  // Not retained for the caller.
  PixelBuffer* ImageBuffer() const { return image_; }
  int64_t PresentationTimeUs() const { return presentation_time_us_; }

 private:
  PixelBuffer* image_;
  int64_t presentation_time_us_;
};

}  // namespace plat
