/*
 * Keeps RGBA pixels in one buffer and reads, writes, scales and converts them with libpng and
 * libyuv. Create() and, through it, the PNG decoders end in Wrap(), which fills the fields and
 * ties the buffer to the function that frees it. A row size of 0 is legal, so the methods that
 * read pixels fall back to width * 4 bytes a row.
 */
#include "platform/image/image.h"

#include <png.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "libyuv/convert_argb.h"
#include "libyuv/planar_functions.h"
#include "libyuv/scale_argb.h"

namespace plat {

std::shared_ptr<Image> Image::Create(int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  // Multiplied as size_t: 30000 x 30000 pixels need 3600000000 bytes, more than a 32-bit int
  // holds. The zeros from calloc make the image transparent.
  const size_t length = static_cast<size_t>(width) * 4 * static_cast<size_t>(height);
  auto* data = static_cast<uint8_t*>(calloc(length, 1));
  if (!data) return nullptr;
  return Wrap(data, width, height, width * 4, [](uint8_t* p) { free(p); });
}

namespace {

// Decodes an image whose header has been read.
std::shared_ptr<Image> FinishPng(png_image& image) {
  image.format = PNG_FORMAT_RGBA;
  // The size comes from the file and decides the allocation, so it is checked first; 16384 x 16384
  // pixels take 1 GiB. An early return has to free libpng's read state.
  if (image.width == 0 || image.height == 0 || image.width > 16384 || image.height > 16384) {
    png_image_free(&image);
    return nullptr;
  }
  auto out = Image::Create(static_cast<int>(image.width), static_cast<int>(image.height));
  if (!out) {
    png_image_free(&image);
    return nullptr;
  }
  if (!png_image_finish_read(&image, nullptr, out->mutableData(), out->bytesPerRow(), nullptr)) {
    png_image_free(&image);
    return nullptr;
  }
  return out;
}

}  // namespace

std::shared_ptr<Image> Image::LoadPng(const std::string& path) {
  png_image image;
  memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return nullptr;
  return FinishPng(image);
}

std::shared_ptr<Image> Image::DecodePng(const void* data, size_t size) {
  if (!data || size == 0) return nullptr;
  png_image image;
  memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  // libpng reads from data itself and finishes within this call, so the caller may free the bytes
  // afterwards.
  if (!png_image_begin_read_from_memory(&image, data, size)) return nullptr;
  return FinishPng(image);
}

std::shared_ptr<Image> Image::Wrap(uint8_t* data, int width, int height, int bytes_per_row,
                                   Release release, size_t data_length, Alpha alpha) {
  if (!data || width <= 0 || height <= 0 || bytes_per_row < 0) {
    // Ownership passes even on refusal, so the caller must not release the buffer again.
    if (data && release) release(data);
    return nullptr;
  }
  std::shared_ptr<Image> image(new Image());
  image->width_ = width;
  image->height_ = height;
  image->bytes_per_row_ = bytes_per_row;
  image->data_ = data;
  // For 10 x 4 pixels, a row size of 48 gives 192 bytes in all, and a row size of 0 gives 10 * 4 *
  // 4 = 160.
  const size_t row = bytes_per_row ? static_cast<size_t>(bytes_per_row)
                                   : static_cast<size_t>(width) * 4;
  image->data_length_ = data_length ? data_length : row * static_cast<size_t>(height);
  image->alpha_ = alpha;
  image->release_ = std::move(release);
  return image;
}

Image::~Image() {
  if (release_ && data_) release_(data_);
}

std::shared_ptr<Image> Image::Scaled(int width, int height) const {
  auto out = Create(width, height);
  if (!out) return nullptr;
  const int stride = bytes_per_row_ ? bytes_per_row_ : width_ * 4;
  libyuv::ARGBScale(data_, stride, width_, height_, out->data_, out->bytes_per_row_, width,
                    height, libyuv::kFilterBilinear);
  // Create() marks its image as not premultiplied, but scaling leaves the components in the
  // source's form.
  out->alpha_ = alpha_;
  return out;
}

void Image::DrawPremultipliedFirst(uint8_t* dst, int width, int height) const {
  if (!dst || width <= 0 || height <= 0) return;
  const uint8_t* src = data_;
  int stride = bytes_per_row_ ? bytes_per_row_ : width_ * 4;
  // Declared outside the block because src points into it until the conversion is done.
  std::shared_ptr<Image> scaled;
  if (width != width_ || height != height_) {
    scaled = Scaled(width, height);
    if (!scaled) return;
    src = scaled->data_;
    stride = scaled->bytes_per_row_;
  }
  // libyuv's ABGR is R, G, B, A in memory; its ARGB is B, G, R, A.
  libyuv::ABGRToARGB(src, stride, dst, width * 4, width, height);
  if (premultiplied()) return;
  for (size_t i = 0, n = static_cast<size_t>(width) * static_cast<size_t>(height); i < n; ++i) {
    uint8_t* px = dst + i * 4;
    const unsigned a = px[3];
    // Adding 127 rounds to the nearest: 201 at alpha 128 gives 25855 / 255 = 101, where plain
    // division gives 100. The alpha in px[3] stays as it is.
    for (int c = 0; c < 3; ++c) px[c] = static_cast<uint8_t>((px[c] * a + 127) / 255);
  }
}

bool Image::WritePng(const std::string& path) const {
  png_image image;
  memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width_);
  image.height = static_cast<png_uint_32>(height_);
  image.format = PNG_FORMAT_RGBA;
  const int stride = bytes_per_row_ ? bytes_per_row_ : width_ * 4;
  if (!premultiplied()) {
    return png_image_write_to_file(&image, path.c_str(), 0, data_, stride, nullptr) != 0;
  }
  // Unattenuate scales the first three bytes of each pixel by its fourth, so
  // it serves R, G, B, A as well as libyuv's own B, G, R, A.
  std::vector<uint8_t> straight(static_cast<size_t>(width_) * 4 * static_cast<size_t>(height_));
  // The result goes to a separate buffer, so the image's own pixels stay premultiplied.
  libyuv::ARGBUnattenuate(data_, stride, straight.data(), width_ * 4, width_, height_);
  return png_image_write_to_file(&image, path.c_str(), 0, straight.data(), width_ * 4,
                                 nullptr) != 0;
}

}  // namespace plat
