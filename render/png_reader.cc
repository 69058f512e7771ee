/*
 * Turns a PNG from a file or from memory into a DrawBitmap of 8-bit RGBA whose colours are
 * premultiplied by alpha. Both entry points zero a png_image, let libpng read the header and pass
 * the result to Finish, which checks the size, allocates, decodes and fills the bitmap. A failed
 * read, a refused size or a failed allocation is logged, releases libpng's state and gives a null
 * pointer.
 */
#include <png.h>

#include <cstdlib>
#include <cstring>
#include <limits>

#include "foundation/rtc_base/logging.h"
#include "render/draw_bitmap.h"

#define PNG_LOG(sev, ...) LogPrintf(rtc::sev, "PngReader", __FILE__, __LINE__, __VA_ARGS__)

namespace avcore {

namespace {

// Decodes an image whose header has been read.
std::shared_ptr<DrawBitmap> Finish(png_image& image) {
  image.format = PNG_FORMAT_RGBA;
  // The header comes from outside: bound the size before allocating.
  const size_t width = image.width;
  const size_t height = image.height;
  // The zero tests come first, so height is never a zero divisor. The division bounds width *
  // height * 4 without forming a product that could wrap.
  if (width == 0 || height == 0 || width > PngReader::kMaxSide || height > PngReader::kMaxSide ||
      width > std::numeric_limits<size_t>::max() / 4 / height) {
    PNG_LOG(LS_DEBUG, "read png failed!!");
    png_image_free(&image);
    return nullptr;
  }
  const size_t bytes = width * height * 4;
  auto* pixels = static_cast<uint8_t*>(std::malloc(bytes));
  if (!pixels) {
    PNG_LOG(LS_DEBUG, "read png failed!!");
    png_image_free(&image);
    return nullptr;
  }
  png_color black = {0, 0, 0};
  // Row stride 0 makes libpng pack the rows tightly, as the bitmap's stride below assumes.
  if (!png_image_finish_read(&image, &black, pixels, 0, nullptr)) {
    PNG_LOG(LS_DEBUG, "read png failed!!");
    std::free(pixels);
    png_image_free(&image);
    return nullptr;
  }
  // Premultiplies in place, rounding down: 200 at alpha 128 becomes 200 * 128 / 255 = 100.
  for (size_t i = 0; i < bytes; i += 4) {
    const unsigned a = pixels[i + 3];
    pixels[i] = static_cast<uint8_t>(pixels[i] * a / 255);
    pixels[i + 1] = static_cast<uint8_t>(pixels[i + 1] * a / 255);
    pixels[i + 2] = static_cast<uint8_t>(pixels[i + 2] * a / 255);
  }
  auto bitmap = std::make_shared<DrawBitmap>();
  bitmap->pixels = pixels;
  bitmap->format = 0;
  // Counted in pixels, not bytes.
  bitmap->stride = static_cast<int32_t>(width);
  bitmap->width = static_cast<int32_t>(width);
  bitmap->height = static_cast<int32_t>(height);
  // The bitmap now owns the malloc block, so its releaser has to be free.
  bitmap->releaser = [](uint8_t* p) { std::free(p); };
  png_image_free(&image);
  return bitmap;
}

}  // namespace

std::shared_ptr<DrawBitmap> PngReader::Read(const std::string& path) {
  png_image image;
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    PNG_LOG(LS_DEBUG, "read png head failed!! %s", path.c_str());
    PNG_LOG(LS_DEBUG, "%x, %s", image.warning_or_error, image.message);
    png_image_free(&image);
    return nullptr;
  }
  return Finish(image);
}

std::shared_ptr<DrawBitmap> PngReader::ReadMemory(const void* data, size_t size) {
  png_image image;
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  if (!data || size == 0 || !png_image_begin_read_from_memory(&image, data, size)) {
    PNG_LOG(LS_DEBUG, "read png head failed!! (memory, %zu bytes)", size);
    png_image_free(&image);
    return nullptr;
  }
  return Finish(image);
}

}  // namespace avcore
