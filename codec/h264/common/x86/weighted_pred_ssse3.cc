// Weighted prediction, byte multiply-add and rounding-multiply forms (SSSE3).
#include <tmmintrin.h>

#include <cstring>

#include "codec/h264/common/x86/weighted_pred_kernels.h"

namespace {

// Leaves bytes 4-15 zero, so the unused lanes of a 4-column block are weighted as zero samples and
// never stored.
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
inline void Store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
inline void Store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Byte pair (w8, 64 - w8) in every 16-bit lane, w8 low.
inline __m128i WeightPair(int32_t weight) {
  // Only the low byte of the weight counts. For -32 the bytes are 224 and 64 - 224 = 96 modulo
  // 256, read as signed -32 and 96. At 128 the first byte reads as -128, which is why that weight
  // yields 0 here.
  const uint8_t w8 = static_cast<uint8_t>(weight);
  const uint8_t w2 = static_cast<uint8_t>(64 - w8);
  // The first weight sits in the low byte because the callers interleave the first source into the
  // low byte of each pair; swapping either order would exchange the weights.
  return _mm_set1_epi16(static_cast<int16_t>(w8 | (w2 << 8)));
}

// Up to 8 interleaved pairs: ((a*w8 + b*w2) sat16 + 32) >> 6 via the
// rounding multiply-high by 512.
inline __m128i BiWeightPairs(__m128i ab, __m128i pair) {
  // The operand order matters: maddubs takes samples as unsigned and weights as signed. The
  // multiply by 512 computes (x * 512 + 16384) >> 15, which equals (x + 32) >> 6. With a = 77, b =
  // 200, w = 64, x is 4928 and the result is 77.
  return _mm_mulhrs_epi16(_mm_maddubs_epi16(ab, pair), _mm_set1_epi16(512));
}

// Byte-form counterpart of the 16-bit lane bodies: each 16-bit lane of the interleaved input holds
// one sample from each source. At least one pair of rows is written, whatever the height.
template <int W>
void BiWeightBytes(uint8_t* d, intptr_t ds, const uint8_t* a, intptr_t as, const uint8_t* b, intptr_t bs,
                   int32_t weight, int32_t h) {
  const __m128i pair = WeightPair(weight);
  do {
    for (int r = 0; r < 2; ++r) {
      uint8_t* dr = d + r * ds;
      const uint8_t* ar = a + r * as;
      const uint8_t* br = b + r * bs;
      if (W == 4) {
        const __m128i v = BiWeightPairs(_mm_unpacklo_epi8(Load4(ar), Load4(br)), pair);
        Store4(dr, _mm_packus_epi16(v, v));
      } else if (W == 8) {
        const __m128i v = BiWeightPairs(_mm_unpacklo_epi8(Load8(ar), Load8(br)), pair);
        Store8(dr, _mm_packus_epi16(v, v));
      } else {
        // Both rows are loaded before the store, since the low and high halves are weighted
        // separately from the same two vectors.
        const __m128i va = Load16(ar), vb = Load16(br);
        Store16(dr, _mm_packus_epi16(BiWeightPairs(_mm_unpacklo_epi8(va, vb), pair),
                                     BiWeightPairs(_mm_unpackhi_epi8(va, vb), pair)));
      }
    }
    d += 2 * ds;
    a += 2 * as;
    b += 2 * bs;
    h -= 2;
  } while (h > 0);
}

// Rounding-multiply weighting of 8 widened samples.
struct RoundingMul {
  // Holds the record prepared once per call. When the shortcut is set, scale already contains the
  // factor 128 that would otherwise be applied to each group of samples.
  __m128i scale, addend;
  bool shortcut;
  RoundingMul(const PixelWeightRecord* r, bool fourLanes) {
    scale = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r->scale));
    addend = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r->addend));
    if (fourLanes) {
      scale = _mm_unpacklo_epi64(scale, scale);
      addend = _mm_unpacklo_epi64(addend, addend);
    }
    // High byte of lane 0 zero: scale 0..255, pre-multiplied by 128 once.
    shortcut = reinterpret_cast<const uint8_t*>(r)[1] == 0;
    // The rounding multiply divides by 32768, so a factor of 128 on either operand gives (s *
    // scale + 128) >> 8. Scale 255 becomes 32640 and fits; 256 would become 32768 and turn
    // negative. Only lane 0 is tested, so if its scale is within 0..255 the other lanes must be as
    // well.
    if (shortcut) scale = _mm_slli_epi16(scale, 7);
  }
  __m128i operator()(__m128i s8) const {
    __m128i s = _mm_unpacklo_epi8(s8, _mm_setzero_si128());
    // Samples can carry the factor for any scale, as 255 * 128 = 32640 fits in a signed lane.
    if (!shortcut) s = _mm_slli_epi16(s, 7);
    // The addition wraps. Scale 32767 with addend 200 takes sample 255 to 32639 + 200 = 32839,
    // which wraps negative and packs to 0. Records from PixelWeightRecordRoundingMul stay within
    // -32768..32512 for the documented ranges and so do not wrap.
    return _mm_add_epi16(_mm_mulhrs_epi16(s, scale), addend);
  }
};

template <int W>
void WeightRoundingMul(uint8_t* d, intptr_t ds, const uint8_t* s, intptr_t ss, const PixelWeightRecord* rec,
                       int32_t h) {
  // Built before the loop, so the record is read once and later changes to it have no effect on
  // this call.
  const RoundingMul f(rec, W == 4);
  do {
    for (int r = 0; r < 2; ++r) {
      uint8_t* dr = d + r * ds;
      const uint8_t* sr = s + r * ss;
      int x = 0;
      for (; x + 8 <= W; x += 8) {
        const __m128i v = f(Load8(sr + x));
        Store8(dr + x, _mm_packus_epi16(v, v));
      }
      // Reached by widths 4 and 20; the closing columns use lanes 0-3 of the prepared scale and
      // addend.
      if (x < W) {
        const __m128i v = f(Load4(sr + x));
        Store4(dr + x, _mm_packus_epi16(v, v));
      }
    }
    d += 2 * ds;
    s += 2 * ss;
    h -= 2;
  } while (h > 0);
}

}  // namespace

#define BODY_ARGS pDst, iDstStride, pSrc1, iSrc1Stride, pSrc2, iSrc2Stride
LUMEN_PIXEL_BIAVG_BODY(PixelBiWeightWidth4_ssse3) { BiWeightBytes<4>(BODY_ARGS, iWeight, iHeight); }
LUMEN_PIXEL_BIAVG_BODY(PixelBiWeightWidth8_ssse3) { BiWeightBytes<8>(BODY_ARGS, iWeight, iHeight); }
LUMEN_PIXEL_BIAVG_BODY(PixelBiWeightWidth16_ssse3) { BiWeightBytes<16>(BODY_ARGS, iWeight, iHeight); }

// The plain bodies come from the SSE2 source, so this file has to be linked together with it.
#define BIAVG_ENTRY(name, h, weighted, plain)                                       \
  LUMEN_PIXEL_BIAVG_ENTRY(name) {                                                   \
    if (iWeight == 32)                                                              \
      plain(BODY_ARGS, iWeight, h);                                                 \
    else                                                                            \
      weighted(BODY_ARGS, iWeight, h);                                              \
  }
// Alignment of the second source picks between two plain bodies that both compute the rounding
// average, so it affects the path and not the samples.
#define BIAVG_ENTRY16(name, h)                                                 \
  LUMEN_PIXEL_BIAVG_ENTRY(name) {                                              \
    if (iWeight != 32)                                                         \
      PixelBiWeightWidth16_ssse3(BODY_ARGS, iWeight, h);                       \
    else if ((reinterpret_cast<uintptr_t>(pSrc2) & 15) == 0)                   \
      PixelAvgPlainWidth16_sse2(BODY_ARGS, iWeight, h);                        \
    else                                                                       \
      PixelAvgPlainWidth16_mmx(BODY_ARGS, iWeight, h);                         \
  }
// The heights given here are all multiples of two, matching the row pairs that the bodies write.
BIAVG_ENTRY16(PixelAvg16x16_ssse3, 16)
BIAVG_ENTRY16(PixelAvg16x8_ssse3, 8)
BIAVG_ENTRY(PixelAvg8x16_ssse3, 16, PixelBiWeightWidth8_ssse3, PixelAvgPlainWidth8_mmx)
BIAVG_ENTRY(PixelAvg8x8_ssse3, 8, PixelBiWeightWidth8_ssse3, PixelAvgPlainWidth8_mmx)
BIAVG_ENTRY(PixelAvg8x4_ssse3, 4, PixelBiWeightWidth8_ssse3, PixelAvgPlainWidth8_mmx)
BIAVG_ENTRY(PixelAvg4x16_ssse3, 16, PixelBiWeightWidth4_ssse3, PixelAvgPlainWidth4_mmx)
BIAVG_ENTRY(PixelAvg4x8_ssse3, 8, PixelBiWeightWidth4_ssse3, PixelAvgPlainWidth4_mmx)
BIAVG_ENTRY(PixelAvg4x4_ssse3, 4, PixelBiWeightWidth4_ssse3, PixelAvgPlainWidth4_mmx)
BIAVG_ENTRY(PixelAvg4x2_ssse3, 2, PixelBiWeightWidth4_ssse3, PixelAvgPlainWidth4_mmx)

#define WEIGHT_ARGS pDst, iDstStride, pSrc, iSrcStride, pWeight, iHeight
LUMEN_PIXEL_WEIGHT(PixelWeightWidth4_ssse3) { WeightRoundingMul<4>(WEIGHT_ARGS); }
LUMEN_PIXEL_WEIGHT(PixelWeightWidth8_ssse3) { WeightRoundingMul<8>(WEIGHT_ARGS); }
LUMEN_PIXEL_WEIGHT(PixelWeightWidth16_ssse3) { WeightRoundingMul<16>(WEIGHT_ARGS); }
// Takes 8 + 8 + 4 columns, so columns 16-19 use the same record lanes as columns 0-3.
LUMEN_PIXEL_WEIGHT(PixelWeightWidth20_ssse3) { WeightRoundingMul<20>(WEIGHT_ARGS); }
