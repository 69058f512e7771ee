// Propagation amount with four-operand fused multiply-adds, 4 blocks per step.
#include <x86intrin.h>

#include "codec/h264/common/x86/lookahead_kernels.h"

// Computes propagation amounts for four blocks per step in 128-bit vectors, so each load and the
// store touch exactly 8 bytes and need no alignment. The formula is evaluated with a refined
// reciprocal and fused multiply-adds.
void MbtreePropagateAmount_fma4(int16_t* pDst, const uint16_t* pPropIn, const uint16_t* pIntra,
                                const uint16_t* pInter, const uint16_t* pInvQscale, const float* pFpsFactor,
                                int32_t iCount) {
  const __m128 kF = _mm_set1_ps(*pFpsFactor);
  const __m128i kZero = _mm_setzero_si128(), kCostMask = _mm_set1_epi16(0x3fff);
  auto load4 = [](const uint16_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); };
  for (int32_t i = 0; i < iCount; i += 4) {
    const __m128i kI16 = load4(pIntra + i);
    const __m128i kC16 = _mm_and_si128(load4(pInter + i), kCostMask);
    const __m128i kQ16 = load4(pInvQscale + i);
    // Minimum and subtraction give I - min(I, C). The minimum is signed, so intra costs must be
    // below 32768.
    const __m128i kD = _mm_unpacklo_epi16(_mm_sub_epi16(kI16, _mm_min_epi16(kI16, kC16)), kZero);
    // Interleaving the low and high product halves forms full 32-bit products. The high half is
    // signed, so both factors must be below 32768.
    const __m128i kIQ = _mm_unpacklo_epi16(_mm_mullo_epi16(kI16, kQ16), _mm_mulhi_epi16(kI16, kQ16));
    const __m128 kI = _mm_cvtepi32_ps(_mm_unpacklo_epi16(kI16, kZero));
    const __m128 kP = _mm_cvtepi32_ps(_mm_unpacklo_epi16(load4(pPropIn + i), kZero));
    const __m128 kA = _mm_macc_ps(_mm_cvtepi32_ps(kIQ), kF, kP);
    const __m128 r = _mm_rcp_ps(kI);
    const __m128 kN = _mm_nmacc_ps(_mm_mul_ps(kI, r), r, _mm_add_ps(r, r));
    const __m128i kOut = _mm_cvtps_epi32(_mm_mul_ps(_mm_mul_ps(kA, _mm_cvtepi32_ps(kD)), kN));
    // Only the low four words are stored; the upper copy is discarded.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pDst + i), _mm_packs_epi32(kOut, kOut));
  }
}
