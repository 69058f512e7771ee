// Sharpening kernel, 16 pixels a step with AVX2.
#include <immintrin.h>

#include "video/capture/mpf_cas.h"
#include "video/capture/mpf_cas_pixel.h"

namespace mpf {
namespace {

// Eight 16-bit lanes to eight floats.
inline __m256 Floats(__m128i v16) { return _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(v16)); }

// The filter on eight samples: t = min(lo, 511 - hi), hi, centre, sum of the
// four edge neighbours.
inline __m256i Filter8(__m128i t, __m128i hi, __m128i e, __m128i sum4, __m256 neg_rcp_peak) {
  const __m256 hf = Floats(hi);
  // Little contrast brings the ratio near 1 and gives the strongest weight. For centre 120 and
  // eight neighbours of 100 at strength 0, t = 200, hi = 240, amp = 0.913 and w = -0.057, so (120
  // - 22.8) / 0.772 = 125.9, cut to 125.
  __m256 amp = _mm256_div_ps(Floats(t), hf);
  // When all samples are zero the division is 0 / 0; max returns its second operand for NaN, so
  // amp becomes 0.
  amp = _mm256_min_ps(_mm256_max_ps(amp, _mm256_setzero_ps()), _mm256_set1_ps(1.0f));
  amp = _mm256_sqrt_ps(amp);
  const __m256 w = _mm256_mul_ps(amp, neg_rcp_peak);
  const __m256 num = _mm256_add_ps(Floats(e), _mm256_mul_ps(Floats(sum4), w));
  // Dividing by the sum of the weights keeps flat areas unchanged: all samples 100 with w =
  // -0.0625 give 75 / 0.75 = 100.
  const __m256 den = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(4.0f), w), _mm256_set1_ps(1.0f));
  __m256i v = _mm256_cvttps_epi32(_mm256_div_ps(num, den));
  v = _mm256_min_epi32(_mm256_max_epi32(v, _mm256_setzero_si256()), _mm256_set1_epi32(255));
  // A zero hi gives 0.
  const __m256i zero_hi =
      _mm256_cmpeq_epi32(_mm256_cvtepi16_epi32(hi), _mm256_setzero_si256());
  return _mm256_andnot_si256(zero_hi, v);
}

}  // namespace

int cas_kernel_avx2(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                    int32_t width, int32_t height, float strength, int32_t first_row,
                    int32_t end_row) {
  const float peak = CasPeak(strength);
  // At strength 1 this is -1 / 4.01 = -0.2494, which keeps the divisor 1 + 4 * w just above 0; a
  // factor of 12 would make it 0.
  const __m256 neg_rcp_peak = _mm256_set1_ps(-1.0f / (16.0f - 11.99f * strength));
  const __m256i k511 = _mm256_set1_epi16(511);
  CasVectorRows(src, src_stride, dst, dst_stride, width, height, first_row, end_row,
                [&](int32_t y, uint8_t* d) {
    // The rows above and below are read without clamping, so y must have both.
    const uint8_t* r0 = src + static_cast<ptrdiff_t>(y - 1) * src_stride;
    const uint8_t* r1 = src + static_cast<ptrdiff_t>(y) * src_stride;
    const uint8_t* r2 = src + static_cast<ptrdiff_t>(y + 1) * src_stride;
    int32_t x = 2;
    // Each step reads columns x - 1 to x + 16. For width 40 the steps start at 2 and 18, and the
    // scalar call after the loop takes 34 to 37.
    for (; x + 16 <= width - 2; x += 16) {
      auto load = [x](const uint8_t* r, int off) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + x + off));
      };
      const __m128i a = load(r0, -1), b = load(r0, 0), c = load(r0, 1);
      const __m128i dd = load(r1, -1), e = load(r1, 0), f = load(r1, 1);
      const __m128i g = load(r2, -1), h = load(r2, 0), i = load(r2, 1);
      const __m128i mn = _mm_min_epu8(_mm_min_epu8(_mm_min_epu8(b, dd), _mm_min_epu8(e, f)), h);
      const __m128i mn2 =
          _mm_min_epu8(_mm_min_epu8(_mm_min_epu8(mn, a), _mm_min_epu8(c, g)), i);
      const __m128i mx = _mm_max_epu8(_mm_max_epu8(_mm_max_epu8(b, dd), _mm_max_epu8(e, f)), h);
      const __m128i mx2 =
          _mm_max_epu8(_mm_max_epu8(_mm_max_epu8(mx, a), _mm_max_epu8(c, g)), i);
      // The extremes of the plus shape and of the full 3x3 are added, so lo and hi run from 0 to
      // 510 and fit in nine bits.
      const __m256i lo = _mm256_add_epi16(_mm256_cvtepu8_epi16(mn), _mm256_cvtepu8_epi16(mn2));
      const __m256i hi = _mm256_add_epi16(_mm256_cvtepu8_epi16(mx), _mm256_cvtepu8_epi16(mx2));
      // For nine-bit values the xor equals 511 - hi: 300 becomes 211.
      const __m256i t = _mm256_min_epi16(lo, _mm256_xor_si256(hi, k511));
      const __m256i sum4 = _mm256_add_epi16(
          _mm256_add_epi16(_mm256_cvtepu8_epi16(b), _mm256_cvtepu8_epi16(dd)),
          _mm256_add_epi16(_mm256_cvtepu8_epi16(f), _mm256_cvtepu8_epi16(h)));
      const __m256i e16 = _mm256_cvtepu8_epi16(e);
      const __m256i v0 =
          Filter8(_mm256_castsi256_si128(t), _mm256_castsi256_si128(hi),
                  _mm256_castsi256_si128(e16), _mm256_castsi256_si128(sum4), neg_rcp_peak);
      const __m256i v1 = Filter8(_mm256_extracti128_si256(t, 1), _mm256_extracti128_si256(hi, 1),
                                 _mm256_extracti128_si256(e16, 1),
                                 _mm256_extracti128_si256(sum4, 1), neg_rcp_peak);
      // 16 x 32-bit (0..255) to 16 bytes in order.
      const __m256i w16 = _mm256_permute4x64_epi64(_mm256_packus_epi32(v0, v1), 0xD8);
      // The 32-bit pack works within 128-bit halves and yields pixels 0-3, 8-11, 4-7, 12-15;
      // selector 0xD8 swaps the middle two groups. Without it the stored pixels would be out of
      // order.
      const __m128i out =
          _mm_packus_epi16(_mm256_castsi256_si128(w16), _mm256_extracti128_si256(w16, 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x), out);
    }
    CasRowScalar(src, src_stride, d, width, height, peak, y, x, width - 2);
  });
  return 0;
}

}  // namespace mpf
