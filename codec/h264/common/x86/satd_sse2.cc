// SSE2 SATD kernels.
#include "codec/h264/common/x86/distortion_kernels.h"
#include "codec/h264/common/x86/sad_inl.h"
#include "codec/h264/common/x86/satd_inl.h"

// One register per row pair, no transpose: the vertical stages work across
// the two registers and then across their halves; each 32-bit lane then
// holds columns 0, 1 or 2, 3 of one row for the horizontal stages.
LUMEN_SAD_COST(SampleSatd4x4_sse2) {
  const std::ptrdiff_t sa = iSrcStride, sb = iRefStride;
  const __m128i a = _mm_unpacklo_epi64(LoadRows<4>(pSrc, sa), LoadRows<4>(pSrc + 2 * sa, sa));
  const __m128i b = _mm_unpacklo_epi64(LoadRows<4>(pRef, sb), LoadRows<4>(pRef + 2 * sb, sb));
  const __m128i kZero = _mm_setzero_si128();
  const __m128i d01 = _mm_sub_epi16(_mm_unpacklo_epi8(a, kZero), _mm_unpacklo_epi8(b, kZero));
  const __m128i d23 = _mm_sub_epi16(_mm_unpackhi_epi8(a, kZero), _mm_unpackhi_epi8(b, kZero));
  const __m128i s = _mm_add_epi16(d01, d23), t = _mm_sub_epi16(d01, d23);
  const __m128i x = _mm_unpacklo_epi64(s, t), y = _mm_unpackhi_epi64(s, t);
  return SatdLastStages4x4(_mm_add_epi16(x, y), _mm_sub_epi16(x, y));
}
LUMEN_SAD_COST(SampleSatd8x8_sse2) { return SatdBlock<8, 8>(pSrc, iSrcStride, pRef, iRefStride); }
LUMEN_SAD_COST(SampleSatd8x16_sse2) { return SatdBlock<8, 16>(pSrc, iSrcStride, pRef, iRefStride); }
LUMEN_SAD_COST(SampleSatd16x8_sse2) { return SatdBlock<16, 8>(pSrc, iSrcStride, pRef, iRefStride); }
LUMEN_SAD_COST(SampleSatd16x16_sse2) { return SatdBlock<16, 16>(pSrc, iSrcStride, pRef, iRefStride); }
