/*
 * Supplies the SSE2 arithmetic that VARO_TRELLIS_FORMS is instantiated with under the _sse2
 * suffix. The struct holds no state. Two candidate levels are evaluated together, one per 64-bit
 * half, and each cost leaves as a 64-bit value, level 0 in pOut[0] and level 1 in pOut[1].
 */
#include <emmintrin.h>

#include "codec/h264/common/trellis.h"
#include "codec/h264/common/trellis_search.h"

namespace {

struct SSse2 {
  static void Magnitudes(const int16_t* pSrc, uint16_t* pDst, int n) {
    // Works in whole groups of eight, so both arrays must extend to n rounded up to a multiple of
    // 8, and pDst must be 16-byte aligned. An input of -32768 gives 32768, which fits the unsigned
    // output.
    for (int k = 0; k < n; k += 8) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pSrc + k));
      const __m128i s = _mm_srai_epi16(v, 15);
      _mm_store_si128(reinterpret_cast<__m128i*>(pDst + k), _mm_sub_epi16(_mm_xor_si128(v, s), s));
    }
  }
  // R(L) of both levels: level 0 in lane 0, level 1 in lane 2.
  static __m128i Reconstructed(uint32_t m, uint32_t uiL0, uint32_t uiL1) {
    const __m128i kM = _mm_set1_epi32(static_cast<int32_t>(m));
    const __m128i kL = _mm_set_epi32(0, static_cast<int32_t>(uiL1), 0, static_cast<int32_t>(uiL0));
    // Computes (L * m + 128) >> 8 in 32-bit lanes: L = 3 and m = 100 give 428 >> 8 = 1.
    return _mm_srli_epi32(_mm_add_epi32(_mm_mul_epu32(kL, kM), _mm_set1_epi32(128)), 8);
  }
  // Both levels at once; the square keeps its low 32 bits.
  static void Distortions(uint32_t m, uint32_t uiAbsOrig, uint32_t w, uint32_t uiL0, uint32_t uiL1,
                          uint32_t uiRoundSign, bool bRound, bool /*bWideSquare*/, uint64_t* pOut) {
    __m128i r = Reconstructed(m, uiL0, uiL1);
    if (bRound) {
      // Rounds to a multiple of 16, with uiRoundSign deciding ties: 24 becomes 32 for 0, but 31 &
      // ~15 = 16 for 1.
      r = _mm_add_epi32(r, _mm_set1_epi32(static_cast<int32_t>(8u - uiRoundSign)));
      r = _mm_and_si128(r, _mm_set1_epi32(~15));
    }
    const __m128i d = _mm_sub_epi32(r, _mm_set1_epi32(static_cast<int32_t>(uiAbsOrig)));
    const __m128i kLow = _mm_set_epi32(0, -1, 0, -1);
    // The unsigned multiply also serves negative d, as the low 32 bits of the square agree: -3
    // gives 9.
    const __m128i sq = _mm_and_si128(_mm_mul_epu32(d, d), kLow);
    const __m128i dist = _mm_mul_epu32(sq, _mm_set1_epi32(static_cast<int32_t>(w)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut), dist);
  }
  // e = -1 for a negative coefficient, else +1: R is negated by the sign mask.
  static void PsyTerms(uint32_t m, uint32_t uiL0, uint32_t uiL1, int32_t iPred, int32_t iOrig, uint32_t uiWeight,
                       uint64_t* pOut) {
    const __m128i r = Reconstructed(m, uiL0, uiL1);
    const __m128i kSign = _mm_set1_epi32(iOrig < 0 ? -1 : 0);
    const __m128i kSigned = _mm_sub_epi32(_mm_xor_si128(r, kSign), kSign);
    const __m128i x = _mm_add_epi32(kSigned, _mm_set1_epi32(iPred));
    const __m128i s = _mm_srai_epi32(x, 31);
    const __m128i kAbs = _mm_sub_epi32(_mm_xor_si128(x, s), s);
    const __m128i p = _mm_mul_epu32(kAbs, _mm_set1_epi32(static_cast<int32_t>(uiWeight)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut), p);
  }
  static int16_t ApplySign(int16_t iEntry, uint32_t uiLevel) {
    // An entry of 0 takes the positive branch and yields +L.
    const int32_t L = static_cast<int32_t>(uiLevel);
    return static_cast<int16_t>(iEntry < 0 ? -L : L);
  }
};

}  // namespace

VARO_TRELLIS_FORMS(SSse2, _sse2)
