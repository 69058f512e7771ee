// Propagation amount with fused multiply-adds, 8 blocks per step.
#include <immintrin.h>

#include "codec/h264/common/x86/lookahead_kernels.h"

namespace {

// Computes the amount each block passes on, eight blocks at a time. Unsigned 16-bit inputs are
// widened to 32-bit integers, turned to floats, combined with fused multiply-adds and packed back
// with saturation. The only helper is an unaligned load, since just the destination needs
// alignment.
inline __m128i LoadU(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

}  // namespace

void MbtreePropagateAmount_fma3(int16_t* pDst, const uint16_t* pPropIn, const uint16_t* pIntra,
                                const uint16_t* pInter, const uint16_t* pInvQscale, const float* pFpsFactor,
                                int32_t iCount) {
  const __m256 kF = _mm256_set1_ps(*pFpsFactor);
  const __m128i kCostMask = _mm_set1_epi16(0x3fff);
  for (int32_t i = 0; i < iCount; i += 8) {
    const __m128i kI16 = LoadU(pIntra + i);
    const __m256i kI32 = _mm256_cvtepu16_epi32(kI16);
    const __m256i kD = _mm256_cvtepu16_epi32(_mm_subs_epu16(kI16, _mm_and_si128(LoadU(pInter + i), kCostMask)));
    // The product is formed exactly in integers and then converted as signed, so it must stay
    // below 2^31.
    const __m256i kIQ = _mm256_mullo_epi32(kI32, _mm256_cvtepu16_epi32(LoadU(pInvQscale + i)));
    const __m256 kI = _mm256_cvtepi32_ps(kI32);
    const __m256 kA = _mm256_fmadd_ps(_mm256_cvtepi32_ps(kIQ), kF, _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(LoadU(pPropIn + i))));
    const __m256 r = _mm256_rcp_ps(kI);
    // A Newton step, 2r - (I*r)*r, refines the reciprocal estimate, with the last product and
    // subtraction rounded once.
    const __m256 kN = _mm256_fnmadd_ps(_mm256_mul_ps(kI, r), r, _mm256_add_ps(r, r));
    const __m256i kOut = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_mul_ps(kA, _mm256_cvtepi32_ps(kD)), kN));
    _mm_store_si128(reinterpret_cast<__m128i*>(pDst + i),
                    _mm_packs_epi32(_mm256_castsi256_si128(kOut), _mm256_extracti128_si256(kOut, 1)));
  }
  _mm256_zeroupper();
}
