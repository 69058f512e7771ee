#pragma once
// 8x8-Hadamard cost of a 16x16 block on 128-bit registers (internal
// linkage; the including unit's flags pick the instructions). Each quadrant
// is transformed in 16-bit lanes with the last stage folded into
// max(|a|, |b|), which halves the sum exactly; the four maxima of a lane
// stay within 32640 and every lane total is widened to 32 bits per quadrant,
// so the result equals the portable one for every input.
#include "codec/h264/common/x86/satd_inl.h"

namespace {

// Butterflies between rows i and i + d for every i with bit d clear.
template <int32_t d>
inline void Sa8dStage(__m128i* r) {
#pragma GCC unroll 8
  for (int32_t i = 0; i < 8; ++i)
    if ((i & d) == 0) {
      const __m128i a = r[i], b = r[i + d];
      r[i] = _mm_add_epi16(a, b);
      r[i + d] = _mm_sub_epi16(a, b);
    }
}

inline void Transpose8x8Words(__m128i* r) {
  const __m128i t0 = _mm_unpacklo_epi16(r[0], r[1]), t1 = _mm_unpackhi_epi16(r[0], r[1]);
  const __m128i t2 = _mm_unpacklo_epi16(r[2], r[3]), t3 = _mm_unpackhi_epi16(r[2], r[3]);
  const __m128i t4 = _mm_unpacklo_epi16(r[4], r[5]), t5 = _mm_unpackhi_epi16(r[4], r[5]);
  const __m128i t6 = _mm_unpacklo_epi16(r[6], r[7]), t7 = _mm_unpackhi_epi16(r[6], r[7]);
  const __m128i u0 = _mm_unpacklo_epi32(t0, t2), u1 = _mm_unpackhi_epi32(t0, t2);
  const __m128i u2 = _mm_unpacklo_epi32(t1, t3), u3 = _mm_unpackhi_epi32(t1, t3);
  const __m128i u4 = _mm_unpacklo_epi32(t4, t6), u5 = _mm_unpackhi_epi32(t4, t6);
  const __m128i u6 = _mm_unpacklo_epi32(t5, t7), u7 = _mm_unpackhi_epi32(t5, t7);
  r[0] = _mm_unpacklo_epi64(u0, u4);
  r[1] = _mm_unpackhi_epi64(u0, u4);
  r[2] = _mm_unpacklo_epi64(u1, u5);
  r[3] = _mm_unpackhi_epi64(u1, u5);
  r[4] = _mm_unpacklo_epi64(u2, u6);
  r[5] = _mm_unpackhi_epi64(u2, u6);
  r[6] = _mm_unpacklo_epi64(u3, u7);
  r[7] = _mm_unpackhi_epi64(u3, u7);
}

// Half the sum of the absolute coefficients of one quadrant, as four 32-bit
// partial sums.
inline __m128i Sa8dQuadrant(const uint8_t* a, std::ptrdiff_t sa, const uint8_t* b, std::ptrdiff_t sb) {
  __m128i r[8];
#pragma GCC unroll 8
  for (int32_t y = 0; y < 8; ++y) r[y] = RowDiff<8>(a + y * sa, b + y * sb);
  Sa8dStage<1>(r);
  Sa8dStage<2>(r);
  Sa8dStage<4>(r);  // within 2040
  Transpose8x8Words(r);
  Sa8dStage<1>(r);
  Sa8dStage<2>(r);  // within 8160
  __m128i m = _mm_max_epi16(SatdAbs16(r[0]), SatdAbs16(r[4]));
  m = _mm_add_epi16(m, _mm_max_epi16(SatdAbs16(r[1]), SatdAbs16(r[5])));
  m = _mm_add_epi16(m, _mm_max_epi16(SatdAbs16(r[2]), SatdAbs16(r[6])));
  m = _mm_add_epi16(m, _mm_max_epi16(SatdAbs16(r[3]), SatdAbs16(r[7])));
  return _mm_madd_epi16(m, _mm_set1_epi16(1));
}

inline int32_t Sa8d16x16(const uint8_t* a, int32_t iStrideA, const uint8_t* b, int32_t iStrideB) {
  const std::ptrdiff_t sa = iStrideA, sb = iStrideB;
  __m128i acc = Sa8dQuadrant(a, sa, b, sb);
  acc = _mm_add_epi32(acc, Sa8dQuadrant(a + 8, sa, b + 8, sb));
  acc = _mm_add_epi32(acc, Sa8dQuadrant(a + 8 * sa, sa, b + 8 * sb, sb));
  acc = _mm_add_epi32(acc, Sa8dQuadrant(a + 8 * sa + 8, sa, b + 8 * sb + 8, sb));
  // Half the quadrant total t: (t + 2) >> 2 is (t / 2 + 1) >> 1.
  return (SumLanes32(acc) + 1) >> 1;
}

}  // namespace
