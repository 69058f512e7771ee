// Quantisation and 8x8 dequantisation, sixteen coefficients per register.
#include <immintrin.h>

#include "codec/h264/common/x86/recon_kernels.h"

namespace {

// Quantises and rescales H.264 transform coefficients in place with AVX2. Coefficients are loaded
// sixteen at a time, reduced to magnitudes, offset, multiplied with the high 16 bits kept, and
// given their sign back before they overwrite the input. The 4x4 entries share one sign-and-zero
// rule and differ in how offsets and multipliers are spread over the register, while the 8x8 pair
// reads a separate factor for each of the 64 positions. Loads and stores are unaligned, so the
// buffers need no particular alignment.
inline __m256i Load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
inline void Store(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }

// The 8-entry vector in both 128-bit lanes.
inline __m256i Broadcast8(const uint16_t* p) {
  // Eight entries cover two rows of four, and the second lane repeats them for rows 2 and 3.
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// sign(c) * (((|c| + ff) * mf) >> 16), 0 for c = 0.
inline __m256i QuantLevels(__m256i c, __m256i ff, __m256i mf, __m256i* pMagnitude) {
  // abs leaves -32768 as 0x8000, which the unsigned add and multiply read as 32768.
  const __m256i q = _mm256_mulhi_epu16(_mm256_adds_epu16(_mm256_abs_epi16(c), ff), mf);
  if (pMagnitude) *pMagnitude = _mm256_andnot_si256(_mm256_cmpeq_epi16(c, _mm256_setzero_si256()), q);
  // sign also writes 0 where c is 0, which removes the (ff * mf) >> 16 that q holds there.
  return _mm256_sign_epi16(q, c);
}

}  // namespace

void VaroQuant4x4_avx2(int16_t* pDct, const uint16_t* pFF, const uint16_t* pMF) {
  Store(pDct, QuantLevels(Load(pDct), Broadcast8(pFF), Broadcast8(pMF), nullptr));
  // Clears the upper register halves so that later legacy SSE code pays no transition penalty.
  _mm256_zeroupper();
}

void VaroQuant4x4Dc_avx2(int16_t* pDct, uint16_t uiFF, uint16_t uiMF) {
  const __m256i ff = _mm256_set1_epi16(static_cast<int16_t>(uiFF));
  const __m256i mf = _mm256_set1_epi16(static_cast<int16_t>(uiMF));
  Store(pDct, QuantLevels(Load(pDct), ff, mf, nullptr));
  _mm256_zeroupper();
}

void VaroQuantFour4x4_avx2(int16_t* pDct, const uint16_t* pFF, const uint16_t* pMF) {
  const __m256i ff = Broadcast8(pFF), mf = Broadcast8(pMF);
  for (int i = 0; i < 64; i += 16) Store(pDct + i, QuantLevels(Load(pDct + i), ff, mf, nullptr));
  _mm256_zeroupper();
}

void VaroQuantFour4x4Max_avx2(int16_t* pDct, const uint16_t* pFF, const uint16_t* pMF, int16_t* pMax) {
  const __m256i ff = Broadcast8(pFF), mf = Broadcast8(pMF);
  __m256i m[4];
  for (int b = 0; b < 4; ++b) Store(pDct + 16 * b, QuantLevels(Load(pDct + 16 * b), ff, mf, &m[b]));
  // Per block, the larger of its two halves: blocks 0 | 1 and 2 | 3 by lane.
  const __m256i h01 = _mm256_max_epi16(_mm256_permute2x128_si256(m[0], m[1], 0x20),
                                       _mm256_permute2x128_si256(m[0], m[1], 0x31));
  const __m256i h23 = _mm256_max_epi16(_mm256_permute2x128_si256(m[2], m[3], 0x20),
                                       _mm256_permute2x128_si256(m[2], m[3], 0x31));
  // Unsigned minimum of (0x7FFF - q) finds the largest q of each lane.
  const __m256i flip = _mm256_set1_epi16(0x7FFF);
  // For q in 0..0x7FFF the XOR equals 0x7FFF - q: a largest q of 5 becomes the minimum 0x7FFA, and
  // the same XOR below gives 5 again.
  const __m256i f01 = _mm256_xor_si256(h01, flip), f23 = _mm256_xor_si256(h23, flip);
  // minpos puts the minimum in bits 0-15 and its index above them, hence the mask.
  pMax[0] = static_cast<int16_t>((_mm_cvtsi128_si32(_mm_minpos_epu16(_mm256_castsi256_si128(f01))) & 0xFFFF) ^ 0x7FFF);
  pMax[1] = static_cast<int16_t>((_mm_cvtsi128_si32(_mm_minpos_epu16(_mm256_extracti128_si256(f01, 1))) & 0xFFFF) ^ 0x7FFF);
  pMax[2] = static_cast<int16_t>((_mm_cvtsi128_si32(_mm_minpos_epu16(_mm256_castsi256_si128(f23))) & 0xFFFF) ^ 0x7FFF);
  pMax[3] = static_cast<int16_t>((_mm_cvtsi128_si32(_mm_minpos_epu16(_mm256_extracti128_si256(f23, 1))) & 0xFFFF) ^ 0x7FFF);
  _mm256_zeroupper();
}

int32_t VaroQuant8x8_avx2(int16_t* pDct, const uint16_t* pMF, const uint16_t* pBias) {
  const __m256i one = _mm256_set1_epi16(1);
  __m256i any = _mm256_setzero_si256();
  for (int i = 0; i < 64; i += 16) {
    const __m256i c = Load(pDct + i);
    // Zero takes the negative branch, as in the portable form.
    const __m256i neg = _mm256_cmpgt_epi16(one, c);
    const __m256i a = _mm256_sub_epi16(_mm256_xor_si256(c, neg), neg);
    // There is no zero mask here: c = 0 gives -((bias * mf) >> 16), which stays 0 while bias * mf
    // is below 65536.
    const __m256i q = _mm256_mulhi_epu16(_mm256_adds_epu16(a, Load(pBias + i)), Load(pMF + i));
    const __m256i l = _mm256_sub_epi16(_mm256_xor_si256(q, neg), neg);
    Store(pDct + i, l);
    any = _mm256_or_si256(any, l);
  }
  const int32_t r = !_mm256_testz_si256(any, any);
  _mm256_zeroupper();
  return r;
}

void VaroDequant8x8_avx2(int16_t* pDct, const int32_t (*pTable)[64], int32_t iQp) {
  const int32_t q = iQp / 6;
  const int32_t* d = pTable[iQp % 6];
  for (int i = 0; i < 64; i += 16) {
    const __m256i c = Load(pDct + i);
    // Low 16 bits of the sixteen table entries, in order.
    const __m256i s = _mm256_permute4x64_epi64(
        _mm256_packs_epi32(_mm256_srai_epi32(_mm256_slli_epi32(Load(d + i), 16), 16),
                           _mm256_srai_epi32(_mm256_slli_epi32(Load(d + i + 8), 16), 16)),
        _MM_SHUFFLE(3, 1, 2, 0));
    if (q >= 6) {
      // From QP 36 up the scale only grows, so the product is shifted left modulo 2^16; QP 51
      // shifts by 2.
      Store(pDct + i, _mm256_sll_epi16(_mm256_mullo_epi16(c, s), _mm_cvtsi32_si128(q - 6)));
      continue;
    }
    // The two halves of the signed 32-bit products, joined again by the unpacks below.
    const __m256i lo = _mm256_mullo_epi16(c, s), hi = _mm256_mulhi_epi16(c, s);
    const __m256i round = _mm256_set1_epi32(1 << (5 - q));
    const __m128i shift = _mm_cvtsi32_si128(6 - q);
    __m256i p0 = _mm256_sra_epi32(_mm256_add_epi32(_mm256_unpacklo_epi16(lo, hi), round), shift);
    __m256i p1 = _mm256_sra_epi32(_mm256_add_epi32(_mm256_unpackhi_epi16(lo, hi), round), shift);
    // Sign-extends the low 16 bits so that packs cannot saturate: 40000 becomes -25536, not 32767.
    p0 = _mm256_srai_epi32(_mm256_slli_epi32(p0, 16), 16);
    p1 = _mm256_srai_epi32(_mm256_slli_epi32(p1, 16), 16);
    // unpack/pack work within lanes, so the order comes back as it was.
    Store(pDct + i, _mm256_packs_epi32(p0, p1));
  }
  _mm256_zeroupper();
}
