// CAVLC interleave selected by no dispatch: each 256-bit register holds four
// 4-word groups, block k takes word k of every group.
#include <immintrin.h>

#include "codec/h264/common/x86/recon_kernels.h"
#include "codec/h264/common/x86/scan_inl.h"

void VaroInterleave8x8Cavlc_avx2(int16_t* pBlocks, const int16_t* pScanned, uint8_t* pNz) {
  // Within each 128-bit half: words 0, 4 | 1, 5 | 2, 6 | 3, 7 to the 32-bit
  // lanes 0..3, so lane k of a half holds its two values of block k.
  const __m256i kGroup = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9, 2, 3, 10,
                                          11, 4, 5, 12, 13, 6, 7, 14, 15);
  __m256i r[4];
  for (int i = 0; i < 4; ++i)
    r[i] = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(pScanned + 16 * i)), kGroup);
  // 4x4 transpose of 32-bit lanes per half: afterwards half h of register k
  // holds block k's values from input registers 0..3, half h.
  const __m256i a0 = _mm256_unpacklo_epi32(r[0], r[1]), a1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i a2 = _mm256_unpacklo_epi32(r[2], r[3]), a3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t[4] = {_mm256_unpacklo_epi64(a0, a2), _mm256_unpackhi_epi64(a0, a2), _mm256_unpacklo_epi64(a1, a3),
                        _mm256_unpackhi_epi64(a1, a3)};
  // Block k: input register i gives values 4i..4i+3 (two from each half).
  for (int k = 0; k < 4; ++k) {
    // t[k] low half: (r0 lo, r1 lo, r2 lo, r3 lo) pairs; high half the same
    // for the high halves. Interleave the 32-bit lanes of the two halves.
    const __m128i lo = _mm256_castsi256_si128(t[k]), hi = _mm256_extracti128_si256(t[k], 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pBlocks + 16 * k), _mm_unpacklo_epi32(lo, hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pBlocks + 16 * k + 8), _mm_unpackhi_epi32(lo, hi));
  }
  _mm256_zeroupper();
  StoreCavlcFlags(pNz, pBlocks);
}
