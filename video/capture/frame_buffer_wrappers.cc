/*
 * Wraps NV12 pixel buffers that carry a crop rectangle and a target size, and I420 buffers shared
 * by reference. The pixel buffer wrapper holds one reference from construction to destruction and
 * converts on request: both conversions lock, move the plane pointers to the crop origin, hand the
 * work to the webrtc scalers and unlock. Before cropAndScaleTo, scratch memory is sized with
 * bufferSizeForCroppingAndScalingToWidth, using the output's dimensions.
 */
#include "video/capture/frame_buffer_wrappers.h"

#include "foundation/rtc_base/logging.h"

// Delegates with the crop set to the whole buffer, so at the native size neither cropping nor
// scaling is required. The pointer is dereferenced here and must not be null.
RuzuZURCVPixelBuffer::RuzuZURCVPixelBuffer(plat::PixelBuffer* pixel_buffer)
    : RuzuZURCVPixelBuffer(pixel_buffer, pixel_buffer->width(), pixel_buffer->height(),
                           pixel_buffer->width(), pixel_buffer->height(), 0, 0) {}

// Clearing the low bit puts the crop origin on a chroma sample, since one UV pair covers 2x2 luma
// pixels: crop_x 5 becomes 4. The destructor's Release balances Retain.
RuzuZURCVPixelBuffer::RuzuZURCVPixelBuffer(plat::PixelBuffer* pixel_buffer, int adapted_width,
                                           int adapted_height, int crop_width, int crop_height,
                                           int crop_x, int crop_y)
    : width_(adapted_width),
      height_(adapted_height),
      buffer_width_(pixel_buffer->width()),
      buffer_height_(pixel_buffer->height()),
      crop_width_(crop_width),
      crop_height_(crop_height),
      crop_x_(crop_x & ~1),
      crop_y_(crop_y & ~1),
      pixel_buffer_(pixel_buffer->Retain()) {}

RuzuZURCVPixelBuffer::~RuzuZURCVPixelBuffer() { pixel_buffer_->Release(); }

bool RuzuZURCVPixelBuffer::requiresCropping() const {
  return crop_width_ != buffer_width_ || crop_height_ != buffer_height_;
}

bool RuzuZURCVPixelBuffer::requiresScalingToWidth(int width, int height) const {
  return crop_width_ != width || crop_height_ != height;
}

int RuzuZURCVPixelBuffer::bufferSizeForCroppingAndScalingToWidth(int width, int height) const {
  // Room for split U and V planes of both the crop and the result, as NV12Scale lays them out.
  // Halves round up: a 6x4 crop to 4x2 needs 2 * (3 * 2 + 2 * 1) = 16 bytes.
  return 2 * (((crop_width_ + 1) / 2) * ((crop_height_ + 1) / 2) +
              ((width + 1) / 2) * ((height + 1) / 2));
}

bool RuzuZURCVPixelBuffer::cropAndScaleTo(plat::PixelBuffer* output, uint8_t* tmp_buffer) {
  const int status = output->LockBaseAddress(0);
  if (status != 0) {
    RTC_LOG(LS_ERROR) << "Failed to lock base address: " << status;
    return false;
  }
  pixel_buffer_->LockBaseAddress(plat::kLockReadOnly);
  const int stride_y = static_cast<int>(pixel_buffer_->BytesPerRowOfPlane(0));
  const int stride_uv = static_cast<int>(pixel_buffer_->BytesPerRowOfPlane(1));
  const uint8_t* src_y = pixel_buffer_->BaseAddressOfPlane(0) + crop_y_ * stride_y + crop_x_;
  // A UV row holds two bytes for every two luma pixels, so the row offset is halved but the byte
  // offset is not. Crop origin 4, 6 starts at UV row 3, byte 4.
  const uint8_t* src_uv =
      pixel_buffer_->BaseAddressOfPlane(1) + (crop_y_ / 2) * stride_uv + crop_x_;
  webrtc::NV12Scale(tmp_buffer, src_y, stride_y, src_uv, stride_uv, crop_width_, crop_height_,
                    output->BaseAddressOfPlane(0),
                    static_cast<int>(output->BytesPerRowOfPlane(0)),
                    output->BaseAddressOfPlane(1),
                    static_cast<int>(output->BytesPerRowOfPlane(1)), output->width(),
                    output->height());
  pixel_buffer_->UnlockBaseAddress(plat::kLockReadOnly);
  output->UnlockBaseAddress(0);
  return true;
}

std::shared_ptr<RTCMutableI420Buffer> RuzuZURCVPixelBuffer::toI420() {
  if (pixel_buffer_->LockBaseAddress(plat::kLockReadOnly) != 0) return nullptr;
  auto out = std::make_shared<RTCMutableI420Buffer>(width_, height_);
  if (out->valid()) {
    const int stride_y = static_cast<int>(pixel_buffer_->BytesPerRowOfPlane(0));
    const int stride_uv = static_cast<int>(pixel_buffer_->BytesPerRowOfPlane(1));
    const uint8_t* src_y = pixel_buffer_->BaseAddressOfPlane(0) + crop_y_ * stride_y + crop_x_;
    const uint8_t* src_uv =
        pixel_buffer_->BaseAddressOfPlane(1) + (crop_y_ / 2) * stride_uv + crop_x_;
    webrtc::NV12ToI420Scaler scaler;
    scaler.NV12ToI420Scale(src_y, stride_y, src_uv, stride_uv, crop_width_, crop_height_,
                           out->mutableDataY(), out->strideY(), out->mutableDataU(),
                           out->strideU(), out->mutableDataV(), out->strideV(), width_, height_);
  }
  pixel_buffer_->UnlockBaseAddress(plat::kLockReadOnly);
  return out->valid() ? out : nullptr;
}

// Create gives null on failure, so check valid() before the size, stride and data getters, which
// dereference buffer_.
RTCI420Buffer::RTCI420Buffer(int width, int height)
    : buffer_(webrtc::I420Buffer::Create(width, height)) {}

RTCI420Buffer::RTCI420Buffer(int width, int height, int stride_y, int stride_u, int stride_v)
    : buffer_(webrtc::I420Buffer::Create(width, height, stride_y, stride_u, stride_v)) {}

RTCI420Buffer::RTCI420Buffer(rtc::scoped_refptr<webrtc::I420BufferInterface> buffer)
    : buffer_(std::move(buffer)) {}
