#include <pmmintrin.h>
#include <tmmintrin.h>

#include "codec/h264/common/trellis.h"
#include "codec/h264/common/trellis_search.h"

namespace {

struct SSsse3 {
  static void Magnitudes(const int16_t* pSrc, uint16_t* pDst, int n) {
    for (int k = 0; k < n; k += 8) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pSrc + k));
      _mm_store_si128(reinterpret_cast<__m128i*>(pDst + k), _mm_abs_epi16(v));
    }
  }
  // R(L) of both levels (SSE3 duplicating load of the multiplier): level 0 in
  // lane 0, level 1 in lane 2.
  static __m128i Reconstructed(uint32_t m, uint32_t uiL0, uint32_t uiL1) {
    const uint64_t kuiM64 = m;
    const __m128i kM = _mm_castpd_si128(_mm_loaddup_pd(reinterpret_cast<const double*>(&kuiM64)));
    const __m128i kL = _mm_set_epi32(0, static_cast<int32_t>(uiL1), 0, static_cast<int32_t>(uiL0));
    return _mm_srli_epi32(_mm_add_epi32(_mm_mul_epu32(kL, kM), _mm_set1_epi32(128)), 8);
  }
  // Both levels at once; with bWideSquare the whole square of |d|.
  static void Distortions(uint32_t m, uint32_t uiAbsOrig, uint32_t w, uint32_t uiL0, uint32_t uiL1,
                          uint32_t uiRoundSign, bool bRound, bool bWideSquare, uint64_t* pOut) {
    __m128i r = Reconstructed(m, uiL0, uiL1);
    if (bRound) {
      r = _mm_add_epi32(r, _mm_set1_epi32(static_cast<int32_t>(8u - uiRoundSign)));
      r = _mm_and_si128(r, _mm_set1_epi32(~15));
    }
    const __m128i d = _mm_sub_epi32(r, _mm_set1_epi32(static_cast<int32_t>(uiAbsOrig)));
    const __m128i kW = _mm_set1_epi32(static_cast<int32_t>(w));
    if (bWideSquare) {
      // |d| < 2^31 squared in 64 bits, then times the weight (256 here).
      const __m128i kAbs = _mm_abs_epi32(d);
      const __m128i sq = _mm_mul_epu32(kAbs, kAbs);
      const __m128i lo = _mm_mul_epu32(sq, kW);
      const __m128i hi = _mm_slli_epi64(_mm_mul_epu32(_mm_srli_epi64(sq, 32), kW), 32);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut), _mm_add_epi64(lo, hi));
      return;
    }
    const __m128i kLow = _mm_set_epi32(0, -1, 0, -1);
    const __m128i sq = _mm_and_si128(_mm_mul_epu32(d, d), kLow);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut), _mm_mul_epu32(sq, kW));
  }
  // e is the sign of the coefficient (0 for 0), applied by the sign instruction.
  static void PsyTerms(uint32_t m, uint32_t uiL0, uint32_t uiL1, int32_t iPred, int32_t iOrig, uint32_t uiWeight,
                       uint64_t* pOut) {
    const __m128i r = Reconstructed(m, uiL0, uiL1);
    const __m128i x = _mm_add_epi32(_mm_sign_epi32(r, _mm_set1_epi32(iOrig)), _mm_set1_epi32(iPred));
    const __m128i p = _mm_mul_epu32(_mm_abs_epi32(x), _mm_set1_epi32(static_cast<int32_t>(uiWeight)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut), p);
  }
  // The level times the entry's sign: 0 where the entry was 0.
  static int16_t ApplySign(int16_t iEntry, uint32_t uiLevel) {
    const __m128i v = _mm_sign_epi16(_mm_cvtsi32_si128(static_cast<int32_t>(uiLevel & 0xFFFF)),
                                     _mm_cvtsi32_si128(static_cast<uint16_t>(iEntry)));
    return static_cast<int16_t>(_mm_cvtsi128_si32(v));
  }
};

}  // namespace

VARO_TRELLIS_FORMS(SSsse3, _ssse3)
