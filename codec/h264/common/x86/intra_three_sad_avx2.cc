// Intra three-mode SADs, AVX2. The 16x16 form keeps the DC and V comparisons
// in the two halves of one 256-bit vector and repeats the left neighbour by
// a byte broadcast.
#include <immintrin.h>

#include "codec/h264/common/x86/intra_three_sad_inl.h"
#include "codec/h264/common/x86/intra_three_sad_kernels.h"

namespace {

inline __m128i SplatShuffle(uint8_t v) { return _mm_shuffle_epi8(_mm_cvtsi32_si128(v), _mm_setzero_si128()); }

}  // namespace

void IntraChromaSadThreeModes8x8_avx2(const uint8_t* pSrc, const uint8_t* pRec, int32_t* pSad) {
  intra_three_sad::Chroma(pSrc, pRec, pSad, SplatShuffle);
  _mm256_zeroupper();
}

void IntraSadThreeModes16x16_avx2(const uint8_t* pSrc, const uint8_t* pRec, int32_t* pSad) {
  const uint8_t* top = pRec - 32;
  int sum = 0;
  for (int i = 0; i < 16; ++i) sum += top[i] + pRec[32 * i - 1];
  const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top));
  const __m256i dcV = _mm256_inserti128_si256(_mm256_set1_epi8(static_cast<char>((sum + 16) >> 5)), t, 1);
  __m256i accDcV = _mm256_setzero_si256();
  __m128i accH = _mm_setzero_si128();
  for (int y = 15; y >= 0; --y) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pSrc + 16 * y));
    accDcV = _mm256_add_epi64(accDcV, _mm256_sad_epu8(_mm256_broadcastsi128_si256(s), dcV));
    const __m128i h = _mm_broadcastb_epi8(_mm_cvtsi32_si128(pRec[32 * y - 1]));
    accH = _mm_add_epi64(accH, _mm_sad_epu8(s, h));
  }
  const __m128i dc = _mm256_castsi256_si128(accDcV), v = _mm256_extracti128_si256(accDcV, 1);
  pSad[0] = intra_three_sad::SadTotal(v);
  pSad[1] = intra_three_sad::SadTotal(accH);
  pSad[2] = intra_three_sad::SadTotal(dc);
  _mm256_zeroupper();
}
