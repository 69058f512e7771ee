/*
 * Works out plane sizes and minimum byte counts for raw pictures, and builds frames over a
 * texture, a fresh malloc block, a pixel buffer or a block handed in. The constructors set format
 * and height first, then strides, because the plane sizes are derived from all three. The
 * allocating constructor goes on to sum those sizes into its block size. Whatever a frame holds is
 * given back by the MediaFrame destructor.
 */
#include "foundation/media/lynx_video_frame.h"

#include <cstdlib>

namespace avcore {
namespace {

struct PlaneLayout {
  int32_t format;
  int32_t components;
  float width_factors[4];
  float height_factors[4];
};

// Rows are found by searching on format, so their order is free; a format without a row gets no
// plane sizes.
constexpr PlaneLayout kLayouts[] = {
    {BGR3, 3, {1, 1, 1, 0}, {1, 1, 1, 0}},
    {RGB3, 3, {1, 1, 1, 0}, {1, 1, 1, 0}},
    {I420, 3, {1, 0.5f, 0.5f, 0}, {1, 0.5f, 0.5f, 0}},
    {YV12, 3, {1, 0.5f, 0.5f, 0}, {1, 0.5f, 0.5f, 0}},
    {J420, 3, {1, 0.5f, 0.5f, 0}, {1, 0.5f, 0.5f, 0}},
    {I444, 3, {1, 1, 1, 0}, {1, 1, 1, 0}},
    {J444, 3, {1, 1, 1, 0}, {1, 1, 1, 0}},
    {BGRA, 4, {1, 1, 1, 1}, {1, 1, 1, 1}},
    {ARGB, 4, {1, 1, 1, 1}, {1, 1, 1, 1}},
    {ABGR, 4, {1, 1, 1, 1}, {1, 1, 1, 1}},
    {TEXTURE_RGBA, 4, {1, 1, 1, 1}, {1, 1, 1, 1}},
    {NV21, 2, {1, 1, 0, 0}, {1, 0.5f, 0, 0}},
    {NV12, 2, {1, 1, 0, 0}, {1, 0.5f, 0, 0}},
    {J420SP, 2, {1, 1, 0, 0}, {1, 0.5f, 0, 0}},
};

}  // namespace

void ComputePlaneSizes(ImageFormat format, const int32_t strides[4], int32_t height,
                       int32_t plane_sizes[4]) {
  for (int i = 0; i < 4; ++i) plane_sizes[i] = 0;
  for (const PlaneLayout& row : kLayouts) {
    if (row.format != format) continue;
    const int planes = row.components > 1 ? row.components : 1;
    for (int p = 0; p < planes && p < 4; ++p) {
      const float rows = row.height_factors[p] * static_cast<float>(height);
      // The row count stays fractional until this cast: stride 5 at height 3 with factor 0.5 gives
      // 5 * 1.5 = 7.5, stored as 7.
      plane_sizes[p] = static_cast<int32_t>(static_cast<float>(strides[p]) * rows);
    }
    return;
  }
}

// Writes out only on success, so a caller's layout is untouched when this returns false.
bool LayoutRawPicture(int32_t format, int32_t stride, int32_t height, RawPictureLayout* out) {
  if (stride < 1 || height < 1) return false;
  RawPictureLayout l;
  const int64_t s = stride;
  const int64_t h = height;
  switch (format) {
    case ARGB:
    case ABGR:
      // One stride per component: with these strides ComputePlaneSizes yields stride * height four
      // times, which adds up to the same 4 * s * h.
      for (int32_t& st : l.strides) st = stride;
      l.bytes = 4 * s * h;
      break;
    case I420:
    case NV21:
    case NV12: {
      // U and V planes, or as many pairs of the interleaved plane.
      const int64_t chroma = (s + 1) / 2;
      l.strides[0] = stride;
      l.strides[1] = l.strides[2] = static_cast<int32_t>(chroma);
      // Both chroma dimensions round up. For stride 5 and height 3, chroma is 3 samples over 2
      // rows, so 15 + 2 * 3 * 2 = 27 bytes.
      l.bytes = s * h + 2 * chroma * ((h + 1) / 2);
      l.four_two_zero = true;
      break;
    }
    default:
      return false;
  }
  *out = l;
  return true;
}

std::string ImageFormatName(int32_t format) {
  // Indexed directly by the enum value, so the order must match ImageFormat: 10 gives J420SP,
  // while 16 is past the end and gives "16".
  static const char* const kNames[] = {"BGR3", "RGB3", "BGRA", "ARGB", "ABGR", "I420",
                                       "YV12", "NV21", "NV12", "J420", "J420SP", "I444",
                                       "J444", "TEXTURE_RGBA", "TEXTURE_2D", "TEXTURE_OES"};
  if (format >= 0 && format < static_cast<int32_t>(sizeof kNames / sizeof kNames[0])) {
    return kNames[format];
  }
  return std::to_string(format);
}

}  // namespace avcore

namespace lynx {

MediaFrame::~MediaFrame() {
  // The pixel buffer reference is dropped here, but the memory block survives while another copy
  // of buffer_ exists.
  if (pixel_buffer_) plat::PixelBufferRelease(pixel_buffer_);
  buffer_.reset();
}

// Needs format_ and height_ already set. Null strides become zeros, which makes every plane size
// 0.
void VideoFrame::CopyStrides(const int* strides) {
  for (int i = 0; i < 4; ++i) strides_[i] = strides ? strides[i] : 0;
  avcore::ComputePlaneSizes(format_, strides_, height_, plane_sizes_);
}

VideoFrame::VideoFrame(unsigned int texture_id, int32_t width, int32_t height,
                       avcore::ImageFormat format, int64_t pts)
    : format_(format), width_(width), height_(height), texture_id_(texture_id) {
  pts_ = pts;
  strides_[0] = width;
  // Sizes can be non-zero without memory: TEXTURE_RGBA at 320x240 gives 76800 for the first plane,
  // TEXTURE_2D gives 0.
  avcore::ComputePlaneSizes(format_, strides_, height_, plane_sizes_);
}

VideoFrame::VideoFrame(int32_t width, int32_t height, const int* strides,
                       avcore::ImageFormat format, int64_t pts, int32_t rotation)
    : format_(format), width_(width), height_(height), rotation_(rotation) {
  pts_ = pts;
  CopyStrides(strides);
  int64_t total = 0;
  for (int32_t s : plane_sizes_) total += s > 0 ? s : 0;
  size_ = static_cast<int32_t>(total);
  // malloc(0) may answer null; keep one byte so data_ is always a block.
  auto* block = static_cast<uint8_t*>(std::malloc(total > 0 ? static_cast<size_t>(total) : 1));
  data_ = block;
  buffer_ = std::shared_ptr<uint8_t>(block, [](uint8_t* p) { std::free(p); });
}

// No retain happens here, so the caller's reference becomes the frame's. data_ stays null and
// size_ 0.
VideoFrame::VideoFrame(plat::PixelBuffer* pixel_buffer, int32_t width, int32_t height,
                       avcore::ImageFormat format, const int* strides, int64_t pts,
                       int32_t rotation)
    : format_(format), width_(width), height_(height), rotation_(rotation) {
  pts_ = pts;
  pixel_buffer_ = pixel_buffer;
  CopyStrides(strides);
}

VideoFrame::VideoFrame(uint8_t* data, int32_t size, int32_t width, int32_t height,
                       const int* strides, avcore::ImageFormat format, int64_t pts,
                       int32_t rotation)
    : format_(format), width_(width), height_(height), rotation_(rotation) {
  pts_ = pts;
  data_ = data;
  size_ = size;
  // A null block leaves buffer_ empty, so there is nothing to free; size_ is the caller's number,
  // not the sum of the planes.
  if (data) buffer_ = std::shared_ptr<uint8_t>(data, [](uint8_t* p) { std::free(p); });
  CopyStrides(strides);
}

}  // namespace lynx
