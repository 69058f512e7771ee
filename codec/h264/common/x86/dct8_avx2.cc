// Forward 8x8 transforms of a 16x16 area with AVX2: the left and right
// blocks of each half side by side, one per 128-bit lane.
#include <immintrin.h>

#include "codec/h264/common/x86/recon_kernels.h"

namespace {

// The 256-bit unpacks work within each 128-bit lane and never cross between them, so this
// transposes two independent 8x8 blocks at once, with the same steps as the 128-bit Transpose8x8.
inline void Transpose8x8Lanes(__m256i r[8]) {
  const __m256i a0 = _mm256_unpacklo_epi16(r[0], r[1]), a1 = _mm256_unpackhi_epi16(r[0], r[1]);
  const __m256i a2 = _mm256_unpacklo_epi16(r[2], r[3]), a3 = _mm256_unpackhi_epi16(r[2], r[3]);
  const __m256i a4 = _mm256_unpacklo_epi16(r[4], r[5]), a5 = _mm256_unpackhi_epi16(r[4], r[5]);
  const __m256i a6 = _mm256_unpacklo_epi16(r[6], r[7]), a7 = _mm256_unpackhi_epi16(r[6], r[7]);
  const __m256i b0 = _mm256_unpacklo_epi32(a0, a2), b1 = _mm256_unpackhi_epi32(a0, a2);
  const __m256i b2 = _mm256_unpacklo_epi32(a1, a3), b3 = _mm256_unpackhi_epi32(a1, a3);
  const __m256i b4 = _mm256_unpacklo_epi32(a4, a6), b5 = _mm256_unpackhi_epi32(a4, a6);
  const __m256i b6 = _mm256_unpacklo_epi32(a5, a7), b7 = _mm256_unpackhi_epi32(a5, a7);
  r[0] = _mm256_unpacklo_epi64(b0, b4);
  r[1] = _mm256_unpackhi_epi64(b0, b4);
  r[2] = _mm256_unpacklo_epi64(b1, b5);
  r[3] = _mm256_unpackhi_epi64(b1, b5);
  r[4] = _mm256_unpacklo_epi64(b2, b6);
  r[5] = _mm256_unpackhi_epi64(b2, b6);
  r[6] = _mm256_unpacklo_epi64(b3, b7);
  r[7] = _mm256_unpackhi_epi64(b3, b7);
}

// Same arithmetic as the 128-bit Forward8, on sixteen columns at a time. Eight inputs of 1 give
// s07 = s16 = s25 = s34 = 2, a0 = a1 = 4, hence x[0] = 8 and zero elsewhere.
inline void Forward8(__m256i x[8]) {
  const __m256i s07 = _mm256_add_epi16(x[0], x[7]), s16 = _mm256_add_epi16(x[1], x[6]);
  const __m256i s25 = _mm256_add_epi16(x[2], x[5]), s34 = _mm256_add_epi16(x[3], x[4]);
  const __m256i d07 = _mm256_sub_epi16(x[0], x[7]), d16 = _mm256_sub_epi16(x[1], x[6]);
  const __m256i d25 = _mm256_sub_epi16(x[2], x[5]), d34 = _mm256_sub_epi16(x[3], x[4]);
  const __m256i a0 = _mm256_add_epi16(s07, s34), a1 = _mm256_add_epi16(s16, s25);
  const __m256i a2 = _mm256_sub_epi16(s07, s34), a3 = _mm256_sub_epi16(s16, s25);
  // d07 + (d07 >> 1) is 1.5 times d07 rounded down: 3 gives 4, -3 gives -5. Rewriting these shifts
  // as another rounding would make the results differ from the 128-bit form.
  const __m256i a4 = _mm256_add_epi16(_mm256_add_epi16(d16, d25), _mm256_add_epi16(d07, _mm256_srai_epi16(d07, 1)));
  const __m256i a5 = _mm256_sub_epi16(_mm256_sub_epi16(d07, d34), _mm256_add_epi16(d25, _mm256_srai_epi16(d25, 1)));
  const __m256i a6 = _mm256_sub_epi16(_mm256_add_epi16(d07, d34), _mm256_add_epi16(d16, _mm256_srai_epi16(d16, 1)));
  const __m256i a7 = _mm256_add_epi16(_mm256_sub_epi16(d16, d25), _mm256_add_epi16(d34, _mm256_srai_epi16(d34, 1)));
  x[0] = _mm256_add_epi16(a0, a1);
  x[4] = _mm256_sub_epi16(a0, a1);
  x[2] = _mm256_add_epi16(a2, _mm256_srai_epi16(a3, 1));
  x[6] = _mm256_sub_epi16(_mm256_srai_epi16(a2, 1), a3);
  x[1] = _mm256_add_epi16(a4, _mm256_srai_epi16(a7, 2));
  x[7] = _mm256_sub_epi16(_mm256_srai_epi16(a4, 2), a7);
  x[3] = _mm256_add_epi16(a5, _mm256_srai_epi16(a6, 2));
  x[5] = _mm256_sub_epi16(a6, _mm256_srai_epi16(a5, 2));
}

}  // namespace

void VaroDctFour8x8_avx2(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred) {
  for (int half = 0; half < 2; ++half) {
    __m256i r[8];
    for (int y = 0; y < 8; ++y) {
      const int row = 8 * half + y;
      // Widening keeps the sample order, so samples 0..7 (left block) land in the low lane and
      // 8..15 (right block) in the high lane.
      const __m256i s = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pSrc + 16 * row)));
      const __m256i p = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pPred + 32 * row)));
      r[y] = _mm256_sub_epi16(s, p);
    }
    // Vertical pass first, as in the 128-bit forms; the shifts drop low bits, so swapping the
    // passes could change coefficients.
    Forward8(r);
    Transpose8x8Lanes(r);
    Forward8(r);
    // The top half fills blocks 0 and 1 at offsets 0 and 64, the bottom half blocks 2 and 3 at 128
    // and 192. The stores are unaligned, so pDct has no alignment requirement here.
    int16_t* left = pDct + 128 * half;
    for (int h = 0; h < 8; ++h) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(left + 8 * h), _mm256_castsi256_si128(r[h]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(left + 64 + 8 * h), _mm256_extracti128_si256(r[h], 1));
    }
  }
  // Clears the upper register halves so that SSE-encoded code running afterwards doesn't pay a
  // transition penalty.
  _mm256_zeroupper();
}
