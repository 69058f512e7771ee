/*
 * Turns a frame held in memory or in a pixel buffer into a new I420 frame whose three planes lie
 * back to back in one block. ConvertToI420Buffer allocates the result first and then takes one of
 * two paths. Pixel buffers are locked and converted by their own plane format; memory blocks go
 * from frame type to FourCC, through a size check, to libyuv's general converter. Both paths end
 * in one result code, and the frame is handed out only when that is 0. Nothing is kept between
 * calls.
 */
#include "video/capture/convert_to_i420.h"

#include <libyuv.h>

#include <cstdlib>

namespace avbase {

namespace {

constexpr uint32_t kNoFourCC = 0xFFFFFFFFu;

// The first character lands in the lowest byte, as in libyuv's codes: I420 becomes 0x30323449.
// Going through uint8_t keeps a negative char from spreading its sign into the upper bytes.
constexpr uint32_t Code(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) |
         static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

// Indexed by the frame's type_, so the order must not change. libyuv's RGB codes name the channels
// from the high byte down: ARGB, type 11, lies in memory as B,G,R,A.
constexpr uint32_t kFourCCs[21] = {
    Code('I', '4', '2', '0'), Code('N', 'V', '1', '2'), Code('N', 'V', '2', '1'),
    Code('Y', 'V', '1', '2'), Code('Y', 'U', 'Y', '2'), Code('Y', 'V', '1', '2'),
    Code('U', 'Y', 'V', 'Y'), Code('R', 'G', 'B', 'A'), Code('B', 'G', 'R', 'A'),
    Code('2', '4', 'B', 'G'), Code('A', 'B', 'G', 'R'), Code('A', 'R', 'G', 'B'),
    Code('R', 'G', 'B', 'P'), Code('M', 'J', 'P', 'G'), kNoFourCC,
    kNoFourCC,                kNoFourCC,                kNoFourCC,
    kNoFourCC,                Code('I', '4', '2', '2'), Code('r', 'a', 'w', ' '),
};

// Expects the buffer to be locked and the output planes to fit the buffer's own size, which is the
// size written. Returns 0 on success, as libyuv does.
int ConvertPixelBuffer(plat::PixelBuffer* pb, uint8_t* y, int stride_y, uint8_t* u,
                       int stride_u, uint8_t* v, int stride_v) {
  const int w = pb->width();
  const int h = pb->height();
  switch (pb->format()) {
    case plat::PixelFormat::kNV12:
    case plat::PixelFormat::kNV12FullRange:
      return libyuv::NV12ToI420(pb->BaseAddressOfPlane(0),
                                static_cast<int>(pb->BytesPerRowOfPlane(0)),
                                pb->BaseAddressOfPlane(1),
                                static_cast<int>(pb->BytesPerRowOfPlane(1)), y, stride_y, u,
                                stride_u, v, stride_v, w, h);
    case plat::PixelFormat::kI420:
    case plat::PixelFormat::kI420FullRange:
      return libyuv::I420Copy(
          pb->BaseAddressOfPlane(0), static_cast<int>(pb->BytesPerRowOfPlane(0)),
          pb->BaseAddressOfPlane(1), static_cast<int>(pb->BytesPerRowOfPlane(1)),
          pb->BaseAddressOfPlane(2), static_cast<int>(pb->BytesPerRowOfPlane(2)), y, stride_y, u,
          stride_u, v, stride_v, w, h);
    case plat::PixelFormat::kBGRA:
      // libyuv's ARGB means the bytes B,G,R,A, so it is the match for kBGRA.
      return libyuv::ARGBToI420(pb->BaseAddress(), static_cast<int>(pb->BytesPerRow()), y,
                                stride_y, u, stride_u, v, stride_v, w, h);
    default:
      return -1;
  }
}

// Bytes a packed frame of `fourcc` and w x h takes; 0 for a layout without a
// fixed size (compressed) or an unknown one.
uint64_t PackedFrameBytes(uint32_t fourcc, int w, int h) {
  // Widened before multiplying, so that large dimensions do not overflow int.
  const uint64_t pixels = static_cast<uint64_t>(w) * h;
  const uint64_t chroma = static_cast<uint64_t>((w + 1) / 2) * ((h + 1) / 2);
  switch (fourcc) {
    case Code('I', '4', '2', '0'):
    case Code('Y', 'V', '1', '2'):
    case Code('N', 'V', '1', '2'):
    case Code('N', 'V', '2', '1'):
      return pixels + 2 * chroma;
    case Code('I', '4', '2', '2'):
      // 4:2:2 halves the width only: 65x37 takes 2405 + 2 * 33 * 37 = 4847 bytes.
      return pixels + 2 * static_cast<uint64_t>((w + 1) / 2) * h;
    case Code('Y', 'U', 'Y', '2'):
    case Code('U', 'Y', 'V', 'Y'):
      // Two pixels share 4 bytes and an odd last pixel still takes a full group: width 65 gives 33
      // * 4 = 132 bytes per row.
      return static_cast<uint64_t>((w + 1) / 2) * 4 * h;
    case Code('R', 'G', 'B', 'P'):
      return pixels * 2;
    case Code('2', '4', 'B', 'G'):
    case Code('r', 'a', 'w', ' '):
      return pixels * 3;
    case Code('R', 'G', 'B', 'A'):
    case Code('B', 'G', 'R', 'A'):
    case Code('A', 'B', 'G', 'R'):
    case Code('A', 'R', 'G', 'B'):
      return pixels * 4;
    default:
      return 0;
  }
}

}  // namespace

uint32_t FourCCOfFrameType(int32_t type) {
  // The bound is the length of kFourCCs and has to change with it.
  if (type < 0 || type >= 21) return kNoFourCC;
  return kFourCCs[type];
}

std::unique_ptr<VideoFrame> ConvertToI420Buffer(const VideoFrame& source) {
  const int w = static_cast<int>(source.width_);
  const int h = static_cast<int>(source.height_);
  if (w <= 0 || h <= 0) return nullptr;
  const int cw = (w + 1) / 2;
  const int ch = (h + 1) / 2;  // chroma rows libyuv writes, odd heights included
  const size_t y_size = static_cast<size_t>(w) * h;
  const size_t c_size = static_cast<size_t>(cw) * ch;
  const size_t size = y_size + 2 * c_size;
  auto* block = static_cast<uint8_t*>(std::malloc(size));
  if (!block) return nullptr;
  const int32_t strides[4] = {w, cw, cw, 0};
  uint8_t* y = block;
  uint8_t* u = block + y_size;
  uint8_t* v = u + c_size;
  // The frame receives the block before any conversion, so the early returns below contain no free
  // of their own.
  auto frame = std::make_unique<VideoFrame>(block, y, u, v, static_cast<uint32_t>(size), strides,
                                            source.width_, source.height_, kVideoFrameI420, 0u);
  int result = -1;
  if (source.type_ == kVideoFramePixelBuffer) {
    plat::PixelBuffer* pb = source.pixel_buffer();
    // ConvertPixelBuffer writes as many pixels as the buffer has, so a buffer larger than the
    // frame would run past the block allocated for w x h.
    if (!pb || pb->width() != w || pb->height() != h) return nullptr;
    if (pb->LockBaseAddress(plat::kLockReadOnly) != 0) return nullptr;
    result = ConvertPixelBuffer(pb, y, w, u, cw, v, cw);
    // Unlocks before the result is looked at, so a failed conversion does not leave the buffer
    // locked.
    pb->UnlockBaseAddress(plat::kLockReadOnly);
  } else {
    const uint8_t* data = source.buffer();
    if (!data) return nullptr;
    const uint32_t fourcc = FourCCOfFrameType(source.type_);
    // The converter trusts the size: a block smaller than its picture (or
    // of a layout without a known size, MJPG aside) is refused.
    const uint64_t needed = PackedFrameBytes(fourcc, w, h);
    // A compressed MJPG picture has no size to compare with, so it passes here and libyuv gets the
    // block's length.
    if (fourcc != Code('M', 'J', 'P', 'G') && (needed == 0 || source.size_ < needed))
      return nullptr;
    // Crop origin 0,0 and a crop as large as the source: the whole picture, not rotated.
    result = libyuv::ConvertToI420(data, source.size_, y, w, u, cw, v, cw, 0, 0, w, h, w, h,
                                   libyuv::kRotate0, fourcc);
  }
  if (result != 0) return nullptr;
  return frame;
}

}  // namespace avbase
