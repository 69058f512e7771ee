#include <emmintrin.h>

#include "codec/h264/common/trellis.h"
#include "codec/h264/common/trellis_search.h"

namespace {

struct SSse2 {
  static void Magnitudes(const int16_t* pSrc, uint16_t* pDst, int n) {
    for (int k = 0; k < n; k += 8) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pSrc + k));
      const __m128i s = _mm_srai_epi16(v, 15);
      _mm_store_si128(reinterpret_cast<__m128i*>(pDst + k), _mm_sub_epi16(_mm_xor_si128(v, s), s));
    }
  }
  // Both levels at once: level 0 in lane 0, level 1 in lane 2.
  static void Distortions(uint32_t m, uint32_t uiAbsOrig, uint32_t w, uint32_t uiL0, uint32_t uiL1,
                          uint32_t uiRoundSign, bool bRound, uint64_t* pOut) {
    const __m128i kM = _mm_set1_epi32(static_cast<int32_t>(m));
    const __m128i kL = _mm_set_epi32(0, static_cast<int32_t>(uiL1), 0, static_cast<int32_t>(uiL0));
    __m128i r = _mm_srli_epi32(_mm_add_epi32(_mm_mul_epu32(kL, kM), _mm_set1_epi32(128)), 8);
    if (bRound) {
      r = _mm_add_epi32(r, _mm_set1_epi32(static_cast<int32_t>(8u - uiRoundSign)));
      r = _mm_and_si128(r, _mm_set1_epi32(~15));
    }
    const __m128i d = _mm_sub_epi32(r, _mm_set1_epi32(static_cast<int32_t>(uiAbsOrig)));
    const __m128i kLow = _mm_set_epi32(0, -1, 0, -1);
    const __m128i sq = _mm_and_si128(_mm_mul_epu32(d, d), kLow);
    const __m128i dist = _mm_mul_epu32(sq, _mm_set1_epi32(static_cast<int32_t>(w)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut), dist);
  }
};

}  // namespace

int32_t TrellisCabac4x4_sse2(const uint32_t* pDequantMf, const uint8_t* pScan, int32_t iLambda2, int32_t iLast,
                          const int16_t* pOrigCoef, const int16_t* pQuantCoef, int16_t* pLevel,
                          const uint8_t* pSigState, const uint8_t* pLastState, uint64_t uiLevelState0,
                          uint16_t uiLevelState1, int32_t iFirst) {
  return TrellisSearch<SSse2, 16>(pDequantMf, pScan, iLambda2, iLast, pOrigCoef, pQuantCoef, pLevel, pSigState,
                                  pLastState, uiLevelState0, uiLevelState1, iFirst);
}

int32_t TrellisCabac8x8_sse2(const uint32_t* pDequantMf, const uint8_t* pScan, int32_t iLambda2, int32_t iLast,
                          const int16_t* pOrigCoef, const int16_t* pQuantCoef, int16_t* pLevel,
                          const uint8_t* pSigState, const uint8_t* pLastState, uint64_t uiLevelState0,
                          uint16_t uiLevelState1, int32_t iFieldMap) {
  return TrellisSearch<SSse2, 64>(pDequantMf, pScan, iLambda2, iLast, pOrigCoef, pQuantCoef, pLevel, pSigState,
                                  pLastState, uiLevelState0, uiLevelState1, iFieldMap);
}
