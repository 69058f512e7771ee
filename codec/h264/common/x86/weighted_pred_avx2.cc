// Weighted prediction, AVX2: two rows of a step in one 32-byte vector, the
// first row in the lower half.
#include <immintrin.h>

#include <cstring>

#include "codec/h264/common/x86/weighted_pred_kernels.h"

namespace {

// The copy reads exactly 4 bytes at any alignment, and the remaining lanes become zero.
inline __m128i Load4(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}
inline __m128i Load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store4(uint8_t* p, __m128i v) {
  const int32_t x = _mm_cvtsi128_si32(v);
  std::memcpy(p, &x, 4);
}
// Rows r0 (lower half) and r1 (upper half).
inline __m256i Pair(__m128i r0, __m128i r1) { return _mm256_inserti128_si256(_mm256_castsi128_si256(r0), r1, 1); }
// Samples of rows r0 and r1 widened to 16-bit lanes.
inline __m256i Widen(__m128i r0, __m128i r1) { return Pair(_mm_cvtepu8_epi16(r0), _mm_cvtepu8_epi16(r1)); }

// Computes ((s * scale + 128) >> 8) + addend per 16-bit lane. The rounding multiply shifts right
// by 15, so a left shift of 7 on one factor leaves the net shift of 8. For s = 100 and scale = 96,
// 9600 / 256 = 37.5 rounds to 38.
struct RoundingMul {
  __m256i scale, addend;
  bool shortcut;
  explicit RoundingMul(const PixelWeightRecord* r) {
    // The same eight entries go to both halves, so the two rows of a step get identical weights
    // column by column.
    scale = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r->scale)));
    addend = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r->addend)));
    shortcut = reinterpret_cast<const uint8_t*>(r)[1] == 0;
    // Moving the shift from the samples to the scale saves one shift per vector and gives the same
    // product, provided scale << 7 fits 16 bits. Shifting the samples instead always fits: 255 <<
    // 7 = 32640.
    if (shortcut) scale = _mm256_slli_epi16(scale, 7);
  }
  __m256i operator()(__m256i s) const {
    if (!shortcut) s = _mm256_slli_epi16(s, 7);
    return _mm256_add_epi16(_mm256_mulhrs_epi16(s, scale), addend);
  }
};

// Handles widths 8, 16 and 20, two rows per pass, so h must be positive and even. Column c uses
// weight lane c mod 8.
template <int W>
void WeightRoundingMul(uint8_t* d, intptr_t ds, const uint8_t* s, intptr_t ss, const PixelWeightRecord* rec,
                       int32_t h) {
  const RoundingMul f(rec);
  do {
    uint8_t* d1 = d + ds;
    const uint8_t* s1 = s + ss;
    if (W == 8) {
      const __m256i v = f(Widen(Load8(s), Load8(s1)));
      // Packing clamps to 0..255 and works within each 128-bit half, so row 0 stays in the lower
      // half and row 1 in the upper.
      const __m256i p = _mm256_packus_epi16(v, v);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm256_castsi256_si128(p));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(d1), _mm256_extracti128_si256(p, 1));
    } else {
      const __m128i a = Load16(s), b = Load16(s1);
      const __m256i lo = f(Widen(a, b));
      // The byte shift brings columns 8 to 15 down to where the widening reads them.
      const __m256i hi = f(Widen(_mm_srli_si128(a, 8), _mm_srli_si128(b, 8)));
      const __m256i p = _mm256_packus_epi16(lo, hi);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm256_castsi256_si128(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d1), _mm256_extracti128_si256(p, 1));
      if (W == 20) {  // columns 16-19 take lanes 0-3
        const __m256i t = f(Widen(Load4(s + 16), Load4(s1 + 16)));
        const __m256i q = _mm256_packus_epi16(t, t);
        // Four-byte stores leave the destination beyond column 19 untouched.
        Store4(d + 16, _mm256_castsi256_si128(q));
        Store4(d1 + 16, _mm256_extracti128_si256(q, 1));
      }
    }
    d += 2 * ds;
    s += 2 * ss;
    h -= 2;
  } while (h > 0);
}

}  // namespace

LUMEN_PIXEL_BIAVG_BODY(PixelBiWeightWidth16_avx2) {
  const uint8_t w8 = static_cast<uint8_t>(iWeight);
  const uint8_t w2 = static_cast<uint8_t>(64 - w8);
  // Each 16-bit lane holds the byte pair (w, 64 - w), matching the interleaved samples of a and b.
  // The multiply reads the weights as signed bytes, so iWeight = -20 works as -20 and 84.
  const __m256i pair = _mm256_set1_epi16(static_cast<int16_t>(w8 | (w2 << 8)));
  const __m256i k512 = _mm256_set1_epi16(512);
  do {
    const __m256i a = Pair(Load16(pSrc1), Load16(pSrc1 + iSrc1Stride));
    const __m256i b = Pair(Load16(pSrc2), Load16(pSrc2 + iSrc2Stride));
    // Multiplying by 512 with rounding equals (x + 32) >> 6. With weight 20, a = 100 and b = 50:
    // 2000 + 2200 = 4200, giving 66.
    const __m256i lo = _mm256_mulhrs_epi16(_mm256_maddubs_epi16(_mm256_unpacklo_epi8(a, b), pair), k512);
    const __m256i hi = _mm256_mulhrs_epi16(_mm256_maddubs_epi16(_mm256_unpackhi_epi8(a, b), pair), k512);
    const __m256i p = _mm256_packus_epi16(lo, hi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pDst), _mm256_castsi256_si128(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pDst + iDstStride), _mm256_extracti128_si256(p, 1));
    pDst += 2 * iDstStride;
    pSrc1 += 2 * iSrc1Stride;
    pSrc2 += 2 * iSrc2Stride;
    iHeight -= 2;
  } while (iHeight > 0);
  // Clears the upper register halves so that later legacy SSE code pays no transition penalty.
  _mm256_zeroupper();
}

// At weight 32 the formula (32a + 32b + 32) >> 6 reduces to (a + b + 1) >> 1, so the plain average
// gives the same samples with less work.
LUMEN_PIXEL_BIAVG_ENTRY(PixelAvg16x16_avx2) {
  if (iWeight == 32)
    PixelAvgPlainWidth16_avx(pDst, iDstStride, pSrc1, iSrc1Stride, pSrc2, iSrc2Stride, iWeight, 16);
  else
    PixelBiWeightWidth16_avx2(pDst, iDstStride, pSrc1, iSrc1Stride, pSrc2, iSrc2Stride, iWeight, 16);
}
LUMEN_PIXEL_BIAVG_ENTRY(PixelAvg16x8_avx2) {
  if (iWeight == 32)
    PixelAvgPlainWidth16_avx(pDst, iDstStride, pSrc1, iSrc1Stride, pSrc2, iSrc2Stride, iWeight, 8);
  else
    PixelBiWeightWidth16_avx2(pDst, iDstStride, pSrc1, iSrc1Stride, pSrc2, iSrc2Stride, iWeight, 8);
}

// Forwards the parameters by name, so it works just inside bodies whose parameters carry these
// names.
#define WEIGHT_ARGS pDst, iDstStride, pSrc, iSrcStride, pWeight, iHeight
LUMEN_PIXEL_WEIGHT(PixelWeightWidth8_avx2) {
  WeightRoundingMul<8>(WEIGHT_ARGS);
  _mm256_zeroupper();
}
LUMEN_PIXEL_WEIGHT(PixelWeightWidth16_avx2) {
  WeightRoundingMul<16>(WEIGHT_ARGS);
  _mm256_zeroupper();
}
LUMEN_PIXEL_WEIGHT(PixelWeightWidth20_avx2) {
  WeightRoundingMul<20>(WEIGHT_ARGS);
  _mm256_zeroupper();
}
