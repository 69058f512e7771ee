// Look-ahead kernels in the three-operand encoding, with 8-float vectors
// for the propagation amount.
#include <immintrin.h>

// Builds the AVX versions of four look-ahead kernels. Three are thin wrappers that instantiate the
// shared templates from lookahead_inl.h inside this unit's namespace, with AlignSplit supplying
// the byte shuffling for the half-resolution planes. The propagation amount is written out here:
// integer work stays in 128-bit vectors, as AVX has no 256-bit integer arithmetic, and Floats
// widens the results to eight floats.
#define LUMEN_LOOKAHEAD_NS lookahead_avx
#include "codec/h264/common/x86/lookahead_inl.h"
#include "codec/h264/common/x86/lookahead_kernels.h"

using namespace lookahead_avx;

namespace {

struct AlignSplit {
  static __m128i Even(__m128i a, __m128i b) { return EvenBytes(a, b); }
  static __m128i Odd(__m128i a, __m128i b) { return OddBytes(a, b); }
  // Shifts the pair kept:cur right by one byte, so the first byte of the right-hand vector fills
  // the top position.
  static __m128i Next(__m128i kept, __m128i cur) { return _mm_alignr_epi8(kept, cur, 1); }
};

// Interleaving with zero treats the words as unsigned, and values up to 65535 are exact as floats.
inline __m256 Floats(__m128i v16) {
  const __m128i kZero = _mm_setzero_si128();
  return _mm256_cvtepi32_ps(_mm256_set_m128i(_mm_unpackhi_epi16(v16, kZero), _mm_unpacklo_epi16(v16, kZero)));
}

}  // namespace

void IntegralAccumulateRow8_avx(uint16_t* pRow, const uint8_t* pPlane, intptr_t iStride) {
  AccumulateRow16<true>(pRow, pPlane, iStride);
}

void BuildHalfResPlanes_avx(const uint8_t* pSrc, uint8_t* pFull, uint8_t* pHor, uint8_t* pVer, uint8_t* pCen,
                            intptr_t iSrcStride, int32_t iDstStride, int32_t iWidth, int32_t iHeight) {
  HalfRes16<AlignSplit>(pSrc, pFull, pHor, pVer, pCen, iSrcStride, iDstStride, iWidth, iHeight);
}

void MbtreePropagateAmount_avx(int16_t* pDst, const uint16_t* pPropIn, const uint16_t* pIntra,
                               const uint16_t* pInter, const uint16_t* pInvQscale, const float* pFpsFactor,
                               int32_t iCount) {
  const __m256 kF = _mm256_set1_ps(*pFpsFactor);
  const __m128i kCostMask = _mm_set1_epi16(0x3fff);
  for (int32_t i = 0; i < iCount; i += 8) {
    const __m128i kI16 = LoadU(pIntra + i);
    // The saturating subtraction stops at 0 when the inter cost exceeds the intra cost, which
    // gives I - min(I, C).
    const __m128i kD16 = _mm_subs_epu16(kI16, _mm_and_si128(LoadU(pInter + i), kCostMask));
    const __m256 kI = Floats(kI16);
    const __m256 kA = _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(kI, Floats(LoadU(pInvQscale + i))), kF),
                                    Floats(LoadU(pPropIn + i)));
    const __m256 r = _mm256_rcp_ps(kI);
    // One Newton step, 2r - I*r*r, sharpens the roughly 12-bit reciprocal estimate. An intra cost
    // of 0 makes this NaN, which ends up stored as -32768.
    const __m256 kN = _mm256_sub_ps(_mm256_add_ps(r, r), _mm256_mul_ps(_mm256_mul_ps(kI, r), r));
    const __m256i kOut = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_mul_ps(kA, Floats(kD16)), kN));
    // Packing the two 128-bit halves keeps block order and saturates to 16 bits.
    Store(pDst + i, _mm_packs_epi32(_mm256_castsi256_si128(kOut), _mm256_extractf128_si256(kOut, 1)));
  }
  _mm256_zeroupper();
}

void MbtreeDistributeAmount_avx(const int16_t* pMvs, const int16_t* pAmount, const uint16_t* pInter, int16_t* pOut,
                                int32_t iWeight, int32_t iRow, int32_t iCount) {
  DistributeGroups<false>(pMvs, pAmount, pInter, pOut, iWeight, iRow, iCount);
}
