// Quantisation, dequantisation and the luma DC Hadamard transform, eight
// coefficients per register.
#include <emmintrin.h>

#include <cstddef>

#include "codec/h264/common/x86/recon_kernels.h"

namespace {

// Quantises, rescales and Hadamard-transforms H.264 luma coefficients with SSE2, eight 16-bit
// values per register. The 4x4 quantisers run through one helper that strips the sign, scales the
// magnitude and restores the sign; the 8x8 quantiser repeats those steps with factors per position
// and without the zero mask. The forward DC transform gathers one value from each of sixteen
// blocks and works in 32 bits, while the inverse stays in wrapping 16-bit arithmetic. Apart from
// that gathering transform, the entries overwrite their input.
inline __m128i Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void Store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

// sign(c) * (((|c| + ff) * mf) >> 16), 0 for c = 0. Exact while |c| + ff
// stays within 16 bits unsigned, as the encoder's tables keep it.
inline __m128i QuantLevels(__m128i c, __m128i ff, __m128i mf, __m128i* pMagnitude) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i neg = _mm_cmpgt_epi16(zero, c);
  // Without this mask a zero coefficient would come out as (ff * mf) >> 16, which is not 0 for
  // large offsets.
  const __m128i nonzero = _mm_andnot_si128(_mm_cmpeq_epi16(c, zero), _mm_set1_epi16(-1));
  // Two's complement negation where neg is -1: c = -5 gives 4 after the XOR and 5 after the
  // subtraction. -32768 stays 0x8000 and counts as 32768 in the unsigned steps.
  const __m128i a = _mm_sub_epi16(_mm_xor_si128(c, neg), neg);
  const __m128i q = _mm_and_si128(_mm_mulhi_epu16(_mm_adds_epu16(a, ff), mf), nonzero);
  if (pMagnitude) *pMagnitude = q;
  return _mm_sub_epi16(_mm_xor_si128(q, neg), neg);
}

// Largest of the eight words, in every word.
inline __m128i HorizontalMax(__m128i v) {
  // Folds by halves: swap the 64-bit halves, then neighbouring 32-bit pairs, then neighbouring
  // words. The last swap touches the low half alone, which is enough for a caller that reads the
  // lowest word.
  v = _mm_max_epi16(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_max_epi16(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_max_epi16(v, _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1)));
}

}  // namespace

void VaroQuant4x4_sse2(int16_t* pDct, const uint16_t* pFF, const uint16_t* pMF) {
  const __m128i ff = Load(pFF), mf = Load(pMF);
  for (int i = 0; i < 16; i += 8) Store(pDct + i, QuantLevels(Load(pDct + i), ff, mf, nullptr));
}

// One offset and one multiplier serve all sixteen values, because a block of DC values has no
// per-position weighting.
void VaroQuant4x4Dc_sse2(int16_t* pDct, uint16_t uiFF, uint16_t uiMF) {
  const __m128i ff = _mm_set1_epi16(static_cast<int16_t>(uiFF)), mf = _mm_set1_epi16(static_cast<int16_t>(uiMF));
  for (int i = 0; i < 16; i += 8) Store(pDct + i, QuantLevels(Load(pDct + i), ff, mf, nullptr));
}

void VaroQuantFour4x4_sse2(int16_t* pDct, const uint16_t* pFF, const uint16_t* pMF) {
  const __m128i ff = Load(pFF), mf = Load(pMF);
  for (int i = 0; i < 64; i += 8) Store(pDct + i, QuantLevels(Load(pDct + i), ff, mf, nullptr));
}

void VaroQuantFour4x4Max_sse2(int16_t* pDct, const uint16_t* pFF, const uint16_t* pMF, int16_t* pMax) {
  const __m128i ff = Load(pFF), mf = Load(pMF);
  for (int b = 0; b < 4; ++b) {
    __m128i m0, m1;
    Store(pDct + 16 * b, QuantLevels(Load(pDct + 16 * b), ff, mf, &m0));
    Store(pDct + 16 * b + 8, QuantLevels(Load(pDct + 16 * b + 8), ff, mf, &m1));
    // The comparison is signed, so the magnitudes have to stay below 32768 for the maximum to be
    // right.
    pMax[b] = static_cast<int16_t>(_mm_cvtsi128_si32(HorizontalMax(_mm_max_epi16(m0, m1))));
  }
}

int32_t VaroQuant8x8_sse2(int16_t* pDct, const uint16_t* pMF, const uint16_t* pBias) {
  const __m128i one = _mm_set1_epi16(1);
  __m128i any = _mm_setzero_si128();
  for (int i = 0; i < 64; i += 8) {
    const __m128i c = Load(pDct + i);
    // Zero takes the negative branch, as in the portable form.
    const __m128i neg = _mm_cmpgt_epi16(one, c);
    const __m128i a = _mm_sub_epi16(_mm_xor_si128(c, neg), neg);
    // Offset and multiplier advance with i, one pair for each of the 64 positions.
    const __m128i q = _mm_mulhi_epu16(_mm_adds_epu16(a, Load(pBias + i)), Load(pMF + i));
    const __m128i l = _mm_sub_epi16(_mm_xor_si128(q, neg), neg);
    Store(pDct + i, l);
    any = _mm_or_si128(any, l);
  }
  // The compare gives 0xFFFF in words that no level touched, so a full byte mask means the whole
  // block is zero and the result is 0.
  return _mm_movemask_epi8(_mm_cmpeq_epi16(any, _mm_setzero_si128())) != 0xFFFF;
}

void VaroTransformHadamard4x4Dc_sse2(int16_t* pLumaDc, const int16_t* pDct) {
  // DC rows in raster order of the 4x4 grid of blocks (blocks in quadrant order).
  static constexpr uint8_t kRow[4][4] = {{0, 1, 4, 5}, {2, 3, 6, 7}, {8, 9, 12, 13}, {10, 11, 14, 15}};
  __m128i r[4];
  for (int y = 0; y < 4; ++y) {
    // Element 0 of a 16-value block is its DC. Row 0 of the grid reads blocks 0, 1, 4 and 5, so
    // block 4 lands in column 2.
    r[y] = _mm_setr_epi32(pDct[16 * kRow[y][0]], pDct[16 * kRow[y][1]], pDct[16 * kRow[y][2]], pDct[16 * kRow[y][3]]);
  }
  for (int pass = 0; pass < 2; ++pass) {
    // Each pass transforms down the columns and then transposes, so two passes cover both
    // directions and restore the original orientation.
    const __m128i s01 = _mm_add_epi32(r[0], r[1]), d01 = _mm_sub_epi32(r[0], r[1]);
    const __m128i s23 = _mm_add_epi32(r[2], r[3]), d23 = _mm_sub_epi32(r[2], r[3]);
    __m128i y0 = _mm_add_epi32(s01, s23), y1 = _mm_sub_epi32(s01, s23);
    __m128i y2 = _mm_sub_epi32(d01, d23), y3 = _mm_add_epi32(d01, d23);
    // Transpose the 4x4 of 32-bit values.
    const __m128i t0 = _mm_unpacklo_epi32(y0, y1), t1 = _mm_unpacklo_epi32(y2, y3);
    const __m128i t2 = _mm_unpackhi_epi32(y0, y1), t3 = _mm_unpackhi_epi32(y2, y3);
    r[0] = _mm_unpacklo_epi64(t0, t1);
    r[1] = _mm_unpackhi_epi64(t0, t1);
    r[2] = _mm_unpacklo_epi64(t2, t3);
    r[3] = _mm_unpackhi_epi64(t2, t3);
  }
  const __m128i one = _mm_set1_epi32(1);
  // Halves with rounding, (x + 1) >> 1: -3 gives -1. Sixteen inputs of 32767 sum to 524272, which
  // is why the passes need 32 bits and why the pack has to saturate.
  for (int y = 0; y < 4; ++y) r[y] = _mm_srai_epi32(_mm_add_epi32(r[y], one), 1);
  Store(pLumaDc, _mm_packs_epi32(r[0], r[1]));
  Store(pLumaDc + 8, _mm_packs_epi32(r[2], r[3]));
}

void VaroDequant4x4_sse2(int16_t* pRes, const uint16_t* pMF) {
  const __m128i mf = Load(pMF);
  // The eight scales cover two rows and are used again for the other two; products keep their low
  // 16 bits.
  Store(pRes, _mm_mullo_epi16(Load(pRes), mf));
  Store(pRes + 8, _mm_mullo_epi16(Load(pRes + 8), mf));
}

void VaroDequantFour4x4_sse2(int16_t* pRes, const uint16_t* pMF) {
  const __m128i mf = Load(pMF);
  for (int i = 0; i < 64; i += 8) Store(pRes + i, _mm_mullo_epi16(Load(pRes + i), mf));
}

namespace {

// Low 16 bits of eight 32-bit table entries.
inline __m128i LowWords(const int32_t* p) {
  // Shifting up and back sign-extends the low half, so the saturating pack passes it through
  // unchanged.
  const __m128i a = _mm_srai_epi32(_mm_slli_epi32(Load(p), 16), 16);
  const __m128i b = _mm_srai_epi32(_mm_slli_epi32(Load(p + 4), 16), 16);
  return _mm_packs_epi32(a, b);
}

}  // namespace

void VaroDequant8x8_sse2(int16_t* pDct, const int32_t (*pTable)[64], int32_t iQp) {
  const int32_t q = iQp / 6;
  const int32_t* d = pTable[iQp % 6];
  if (q >= 6) {
    // A QP of 36 or more has no fraction to round, so the product is shifted left in 16 bits; QP
    // 36 to 41 shift by 0.
    const __m128i shift = _mm_cvtsi32_si128(q - 6);
    for (int i = 0; i < 64; i += 8) {
      Store(pDct + i, _mm_sll_epi16(_mm_mullo_epi16(Load(pDct + i), LowWords(d + i)), shift));
    }
    return;
  }
  // Scales below 32768: signed 16 x 16-bit products widened to 32 bits.
  const __m128i round = _mm_set1_epi32(1 << (5 - q));
  // Below QP 36 the scale carries 6 - q fraction bits. At QP 11 a level of 1 with scale 576 gives
  // (576 + 16) >> 5 = 18.
  const __m128i shift = _mm_cvtsi32_si128(6 - q);
  for (int i = 0; i < 64; i += 8) {
    const __m128i c = Load(pDct + i), s = LowWords(d + i);
    const __m128i lo = _mm_mullo_epi16(c, s), hi = _mm_mulhi_epi16(c, s);
    __m128i p0 = _mm_sra_epi32(_mm_add_epi32(_mm_unpacklo_epi16(lo, hi), round), shift);
    __m128i p1 = _mm_sra_epi32(_mm_add_epi32(_mm_unpackhi_epi16(lo, hi), round), shift);
    // Keep the low 16 bits, as the portable form does.
    p0 = _mm_srai_epi32(_mm_slli_epi32(p0, 16), 16);
    p1 = _mm_srai_epi32(_mm_slli_epi32(p1, 16), 16);
    Store(pDct + i, _mm_packs_epi32(p0, p1));
  }
}

void VaroDequantIHadamard4x4_sse2(int16_t* pRes, uint16_t uiMF) {
  // Scale first: modulo 2^16 the order of scaling and transform is free.
  const __m128i mf = _mm_set1_epi16(static_cast<int16_t>(uiMF));
  const __m128i a = _mm_mullo_epi16(Load(pRes), mf), b = _mm_mullo_epi16(Load(pRes + 8), mf);
  // Each register holds one row in its low four words. The high words are leftovers that the low
  // unpacks in the transpose ignore.
  __m128i r[4] = {a, _mm_unpackhi_epi64(a, a), b, _mm_unpackhi_epi64(b, b)};
  for (int pass = 0; pass < 2; ++pass) {
    const __m128i s01 = _mm_add_epi16(r[0], r[1]), d01 = _mm_sub_epi16(r[0], r[1]);
    const __m128i s23 = _mm_add_epi16(r[2], r[3]), d23 = _mm_sub_epi16(r[2], r[3]);
    const __m128i y0 = _mm_add_epi16(s01, s23), y1 = _mm_sub_epi16(s01, s23);
    const __m128i y2 = _mm_sub_epi16(d01, d23), y3 = _mm_add_epi16(d01, d23);
    // Transpose the 4x4 of words held in the low halves.
    const __m128i t0 = _mm_unpacklo_epi16(y0, y1), t1 = _mm_unpacklo_epi16(y2, y3);
    const __m128i c01 = _mm_unpacklo_epi32(t0, t1), c23 = _mm_unpackhi_epi32(t0, t1);
    r[0] = c01;
    r[1] = _mm_unpackhi_epi64(c01, c01);
    r[2] = c23;
    r[3] = _mm_unpackhi_epi64(c23, c23);
  }
  Store(pRes, _mm_unpacklo_epi64(r[0], r[1]));
  Store(pRes + 8, _mm_unpacklo_epi64(r[2], r[3]));
}
