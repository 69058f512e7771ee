#pragma once
// The raw video frame passed between the video plugins, and its pixel formats.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "foundation/plugin_interface.h"
#include "platform/pixel_buffer/pixel_buffer.h"

namespace avcore {

enum ImageFormat : int32_t {
  BGR3 = 0,
  RGB3 = 1,
  BGRA = 2,
  ARGB = 3,
  ABGR = 4,
  I420 = 5,
  YV12 = 6,
  NV21 = 7,
  NV12 = 8,
  J420 = 9,
  J420SP = 10,
  I444 = 11,
  J444 = 12,
  TEXTURE_RGBA = 13,
  TEXTURE_2D = 14,
  TEXTURE_OES = 15,
};

// Plane sizes (in the planes' own sample units) of a frame of `format` with
// `strides` and `height`; all 0 for a format without a layout.
void ComputePlaneSizes(ImageFormat format, const int32_t strides[4], int32_t height,
                       int32_t plane_sizes[4]);

// A picture in memory described by one row stride (`stride`, in the first
// plane's samples: pixels of a packed format, bytes of luma otherwise).
// The 4:2:0 formats keep their chroma below the luma in (stride + 1) / 2
// samples a row (U then V, or interleaved pairs) over (height + 1) / 2
// rows, so an odd width or height keeps its last chroma column and row.
struct RawPictureLayout {
  int32_t strides[4] = {0, 0, 0, 0};  // in the planes' own sample units
  int64_t bytes = 0;                   // the least the picture needs
  bool four_two_zero = false;
};
// False for a format that has no such layout (the planar formats other
// than I420, NV12 and NV21, RGB without alpha, textures), or a stride or
// height below 1.
bool LayoutRawPicture(int32_t format, int32_t stride, int32_t height, RawPictureLayout* out);

// "I420", "NV12", ... for log lines; the number for a value without a name.
std::string ImageFormatName(int32_t format);

}  // namespace avcore

namespace lynx {

class MediaFrame : public avcore::PluginData {
 public:
  MediaFrame() : avcore::PluginData(avcore::kPluginDataRawVideo) {}
  ~MediaFrame() override;
  MediaFrame(const MediaFrame&) = delete;
  MediaFrame& operator=(const MediaFrame&) = delete;

  uint8_t* data_ = nullptr;
  int32_t size_ = 0;
  int64_t pts_ = 0;
  std::shared_ptr<uint8_t> buffer_;  // malloc memory, freed with free()
  plat::PixelBuffer* pixel_buffer_ = nullptr;  // one owned reference
};

class VideoFrame : public MediaFrame {
 public:
  // Texture frame: first stride = width, no memory.
  VideoFrame(unsigned int texture_id, int32_t width, int32_t height, avcore::ImageFormat format,
             int64_t pts);
  // Allocates (uninitialised) memory for all planes.
  VideoFrame(int32_t width, int32_t height, const int* strides, avcore::ImageFormat format,
             int64_t pts, int32_t rotation);
  // Adopts one reference of `pixel_buffer`.
  VideoFrame(plat::PixelBuffer* pixel_buffer, int32_t width, int32_t height,
             avcore::ImageFormat format, const int* strides, int64_t pts, int32_t rotation);
  // Takes over `data`, a malloc block of `size` bytes.
  VideoFrame(uint8_t* data, int32_t size, int32_t width, int32_t height, const int* strides,
             avcore::ImageFormat format, int64_t pts, int32_t rotation);

  avcore::ImageFormat format_;
  int32_t width_;
  int32_t height_;
  int32_t rotation_ = 0;
  int32_t strides_[4] = {0, 0, 0, 0};
  int32_t plane_sizes_[4] = {0, 0, 0, 0};
  uint32_t texture_id_ = 0;
  uint8_t detect_head_[16];
  uint8_t detect_body_[544];
  bool has_detect_ = false;
  int64_t capture_ms_ = 0;
  int64_t render_begin_ms_ = 0;
  int64_t render_end_ms_ = 0;
  uint32_t source_plugin_id_ = 0;
  uint32_t kind_ = 1;
  uint32_t stream_id_ = 0;
  bool is_texture_input_ = false;

 private:
  void CopyStrides(const int* strides);
};

// A picture the application supplies, as the engine hands it to the custom
// video input: memory planes, a pixel buffer or a GL texture. The frame owns
// its memory block (malloc) and one reference of its pixel buffer, and frees
// them with itself unless they were taken over.
class CustomVideoFrame : public avcore::PluginData {
 public:
  CustomVideoFrame() : avcore::PluginData(avcore::kPluginDataRawVideo) {}
  ~CustomVideoFrame() override {
    std::free(data);
    if (pixel_buffer) plat::PixelBufferRelease(pixel_buffer);
  }
  CustomVideoFrame(const CustomVideoFrame&) = delete;
  CustomVideoFrame& operator=(const CustomVideoFrame&) = delete;

  // The memory block; the caller frees it from now on.
  uint8_t* TakeData() {
    uint8_t* out = data;
    data = nullptr;
    return out;
  }

  uint8_t* data = nullptr;
  int32_t size = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t strides[4] = {0, 0, 0, 0};  // pixel-buffer input
  int32_t stride = 0;                 // memory input
  int32_t rotation = 0;
  int64_t timestamp_us = 0;
  int32_t source_id = 0;  // 0 the main stream, else the mixed stream's id
  plat::PixelBuffer* pixel_buffer = nullptr;
  int32_t texture_id = 0;  // above 0 for texture input
  bool use_configured_size = false;
};

}  // namespace lynx
