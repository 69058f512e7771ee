#pragma once
// One output sample of the sharpening filter; shared by every kernel unit so
// that their scalar parts agree bit for bit.
#include <algorithm>
#include <cmath>
#include <cstdint>

namespace mpf {
namespace {

inline float CasPeak(float strength) { return -(strength * -11.99f + 16.0f); }

// a b c / d e f / g h i around the sample e.
inline uint8_t CasPixel(int a, int b, int c, int d, int e, int f, int g, int h, int i,
                        float peak) {
  const int mn = std::min({b, d, e, f, h});
  const int mn2 = std::min({mn, a, c, g, i});
  const int mx = std::max({b, d, e, f, h});
  const int mx2 = std::max({mx, a, c, g, i});
  const int lo = mn + mn2;
  const int hi = mx + mx2;
  if (hi == 0) return 0;
  float amp = static_cast<float>(std::min(lo, 511 - hi)) / static_cast<float>(hi);
  amp = std::sqrt(std::clamp(amp, 0.0f, 1.0f));
  const float weight = amp / peak;
  const float value = (static_cast<float>(e) + static_cast<float>(b + d + f + h) * weight) /
                      (4.0f * weight + 1.0f);
  return static_cast<uint8_t>(std::clamp(static_cast<int>(value), 0, 255));
}

// CasPixel without the branch, for columns with both neighbours: a zero hi
// means nine zero samples, and hi taken as 1 then gives 0 as well.
inline uint8_t CasPixelInterior(const uint8_t* r0, const uint8_t* r1, const uint8_t* r2,
                                int32_t x, float peak) {
  const int a = r0[x - 1], b = r0[x], c = r0[x + 1];
  const int d = r1[x - 1], e = r1[x], f = r1[x + 1];
  const int g = r2[x - 1], h = r2[x], i = r2[x + 1];
  const int mn = std::min(std::min(std::min(b, d), std::min(e, f)), h);
  const int mn2 = std::min(std::min(std::min(mn, a), std::min(c, g)), i);
  const int mx = std::max(std::max(std::max(b, d), std::max(e, f)), h);
  const int mx2 = std::max(std::max(std::max(mx, a), std::max(c, g)), i);
  const int lo = mn + mn2;
  const int hi = std::max(mx + mx2, 1);
  float amp = static_cast<float>(std::min(lo, 511 - hi)) / static_cast<float>(hi);
  amp = std::min(std::max(amp, 0.0f), 1.0f);
  amp = __builtin_sqrtf(amp);
  const float weight = amp / peak;
  const float value = (static_cast<float>(e) + static_cast<float>(b + d + f + h) * weight) /
                      (4.0f * weight + 1.0f);
  return static_cast<uint8_t>(std::min(std::max(static_cast<int>(value), 0), 255));
}

// Filters row y from column x0 to x1 (exclusive) with replicated edges.
inline void CasRowScalar(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t width,
                         int32_t height, float peak, int32_t y, int32_t x0, int32_t x1) {
  const uint8_t* r0 = src + static_cast<ptrdiff_t>(std::max(y - 1, 0)) * src_stride;
  const uint8_t* r1 = src + static_cast<ptrdiff_t>(y) * src_stride;
  const uint8_t* r2 = src + static_cast<ptrdiff_t>(std::min(y + 1, height - 1)) * src_stride;
  auto edge = [&](int32_t x) {
    const int32_t xl = std::max(x - 1, 0);
    const int32_t xr = std::min(x + 1, width - 1);
    dst[x] = CasPixel(r0[xl], r0[x], r0[xr], r1[xl], r1[x], r1[xr], r2[xl], r2[x], r2[xr], peak);
  };
  int32_t x = x0;
  for (; x < x1 && x < 1; ++x) edge(x);
  const int32_t inner_end = std::min(x1, width - 1);
  for (; x < inner_end; ++x) dst[x] = CasPixelInterior(r0, r1, r2, x, peak);
  for (; x < x1; ++x) edge(x);
}

// Rows the vector kernels filter: [max(first, 2), min(end, height - 2)); the
// other rows of the range are copied. The first and last two columns of a
// filtered row are copied too.
template <class RowFn>
inline void CasVectorRows(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                          int32_t dst_stride, int32_t width, int32_t height, int32_t first_row,
                          int32_t end_row, RowFn filter_row) {
  const int32_t filter_begin = std::max(first_row, 2);
  const int32_t filter_end = std::max(filter_begin, std::min(end_row, height - 2));
  for (int32_t y = first_row; y < end_row; ++y) {
    const uint8_t* s = src + static_cast<ptrdiff_t>(y) * src_stride;
    uint8_t* d = dst + static_cast<ptrdiff_t>(y) * dst_stride;
    if (y < filter_begin || y >= filter_end || width <= 4) {
      if (s != d) std::copy(s, s + width, d);
      continue;
    }
    d[0] = s[0];
    d[1] = s[1];
    d[width - 2] = s[width - 2];
    d[width - 1] = s[width - 1];
    filter_row(y, d);
  }
}

}  // namespace
}  // namespace mpf
