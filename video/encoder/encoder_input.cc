#include "video/encoder/encoder_input.h"

#include <libyuv.h>

#include <cstdlib>
#include <cstring>

#include "video/capture/convert_to_i420.h"

namespace avcore {
namespace {

// The I420 frame of a raw NV12, NV21, ARGB or ABGR picture in memory, laid
// out as the custom video input lays it (RawPictureLayout: strides in the
// planes' own samples, chroma after luma), cropped to the even size below
// it; null for a frame whose block does not hold that layout.
std::shared_ptr<avbase::VideoFrame> ConvertRawToI420(const lynx::VideoFrame& raw) {
  const int w = raw.width_ & ~1;
  const int h = raw.height_ & ~1;
  if (w < 2 || h < 2 || !raw.data_ || raw.size_ <= 0) return nullptr;
  RawPictureLayout layout;
  const int32_t stride = raw.strides_[0] > 0 ? raw.strides_[0] : raw.width_;
  if (stride < raw.width_ || !LayoutRawPicture(raw.format_, stride, raw.height_, &layout) ||
      raw.size_ < layout.bytes) {
    return nullptr;
  }
  const size_t y_size = static_cast<size_t>(w) * h;
  const size_t c_size = y_size / 4;
  auto* block = static_cast<uint8_t*>(std::malloc(y_size + 2 * c_size));
  if (!block) return nullptr;
  const int32_t strides[4] = {w, w / 2, w / 2, 0};
  uint8_t* y = block;
  uint8_t* u = y + y_size;
  uint8_t* v = u + c_size;
  auto frame = std::make_shared<avbase::VideoFrame>(block, y, u, v, static_cast<uint32_t>(y_size + 2 * c_size),
                                                    strides, static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                                                    avbase::kVideoFrameI420, static_cast<uint32_t>(raw.rotation_));
  const uint8_t* from = raw.data_;
  const uint8_t* chroma = from + static_cast<int64_t>(stride) * raw.height_;
  int result = -1;
  switch (raw.format_) {
    case NV12:
      result = libyuv::NV12ToI420(from, stride, chroma, 2 * layout.strides[1], y, w, u, w / 2, v, w / 2, w, h);
      break;
    case NV21:
      result = libyuv::NV21ToI420(from, stride, chroma, 2 * layout.strides[1], y, w, u, w / 2, v, w / 2, w, h);
      break;
    case ARGB:
      result = libyuv::ARGBToI420(from, 4 * stride, y, w, u, w / 2, v, w / 2, w, h);
      break;
    case ABGR:
      result = libyuv::ABGRToI420(from, 4 * stride, y, w, u, w / 2, v, w / 2, w, h);
      break;
    default:
      break;
  }
  if (result != 0) return nullptr;
  frame->name_.clear();
  return frame;
}

void SetTimes(const lynx::VideoFrame& raw, avbase::VideoFrame* frame) {
  frame->time_ms_ = raw.pts_ / 1000;
  frame->time_us_ = raw.pts_;
  frame->render_begin_ms_ = raw.render_begin_ms_;
  frame->render_end_ms_ = raw.render_end_ms_;
}

// The layouts both encoders read from a pixel buffer (the platform encoder
// as it is, the library's own after ConvertToI420Buffer).
bool EncodersTakePixelFormat(plat::PixelFormat format) {
  switch (format) {
    case plat::PixelFormat::kNV12:
    case plat::PixelFormat::kNV12FullRange:
    case plat::PixelFormat::kI420:
    case plat::PixelFormat::kI420FullRange:
    case plat::PixelFormat::kBGRA:
      return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<lynx::LYNXVideoFrame> MakeEncoderInput(const lynx::VideoFrame& raw,
                                                       int is_hardware) {
  auto holder = std::make_shared<lynx::LYNXVideoFrame>();
  holder->kind_ = raw.kind_;
  holder->stream_id_ = raw.stream_id_;
  holder->is_texture_input_ = raw.is_texture_input_;
  const uint32_t w = static_cast<uint32_t>(raw.width_ > 0 ? raw.width_ : 0);
  const uint32_t h = static_cast<uint32_t>(raw.height_ > 0 ? raw.height_ : 0);
  const uint32_t rotation = static_cast<uint32_t>(raw.rotation_);
  std::shared_ptr<avbase::VideoFrame> frame;
  if (raw.pixel_buffer_) {
    // A pixel buffer is read by its own format, whatever the frame is marked
    // with: the custom video input marks the application's buffers with the
    // configured format, the render plugin and the canvas theirs with ARGB.
    if (!EncodersTakePixelFormat(raw.pixel_buffer_->format())) return nullptr;
    frame = std::make_shared<avbase::VideoFrame>(raw.pixel_buffer_,
                                                 static_cast<uint32_t>(raw.size_), w, h,
                                                 avbase::kVideoFramePixelBuffer, rotation);
    if (is_hardware == 0) {
      std::unique_ptr<avbase::VideoFrame> i420 = avbase::ConvertToI420Buffer(*frame);
      if (!i420) return nullptr;
      frame = std::move(i420);
    }
    SetTimes(raw, frame.get());
    holder->frame_ = std::move(frame);
    return holder;
  }
  switch (raw.format_) {
    case I420: {
      // Planes follow each other, each of its stride times its rows; zero
      // strides mean the packed layout.
      const uint32_t cw = (w + 1) / 2;
      const uint32_t ch = (h + 1) / 2;
      int32_t strides[4] = {raw.strides_[0] ? raw.strides_[0] : static_cast<int32_t>(w),
                            raw.strides_[1] ? raw.strides_[1] : static_cast<int32_t>(cw),
                            raw.strides_[2] ? raw.strides_[2] : static_cast<int32_t>(cw), 0};
      if (w == 0 || h == 0 || strides[0] < static_cast<int64_t>(w) ||
          strides[1] < static_cast<int64_t>(cw) || strides[2] < static_cast<int64_t>(cw))
        return nullptr;
      const uint64_t y_size = static_cast<uint64_t>(strides[0]) * h;
      const uint64_t u_size = static_cast<uint64_t>(strides[1]) * ch;
      const uint64_t v_size = static_cast<uint64_t>(strides[2]) * ch;
      if (!raw.data_ || raw.size_ <= 0 ||
          static_cast<uint64_t>(raw.size_) < y_size + u_size + v_size)
        return nullptr;
      auto* block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(raw.size_)));
      if (!block) return nullptr;
      std::memcpy(block, raw.data_, static_cast<size_t>(raw.size_));
      uint8_t* u = block + y_size;
      uint8_t* v = u + u_size;
      frame = std::make_shared<avbase::VideoFrame>(block, block, u, v,
                                                   static_cast<uint32_t>(raw.size_), strides, w,
                                                   h, avbase::kVideoFrameI420, rotation);
      frame->name_.clear();
      break;
    }
    case ARGB:
    case NV12:
    case NV21:
    case ABGR:
      // Raw pictures of the application, straight from the custom video
      // input: the encoders take I420 in memory.
      frame = ConvertRawToI420(raw);
      if (!frame) return nullptr;
      break;
    case TEXTURE_RGBA:
      frame = std::make_shared<avbase::VideoFrame>(static_cast<int32_t>(raw.texture_id_), w, h,
                                                   nullptr, avbase::kVideoFrameHandle, rotation);
      break;
    default:
      return nullptr;
  }
  SetTimes(raw, frame.get());
  holder->frame_ = std::move(frame);
  return holder;
}

}  // namespace avcore
