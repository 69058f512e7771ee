#pragma once
// One macroblock of the picture statistics on 128-bit registers, compiled
// with the flags of the including unit (internal linkage). The SAD, the
// block sums and the byte maxima come from whole-row byte operations: the
// two 64-bit halves of a row are the left and right 8x8 blocks.
#include <emmintrin.h>

#include <cstdint>

namespace {

// Where a walk writes; the arrays a function does not fill stay null.
struct SVaaOut {
  int32_t* pSad8x8;
  int32_t* pSum16x16;
  int32_t* pSumOfSquare16x16;
  int32_t* pSsd16x16;
  int32_t* pSumOfDiff8x8;
  uint8_t* pMad8x8;
};

inline int32_t HorizontalSum32(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
  return _mm_cvtsi128_si32(v);
}

inline int32_t Low32(__m128i v) { return _mm_cvtsi128_si32(v); }
inline int32_t High64Low32(__m128i v) { return _mm_cvtsi128_si32(_mm_srli_si128(v, 8)); }

// The largest byte of each 64-bit half, left in that half's low byte.
inline __m128i HalfMax8(__m128i m) {
  m = _mm_max_epu8(m, _mm_srli_epi64(m, 32));
  m = _mm_max_epu8(m, _mm_srli_epi64(m, 16));
  return _mm_max_epu8(m, _mm_srli_epi64(m, 8));
}

// Macroblock m at (pCur, pRef): its four 8x8 SADs and what the flags ask
// for; returns the macroblock's SAD.
template <bool kbVar, bool kbSsd, bool kbBgd>
inline int32_t VaaMb(const uint8_t* pCur, const uint8_t* pRef, intptr_t iStride, const SVaaOut& o, int32_t m) {
  const __m128i kZero = _mm_setzero_si128();
  __m128i vSum = kZero, vSquare = kZero, vSsd = kZero;
  int32_t iMbSad = 0;
  for (int32_t h = 0; h < 2; ++h) {
    __m128i vSad = kZero, vSumCur = kZero, vSumRef = kZero, vMad = kZero;
    for (int32_t y = 0; y < 8; ++y, pCur += iStride, pRef += iStride) {
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pCur));
      const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pRef));
      vSad = _mm_add_epi64(vSad, _mm_sad_epu8(c, r));
      if (kbVar || kbBgd) vSumCur = _mm_add_epi64(vSumCur, _mm_sad_epu8(c, kZero));
      if (kbVar || kbSsd) {
        const __m128i cl = _mm_unpacklo_epi8(c, kZero), ch = _mm_unpackhi_epi8(c, kZero);
        if (kbVar) vSquare = _mm_add_epi32(vSquare, _mm_add_epi32(_mm_madd_epi16(cl, cl), _mm_madd_epi16(ch, ch)));
        if (kbSsd) {
          const __m128i dl = _mm_sub_epi16(cl, _mm_unpacklo_epi8(r, kZero));
          const __m128i dh = _mm_sub_epi16(ch, _mm_unpackhi_epi8(r, kZero));
          vSsd = _mm_add_epi32(vSsd, _mm_add_epi32(_mm_madd_epi16(dl, dl), _mm_madd_epi16(dh, dh)));
        }
      }
      if (kbBgd) {
        vSumRef = _mm_add_epi64(vSumRef, _mm_sad_epu8(r, kZero));
        vMad = _mm_max_epu8(vMad, _mm_or_si128(_mm_subs_epu8(c, r), _mm_subs_epu8(r, c)));
      }
    }
    const int32_t kiLeft = Low32(vSad), kiRight = High64Low32(vSad);
    o.pSad8x8[4 * m + 2 * h] = kiLeft;
    o.pSad8x8[4 * m + 2 * h + 1] = kiRight;
    iMbSad += kiLeft + kiRight;
    if (kbVar) vSum = _mm_add_epi64(vSum, vSumCur);
    if (kbBgd) {
      const __m128i vDiff = _mm_sub_epi64(vSumCur, vSumRef);
      o.pSumOfDiff8x8[4 * m + 2 * h] = Low32(vDiff);
      o.pSumOfDiff8x8[4 * m + 2 * h + 1] = High64Low32(vDiff);
      const __m128i vMax = HalfMax8(vMad);
      o.pMad8x8[4 * m + 2 * h] = static_cast<uint8_t>(Low32(vMax));
      o.pMad8x8[4 * m + 2 * h + 1] = static_cast<uint8_t>(High64Low32(vMax));
    }
  }
  if (kbVar) {
    o.pSum16x16[m] = Low32(vSum) + High64Low32(vSum);
    o.pSumOfSquare16x16[m] = HorizontalSum32(vSquare);
  }
  if (kbSsd) o.pSsd16x16[m] = HorizontalSum32(vSsd);
  return iMbSad;
}

}  // namespace
