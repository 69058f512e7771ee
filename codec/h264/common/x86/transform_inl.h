#pragma once
// 4x4 transform building blocks on 128-bit registers, included by each
// instruction-set unit and compiled with that unit's flags (internal
// linkage, so units of different levels never share a definition).
//
// A register holds two blocks side by side: lanes 0..3 the left block,
// lanes 4..7 the right one; four registers hold the four rows (or columns).
#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

inline __m128i Load4(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}

inline void Store4(uint8_t* p, __m128i v) {
  const int32_t x = _mm_cvtsi128_si32(v);
  std::memcpy(p, &x, 4);
}

// Transposes the two 4x4 word blocks held in r[0..3].
inline void Transpose4x4Pairs(__m128i r[4]) {
  const __m128i a = _mm_unpacklo_epi16(r[0], r[1]);
  const __m128i b = _mm_unpacklo_epi16(r[2], r[3]);
  const __m128i c = _mm_unpackhi_epi16(r[0], r[1]);
  const __m128i d = _mm_unpackhi_epi16(r[2], r[3]);
  const __m128i l01 = _mm_unpacklo_epi32(a, b), l23 = _mm_unpackhi_epi32(a, b);
  const __m128i h01 = _mm_unpacklo_epi32(c, d), h23 = _mm_unpackhi_epi32(c, d);
  r[0] = _mm_unpacklo_epi64(l01, h01);
  r[1] = _mm_unpackhi_epi64(l01, h01);
  r[2] = _mm_unpacklo_epi64(l23, h23);
  r[3] = _mm_unpackhi_epi64(l23, h23);
}

// Forward core transform across the four registers, lane by lane.
inline void ForwardButterfly(__m128i r[4]) {
  const __m128i s03 = _mm_add_epi16(r[0], r[3]), d03 = _mm_sub_epi16(r[0], r[3]);
  const __m128i s12 = _mm_add_epi16(r[1], r[2]), d12 = _mm_sub_epi16(r[1], r[2]);
  r[0] = _mm_add_epi16(s03, s12);
  r[1] = _mm_add_epi16(_mm_add_epi16(d03, d03), d12);
  r[2] = _mm_sub_epi16(s03, s12);
  r[3] = _mm_sub_epi16(d03, _mm_add_epi16(d12, d12));
}

// Inverse core transform across the four registers, lane by lane.
inline void InverseButterfly(__m128i r[4]) {
  const __m128i e0 = _mm_add_epi16(r[0], r[2]), e1 = _mm_sub_epi16(r[0], r[2]);
  const __m128i e2 = _mm_sub_epi16(_mm_srai_epi16(r[1], 1), r[3]);
  const __m128i e3 = _mm_add_epi16(r[1], _mm_srai_epi16(r[3], 1));
  r[0] = _mm_add_epi16(e0, e3);
  r[1] = _mm_add_epi16(e1, e2);
  r[2] = _mm_sub_epi16(e1, e2);
  r[3] = _mm_sub_epi16(e0, e3);
}

// Residual rows of the 8-wide (or 4-wide) area: source minus prediction.
template <int kWidth>
inline void LoadResidual(__m128i r[4], const uint8_t* pSrc, std::ptrdiff_t iSrcStride, const uint8_t* pPred,
                         std::ptrdiff_t iPredStride) {
  const __m128i zero = _mm_setzero_si128();
  for (int i = 0; i < 4; ++i) {
    __m128i s, p;
    if (kWidth == 8) {
      s = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pSrc + i * iSrcStride));
      p = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pPred + i * iPredStride));
    } else {
      s = Load4(pSrc + i * iSrcStride);
      p = Load4(pPred + i * iPredStride);
    }
    r[i] = _mm_sub_epi16(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(p, zero));
  }
}

// Forward transform of the residual rows; on return r[0], r[1] hold rows 0-1
// and 2-3 of the left block's coefficients, r[2], r[3] those of the right one.
inline void ForwardPairs(__m128i r[4]) {
  ForwardButterfly(r);  // vertical pass
  Transpose4x4Pairs(r);
  ForwardButterfly(r);  // horizontal pass, r[h] lane k = coefficient (k, h)
  Transpose4x4Pairs(r);
  const __m128i l01 = _mm_unpacklo_epi64(r[0], r[1]), l23 = _mm_unpacklo_epi64(r[2], r[3]);
  const __m128i h01 = _mm_unpackhi_epi64(r[0], r[1]), h23 = _mm_unpackhi_epi64(r[2], r[3]);
  r[0] = l01;
  r[1] = l23;
  r[2] = h01;
  r[3] = h23;
}

// Coefficient rows of two blocks (left at pLeft, right at pRight).
inline void LoadCoefficientPairs(__m128i r[4], const int16_t* pLeft, const int16_t* pRight) {
  for (int i = 0; i < 4; ++i) {
    const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pLeft + 4 * i));
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pRight + 4 * i));
    r[i] = _mm_unpacklo_epi64(a, b);
  }
}

// Inverse transform of coefficient rows into residual rows (rounded).
inline void InversePairs(__m128i r[4]) {
  Transpose4x4Pairs(r);
  InverseButterfly(r);  // horizontal pass
  Transpose4x4Pairs(r);
  InverseButterfly(r);  // vertical pass
  const __m128i k32 = _mm_set1_epi16(32);
  for (int i = 0; i < 4; ++i) r[i] = _mm_srai_epi16(_mm_add_epi16(r[i], k32), 6);
}

// Adds the residual rows to the prediction and stores 8 (or 4) bytes a row.
template <int kWidth>
inline void AddAndStore(uint8_t* pRec, std::ptrdiff_t iRecStride, const uint8_t* pPred, std::ptrdiff_t iPredStride,
                        const __m128i r[4]) {
  const __m128i zero = _mm_setzero_si128();
  for (int i = 0; i < 4; ++i) {
    const __m128i p = kWidth == 8 ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pPred + i * iPredStride))
                                  : Load4(pPred + i * iPredStride);
    const __m128i v = _mm_packus_epi16(_mm_adds_epi16(_mm_unpacklo_epi8(p, zero), r[i]), zero);
    if (kWidth == 8) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(pRec + i * iRecStride), v);
    } else {
      Store4(pRec + i * iRecStride, v);
    }
  }
}

inline void StoreCoefficients(int16_t* pDct, const __m128i r[4]) {
  for (int i = 0; i < 4; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(pDct + 8 * i), r[i]);
}

inline void DctT4(int16_t* pDct, const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pPred, int32_t iPredStride) {
  __m128i r[4];
  LoadResidual<4>(r, pSrc, iSrcStride, pPred, iPredStride);
  ForwardPairs(r);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(pDct), r[0]);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(pDct + 8), r[1]);
}

inline void DctFourT4(int16_t* pDct, const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pPred,
                      int32_t iPredStride) {
  __m128i r[4];
  LoadResidual<8>(r, pSrc, iSrcStride, pPred, iPredStride);
  ForwardPairs(r);
  StoreCoefficients(pDct, r);
  const std::ptrdiff_t s4 = 4 * static_cast<std::ptrdiff_t>(iSrcStride);
  const std::ptrdiff_t p4 = 4 * static_cast<std::ptrdiff_t>(iPredStride);
  LoadResidual<8>(r, pSrc + s4, iSrcStride, pPred + p4, iPredStride);
  ForwardPairs(r);
  StoreCoefficients(pDct + 32, r);
}

inline void IDctT4Rec(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred, int32_t iPredStride,
                      const int16_t* pDct) {
  __m128i r[4];
  LoadCoefficientPairs(r, pDct, pDct);
  InversePairs(r);
  AddAndStore<4>(pRec, iRecStride, pPred, iPredStride, r);
}

inline void IDctFourT4Rec(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred, int32_t iPredStride,
                          const int16_t* pDct) {
  __m128i r[4];
  LoadCoefficientPairs(r, pDct, pDct + 16);
  InversePairs(r);
  AddAndStore<8>(pRec, iRecStride, pPred, iPredStride, r);
  LoadCoefficientPairs(r, pDct + 32, pDct + 48);
  InversePairs(r);
  AddAndStore<8>(pRec + 4 * static_cast<std::ptrdiff_t>(iRecStride), iRecStride,
                 pPred + 4 * static_cast<std::ptrdiff_t>(iPredStride), iPredStride, r);
}

}  // namespace
