#pragma once
// An RGBA image (8 bits per component, alpha last, not premultiplied unless
// wrapped as premultiplied) over memory of its own or over a caller's buffer
// released through a function.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/image/geometry.h"

namespace plat {

class Image {
 public:
  using Release = std::function<void(uint8_t* data)>;
  enum class Alpha { kLast, kPremultipliedLast };

  // A transparent image with rows of width * 4 bytes; null for an empty size.
  static std::shared_ptr<Image> Create(int width, int height);
  // Decodes a PNG file (libpng's simplified reader) into RGBA; null on failure.
  static std::shared_ptr<Image> LoadPng(const std::string& path);
  // The same for a PNG file's bytes in memory.
  static std::shared_ptr<Image> DecodePng(const void* data, size_t size);
  // Wraps `data` without copying. `bytes_per_row` 0 means the image reports no
  // row size. `data_length` 0 means bytes_per_row (or width * 4) times height.
  // `release` runs once, when the image goes away (at once when refused).
  static std::shared_ptr<Image> Wrap(uint8_t* data, int width, int height, int bytes_per_row,
                                     Release release, size_t data_length = 0,
                                     Alpha alpha = Alpha::kLast);

  ~Image();
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  Size size() const { return Size{static_cast<double>(width_), static_cast<double>(height_)}; }
  // Row size in bytes; 0 when the image reports none.
  int bytesPerRow() const { return bytes_per_row_; }
  const uint8_t* data() const { return data_; }
  uint8_t* mutableData() { return data_; }
  size_t dataLength() const { return data_length_; }
  // Colour components already multiplied by alpha.
  bool premultiplied() const { return alpha_ == Alpha::kPremultipliedLast; }

  // Draws the image, scaled to width x height, into `dst` as 32-bit
  // little-endian pixels with premultiplied alpha first (bytes B, G, R, A),
  // rows of width * 4 bytes.
  void DrawPremultipliedFirst(uint8_t* dst, int width, int height) const;
  // A new image of the given size (libyuv ARGBScale, bilinear), with the
  // same alpha form; null for an empty size.
  std::shared_ptr<Image> Scaled(int width, int height) const;
  // Writes a PNG file (straight alpha; a premultiplied image is
  // un-premultiplied first); false on failure.
  bool WritePng(const std::string& path) const;

 private:
  Image() = default;

  int width_ = 0;
  int height_ = 0;
  int bytes_per_row_ = 0;
  uint8_t* data_ = nullptr;
  size_t data_length_ = 0;
  Alpha alpha_ = Alpha::kLast;
  Release release_;
};

}  // namespace plat
