// Render pictures of any geometry wrapped as snapshot images: a picture whose
// rows do not fit its bytes is refused, any other is read to its last byte.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "api/tova_live_pusher.h"
#include "foundation/rtc_base/logging.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  return 0;
}

// Input: width, height and stride as little-endian int16, then the rows.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  int16_t geometry[3];
  std::memcpy(geometry, data, sizeof(geometry));
  auto picture = std::make_shared<avcore::SnapshotImage>();
  picture->width = geometry[0];
  picture->height = geometry[1];
  picture->stride = geometry[2];
  picture->rgba.assign(data + 6, data + size);
  std::shared_ptr<plat::Image> image = api::SnapshotImageFromPicture(std::move(picture));
  if (image) {
    const size_t last = static_cast<size_t>(image->height() - 1) * image->bytesPerRow() +
                        static_cast<size_t>(image->width()) * 4 - 1;
    volatile uint8_t byte = image->data()[last];
    (void)byte;
  }
  return 0;
}
