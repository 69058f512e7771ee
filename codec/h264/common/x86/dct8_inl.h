#pragma once
// 8x8 transform building blocks on 128-bit registers (eight 16-bit lanes),
// compiled with the flags of the including unit (internal linkage). The
// 8-point passes run across eight registers, lane by lane; the values of
// 8-bit residuals and of conforming coefficients fit the 16-bit lanes.
#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

namespace {

// Transposes the 8x8 words held in r[0..7].
inline void Transpose8x8(__m128i r[8]) {
  const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
  const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
  const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
  const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  r[0] = _mm_unpacklo_epi64(b0, b4);
  r[1] = _mm_unpackhi_epi64(b0, b4);
  r[2] = _mm_unpacklo_epi64(b1, b5);
  r[3] = _mm_unpackhi_epi64(b1, b5);
  r[4] = _mm_unpacklo_epi64(b2, b6);
  r[5] = _mm_unpackhi_epi64(b2, b6);
  r[6] = _mm_unpacklo_epi64(b3, b7);
  r[7] = _mm_unpackhi_epi64(b3, b7);
}

// 8-point forward transform across x[0..7].
inline void Forward8(__m128i x[8]) {
  const __m128i s07 = _mm_add_epi16(x[0], x[7]), s16 = _mm_add_epi16(x[1], x[6]);
  const __m128i s25 = _mm_add_epi16(x[2], x[5]), s34 = _mm_add_epi16(x[3], x[4]);
  const __m128i d07 = _mm_sub_epi16(x[0], x[7]), d16 = _mm_sub_epi16(x[1], x[6]);
  const __m128i d25 = _mm_sub_epi16(x[2], x[5]), d34 = _mm_sub_epi16(x[3], x[4]);
  const __m128i a0 = _mm_add_epi16(s07, s34), a1 = _mm_add_epi16(s16, s25);
  const __m128i a2 = _mm_sub_epi16(s07, s34), a3 = _mm_sub_epi16(s16, s25);
  const __m128i a4 = _mm_add_epi16(_mm_add_epi16(d16, d25), _mm_add_epi16(d07, _mm_srai_epi16(d07, 1)));
  const __m128i a5 = _mm_sub_epi16(_mm_sub_epi16(d07, d34), _mm_add_epi16(d25, _mm_srai_epi16(d25, 1)));
  const __m128i a6 = _mm_sub_epi16(_mm_add_epi16(d07, d34), _mm_add_epi16(d16, _mm_srai_epi16(d16, 1)));
  const __m128i a7 = _mm_add_epi16(_mm_sub_epi16(d16, d25), _mm_add_epi16(d34, _mm_srai_epi16(d34, 1)));
  x[0] = _mm_add_epi16(a0, a1);
  x[4] = _mm_sub_epi16(a0, a1);
  x[2] = _mm_add_epi16(a2, _mm_srai_epi16(a3, 1));
  x[6] = _mm_sub_epi16(_mm_srai_epi16(a2, 1), a3);
  x[1] = _mm_add_epi16(a4, _mm_srai_epi16(a7, 2));
  x[7] = _mm_sub_epi16(_mm_srai_epi16(a4, 2), a7);
  x[3] = _mm_add_epi16(a5, _mm_srai_epi16(a6, 2));
  x[5] = _mm_sub_epi16(a6, _mm_srai_epi16(a5, 2));
}

// 8-point inverse transform across s[0..7].
inline void Inverse8(__m128i s[8]) {
  const __m128i a0 = _mm_add_epi16(s[0], s[4]), a4 = _mm_sub_epi16(s[0], s[4]);
  const __m128i a2 = _mm_sub_epi16(_mm_srai_epi16(s[2], 1), s[6]);
  const __m128i a6 = _mm_add_epi16(s[2], _mm_srai_epi16(s[6], 1));
  const __m128i b0 = _mm_add_epi16(a0, a6), b2 = _mm_add_epi16(a4, a2);
  const __m128i b4 = _mm_sub_epi16(a4, a2), b6 = _mm_sub_epi16(a0, a6);
  const __m128i a1 = _mm_sub_epi16(_mm_sub_epi16(s[5], s[3]), _mm_add_epi16(s[7], _mm_srai_epi16(s[7], 1)));
  const __m128i a3 = _mm_sub_epi16(_mm_add_epi16(s[1], s[7]), _mm_add_epi16(s[3], _mm_srai_epi16(s[3], 1)));
  const __m128i a5 = _mm_add_epi16(_mm_sub_epi16(s[7], s[1]), _mm_add_epi16(s[5], _mm_srai_epi16(s[5], 1)));
  const __m128i a7 = _mm_add_epi16(_mm_add_epi16(s[3], s[5]), _mm_add_epi16(s[1], _mm_srai_epi16(s[1], 1)));
  const __m128i b1 = _mm_add_epi16(a1, _mm_srai_epi16(a7, 2)), b7 = _mm_sub_epi16(a7, _mm_srai_epi16(a1, 2));
  const __m128i b3 = _mm_add_epi16(a3, _mm_srai_epi16(a5, 2)), b5 = _mm_sub_epi16(_mm_srai_epi16(a3, 2), a5);
  s[0] = _mm_add_epi16(b0, b7);
  s[1] = _mm_add_epi16(b2, b5);
  s[2] = _mm_add_epi16(b4, b3);
  s[3] = _mm_add_epi16(b6, b1);
  s[4] = _mm_sub_epi16(b6, b1);
  s[5] = _mm_sub_epi16(b4, b3);
  s[6] = _mm_sub_epi16(b2, b5);
  s[7] = _mm_sub_epi16(b0, b7);
}

// Forward 8x8 of a - b; coefficients at 8h + v.
inline void Dct8x8Sub(int16_t* pDct, const uint8_t* pA, std::ptrdiff_t iStrideA, const uint8_t* pB,
                      std::ptrdiff_t iStrideB) {
  const __m128i zero = _mm_setzero_si128();
  __m128i r[8];
  for (int y = 0; y < 8; ++y) {
    const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pA + y * iStrideA));
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pB + y * iStrideB));
    r[y] = _mm_sub_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
  }
  Forward8(r);  // vertical pass: r[v] lane c
  Transpose8x8(r);
  Forward8(r);  // horizontal pass: r[h] lane v
  for (int h = 0; h < 8; ++h) _mm_storeu_si128(reinterpret_cast<__m128i*>(pDct + 8 * h), r[h]);
}

// Inverse 8x8 added in place to a stride-32 block. The DC takes the
// rounding term in 16 bits, and the coefficients end holding the residual
// before its shift (sample (x, y) at 8x + y), as in the portable form.
inline void IDct8x8Add(uint8_t* pRec, int16_t* pDct) {
  __m128i r[8];
  for (int h = 0; h < 8; ++h) r[h] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pDct + 8 * h));
  r[0] = _mm_add_epi16(r[0], _mm_setr_epi16(32, 0, 0, 0, 0, 0, 0, 0));
  Inverse8(r);  // horizontal pass: r[x] lane v
  Transpose8x8(r);
  Inverse8(r);  // vertical pass: r[y] lane x
  const __m128i zero = _mm_setzero_si128();
  for (int y = 0; y < 8; ++y) {
    __m128i* p = reinterpret_cast<__m128i*>(pRec + 32 * y);
    const __m128i pred = _mm_unpacklo_epi8(_mm_loadl_epi64(p), zero);
    _mm_storel_epi64(p, _mm_packus_epi16(_mm_adds_epi16(pred, _mm_srai_epi16(r[y], 6)), zero));
  }
  Transpose8x8(r);
  for (int x = 0; x < 8; ++x) _mm_storeu_si128(reinterpret_cast<__m128i*>(pDct + 8 * x), r[x]);
}

}  // namespace
