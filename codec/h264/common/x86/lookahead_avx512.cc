// Propagation amount on 16-float vectors with a true division.
// The compiler's 64-byte conversion intrinsics start from an undefined
// vector, which its flow analysis reports as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "codec/h264/common/x86/lookahead_kernels.h"

void MbtreePropagateAmount_avx512(int16_t* pDst, const uint16_t* pPropIn, const uint16_t* pIntra,
                                  const uint16_t* pInter, const uint16_t* pInvQscale, const float* pFpsFactor,
                                  int32_t iCount) {
  const __m512 kF = _mm512_set1_ps(*pFpsFactor);
  const __m256i kCostMask = _mm256_set1_epi16(0x3fff);
  for (int32_t i = 0; i < iCount; i += 16) {
    const __m256i kI16 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pIntra + i));
    const __m256i kC16 = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(pInter + i)), kCostMask);
    // Saturation makes the difference 0 when the inter cost is the larger.
    const __m512 kD = _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(_mm256_subs_epu16(kI16, kC16)));
    const __m512 kI = _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(kI16));
    const __m512 kP = _mm512_cvtepi32_ps(
        _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(pPropIn + i))));
    const __m512 kQ = _mm512_cvtepi32_ps(
        _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(pInvQscale + i))));
    const __m512 kA = _mm512_fmadd_ps(kQ, kF, _mm512_div_ps(kP, kI));
    const __m512i kOut = _mm512_cvtps_epi32(_mm512_mul_ps(kA, kD));
    // The narrowing conversion saturates to 16 bits and keeps block order, so no permute is
    // needed.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pDst + i), _mm512_cvtsepi32_epi16(kOut));
  }
  _mm256_zeroupper();
}
