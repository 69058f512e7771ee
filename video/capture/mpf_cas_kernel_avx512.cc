// Sharpening kernel, 64 pixels a step with AVX-512: fused multiply-add, an
// approximate reciprocal and an approximate reciprocal square root, so values
// may differ from the portable kernel's by rounding.
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 reports the undefined pass-through operand of its own quarter
// extraction as maybe-uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "video/capture/mpf_cas.h"
#include "video/capture/mpf_cas_pixel.h"

namespace mpf {
namespace {

// Sixteen samples: mn/mn2/mx/mx2 and neighbours as bytes.
inline __m128i Filter16(__m128i mn, __m128i mn2, __m128i mx, __m128i mx2, __m128i b, __m128i d,
                        __m128i e, __m128i f, __m128i h, __m512 neg_rcp_peak) {
  const __m512i lo = _mm512_add_epi32(_mm512_cvtepu8_epi32(mn), _mm512_cvtepu8_epi32(mn2));
  const __m512i hi = _mm512_add_epi32(_mm512_cvtepu8_epi32(mx), _mm512_cvtepu8_epi32(mx2));
  // hi is at most 510 and fits in nine bits, which makes XOR with 511 the same as 511 - hi: for hi
  // = 300 both give 211.
  const __m512i t = _mm512_min_epi32(lo, _mm512_xor_si512(hi, _mm512_set1_epi32(511)));
  const __m512i sum4 = _mm512_add_epi32(
      _mm512_add_epi32(_mm512_cvtepu8_epi32(b), _mm512_cvtepu8_epi32(d)),
      _mm512_add_epi32(_mm512_cvtepu8_epi32(f), _mm512_cvtepu8_epi32(h)));
  // A zero hi means nine zero samples. Its reciprocal would be infinite, and 0 times infinity is
  // NaN, so the mask zeroes amp here and the result at the end, matching the early return of
  // CasPixel.
  const __mmask16 nonzero = _mm512_test_epi32_mask(hi, hi);
  __m512 amp =
      _mm512_maskz_mul_ps(nonzero, _mm512_cvtepi32_ps(t), _mm512_rcp14_ps(_mm512_cvtepi32_ps(hi)));
  // lo cannot exceed hi, so the exact ratio is at most 1, but the approximate reciprocal can carry
  // the product slightly past it.
  amp = _mm512_min_ps(_mm512_max_ps(amp, _mm512_setzero_ps()), _mm512_set1_ps(1.0f));
  // sqrt(x) as x / sqrt(x) approximated; zero stays zero.
  const __mmask16 positive = _mm512_cmp_ps_mask(amp, _mm512_setzero_ps(), _CMP_GT_OQ);
  amp = _mm512_maskz_mul_ps(positive, amp, _mm512_rsqrt14_ps(amp));
  const __m512 w = _mm512_mul_ps(amp, neg_rcp_peak);
  const __m512 num = _mm512_fmadd_ps(_mm512_cvtepi32_ps(sum4), w, _mm512_cvtepi32_ps(
                                         _mm512_cvtepu8_epi32(e)));
  const __m512 den = _mm512_fmadd_ps(_mm512_set1_ps(4.0f), w, _mm512_set1_ps(1.0f));
  __m512i v = _mm512_cvttps_epi32(_mm512_div_ps(num, den));
  // The narrowing below reads its lanes as unsigned, so -3 would saturate to 255 if negatives were
  // not raised to 0 first. The upper limit of 255 comes from that same saturation.
  v = _mm512_max_epi32(v, _mm512_setzero_si512());
  v = _mm512_maskz_mov_epi32(nonzero, v);
  return _mm512_cvtusepi32_epi8(v);
}

}  // namespace

// src and dst must be different planes: row y reads row y - 1 of src, which an in-place run would
// already have overwritten.
int cas_kernel_avx512(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                      int32_t width, int32_t height, float strength, int32_t first_row,
                      int32_t end_row) {
  const float peak = CasPeak(strength);
  // Equal to 1 / peak up to rounding, since CasPeak returns -(16 - 11.99 * strength); the vector
  // path multiplies by it where CasPixel divides. At strength 0.75 it is about -0.1427.
  const __m512 neg_rcp_peak = _mm512_set1_ps(-1.0f / (16.0f - 11.99f * strength));
  CasVectorRows(src, src_stride, dst, dst_stride, width, height, first_row, end_row,
                [&](int32_t y, uint8_t* out) {
    const uint8_t* r0 = src + static_cast<ptrdiff_t>(y - 1) * src_stride;
    const uint8_t* r1 = src + static_cast<ptrdiff_t>(y) * src_stride;
    const uint8_t* r2 = src + static_cast<ptrdiff_t>(y + 1) * src_stride;
    int32_t x = 2;
    // The +1 loads reach column x + 64 and the stores end at x + 63, short of the last two
    // columns, which CasVectorRows has copied. Width 1917 gives 29 steps and leaves x at 1858 for
    // the scalar tail.
    for (; x + 64 <= width - 2; x += 64) {
      auto load = [x](const uint8_t* r, int off) { return _mm512_loadu_si512(r + x + off); };
      const __m512i a = load(r0, -1), b = load(r0, 0), c = load(r0, 1);
      const __m512i d = load(r1, -1), e = load(r1, 0), f = load(r1, 1);
      const __m512i g = load(r2, -1), h = load(r2, 0), i = load(r2, 1);
      const __m512i mn =
          _mm512_min_epu8(_mm512_min_epu8(_mm512_min_epu8(b, d), _mm512_min_epu8(e, f)), h);
      const __m512i mn2 =
          _mm512_min_epu8(_mm512_min_epu8(_mm512_min_epu8(mn, a), _mm512_min_epu8(c, g)), i);
      const __m512i mx =
          _mm512_max_epu8(_mm512_max_epu8(_mm512_max_epu8(b, d), _mm512_max_epu8(e, f)), h);
      const __m512i mx2 =
          _mm512_max_epu8(_mm512_max_epu8(_mm512_max_epu8(mx, a), _mm512_max_epu8(c, g)), i);
#define MPF_Q(v, q) _mm512_extracti32x4_epi32((v), (q))
#define MPF_STEP(q)                                                                            \
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x + 16 * (q)),                             \
                   Filter16(MPF_Q(mn, q), MPF_Q(mn2, q), MPF_Q(mx, q), MPF_Q(mx2, q),          \
                            MPF_Q(b, q), MPF_Q(d, q), MPF_Q(e, q), MPF_Q(f, q), MPF_Q(h, q),   \
                            neg_rcp_peak))
      // The quarter number must be a compile-time immediate, hence a macro with literal arguments
      // instead of a loop.
      MPF_STEP(0);
      MPF_STEP(1);
      MPF_STEP(2);
      MPF_STEP(3);
#undef MPF_STEP
#undef MPF_Q
    }
    CasRowScalar(src, src_stride, out, width, height, peak, y, x, width - 2);
  });
  return 0;
}

}  // namespace mpf
