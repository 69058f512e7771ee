// Aligned clear on 64-byte vectors.
#include <immintrin.h>

#include "codec/h264/common/x86/plane_util_kernels.h"

void AlignedClear_avx512(void* pDst, int32_t iBytes) {
  uint8_t* pD = static_cast<uint8_t*>(pDst);
  const __m512i kZero = _mm512_setzero_si512();
  int32_t n = iBytes;
  do {
    _mm512_store_si512(pD + n - 64, kZero);
    _mm512_store_si512(pD + n - 128, kZero);
    __asm__ volatile("" ::: "memory");  // keeps the steps, top first (no memset)
    n -= 128;
  } while (n > 0);
  _mm256_zeroupper();
}
