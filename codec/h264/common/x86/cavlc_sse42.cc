// CAVLC run and level extraction: the non-zero mask from one compare and
// one byte mask, the count by population count, the levels walked from the
// highest down by bit scans.
#include <nmmintrin.h>

#include "codec/h264/common/x86/cavlc_kernels.h"

int32_t CavlcParamCal_sse42(const int16_t* pCoffLevel, uint8_t* pRun, int16_t* pLevel, int32_t* pTotalCoeff,
                            int32_t iEndIdx) {
  const __m128i zero = _mm_setzero_si128();
  // Blocks of four levels (chroma DC) are read no further than their end.
  const __m128i a = iEndIdx <= 3 ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pCoffLevel))
                                 : _mm_loadu_si128(reinterpret_cast<const __m128i*>(pCoffLevel));
  const __m128i b = iEndIdx <= 7 ? zero : _mm_loadu_si128(reinterpret_cast<const __m128i*>(pCoffLevel + 8));
  uint32_t uiMask = ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_packs_epi16(a, b), zero)));
  uiMask &= iEndIdx >= 15 ? 0xFFFFu : (2u << iEndIdx) - 1;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(pRun), zero);
  const int32_t n = _mm_popcnt_u32(uiMask);
  *pTotalCoeff = n;
  if (n == 0) return 0;
  int32_t j = 31 - __builtin_clz(uiMask);
  const int32_t kiTotalZeros = j + 1 - n;
  for (int32_t k = 0; k < n; ++k) {
    uiMask ^= 1u << j;
    const int32_t iNext = uiMask != 0 ? 31 - __builtin_clz(uiMask) : -1;
    pLevel[k] = pCoffLevel[j];
    pRun[k] = static_cast<uint8_t>(j - iNext - 1);
    j = iNext;
  }
  return kiTotalZeros;
}
