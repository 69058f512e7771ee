#pragma once
// Converts one picture in memory into another of a given size and format:
// crop and rotate into I420, optional mirror, fit (black bars, or stretch when
// the aspect ratios differ by less than 0.02), bilinear scale, and conversion
// to the output format. All pixel work goes through libyuv.
#include <cstdint>
#include <memory>

namespace avcore {

class ImageMatrix {
 public:
  ImageMatrix() = default;
  ~ImageMatrix();
  ImageMatrix(const ImageMatrix&) = delete;
  ImageMatrix& operator=(const ImageMatrix&) = delete;

  // FourCC of an ImageFormat, 0xFFFFFFFF (logged) for one without a code.
  static void ToFourCC(int32_t format, uint32_t* fourcc);

  // Returns (width + alignment - 1) / alignment; alignment must not be 0.
  int32_t SetOutput(int32_t width, int32_t height, int32_t format, int32_t alignment);
  // The rectangle is given in the rotated picture; the source size must be set.
  void SetCrop(int32_t rotation, int32_t x, int32_t y, int32_t width, int32_t height);
  // 0, or -1 for invalid geometry or formats. Frees buffers it already holds.
  int32_t Init();
  // 0, -1 (null pointer, conversion or mirror failure), -3 (scale), -4
  // (output conversion). `dst` must hold output stride x output height x 3 / 2
  // bytes for I420, or the output format's size at the aligned width.
  int32_t Process(const uint8_t* src, uint8_t* dst);
  void Reset();

  int32_t rotation = 0;
  int32_t src_width = 0;
  int32_t src_height = 0;
  int32_t mSrcDataSize = 0;
  int32_t dst_width = 0;
  int32_t dst_stride = 0;
  int32_t dst_height = 0;
  int32_t alignment = 1;
  int32_t crop_x = 0;
  int32_t crop_y = 0;
  int32_t crop_width = 0;
  int32_t crop_height = 0;
  bool pass_through = false;
  uint32_t mSrcPixFormat = 0;
  uint32_t mdstPixFormt = 0;
  bool mirror = false;

 private:
  std::unique_ptr<uint8_t[]> converted_;
  std::unique_ptr<uint8_t[]> mirrored_;
  std::unique_ptr<uint8_t[]> output_;
};

}  // namespace avcore
