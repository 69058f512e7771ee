#pragma once
// A decoded picture: premultiplied RGBA pixels with the function that frees them.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace avcore {

struct DrawBitmap {
  DrawBitmap() = default;
  ~DrawBitmap() {
    if (releaser && pixels) releaser(pixels);
  }
  DrawBitmap(const DrawBitmap&) = delete;
  DrawBitmap& operator=(const DrawBitmap&) = delete;

  uint8_t* pixels = nullptr;
  int32_t format = 0;  // 0: premultiplied RGBA
  int32_t stride = 0;  // pixels per row
  int32_t width = 0;
  int32_t height = 0;
  std::function<void(uint8_t*)> releaser;
};

class PngReader {
 public:
  // Pictures larger than this on a side are refused before anything is allocated.
  static constexpr uint32_t kMaxSide = 8192;

  // None when the file cannot be decoded (logged).
  static std::shared_ptr<DrawBitmap> Read(const std::string& path);
  // The same for a PNG file's bytes in memory.
  static std::shared_ptr<DrawBitmap> ReadMemory(const void* data, size_t size);
};

}  // namespace avcore
