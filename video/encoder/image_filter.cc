/*
 * Keeps the alignment and format it is given, and lets go of the converter and output frame on
 * release.
 */
#include "video/encoder/image_filter.h"

#include "foundation/rtc_base/logging.h"

namespace avcore {

ImageFilter::~ImageFilter() { output_.reset(); }

int ImageFilter::Init(uint32_t alignment, uint32_t format) {
  LogPrintf(rtc::LS_ERROR, "video_encoder", "image_filter", __LINE__, "image filter init");
  alignment_ = alignment;
  format_ = format;
  return 0;
}

void ImageFilter::Release() {
  LogPrintf(rtc::LS_ERROR, "video_encoder", "image_filter", __LINE__, "release");
  output_.reset();
  if (matrix_) {
    // Reset needs the converter alive, so it runs before the pointer is cleared; a second Release
    // skips this block.
    matrix_->Reset();
    matrix_.reset();
  }
}

}  // namespace avcore
