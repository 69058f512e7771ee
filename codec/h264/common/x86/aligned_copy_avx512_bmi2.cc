// Back-to-front copy of any length: the top 64-byte block under a mask of
// whole 32-bit words, the blocks below it whole.
#include <immintrin.h>

#include "codec/h264/common/x86/plane_util_kernels.h"

void AlignedCopyMasked_avx512(void* pDst, const void* pSrc, int32_t iBytes) {
  uint8_t* pD = static_cast<uint8_t*>(pDst);
  const uint8_t* pS = static_cast<const uint8_t*>(pSrc);
  const uint32_t t = static_cast<uint32_t>(iBytes) - 1;
  intptr_t iBlock = static_cast<intptr_t>(t & ~63u);
  const uint32_t k = (t >> 2) & 15;
  const __mmask16 kMask = static_cast<__mmask16>(_bzhi_u32(0xFFFFu, k + 1));
  _mm512_mask_store_epi32(pD + iBlock, kMask, _mm512_load_si512(pS + iBlock));
  for (iBlock -= 64; iBlock >= 0; iBlock -= 64) _mm512_store_si512(pD + iBlock, _mm512_load_si512(pS + iBlock));
  _mm256_zeroupper();
}
