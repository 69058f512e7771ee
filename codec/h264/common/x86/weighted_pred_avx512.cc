// Bi-weighted averages on 512-bit (16-wide, four rows per vector) and
// 256-bit (8-wide, four rows per vector) registers.
#include <immintrin.h>

#include "codec/h264/common/x86/weighted_pred_kernels.h"

namespace {

inline __m128i Load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
// Packs the weight of the first source in the low byte and 64 minus it in the high byte: 20 gives
// bytes 20 and 44, the word 0x2C14. Negative weights survive as two's complement bytes, which the
// multiply-add reads as signed.
inline int16_t PairWord(int32_t weight) {
  const uint8_t w8 = static_cast<uint8_t>(weight);
  const uint8_t w2 = static_cast<uint8_t>(64 - w8);
  return static_cast<int16_t>(w8 | (w2 << 8));
}
// Four 16-byte rows, row k in 128-bit lane k.
inline __m512i Rows4(const uint8_t* p, intptr_t s) {
  // The zero extension gives the upper lanes a defined value before the three inserts replace
  // them.
  __m512i v = _mm512_zextsi128_si512(Load16(p));
  v = _mm512_inserti32x4(v, Load16(p + s), 1);
  v = _mm512_inserti32x4(v, Load16(p + 2 * s), 2);
  return _mm512_inserti32x4(v, Load16(p + 3 * s), 3);
}

}  // namespace

// Handles four rows per pass, so iHeight must be a positive multiple of 4. The body runs once
// before the height is tested.
LUMEN_PIXEL_BIAVG_BODY(PixelBiWeightWidth16_avx512) {
  const __m512i pair = _mm512_set1_epi16(PairWord(iWeight));
  const __m512i k512 = _mm512_set1_epi16(512);
  do {
    const __m512i a = Rows4(pSrc1, iSrc1Stride), b = Rows4(pSrc2, iSrc2Stride);
    // Interleave, multiply-add and pack all act within 128-bit lanes, so lane k holds row k from
    // load to store and no permute is needed. The multiply by 512 rounds as (x + 32) >> 6.
    const __m512i lo = _mm512_mulhrs_epi16(_mm512_maddubs_epi16(_mm512_unpacklo_epi8(a, b), pair), k512);
    const __m512i hi = _mm512_mulhrs_epi16(_mm512_maddubs_epi16(_mm512_unpackhi_epi8(a, b), pair), k512);
    // Unsigned saturation clamps results outside 0..255, which a negative weight can produce.
    const __m512i p = _mm512_packus_epi16(lo, hi);
    // Mask 0xF keeps all four 32-bit parts, so this is a whole 16-byte row.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pDst), _mm512_maskz_extracti32x4_epi32(0xF, p, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pDst + iDstStride), _mm512_maskz_extracti32x4_epi32(0xF, p, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pDst + 2 * iDstStride), _mm512_maskz_extracti32x4_epi32(0xF, p, 2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pDst + 3 * iDstStride), _mm512_maskz_extracti32x4_epi32(0xF, p, 3));
    pDst += 4 * iDstStride;
    pSrc1 += 4 * iSrc1Stride;
    pSrc2 += 4 * iSrc2Stride;
    iHeight -= 4;
  } while (iHeight > 0);
  _mm256_zeroupper();
}

// Rows 0 and 2 in one vector, rows 1 and 3 in the other: after interleaving
// and packing, the halves hold rows 0 and 1, then rows 2 and 3.
LUMEN_PIXEL_BIAVG_BODY(PixelBiWeightWidth8_avx512) {
  const __m256i pair = _mm256_set1_epi16(PairWord(iWeight));
  const __m256i k512 = _mm256_set1_epi16(512);
  // Loads the row at p and the one two strides below; called with p advanced by one stride it
  // yields rows 1 and 3.
  auto rows02 = [](const uint8_t* p, intptr_t s) {
    return _mm256_inserti32x4(_mm256_zextsi128_si256(Load8(p)), Load8(p + 2 * s), 1);
  };
  do {
    const __m256i a02 = rows02(pSrc1, iSrc1Stride), a13 = rows02(pSrc1 + iSrc1Stride, iSrc1Stride);
    const __m256i b02 = rows02(pSrc2, iSrc2Stride), b13 = rows02(pSrc2 + iSrc2Stride, iSrc2Stride);
    // The low interleave is enough, since each half carries just 8 samples; they fill its eight
    // 16-bit lanes.
    const __m256i r02 = _mm256_mulhrs_epi16(_mm256_maddubs_epi16(_mm256_unpacklo_epi8(a02, b02), pair), k512);
    const __m256i r13 = _mm256_mulhrs_epi16(_mm256_maddubs_epi16(_mm256_unpacklo_epi8(a13, b13), pair), k512);
    const __m256i p = _mm256_packus_epi16(r02, r13);  // rows 0,1 | rows 2,3
    const __m128i p01 = _mm256_castsi256_si128(p), p23 = _mm256_extracti128_si256(p, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pDst), p01);
    // Row 1 sits in the upper 8 bytes of the half and must be moved down, because the store writes
    // the low 8 bytes.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pDst + iDstStride), _mm_unpackhi_epi64(p01, p01));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pDst + 2 * iDstStride), p23);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pDst + 3 * iDstStride), _mm_unpackhi_epi64(p23, p23));
    pDst += 4 * iDstStride;
    pSrc1 += 4 * iSrc1Stride;
    pSrc2 += 4 * iSrc2Stride;
    iHeight -= 4;
  } while (iHeight > 0);
  _mm256_zeroupper();
}

// Defines a fixed-height entry that chooses the body by weight. Weight 32 goes to the plain
// average, which gives the same result because (32a + 32b + 32) >> 6 equals (a + b + 1) >> 1.
#define BIAVG_ENTRY(name, h, weighted, plain)                                            \
  LUMEN_PIXEL_BIAVG_ENTRY(name) {                                                        \
    if (iWeight == 32)                                                                   \
      plain(pDst, iDstStride, pSrc1, iSrc1Stride, pSrc2, iSrc2Stride, iWeight, h);       \
    else                                                                                 \
      weighted(pDst, iDstStride, pSrc1, iSrc1Stride, pSrc2, iSrc2Stride, iWeight, h);    \
  }
// Heights passed here must be multiples of 4 to suit the four-row weighted bodies; a height of 4
// takes a single pass. The 8-wide entries use the MMX plain average, the 16-wide ones the AVX one.
BIAVG_ENTRY(PixelAvg16x16_avx512, 16, PixelBiWeightWidth16_avx512, PixelAvgPlainWidth16_avx)
BIAVG_ENTRY(PixelAvg16x8_avx512, 8, PixelBiWeightWidth16_avx512, PixelAvgPlainWidth16_avx)
BIAVG_ENTRY(PixelAvg8x16_avx512, 16, PixelBiWeightWidth8_avx512, PixelAvgPlainWidth8_mmx)
BIAVG_ENTRY(PixelAvg8x8_avx512, 8, PixelBiWeightWidth8_avx512, PixelAvgPlainWidth8_mmx)
BIAVG_ENTRY(PixelAvg8x4_avx512, 4, PixelBiWeightWidth8_avx512, PixelAvgPlainWidth8_mmx)
