#pragma once
// Image, time, string and pixel helpers.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/image/geometry.h"
#include "platform/image/image.h"

class TovaLiveAssistTools {
 public:
  // The image's bytes: bytes per row times height, or height * width * 4 when
  // the image reports no row size; at most the image's data length is copied,
  // the rest is zero. malloc'ed (the caller frees it); null for no image.
  static uint8_t* dataFromImage(const std::shared_ptr<plat::Image>& image);
  // width * height * 4 bytes: the image drawn as 32-bit little-endian pixels
  // with premultiplied alpha first. malloc'ed; null for no image.
  static uint8_t* dataRGBAFromImage(const std::shared_ptr<plat::Image>& image);
  // An RGBA image over `buffer` (rows of width * 4 bytes); the buffer is
  // freed with free() when the image goes away.
  static std::shared_ptr<plat::Image> convertBufferToUIImage(uint8_t* buffer, int width,
                                                             int height);
  static std::shared_ptr<plat::Image> imageCompressWithSimple(
      const std::shared_ptr<plat::Image>& image, plat::Size scaledToSize);
  static std::shared_ptr<plat::Image> imageCompressWithSimpleScale(
      const std::shared_ptr<plat::Image>& image, float scale);
  static std::shared_ptr<plat::Image> imageCompressWithSimpleTargetWidth(
      const std::shared_ptr<plat::Image>& image, double targetWidth);

  // Wall clock since 1970, in milliseconds and in microseconds.
  static uint64_t getCurrentTime();
  static int64_t getCurrentTimeUs();
  // Non-zero bytes of the text's UTF-16 form; 0 for invalid UTF-8.
  static int getStringlength(const std::string& text);

  // NV12 (Y with yStride, then interleaved UV with uvStride right after
  // yStride * height bytes) to tightly packed I420.
  static int convertToI420(const uint8_t* source, uint8_t* dest, int width, int height,
                           int yStride, int uvStride);
  // Tightly packed I420 to tightly packed I420, unfiltered.
  static int I420Scale(const uint8_t* source, int sourceWidth, int sourceheight, uint8_t* dest,
                       int destWidth, int destheight);

  // Every character but letters, digits, '-', '.' and '_' as %XX of its UTF-8
  // bytes; "" for invalid UTF-8.
  static std::string encodeURL(const std::string& text);
  // MD5 of the UTF-8 bytes, 32 lower-case hexadecimal digits.
  static std::string stringMD5(const std::string& text);

  // Buffers released by images of convertBufferToUIImage so far.
  static int64_t releasedBufferCountForTesting();
};
