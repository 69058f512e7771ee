// PNG files (watermarks, overlay images, animation frames) through the render
// engine's reader and the platform image decoder.
#include <cstddef>
#include <cstdint>

#include "foundation/rtc_base/logging.h"
#include "platform/image/image.h"
#include "render/draw_bitmap.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto bitmap = avcore::PngReader::ReadMemory(data, size)) {
    const size_t bytes = static_cast<size_t>(bitmap->stride) * bitmap->height * 4;
    volatile uint8_t last = bitmap->pixels[bytes - 1];
    (void)last;
  }
  if (auto image = plat::Image::DecodePng(data, size)) {
    volatile uint8_t last = image->data()[image->dataLength() - 1];
    (void)last;
  }
  return 0;
}
