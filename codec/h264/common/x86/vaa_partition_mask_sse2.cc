/*
 * Gives PartitionMask a squaring step built from SSE2 alone, whose 32-bit multiply reads just the
 * even lanes, so odd lanes are shifted down and squared separately.
 */
#include <emmintrin.h>

#include "codec/h264/common/x86/vaa_partition_mask_inl.h"
#include "codec/h264/common/x86/vaa_partition_mask_kernels.h"

// Squares by unsigned 32x32 to 64-bit products, low 32 bits kept.
uint8_t MdInterAnalysisVaaInfo_sse2(int32_t* pSad8x8) {
  return PartitionMask(pSad8x8, [](__m128i d) {
    const __m128i kEven = _mm_mul_epu32(d, d);
    const __m128i kOddIn = _mm_srli_epi64(d, 32);
    const __m128i kOdd = _mm_mul_epu32(kOddIn, kOddIn);
    // Puts the low product halves back in lane order 0, 1, 2, 3.
    return _mm_unpacklo_epi64(_mm_unpacklo_epi32(kEven, kOdd),
                              _mm_unpacklo_epi32(_mm_unpackhi_epi64(kEven, kEven), _mm_unpackhi_epi64(kOdd, kOdd)));
  });
}
