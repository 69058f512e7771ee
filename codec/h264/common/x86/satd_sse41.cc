// SSE4.1 SATD kernels (byte widening and 16-bit absolute values).
#include <smmintrin.h>

#include "codec/h264/common/x86/distortion_kernels.h"
#include "codec/h264/common/x86/satd_inl.h"

namespace {

inline int32_t Load4(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The four rows of a 4x4 block in one register.
inline __m128i Rows4x4(const uint8_t* p, std::ptrdiff_t s) {
  __m128i v = _mm_cvtsi32_si128(Load4(p));
  v = _mm_insert_epi32(v, Load4(p + s), 1);
  v = _mm_insert_epi32(v, Load4(p + 2 * s), 2);
  return _mm_insert_epi32(v, Load4(p + 3 * s), 3);
}

// One horizontal butterfly stage over lane pairs (0, 2) and (1, 3) of each
// group of four: sums in lanes 0, 1 and differences in lanes 2, 3.
inline __m128i PairStage(__m128i v) {
  const __m128i w = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0x4E), 0x4E);
  return _mm_blend_epi16(_mm_add_epi16(v, w), _mm_sub_epi16(w, v), 0xCC);
}

}  // namespace

// Rows 0, 1 and rows 2, 3 of the difference share a register each; the
// vertical transform works across the two, the horizontal one within each
// group of four lanes, its last stage folded into maxima (halved, exact).
LUMEN_SAD_COST(SampleSatd4x4_sse41) {
  const std::ptrdiff_t sa = iSrcStride, sb = iRefStride;
  const __m128i a = Rows4x4(pSrc, sa), b = Rows4x4(pRef, sb);
  const __m128i kZero = _mm_setzero_si128();
  const __m128i d01 = _mm_sub_epi16(_mm_cvtepu8_epi16(a), _mm_cvtepu8_epi16(b));
  const __m128i d23 = _mm_sub_epi16(_mm_unpackhi_epi8(a, kZero), _mm_unpackhi_epi8(b, kZero));
  const __m128i s = _mm_add_epi16(d01, d23), t = _mm_sub_epi16(d01, d23);
  const __m128i x = _mm_unpacklo_epi64(s, t), y = _mm_unpackhi_epi64(s, t);
  const __m128i p = PairStage(_mm_add_epi16(x, y)), q = PairStage(_mm_sub_epi16(x, y));
  const __m128i ap = _mm_abs_epi16(p), aq = _mm_abs_epi16(q);
  // Each 32-bit lane: the larger magnitude of its two 16-bit halves.
  const __m128i m = _mm_add_epi16(_mm_max_epi16(ap, _mm_srli_epi32(ap, 16)), _mm_max_epi16(aq, _mm_srli_epi32(aq, 16)));
  return SumLanes32(_mm_and_si128(m, _mm_set1_epi32(0xFFFF)));
}
LUMEN_SAD_COST(SampleSatd8x8_sse41) { return SatdBlock<8, 8>(pSrc, iSrcStride, pRef, iRefStride); }
LUMEN_SAD_COST(SampleSatd8x16_sse41) { return SatdBlock<8, 16>(pSrc, iSrcStride, pRef, iRefStride); }
LUMEN_SAD_COST(SampleSatd16x8_sse41) { return SatdBlock<16, 8>(pSrc, iSrcStride, pRef, iRefStride); }
LUMEN_SAD_COST(SampleSatd16x16_sse41) { return SatdBlock<16, 16>(pSrc, iSrcStride, pRef, iRefStride); }
