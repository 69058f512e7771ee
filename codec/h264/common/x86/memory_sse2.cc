// Aligned memory clearing and the non-zero-count flag conversion.
#include <emmintrin.h>

#include "codec/h264/common/x86/deblocking_kernels_x86.h"
#include "codec/h264/common/x86/memory_kernels.h"

// Zeroes memory in 64-byte blocks of four aligned stores, and separately turns 24 count bytes into
// 0/1 flags in place; the two functions share no state.
void VaroSetMemZeroSize64Aligned16_sse2(void* pDst, int32_t iSize) {
  uint8_t* p = static_cast<uint8_t*>(pDst);
  const __m128i zero = _mm_setzero_si128();
  for (int32_t i = 0; i + 64 <= iSize; i += 64) {
#pragma GCC unroll 4
    for (int k = 0; k < 64; k += 16) _mm_store_si128(reinterpret_cast<__m128i*>(p + i + k), zero);
  }
}

// The compare gives 0xFF for a zero count, and the and-not with 1 then leaves 0 there and 1
// elsewhere, so 0, 3, 16 become 0, 1, 1.
void NonZeroCountToFlag_sse2(uint8_t* pNonZeroCount) {
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
  __m128i* a = reinterpret_cast<__m128i*>(pNonZeroCount);
  __m128i* b = reinterpret_cast<__m128i*>(pNonZeroCount + 8);
  // Bytes 0..15, then 8..23 (the overlap gets the same flags twice).
  const __m128i fa = _mm_andnot_si128(_mm_cmpeq_epi8(_mm_loadu_si128(a), zero), one);
  const __m128i fb = _mm_andnot_si128(_mm_cmpeq_epi8(_mm_loadu_si128(b), zero), one);
  _mm_storeu_si128(a, fa);
  _mm_storeu_si128(b, fb);
}
