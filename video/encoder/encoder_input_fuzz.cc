// Raw pictures in memory into the encoders' input, as the custom video input
// hands them on: the first bytes choose the format, size and strides (laid
// out from one stride, or four given ones) and the encoder kind; the rest is
// the block. With bit 1 of byte 13 the block fills a pixel buffer instead,
// of the layout the high bits of byte 0 choose, marked with whatever format
// the low bits give (and, with bit 2, of another size than the frame says).
// Every I420 frame made holds the bytes of its planes, and they are all
// read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/media/lynx_video_frame.h"
#include "platform/pixel_buffer/pixel_buffer.h"
#include "video/encoder/encoder_input.h"

namespace {

int16_t Read16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return static_cast<int16_t>(v);
}

// A frame over a pixel buffer of `format` and `width` x `height`, its
// planes filled from `bytes` in turn; null when the buffer cannot be made.
std::shared_ptr<lynx::VideoFrame> BufferFrame(plat::PixelFormat format, int32_t width, int32_t height,
                                              int32_t frame_width, int32_t frame_height, avcore::ImageFormat mark,
                                              const uint8_t* bytes, size_t size) {
  plat::PixelBuffer* buffer = plat::PixelBuffer::Create(format, width, height);
  if (!buffer) return nullptr;
  buffer->LockBaseAddress(0);
  for (size_t plane = 0; plane < buffer->PlaneCount() && size > 0; ++plane) {
    const size_t n = std::min(size, buffer->BytesPerRowOfPlane(plane) * buffer->HeightOfPlane(plane));
    std::memcpy(buffer->BaseAddressOfPlane(plane), bytes, n);
    bytes += n;
    size -= n;
  }
  buffer->UnlockBaseAddress(0);
  const int32_t strides[4] = {static_cast<int32_t>(buffer->BytesPerRowOfPlane(0)),
                              static_cast<int32_t>(buffer->BytesPerRowOfPlane(1)),
                              static_cast<int32_t>(buffer->BytesPerRowOfPlane(2)), 0};
  // The frame owns the buffer's one reference.
  return std::make_shared<lynx::VideoFrame>(buffer, frame_width, frame_height, mark, strides, 1000, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHeader = 15;
  if (size < kHeader) return 0;
  const auto format = static_cast<avcore::ImageFormat>(data[0] % 16);
  const int32_t width = Read16(data + 1) % 300;
  const int32_t height = Read16(data + 3) % 300;
  int32_t strides[4] = {Read16(data + 5), Read16(data + 7), Read16(data + 9), Read16(data + 11)};
  // Most pictures come laid out as the custom video input lays them.
  avcore::RawPictureLayout layout;
  if ((data[13] & 1) && avcore::LayoutRawPicture(format, strides[0], height, &layout)) {
    std::memcpy(strides, layout.strides, sizeof strides);
  }
  const int is_hardware = data[14] % 3 - 1;
  const size_t block = size - kHeader;
  std::shared_ptr<lynx::LYNXVideoFrame> made;
  if (data[13] & 2) {
    static constexpr plat::PixelFormat kLayouts[] = {plat::PixelFormat::kNV12, plat::PixelFormat::kNV12FullRange,
                                                     plat::PixelFormat::kI420, plat::PixelFormat::kI420FullRange,
                                                     plat::PixelFormat::kBGRA};
    const plat::PixelFormat buffer_format = kLayouts[(data[0] / 16) % 5];
    const bool other_size = (data[13] & 4) != 0;
    auto raw = BufferFrame(buffer_format, width, height, other_size ? strides[0] % 300 : width,
                           other_size ? strides[1] % 300 : height, format, data + kHeader, block);
    if (!raw) return 0;
    made = avcore::MakeEncoderInput(*raw, is_hardware);
  } else {
    auto* bytes = static_cast<uint8_t*>(std::malloc(block > 0 ? block : 1));
    if (block > 0) std::memcpy(bytes, data + kHeader, block);
    lynx::VideoFrame raw(bytes, static_cast<int32_t>(block), width, height, strides, format, 1000, 0);
    made = avcore::MakeEncoderInput(raw, is_hardware);
  }
  if (!made || !made->frame_ || made->frame_->type_ != avbase::kVideoFrameI420) return 0;
  const avbase::VideoFrame& f = *made->frame_;
  const int64_t w = f.width_, h = f.height_, cw = (w + 1) / 2, ch = (h + 1) / 2;
  if (w < 1 || h < 1 || f.strides_[0] < w || f.strides_[1] < cw || f.strides_[2] < cw) __builtin_trap();
  const uint8_t* end = f.buffer() + f.size_;
  uint32_t sum = 0;
  auto read = [&](const uint8_t* plane, int64_t stride, int64_t row, int64_t rows) {
    if (plane < f.buffer() || plane + stride * (rows - 1) + row > end) __builtin_trap();
    for (int64_t y = 0; y < rows; ++y) {
      for (int64_t x = 0; x < row; ++x) sum += plane[y * stride + x];
    }
  };
  read(f.DataY(), f.strides_[0], w, h);
  read(f.DataU(), f.strides_[1], cw, ch);
  read(f.DataV(), f.strides_[2], cw, ch);
  // The sum goes nowhere, but the reads above cannot be left out.
  asm volatile("" : : "r"(sum));
  return 0;
}
