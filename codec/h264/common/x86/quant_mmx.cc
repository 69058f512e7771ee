// Chroma DC 2x2 transform and quantisation on the 64-bit halves of the
// vector registers (no MMX state is left behind).
#include <emmintrin.h>

#include <cstring>

#include "codec/h264/common/x86/recon_kernels.h"

namespace {

// The four quantised levels of the 2x2 DC transform (wrapping 16-bit sums).
inline __m128i ChromaDcLevels(const int16_t* pRes, uint16_t uiFF, uint16_t uiMF) {
  const __m128i v = _mm_setr_epi16(pRes[0], pRes[16], pRes[32], pRes[48], 0, 0, 0, 0);
  // (d0 + d2, d1 + d3, d0 - d2, d1 - d3)
  const __m128i m1 = _mm_setr_epi16(0, 0, -1, -1, 0, 0, 0, 0);
  const __m128i lo = _mm_shufflelo_epi16(v, _MM_SHUFFLE(1, 0, 1, 0));
  const __m128i hi = _mm_shufflelo_epi16(v, _MM_SHUFFLE(3, 2, 3, 2));
  const __m128i p = _mm_add_epi16(lo, _mm_sub_epi16(_mm_xor_si128(hi, m1), m1));
  // (p0 + p1, p0 - p1, p2 + p3, p2 - p3)
  const __m128i m2 = _mm_setr_epi16(0, -1, 0, -1, 0, 0, 0, 0);
  const __m128i a = _mm_shufflelo_epi16(p, _MM_SHUFFLE(2, 2, 0, 0));
  const __m128i b = _mm_shufflelo_epi16(p, _MM_SHUFFLE(3, 3, 1, 1));
  const __m128i h = _mm_add_epi16(a, _mm_sub_epi16(_mm_xor_si128(b, m2), m2));
  const __m128i zero = _mm_setzero_si128();
  const __m128i neg = _mm_cmpgt_epi16(zero, h);
  const __m128i nonzero = _mm_andnot_si128(_mm_cmpeq_epi16(h, zero), _mm_set1_epi16(-1));
  const __m128i abs = _mm_sub_epi16(_mm_xor_si128(h, neg), neg);
  const __m128i q = _mm_and_si128(
      _mm_mulhi_epu16(_mm_adds_epu16(abs, _mm_set1_epi16(static_cast<int16_t>(uiFF))),
                      _mm_set1_epi16(static_cast<int16_t>(uiMF))),
      nonzero);
  return _mm_sub_epi16(_mm_xor_si128(q, neg), neg);
}

inline int32_t CountNonZero4(__m128i l) {
  const uint32_t zero = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi16(l, _mm_setzero_si128()))) & 0xFF;
  return 4 - __builtin_popcount(zero) / 2;
}

}  // namespace

int32_t VaroHadamardQuant2x2_mmx(int16_t* pRes, uint16_t uiFF, uint16_t uiMF, int16_t* pDct, int16_t* pBlock) {
  const __m128i l = ChromaDcLevels(pRes, uiFF, uiMF);
  pRes[0] = pRes[16] = pRes[32] = pRes[48] = 0;
  _mm_storel_epi64(reinterpret_cast<__m128i*>(pDct), l);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(pBlock), l);
  return CountNonZero4(l);
}

int32_t VaroHadamardQuant2x2Skip_mmx(const int16_t* pRes, uint16_t uiFF, uint16_t uiMF) {
  return CountNonZero4(ChromaDcLevels(pRes, uiFF, uiMF));
}
