// Memory clearing with 8-byte stores from the vector registers (no MMX
// state is left behind).
#include <emmintrin.h>

#include "codec/h264/common/x86/memory_kernels.h"

void VaroSetMemZeroSize8_mmx(void* pDst, int32_t iSize) {
  uint8_t* p = static_cast<uint8_t*>(pDst);
  const __m128i zero = _mm_setzero_si128();
  for (int32_t i = 0; i + 8 <= iSize; i += 8) _mm_storel_epi64(reinterpret_cast<__m128i*>(p + i), zero);
}

void VaroSetMemZeroSize64_mmx(void* pDst, int32_t iSize) {
  uint8_t* p = static_cast<uint8_t*>(pDst);
  const __m128i zero = _mm_setzero_si128();
  for (int32_t i = 0; i + 64 <= iSize; i += 64) {
#pragma GCC unroll 8
    for (int k = 0; k < 64; k += 8) _mm_storel_epi64(reinterpret_cast<__m128i*>(p + i + k), zero);
  }
}
