#pragma once
// 8x8 transform building blocks on 128-bit registers (eight 16-bit lanes),
// compiled with the flags of the including unit (internal linkage). The
// 8-point passes run across eight registers, lane by lane; the values of
// 8-bit residuals and of conforming coefficients fit the 16-bit lanes.
#include <emmintrin.h>
#if defined(__SSSE3__)
#include <tmmintrin.h>
#endif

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

// ---- fixed-stride kernels: source rows 16 bytes apart, prediction rows 32
// bytes apart, prediction pointer already advanced by 128 bytes ----

// Residual of 8 samples of a source and a prediction row. The filler form
// interleaves both rows with the same bytes of k, which cancel in the
// subtraction whatever k holds; the sign-pair form multiplies the
// interleaved s, p pairs by the bytes +1, -1 held in k.
enum class EResidualForm { kFiller, kSignPair };
template <EResidualForm kForm>
inline __m128i ResidualRow(const uint8_t* pSrc, const uint8_t* pPred, __m128i k) {
  const __m128i s = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pSrc));
  const __m128i p = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pPred));
  if constexpr (kForm == EResidualForm::kFiller) {
    return _mm_sub_epi16(_mm_unpacklo_epi8(s, k), _mm_unpacklo_epi8(p, k));
  } else {
#if defined(__SSSE3__)
    return _mm_maddubs_epi16(_mm_unpacklo_epi8(s, p), k);
#else
    static_assert(kForm == EResidualForm::kFiller, "the sign-pair form needs SSSE3");
    return s;
#endif
  }
}

// The bytes +1, -1 of the sign-pair form.
inline __m128i SignPairConstant() { return _mm_set1_epi16(static_cast<int16_t>(0xFF01)); }

// Rows y0..y0+n-1 of an 8x8 area's residual.
template <EResidualForm kForm, int kRows>
inline void ResidualRows(__m128i* r, const uint8_t* pSrc, const uint8_t* pPred128, int y0, __m128i k) {
  for (int y = 0; y < kRows; ++y)
    r[y] = ResidualRow<kForm>(pSrc + 16 * (y0 + y), pPred128 - 128 + 32 * (y0 + y), k);
}

// One 8x8 forward transform, vertical pass first, coefficients at 8h + v
// (aligned stores).
template <EResidualForm kForm>
inline void Dct8x8Fixed(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred128, __m128i k) {
  __m128i r[8];
  ResidualRows<kForm, 8>(r, pSrc, pPred128, 0, k);
  Forward8(r);
  Transpose8x8(r);
  Forward8(r);
  for (int h = 0; h < 8; ++h) _mm_store_si128(reinterpret_cast<__m128i*>(pDct + 8 * h), r[h]);
}

// r[i] holds row i of two 4x4 blocks side by side (A in lanes 0..3, B in
// 4..7); afterwards r[j] holds column j of A in lanes 0..3 and of B in 4..7.
inline void Transpose4x4Pairs(__m128i r[4]) {
  const __m128i a01 = _mm_unpacklo_epi16(r[0], r[1]), b01 = _mm_unpackhi_epi16(r[0], r[1]);
  const __m128i a23 = _mm_unpacklo_epi16(r[2], r[3]), b23 = _mm_unpackhi_epi16(r[2], r[3]);
  const __m128i aLo = _mm_unpacklo_epi32(a01, a23), aHi = _mm_unpackhi_epi32(a01, a23);
  const __m128i bLo = _mm_unpacklo_epi32(b01, b23), bHi = _mm_unpackhi_epi32(b01, b23);
  r[0] = _mm_unpacklo_epi64(aLo, bLo);
  r[1] = _mm_unpackhi_epi64(aLo, bLo);
  r[2] = _mm_unpacklo_epi64(aHi, bHi);
  r[3] = _mm_unpackhi_epi64(aHi, bHi);
}

// Exact 4-point forward transform across x[0..3].
inline void Forward4(__m128i x[4]) {
  const __m128i s03 = _mm_add_epi16(x[0], x[3]), s12 = _mm_add_epi16(x[1], x[2]);
  const __m128i d03 = _mm_sub_epi16(x[0], x[3]), d12 = _mm_sub_epi16(x[1], x[2]);
  x[0] = _mm_add_epi16(s03, s12);
  x[1] = _mm_add_epi16(_mm_add_epi16(d03, d03), d12);
  x[2] = _mm_sub_epi16(s03, s12);
  x[3] = _mm_sub_epi16(_mm_sub_epi16(d03, d12), d12);
}

// Four 4x4 forward transforms of an 8x8 area: blocks top-left, top-right,
// bottom-left, bottom-right, 16 values each at 4h + v (8-byte stores).
template <EResidualForm kForm>
inline void DctFour4x4Fixed(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred128, __m128i k) {
  for (int half = 0; half < 2; ++half) {
    __m128i r[4];
    ResidualRows<kForm, 4>(r, pSrc, pPred128, 4 * half, k);
    Forward4(r);  // vertical: r[v], lanes the columns of both blocks
    Transpose4x4Pairs(r);
    Forward4(r);  // horizontal: r[h], lanes v of the left block, then the right
    int16_t* left = pDct + 32 * half;
    for (int h = 0; h < 4; ++h) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(left + 4 * h), r[h]);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(left + 16 + 4 * h), _mm_unpackhi_epi64(r[h], r[h]));
    }
  }
}

// The four quadrants of a 16x16 area with one kernel body: coefficients
// 128 bytes apart, source and prediction stepped as the quadrants require.
template <typename Body>
inline void Quad16x16(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred, Body body) {
  const uint8_t* pPred128 = pPred + 128;
  body(pDct, pSrc, pPred128);
  pSrc += 8, pPred128 += 8;
  body(pDct + 64, pSrc, pPred128);
  pSrc += 120, pPred128 += 248;
  body(pDct + 128, pSrc, pPred128);
  pSrc += 8, pPred128 += 8;
  body(pDct + 192, pSrc, pPred128);
}

// Exact-order 4-point inverse transform across s[0..3].
inline void Inverse4(__m128i s[4]) {
  const __m128i e0 = _mm_add_epi16(s[0], s[2]), e1 = _mm_sub_epi16(s[0], s[2]);
  const __m128i e2 = _mm_sub_epi16(_mm_srai_epi16(s[1], 1), s[3]);
  const __m128i e3 = _mm_add_epi16(s[1], _mm_srai_epi16(s[3], 1));
  s[0] = _mm_add_epi16(e0, e3);
  s[1] = _mm_add_epi16(e1, e2);
  s[2] = _mm_sub_epi16(e1, e2);
  s[3] = _mm_sub_epi16(e0, e3);
}

// Four 4x4 inverse transforms added to an 8x8 area of stride 32; the
// coefficients (four groups of 16 at 4h + v, 16-byte aligned) stay as they
// are.
inline void IDctFour4x4AddFixed(uint8_t* pRec, const int16_t* pDct) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i round = _mm_setr_epi16(32, 0, 0, 0, 32, 0, 0, 0);
  for (int half = 0; half < 2; ++half) {
    const int16_t* left = pDct + 32 * half;
    const __m128i l0 = _mm_load_si128(reinterpret_cast<const __m128i*>(left));
    const __m128i l1 = _mm_load_si128(reinterpret_cast<const __m128i*>(left + 8));
    const __m128i r0 = _mm_load_si128(reinterpret_cast<const __m128i*>(left + 16));
    const __m128i r1 = _mm_load_si128(reinterpret_cast<const __m128i*>(left + 24));
    // s[h]: lanes v of the left block, then of the right one.
    __m128i s[4] = {_mm_unpacklo_epi64(l0, r0), _mm_unpackhi_epi64(l0, r0), _mm_unpacklo_epi64(l1, r1),
                    _mm_unpackhi_epi64(l1, r1)};
    Inverse4(s);  // horizontal pass: s[x], lanes v
    for (auto& v : s) v = _mm_add_epi16(v, round);
    Transpose4x4Pairs(s);  // s[v], lanes x
    Inverse4(s);           // vertical pass: s[y], lanes x of both blocks
    for (int y = 0; y < 4; ++y) {
      __m128i* p = reinterpret_cast<__m128i*>(pRec + 32 * (4 * half + y));
      const __m128i pred = _mm_unpacklo_epi8(_mm_loadl_epi64(p), zero);
      _mm_storel_epi64(p, _mm_packus_epi16(_mm_add_epi16(pred, _mm_srai_epi16(s[y], 6)), zero));
    }
  }
}

}  // namespace
