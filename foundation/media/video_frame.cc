/*
 * Manages the memory behind raw and encoded frames of the codec layer. A raw frame holds either a
 * malloc block or a retained pixel buffer, and type_ decides how SetBuffer and the destructor
 * treat it. A non-null buffer_ marks that something is held, so detaching clears it and the
 * destructor then does nothing. Encoded frames instead keep their bytes in a reference-counted
 * Buffer, and can be cloned around new data with the old metadata.
 */
#include "foundation/media/video_frame.h"

#include <cstdlib>
#include <cstring>

namespace avbase {

VideoFrame::VideoFrame(uint8_t* buffer, uint8_t* y, uint8_t* u, uint8_t* v, uint32_t size,
                       const int32_t strides[4], uint32_t width, uint32_t height, uint32_t value,
                       int64_t time_ms, int64_t time_us, const std::string& name, int32_t type,
                       uint32_t rotation)
    : VideoFrame(buffer, y, u, v, size, strides, width, height, type, rotation) {
  value_ = value;
  time_ms_ = time_ms;
  time_us_ = time_us;
  name_ = name;
}

// Plane pointers are stored without being computed or checked against the block; null strides
// leave all four at 0.
VideoFrame::VideoFrame(uint8_t* buffer, uint8_t* y, uint8_t* u, uint8_t* v, uint32_t size,
                       const int32_t strides[4], uint32_t width, uint32_t height, int32_t type,
                       uint32_t rotation)
    : type_(type),
      rotation_(rotation),
      size_(size),
      width_(width),
      height_(height),
      buffer_(buffer),
      planes_{y, u, v} {
  if (strides) std::memcpy(strides_, strides, sizeof(strides_));
}

VideoFrame::VideoFrame(uint8_t* buffer, uint32_t size, uint32_t width, uint32_t height,
                       int32_t type, uint32_t rotation)
    : type_(type), rotation_(rotation), size_(size), width_(width), height_(height),
      buffer_(buffer) {
  // Strides are still 0 here, so all three I420 planes start at buffer. To place them, set
  // strides_ and call SetBuffer again with the same pointer.
  SetBuffer(buffer, false);
}

VideoFrame::VideoFrame(plat::PixelBuffer* pixel_buffer, uint32_t size, uint32_t width,
                       uint32_t height, int32_t type, uint32_t rotation)
    : type_(type), rotation_(rotation), size_(size), width_(width), height_(height) {
  buffer_ = reinterpret_cast<uint8_t*>(pixel_buffer);
  // pixel_buffer_ is still null at this point, so for type 15 SetBuffer takes a reference of its
  // own and the caller keeps theirs.
  SetBuffer(pixel_buffer, false);
}

// buffer_ stays null, so the destructor has nothing to free.
VideoFrame::VideoFrame(int32_t handle, uint32_t width, uint32_t height, const uint8_t* side_data,
                       int32_t type, uint32_t rotation)
    : type_(type), rotation_(rotation), width_(width), height_(height), handle_(handle) {
  if (side_data) std::memcpy(side_data_, side_data, sizeof(side_data_));
}

VideoFrame::~VideoFrame() {
  if (!buffer_) return;
  if (type_ == kVideoFramePixelBuffer) {
    plat::PixelBufferRelease(pixel_buffer_);
  } else {
    std::free(buffer_);
  }
}

// Reads height_ and the first two strides. With strides 640 and 320 and height 360, U starts at
// 230400 and V at 230400 + 180 * 320 = 288000. An odd height rounds up, so height 3 has 2 chroma
// rows.
void VideoFrame::ComputeI420Planes() {
  planes_[0] = buffer_;
  planes_[1] = planes_[0] + static_cast<int64_t>(strides_[0]) * height_;
  planes_[2] = planes_[1] + static_cast<int64_t>((height_ + 1) / 2) * strides_[1];
}

// After a null call the caller must already hold the old block's pointer, as the frame forgets it.
// The type is then none, so a later non-null call treats its data as a plain malloc block unless
// type_ is set first.
void VideoFrame::SetBuffer(void* data, bool free_old) {
  if (!data) {
    buffer_ = nullptr;
    plat::PixelBufferRelease(pixel_buffer_);
    pixel_buffer_ = nullptr;
    type_ = kVideoFrameNone;
    return;
  }
  if (type_ == kVideoFramePixelBuffer) {
    auto* pixel_buffer = static_cast<plat::PixelBuffer*>(data);
    if (pixel_buffer != pixel_buffer_) {
      // The new buffer is retained before the old one is released; passing the held buffer again
      // changes no count.
      pixel_buffer->Retain();
      plat::PixelBufferRelease(pixel_buffer_);
      pixel_buffer_ = pixel_buffer;
    }
    buffer_ = static_cast<uint8_t*>(data);
    return;
  }
  // Comparing the pointers lets a caller pass the current block again to recompute planes without
  // freeing it.
  if (free_old && buffer_ != data) std::free(buffer_);
  buffer_ = static_cast<uint8_t*>(data);
  if (type_ == kVideoFrameI420) ComputeI420Planes();
}

EncodedVideoFrame::EncodedVideoFrame(uint8_t* data, uint32_t size, uint32_t width,
                                     uint32_t height, uint32_t encoder_value, int64_t time_ms,
                                     int64_t time_us, uint32_t frame_type, uint32_t rotation,
                                     uint32_t codec_type)
    : frame_type_(frame_type),
      rotation_(rotation),
      codec_type_(codec_type),
      size_(size),
      width_(width),
      height_(height),
      encoder_value_(encoder_value),
      time_ms_(time_ms),
      time_us_(time_us),
      buffer_(Buffer::CreateOwned(data, size)) {}

EncodedVideoFrame::~EncodedVideoFrame() {
  // Gives up only the frame's reference, so the buffer lives on if someone else holds one.
  if (buffer_) buffer_->Release();
}

std::shared_ptr<EncodedVideoFrame> EncodedVideoFrame::CloneWithData(
    const EncodedVideoFrame& source, uint8_t* data, uint32_t size) {
  auto frame = std::make_shared<EncodedVideoFrame>(
      data, size, source.width_, source.height_, source.encoder_value_, source.time_ms_,
      source.time_us_, source.frame_type_, source.rotation_, source.codec_type_);
  // The constructor covers only part of the metadata, and the rest is copied field by field. A
  // field added to the class but not here would keep its default in clones.
  frame->color_space_ = source.color_space_;
  frame->name_ = source.name_;
  // Index 3 is left out, so it keeps its initial 0.
  for (int i : {0, 1, 2, 4, 5}) frame->encoder_times_[i] = source.encoder_times_[i];
  std::memcpy(frame->encoder_flags_, source.encoder_flags_, sizeof(encoder_flags_));
  std::memcpy(frame->reserved_, source.reserved_, sizeof(reserved_));
  frame->ssrc_ = source.ssrc_;
  frame->temporal_id_ = source.temporal_id_;
  frame->picture_id_ = source.picture_id_;
  frame->ref_picture_id_delta_ = source.ref_picture_id_delta_;
  frame->hardware_encoded_ = source.hardware_encoded_;
  frame->ibc_flag_ = source.ibc_flag_;
  frame->rcc_flag_ = source.rcc_flag_;
  frame->key_frame_flag_ = source.key_frame_flag_;
  frame->qp_ = source.qp_;
  frame->psnr_ = source.psnr_;
  frame->capture_time_ms_ = source.capture_time_ms_;
  frame->pts_us_ = source.pts_us_;
  frame->dts_us_ = source.dts_us_;
  frame->render_begin_ms_ = source.render_begin_ms_;
  frame->render_end_ms_ = source.render_end_ms_;
  frame->encode_submit_ms_ = source.encode_submit_ms_;
  frame->encode_output_ms_ = source.encode_output_ms_;
  frame->output_pts_us_ = source.output_pts_us_;
  return frame;
}

}  // namespace avbase
