// The portable sharpening kernel.
#include "video/capture/mpf_cas.h"
#include "video/capture/mpf_cas_pixel.h"

namespace mpf {

// Derives the peak once, then filters only the rows from first_row up to end_row. The whole source
// is passed on, so neighbours outside that range stay readable.
int cas_kernel(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
               int32_t width, int32_t height, float strength, int32_t first_row, int32_t end_row) {
  const float peak = CasPeak(strength);
  for (int32_t y = first_row; y < end_row; ++y) {
    CasRowScalar(src, src_stride, dst + static_cast<ptrdiff_t>(y) * dst_stride, width, height,
                 peak, y, 0, width);
  }
  return 0;
}

}  // namespace mpf
