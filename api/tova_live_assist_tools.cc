/*
 * Copies, wraps and scales images, works out plane addresses for the NV12 and I420 helpers, and
 * measures, encodes and hashes text. The pixel buffers handed out come from calloc or malloc,
 * which matches the free() that convertBufferToUIImage attaches to the buffer it wraps. The
 * scaling functions all end in imageCompressWithSimple. getStringlength and encodeURL both run
 * DecodeUtf8 first and give up on malformed text, while stringMD5 hashes the bytes as they are.
 * The only shared state is the atomic count of released buffers.
 */
#include "api/tova_live_assist_tools.h"

#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "foundation/utils/platform_utils.h"
#include "foundation/utils/time_now.h"
#include "foundation/utils/video_helpers.h"

namespace {

// Atomic because the release callback runs on whichever thread lets go of the image.
std::atomic<int64_t> g_released_buffers{0};

// Decodes UTF-8 into code points; false for malformed input.
bool DecodeUtf8(const std::string& text, std::u32string* out) {
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    char32_t cp = 0;
    int extra = 0;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      // The lead byte gives the top bits and each continuation byte adds six more. For C3 A9, 0xC3
      // & 0x1F is 3, and (3 << 6) | 0x29 is 0xE9.
      cp = c & 0x1F;
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      extra = 3;
    } else {
      // A continuation byte (80 to BF) or a byte from F8 up cannot start a character.
      return false;
    }
    // The last continuation byte sits at i + extra and must lie inside the text: a lone C3 has 0 +
    // 1 >= 1 and is refused before the loop reads past the end.
    if (i + static_cast<size_t>(extra) >= text.size() && extra > 0) return false;
    for (int k = 1; k <= extra; ++k) {
      const uint8_t d = static_cast<uint8_t>(text[i + static_cast<size_t>(k)]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Indexed by the number of continuation bytes, this refuses overlong forms: C0 80 decodes to
    // 0, which is below 0x80. Surrogates are refused too, so getStringlength can treat every value
    // below 0x10000 as one whole UTF-16 unit.
    static const char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out->push_back(cp);
    i += static_cast<size_t>(extra) + 1;
  }
  return true;
}

}  // namespace

uint8_t* TovaLiveAssistTools::dataFromImage(const std::shared_ptr<plat::Image>& image) {
  if (!image) return nullptr;
  const size_t height = static_cast<size_t>(image->height());
  const size_t length = image->bytesPerRow()
                            ? static_cast<size_t>(image->bytesPerRow()) * height
                            : height * static_cast<size_t>(image->width()) * 4;
  // Zeroed memory covers the tail when the image holds fewer bytes than length. At least one byte
  // is requested because calloc may return null for size zero, which would look like a failed
  // allocation.
  auto* out = static_cast<uint8_t*>(calloc(length ? length : 1, 1));
  if (!out) return nullptr;
  memcpy(out, image->data(), std::min(length, image->dataLength()));
  return out;
}

uint8_t* TovaLiveAssistTools::dataRGBAFromImage(const std::shared_ptr<plat::Image>& image) {
  if (!image) return nullptr;
  const size_t length =
      static_cast<size_t>(image->width()) * static_cast<size_t>(image->height()) * 4;
  auto* out = static_cast<uint8_t*>(malloc(length ? length : 1));
  if (!out) return nullptr;
  image->DrawPremultipliedFirst(out, image->width(), image->height());
  return out;
}

std::shared_ptr<plat::Image> TovaLiveAssistTools::convertBufferToUIImage(uint8_t* buffer,
                                                                         int width, int height) {
  // The buffer must come from malloc or calloc, and the caller must not free it while the image
  // owns it.
  return plat::Image::Wrap(buffer, width, height, width * 4, [](uint8_t* data) {
    free(data);
    g_released_buffers.fetch_add(1);
  });
}

int64_t TovaLiveAssistTools::releasedBufferCountForTesting() { return g_released_buffers.load(); }

std::shared_ptr<plat::Image> TovaLiveAssistTools::imageCompressWithSimple(
    const std::shared_ptr<plat::Image>& image, plat::Size scaledToSize) {
  if (!image) return nullptr;
  // Fractions are cut off, not rounded: a width of 37.5 becomes 37.
  return image->Scaled(static_cast<int>(scaledToSize.width),
                       static_cast<int>(scaledToSize.height));
}

std::shared_ptr<plat::Image> TovaLiveAssistTools::imageCompressWithSimpleScale(
    const std::shared_ptr<plat::Image>& image, float scale) {
  if (!image) return nullptr;
  return imageCompressWithSimple(
      image, plat::Size{image->size().width * scale, image->size().height * scale});
}

std::shared_ptr<plat::Image> TovaLiveAssistTools::imageCompressWithSimpleTargetWidth(
    const std::shared_ptr<plat::Image>& image, double targetWidth) {
  if (!image || image->width() == 0) return nullptr;
  // Keeps the aspect ratio: 1280x720 with a target width of 640 gives a height of 360.
  const double height = targetWidth * image->size().height / image->size().width;
  return imageCompressWithSimple(image, plat::Size{targetWidth, height});
}

uint64_t TovaLiveAssistTools::getCurrentTime() { return static_cast<uint64_t>(TimeNowMs()); }

int64_t TovaLiveAssistTools::getCurrentTimeUs() { return TimeNowUs(); }

int TovaLiveAssistTools::getStringlength(const std::string& text) {
  std::u32string points;
  if (!DecodeUtf8(text, &points)) return 0;
  int count = 0;
  // Counts the two bytes of a unit separately: 'A' (0x0041) adds 1 and U+4E2D adds 2.
  auto count_unit = [&count](uint16_t unit) {
    count += (unit & 0xFF) != 0;
    count += (unit >> 8) != 0;
  };
  for (char32_t cp : points) {
    if (cp < 0x10000) {
      count_unit(static_cast<uint16_t>(cp));
    } else {
      // Splits the code point into a surrogate pair. U+1F600 becomes D83D DE00 and adds 3, since
      // the low byte of DE00 is zero.
      const char32_t v = cp - 0x10000;
      count_unit(static_cast<uint16_t>(0xD800 + (v >> 10)));
      count_unit(static_cast<uint16_t>(0xDC00 + (v & 0x3FF)));
    }
  }
  return count;
}

int TovaLiveAssistTools::convertToI420(const uint8_t* source, uint8_t* dest, int width,
                                       int height, int yStride, int uvStride) {
  const uint8_t* uv = source + static_cast<size_t>(yStride) * static_cast<size_t>(height);
  const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
  // The output planes follow each other without padding, U after the luma and V a quarter of the
  // luma later. For 4x2 the luma takes 8 bytes, U starts at 8, V at 10 and the total is 12. The
  // layout is exact for even widths and heights.
  return ConvertNV12ToI420(source, yStride, uv, uvStride, dest, width, dest + luma, width / 2,
                           dest + luma * 5 / 4, width / 2, width, height);
}

int TovaLiveAssistTools::I420Scale(const uint8_t* source, int sourceWidth, int sourceheight,
                                   uint8_t* dest, int destWidth, int destheight) {
  const size_t src_luma = static_cast<size_t>(sourceWidth) * static_cast<size_t>(sourceheight);
  const size_t dst_luma = static_cast<size_t>(destWidth) * static_cast<size_t>(destheight);
  // Both sides use the same plane layout as the output of convertToI420: a 1280x720 source has U
  // at 921600 and V at 1152000.
  return ScaleI420(source, sourceWidth, source + src_luma, sourceWidth / 2,
                   source + src_luma * 5 / 4, sourceWidth / 2, sourceWidth, sourceheight, dest,
                   destWidth, dest + dst_luma, destWidth / 2, dest + dst_luma * 5 / 4,
                   destWidth / 2, destWidth, destheight);
}

std::string TovaLiveAssistTools::encodeURL(const std::string& text) {
  std::u32string points;
  // The code points are not used further; decoding only proves that the text is valid.
  if (!DecodeUtf8(text, &points)) return "";
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // In the worst case each byte becomes three characters, so the string does not have to grow in
  // the loop.
  out.reserve(text.size() * 3);
  for (char ch : text) {
    // Unsigned, because a negative char would give a negative index into kHex below. Working byte
    // by byte turns C3 A9 into %C3%A9. '/', ':' and '%' are escaped as well, so pass one URL
    // component, not a whole URL or text that is already encoded.
    const uint8_t c = static_cast<uint8_t>(ch);
    const bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                      (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string TovaLiveAssistTools::stringMD5(const std::string& text) { return MD5String(text); }
