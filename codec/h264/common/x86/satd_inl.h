#pragma once
// SATD on 128-bit registers, compiled with the flags of the including unit
// (internal linkage). An 8x4 slice holds two 4x4 sub-blocks side by side.
// The last horizontal butterfly stage is folded: for a pair (a, b) it would
// turn into a + b and a - b, max(|a|, |b|) is half their magnitudes, so the
// sums come out halved and exact. Every lane stays within 4080 and is
// widened to 32 bits per slice.
#include <emmintrin.h>
#if defined(__SSSE3__)
#include <tmmintrin.h>
#endif
#if defined(__SSE4_1__)
#include <smmintrin.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

inline __m128i SatdAbs16(__m128i x) {
#if defined(__SSSE3__)
  return _mm_abs_epi16(x);
#else
  return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x));
#endif
}

inline __m128i Widen8(__m128i v) {
#if defined(__SSE4_1__)
  return _mm_cvtepu8_epi16(v);
#else
  return _mm_unpacklo_epi8(v, _mm_setzero_si128());
#endif
}

// Differences of one row of 8 samples (or 4, the upper lanes then 0).
template <int32_t kWidth>
inline __m128i RowDiff(const uint8_t* a, const uint8_t* b) {
  if constexpr (kWidth == 8) {
    return _mm_sub_epi16(Widen8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a))),
                         Widen8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b))));
  } else {
    int32_t x, y;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    return _mm_sub_epi16(Widen8(_mm_cvtsi32_si128(x)), Widen8(_mm_cvtsi32_si128(y)));
  }
}

// Vertical butterflies of the slice with rows r0..r3 (16-bit differences,
// one lane per column), the transpose of its two 4x4 groups, and the first
// horizontal stage: d[0] = c0 + c1, d[1] = c0 - c1, d[2] = c2 + c3,
// d[3] = c2 - c3, where register cj holds column j of the left sub-block in
// lanes 0..3 and of the right one in lanes 4..7.
inline void HadamardColumnSums(__m128i r0, __m128i r1, __m128i r2, __m128i r3, __m128i d[4]) {
  const __m128i a0 = _mm_add_epi16(r0, r1), a1 = _mm_sub_epi16(r0, r1);
  const __m128i a2 = _mm_add_epi16(r2, r3), a3 = _mm_sub_epi16(r2, r3);
  const __m128i b0 = _mm_add_epi16(a0, a2), b1 = _mm_sub_epi16(a0, a2);
  const __m128i b2 = _mm_add_epi16(a1, a3), b3 = _mm_sub_epi16(a1, a3);
  const __m128i t0 = _mm_unpacklo_epi16(b0, b1), t1 = _mm_unpackhi_epi16(b0, b1);
  const __m128i t2 = _mm_unpacklo_epi16(b2, b3), t3 = _mm_unpackhi_epi16(b2, b3);
  const __m128i u0 = _mm_unpacklo_epi32(t0, t2), u1 = _mm_unpackhi_epi32(t0, t2);
  const __m128i u2 = _mm_unpacklo_epi32(t1, t3), u3 = _mm_unpackhi_epi32(t1, t3);
  const __m128i c0 = _mm_unpacklo_epi64(u0, u2), c1 = _mm_unpackhi_epi64(u0, u2);
  const __m128i c2 = _mm_unpacklo_epi64(u1, u3), c3 = _mm_unpackhi_epi64(u1, u3);
  d[0] = _mm_add_epi16(c0, c1);
  d[1] = _mm_sub_epi16(c0, c1);
  d[2] = _mm_add_epi16(c2, c3);
  d[3] = _mm_sub_epi16(c2, c3);
}

// Halved SATD of the slice with rows r0..r3, as four 32-bit partial sums.
inline __m128i SatdSlice(__m128i r0, __m128i r1, __m128i r2, __m128i r3) {
  __m128i d[4];
  HadamardColumnSums(r0, r1, r2, r3, d);
  const __m128i m = _mm_add_epi16(_mm_max_epi16(SatdAbs16(d[0]), SatdAbs16(d[2])),
                                  _mm_max_epi16(SatdAbs16(d[1]), SatdAbs16(d[3])));
  return _mm_madd_epi16(m, _mm_set1_epi16(1));
}

// Full 4x4 Hadamard coefficients of the two blocks of a slice. e[j] holds
// horizontal frequency j (0: sum of the columns), lanes 0..3 the vertical
// frequencies of the left block (lane 0: sum of the rows), lanes 4..7 those
// of the right one. Frequencies are ordered like the butterflies here: for
// v0..v3 they are v0+v1+v2+v3, (v0+v1)-(v2+v3), (v0-v1)+(v2-v3) and
// (v0-v1)-(v2-v3).
inline void HadamardSlice(__m128i r0, __m128i r1, __m128i r2, __m128i r3, __m128i e[4]) {
  __m128i d[4];
  HadamardColumnSums(r0, r1, r2, r3, d);
  e[0] = _mm_add_epi16(d[0], d[2]);
  e[1] = _mm_sub_epi16(d[0], d[2]);
  e[2] = _mm_add_epi16(d[1], d[3]);
  e[3] = _mm_sub_epi16(d[1], d[3]);
}

// The four frequencies of v0..v3 in the order of HadamardSlice.
inline void Hadamard4(int32_t v0, int32_t v1, int32_t v2, int32_t v3, int32_t f[4]) {
  f[0] = v0 + v1 + v2 + v3;
  f[1] = v0 + v1 - v2 - v3;
  f[2] = v0 - v1 + v2 - v3;
  f[3] = v0 - v1 - v2 + v3;
}

inline int32_t SumLanes32(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
  return _mm_cvtsi128_si32(v);
}

// The last two butterfly stages of a 4x4 block whose other stages are done,
// with two 16-bit values in each 32-bit lane of p and q: lanes 0 and 1, and
// lanes 2 and 3, of each register pair up first, then the two values of each
// lane, that stage folded into maxima. The halved sum, exact.
inline int32_t SatdLastStages4x4(__m128i p, __m128i q) {
  const __m128 fp = _mm_castsi128_ps(p), fq = _mm_castsi128_ps(q);
  const __m128i u = _mm_castps_si128(_mm_shuffle_ps(fp, fq, 0x88)), v = _mm_castps_si128(_mm_shuffle_ps(fp, fq, 0xDD));
  const __m128i e = SatdAbs16(_mm_add_epi16(u, v)), f = SatdAbs16(_mm_sub_epi16(u, v));
  const __m128i m = _mm_add_epi16(_mm_max_epi16(e, _mm_srli_epi32(e, 16)), _mm_max_epi16(f, _mm_srli_epi32(f, 16)));
  return SumLanes32(_mm_and_si128(m, _mm_set1_epi32(0xFFFF)));
}

// SATD of a w x h block, w 4 or 8 (per column strip) or 16 (two strips).
template <int32_t kWidth, int32_t kHeight>
inline int32_t SatdBlock(const uint8_t* a, int32_t iStrideA, const uint8_t* b, int32_t iStrideB) {
  const std::ptrdiff_t sa = iStrideA, sb = iStrideB;
  constexpr int32_t kStrip = kWidth == 4 ? 4 : 8;
  __m128i acc = _mm_setzero_si128();
#pragma GCC unroll 2
  for (int32_t x = 0; x < kWidth; x += kStrip)
#pragma GCC unroll 4
    for (int32_t y = 0; y < kHeight; y += 4) {
      const uint8_t* pa = a + y * sa + x;
      const uint8_t* pb = b + y * sb + x;
      acc = _mm_add_epi32(acc, SatdSlice(RowDiff<kStrip>(pa, pb), RowDiff<kStrip>(pa + sa, pb + sb),
                                         RowDiff<kStrip>(pa + 2 * sa, pb + 2 * sb),
                                         RowDiff<kStrip>(pa + 3 * sa, pb + 3 * sb)));
    }
  return SumLanes32(acc);
}

}  // namespace
