#pragma once
// Object wrappers over NV12 pixel buffers and I420 plane buffers.
#include <cstdint>
#include <memory>

#include "platform/pixel_buffer/pixel_buffer.h"
#include "video/capture/i420_buffer.h"

class RTCMutableI420Buffer;

// An NV12 pixel buffer with an adapted size and a crop rectangle.
class RuzuZURCVPixelBuffer {
 public:
  explicit RuzuZURCVPixelBuffer(plat::PixelBuffer* pixel_buffer);
  // The crop position is rounded down to even numbers.
  RuzuZURCVPixelBuffer(plat::PixelBuffer* pixel_buffer, int adapted_width, int adapted_height,
                       int crop_width, int crop_height, int crop_x, int crop_y);
  ~RuzuZURCVPixelBuffer();
  RuzuZURCVPixelBuffer(const RuzuZURCVPixelBuffer&) = delete;
  RuzuZURCVPixelBuffer& operator=(const RuzuZURCVPixelBuffer&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  plat::PixelBuffer* pixelBuffer() const { return pixel_buffer_; }
  int cropX() const { return crop_x_; }
  int cropY() const { return crop_y_; }

  bool requiresCropping() const;
  bool requiresScalingToWidth(int width, int height) const;
  int bufferSizeForCroppingAndScalingToWidth(int width, int height) const;
  // Crops and scales into `output` (NV12, at its own size); false when the
  // output cannot be locked.
  bool cropAndScaleTo(plat::PixelBuffer* output, uint8_t* tmp_buffer);
  // The cropped area at the adapted size; null when the buffer cannot be
  // locked or the planes cannot be allocated.
  std::shared_ptr<RTCMutableI420Buffer> toI420();

 private:
  int width_, height_;
  int buffer_width_, buffer_height_;
  int crop_width_, crop_height_, crop_x_, crop_y_;
  plat::PixelBuffer* pixel_buffer_;
};

class RTCI420Buffer {
 public:
  // An empty object (null buffer) when the planes cannot be allocated.
  RTCI420Buffer(int width, int height);
  RTCI420Buffer(int width, int height, int stride_y, int stride_u, int stride_v);
  explicit RTCI420Buffer(rtc::scoped_refptr<webrtc::I420BufferInterface> buffer);
  virtual ~RTCI420Buffer() = default;

  bool valid() const { return static_cast<bool>(buffer_); }
  int width() const { return buffer_->width(); }
  int height() const { return buffer_->height(); }
  int strideY() const { return buffer_->StrideY(); }
  int strideU() const { return buffer_->StrideU(); }
  int strideV() const { return buffer_->StrideV(); }
  int chromaWidth() const { return (width() + 1) / 2; }
  int chromaHeight() const { return (height() + 1) / 2; }
  const uint8_t* dataY() const { return buffer_->DataY(); }
  const uint8_t* dataU() const { return buffer_->DataU(); }
  const uint8_t* dataV() const { return buffer_->DataV(); }
  const rtc::scoped_refptr<webrtc::I420BufferInterface>& buffer() const { return buffer_; }

 protected:
  rtc::scoped_refptr<webrtc::I420BufferInterface> buffer_;
};

class RTCMutableI420Buffer : public RTCI420Buffer {
 public:
  using RTCI420Buffer::RTCI420Buffer;
  uint8_t* mutableDataY() { return const_cast<uint8_t*>(dataY()); }
  uint8_t* mutableDataU() { return const_cast<uint8_t*>(dataU()); }
  uint8_t* mutableDataV() { return const_cast<uint8_t*>(dataV()); }
};
