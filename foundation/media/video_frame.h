#pragma once
// Raw and encoded video frames of the codec layer.
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/media/buffer.h"
#include "foundation/media/color_space.h"
#include "platform/pixel_buffer/pixel_buffer.h"

namespace avbase {

enum VideoFrameType : int32_t {
  kVideoFrameI420 = 0,         // Y, U, V planes in one block
  kVideoFrameNV12 = 1,         // Y plane and one interleaved UV plane
  kVideoFramePixelBuffer = 15, // a retained plat::PixelBuffer
  kVideoFrameHandle = 16,      // no pixel memory; the picture is `handle_`
  kVideoFrameNone = -1,
};

class VideoFrame {
 public:
  // Takes the pointers as they are; the frame frees `buffer` (malloc memory)
  // at destruction unless SetBuffer(null) detached it.
  VideoFrame(uint8_t* buffer, uint8_t* y, uint8_t* u, uint8_t* v, uint32_t size,
             const int32_t strides[4], uint32_t width, uint32_t height, uint32_t value,
             int64_t time_ms, int64_t time_us, const std::string& name, int32_t type,
             uint32_t rotation);
  VideoFrame(uint8_t* buffer, uint8_t* y, uint8_t* u, uint8_t* v, uint32_t size,
             const int32_t strides[4], uint32_t width, uint32_t height, int32_t type,
             uint32_t rotation);
  // Over one block, or (type 15) over a pixel buffer, which is retained.
  // I420 planes are computed from the strides, which start at 0 here.
  VideoFrame(uint8_t* buffer, uint32_t size, uint32_t width, uint32_t height, int32_t type,
             uint32_t rotation);
  VideoFrame(plat::PixelBuffer* pixel_buffer, uint32_t size, uint32_t width, uint32_t height,
             int32_t type, uint32_t rotation);
  // Without pixel memory; `side_data` is 64 bytes or null.
  VideoFrame(int32_t handle, uint32_t width, uint32_t height, const uint8_t* side_data,
             int32_t type, uint32_t rotation);
  virtual ~VideoFrame();
  VideoFrame(const VideoFrame&) = delete;
  VideoFrame& operator=(const VideoFrame&) = delete;

  // Replaces the pixel data, keeping the type:
  //  - null detaches the data without freeing it, releases a held pixel
  //    buffer and sets the type to none;
  //  - type 15: `data` is a plat::PixelBuffer*, retained when it differs from
  //    the held one, which is released;
  //  - otherwise the old block is freed (free()) when `free_old` is set; I420
  //    planes are computed from the strides.
  void SetBuffer(void* data, bool free_old);

  uint8_t* buffer() const { return buffer_; }
  const uint8_t* DataY() const { return planes_[0]; }
  const uint8_t* DataU() const { return planes_[1]; }
  const uint8_t* DataV() const { return planes_[2]; }
  uint8_t* MutableDataY() { return planes_[0]; }
  uint8_t* MutableDataU() { return planes_[1]; }
  uint8_t* MutableDataV() { return planes_[2]; }
  plat::PixelBuffer* pixel_buffer() const { return pixel_buffer_; }

  int32_t type_;
  uint32_t rotation_;  // passed through from the producer into encoded frames
  uint32_t constant_ = 4;
  webrtc::ColorSpace color_space_;
  std::string name_;
  uint32_t size_ = 0;
  int32_t strides_[4] = {0, 0, 0, 0};
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  int32_t handle_ = -1;
  uint8_t side_data_[64] = {};
  uint64_t value64_ = 0;
  uint32_t value_ = 0;
  int32_t source_ = -1;
  int64_t time_ms_ = 0;
  int64_t time_us_ = 0;
  // Wall-clock ms of the render pass that drew the frame, passed through.
  int64_t render_begin_ms_ = 0;
  int64_t render_end_ms_ = 0;
  // Receiver feedback for the software encoder: up to ten words, read only
  // while `has_feedback` is set; see the encoder for their layout.
  uint64_t feedback_words[10] = {};
  uint32_t feedback_count = 0;
  bool has_feedback = false;
  // 1: stop intra block copy; 2: stop size change without re-initialisation.
  uint8_t standard_stream_request = 0;
  uint8_t reserved_[16] = {};
  uint8_t* buffer_ = nullptr;
  uint8_t* planes_[3] = {nullptr, nullptr, nullptr};
  plat::PixelBuffer* pixel_buffer_ = nullptr;

 private:
  void ComputeI420Planes();
};

enum EncodedFrameType : uint32_t {
  kEncodedFrameNotSet = 0,
  kEncodedFrameKey = 1,
  kEncodedFrameDelta = 2,
  kEncodedFrameParameterSets = 3,
};

class EncodedVideoFrame {
 public:
  // Wraps `data` (malloc memory) without copying; the frame's buffer frees it.
  EncodedVideoFrame(uint8_t* data, uint32_t size, uint32_t width, uint32_t height,
                    uint32_t encoder_value, int64_t time_ms, int64_t time_us,
                    uint32_t frame_type, uint32_t rotation, uint32_t codec_type);
  virtual ~EncodedVideoFrame();
  EncodedVideoFrame(const EncodedVideoFrame&) = delete;
  EncodedVideoFrame& operator=(const EncodedVideoFrame&) = delete;

  // A new frame over `data` (taken over as above) with the metadata of
  // `source`; the fourth encoder time stays 0.
  static std::shared_ptr<EncodedVideoFrame> CloneWithData(const EncodedVideoFrame& source,
                                                          uint8_t* data, uint32_t size);

  bool IsKeyFrame() const { return frame_type_ == kEncodedFrameKey; }
  const uint8_t* data() const { return buffer_ ? buffer_->data() : nullptr; }
  uint8_t* mutable_data() { return buffer_ ? buffer_->data() : nullptr; }

  uint32_t frame_type_;
  uint32_t rotation_;
  uint32_t codec_type_;
  webrtc::ColorSpace color_space_;
  std::string name_;
  uint32_t size_;
  uint32_t width_;
  uint32_t height_;
  uint32_t encoder_value_;
  int64_t time_ms_;  // the raw frame's times
  int64_t time_us_;
  int64_t encoder_times_[6] = {};
  uint8_t encoder_flags_[16] = {};
  uint8_t reserved_[32] = {};
  ReferCountedObject<Buffer>* buffer_;

  // What the encoders record about the frame.
  uint32_t ssrc_ = 0;
  uint8_t temporal_id_ = 0;
  uint16_t picture_id_ = 0;  // 15 bits
  uint8_t ref_picture_id_delta_ = 0;
  uint8_t hardware_encoded_ = 0;
  bool ibc_flag_ = false;
  bool rcc_flag_ = false;
  bool key_frame_flag_ = false;
  uint8_t qp_ = 0;
  float psnr_ = 0.0f;
  int64_t capture_time_ms_ = 0;
  int64_t pts_us_ = 0;
  int64_t dts_us_ = 0;
  int64_t render_begin_ms_ = 0;
  int64_t render_end_ms_ = 0;
  int64_t encode_submit_ms_ = 0;
  int64_t encode_output_ms_ = 0;
  int64_t output_pts_us_ = 0;
};

}  // namespace avbase
