// SSE4.1 SATD kernels (byte widening, byte pair sums and 16-bit absolute values).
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

}  // namespace

// The first horizontal stage runs on bytes: the transform is linear, so the
// pair sums and differences of the source less those of the reference are
// those of the difference.
LUMEN_SAD_COST(SampleSatd4x4_sse41) {
  const __m128i a = Rows4x4(pSrc, iSrcStride), b = Rows4x4(pRef, iRefStride);
  const __m128i kSum = _mm_set1_epi8(1), kDiff = _mm_set1_epi16(static_cast<int16_t>(0xFF01));
  // Per row: (x0 + x1, x2 + x3) in s and (x0 - x1, x2 - x3) in d.
  const __m128i s = _mm_sub_epi16(_mm_maddubs_epi16(a, kSum), _mm_maddubs_epi16(b, kSum));
  const __m128i d = _mm_sub_epi16(_mm_maddubs_epi16(a, kDiff), _mm_maddubs_epi16(b, kDiff));
  // Rows 0 and 2, and 1 and 3; each 32-bit lane then holds one row's pair
  // sums or differences for the remaining stages.
  const __m128i x = _mm_unpacklo_epi64(s, d), y = _mm_unpackhi_epi64(s, d);
  return SatdLastStages4x4(_mm_add_epi16(x, y), _mm_sub_epi16(x, y));
}
LUMEN_SAD_COST(SampleSatd8x8_sse41) { return SatdBlock<8, 8>(pSrc, iSrcStride, pRef, iRefStride); }
LUMEN_SAD_COST(SampleSatd8x16_sse41) { return SatdBlock<8, 16>(pSrc, iSrcStride, pRef, iRefStride); }
LUMEN_SAD_COST(SampleSatd16x8_sse41) { return SatdBlock<16, 8>(pSrc, iSrcStride, pRef, iRefStride); }
LUMEN_SAD_COST(SampleSatd16x16_sse41) { return SatdBlock<16, 16>(pSrc, iSrcStride, pRef, iRefStride); }
