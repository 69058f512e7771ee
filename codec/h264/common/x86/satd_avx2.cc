// AVX2 SATD kernels: the slice arrangement of the 128-bit forms on both
// halves of 256-bit registers. 8-wide: rows 0..3 of an 8x8 area in the low
// half and rows 4..7 in the high half; 16-wide: one 16x4 area per pass.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "codec/h264/common/x86/distortion_kernels.h"

namespace {

inline __m128i L8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline __m128i L16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Halved SATD of the four sub-block pairs held in rows r0..r3 (each 128-bit
// half a slice), as eight 32-bit partial sums. Lanes stay within 4080.
inline __m256i SatdSlices(__m256i r0, __m256i r1, __m256i r2, __m256i r3) {
  const __m256i a0 = _mm256_add_epi16(r0, r1), a1 = _mm256_sub_epi16(r0, r1);
  const __m256i a2 = _mm256_add_epi16(r2, r3), a3 = _mm256_sub_epi16(r2, r3);
  const __m256i b0 = _mm256_add_epi16(a0, a2), b1 = _mm256_sub_epi16(a0, a2);
  const __m256i b2 = _mm256_add_epi16(a1, a3), b3 = _mm256_sub_epi16(a1, a3);
  const __m256i t0 = _mm256_unpacklo_epi16(b0, b1), t1 = _mm256_unpackhi_epi16(b0, b1);
  const __m256i t2 = _mm256_unpacklo_epi16(b2, b3), t3 = _mm256_unpackhi_epi16(b2, b3);
  const __m256i u0 = _mm256_unpacklo_epi32(t0, t2), u1 = _mm256_unpackhi_epi32(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi32(t1, t3), u3 = _mm256_unpackhi_epi32(t1, t3);
  const __m256i c0 = _mm256_unpacklo_epi64(u0, u2), c1 = _mm256_unpackhi_epi64(u0, u2);
  const __m256i c2 = _mm256_unpacklo_epi64(u1, u3), c3 = _mm256_unpackhi_epi64(u1, u3);
  const __m256i d0 = _mm256_add_epi16(c0, c1), d1 = _mm256_sub_epi16(c0, c1);
  const __m256i d2 = _mm256_add_epi16(c2, c3), d3 = _mm256_sub_epi16(c2, c3);
  const __m256i m = _mm256_add_epi16(_mm256_max_epi16(_mm256_abs_epi16(d0), _mm256_abs_epi16(d2)),
                                     _mm256_max_epi16(_mm256_abs_epi16(d1), _mm256_abs_epi16(d3)));
  return _mm256_madd_epi16(m, _mm256_set1_epi16(1));
}

inline int32_t SumLanes(__m256i v) {
  __m128i x = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0x4E));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0xB1));
  return _mm_cvtsi128_si32(x);
}

// Rows r and r + 4 of an 8-wide area as one row of differences.
inline __m256i Diff8Pair(const uint8_t* a, std::ptrdiff_t sa, const uint8_t* b, std::ptrdiff_t sb) {
  return _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi64(L8(a), L8(a + 4 * sa))),
                          _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(L8(b), L8(b + 4 * sb))));
}

inline __m256i Diff16(const uint8_t* a, const uint8_t* b) {
  return _mm256_sub_epi16(_mm256_cvtepu8_epi16(L16(a)), _mm256_cvtepu8_epi16(L16(b)));
}

template <int32_t kPasses>
int32_t Satd8(const uint8_t* a, int32_t iStrideA, const uint8_t* b, int32_t iStrideB) {
  const std::ptrdiff_t sa = iStrideA, sb = iStrideB;
  __m256i acc = _mm256_setzero_si256();
#pragma GCC unroll 2
  for (int32_t p = 0; p < kPasses; ++p, a += 8 * sa, b += 8 * sb)
    acc = _mm256_add_epi32(acc, SatdSlices(Diff8Pair(a, sa, b, sb), Diff8Pair(a + sa, sa, b + sb, sb),
                                           Diff8Pair(a + 2 * sa, sa, b + 2 * sb, sb),
                                           Diff8Pair(a + 3 * sa, sa, b + 3 * sb, sb)));
  return SumLanes(acc);
}

template <int32_t kPasses>
int32_t Satd16(const uint8_t* a, int32_t iStrideA, const uint8_t* b, int32_t iStrideB) {
  const std::ptrdiff_t sa = iStrideA, sb = iStrideB;
  __m256i acc = _mm256_setzero_si256();
#pragma GCC unroll 4
  for (int32_t p = 0; p < kPasses; ++p, a += 4 * sa, b += 4 * sb)
    acc = _mm256_add_epi32(acc, SatdSlices(Diff16(a, b), Diff16(a + sa, b + sb), Diff16(a + 2 * sa, b + 2 * sb),
                                           Diff16(a + 3 * sa, b + 3 * sb)));
  return SumLanes(acc);
}

}  // namespace

LUMEN_SAD_COST(SampleSatd8x8_avx2) { return Satd8<1>(pSrc, iSrcStride, pRef, iRefStride); }
LUMEN_SAD_COST(SampleSatd8x16_avx2) { return Satd8<2>(pSrc, iSrcStride, pRef, iRefStride); }
LUMEN_SAD_COST(SampleSatd16x8_avx2) { return Satd16<2>(pSrc, iSrcStride, pRef, iRefStride); }
LUMEN_SAD_COST(SampleSatd16x16_avx2) { return Satd16<4>(pSrc, iSrcStride, pRef, iRefStride); }
