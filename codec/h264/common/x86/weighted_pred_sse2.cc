// Weighted prediction: the "_mmx" forms (on the low 8 bytes of the vector
// registers, so no MMX state is left behind) and the SSE2 forms.
#include <emmintrin.h>

#include <cstring>

#include "codec/h264/common/x86/weighted_pred_kernels.h"

namespace {

// Goes through memcpy because the address may be unaligned, and touches exactly 4 bytes. The other
// 12 bytes of the vector come back as zero.
inline __m128i Load4(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}
inline __m128i Load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
// Writes only the low 4 bytes of the vector, so a 4-column block leaves column 4 onwards
// untouched.
inline void Store4(uint8_t* p, __m128i v) {
  const int32_t x = _mm_cvtsi128_si32(v);
  std::memcpy(p, &x, 4);
}
inline void Store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
inline void Store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Bi-weighted samples of 8 widened pairs in 16-bit lanes (wrap-around).
inline __m128i BiWeight16(__m128i a, __m128i b, __m128i w, __m128i w2) {
  // Interleaving with zero widens the low 8 bytes of each source to 16-bit lanes holding 0..255,
  // ready for the signed multiply.
  const __m128i z = _mm_setzero_si128();
  // For weights -64..128 the final sum fits in 16 bits: the peak is a = 255, b = 0, w = 128,
  // giving 32640 + 32 = 32672. A weight of 200 with the same samples gives 51000 and wraps
  // negative.
  const __m128i s = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(a, z), w),
                                                _mm_mullo_epi16(_mm_unpacklo_epi8(b, z), w2)),
                                  _mm_set1_epi16(32));
  // The shift is arithmetic, so a negative sum stays negative until the caller's packus turns it
  // into 0. With a = 255, b = 0, w = -32 the sum -8128 shifts to -127 and stores as 0; with the
  // samples swapped, 24512 shifts to 383 and stores as 255.
  return _mm_srai_epi16(s, 6);
}

// Shared by the "_mmx" and SSE2 weighted bodies, which therefore give identical results. The
// height is tested only after a pair of rows is done, so an odd or non-positive height is rounded
// up to the next whole pair: 1 writes two rows, 3 writes four.
template <int W>
void BiWeightLanes(uint8_t* d, intptr_t ds, const uint8_t* a, intptr_t as, const uint8_t* b, intptr_t bs,
                   int32_t weight, int32_t h) {
  const __m128i w = _mm_set1_epi16(static_cast<int16_t>(weight));
  // The second weight is derived in the 16-bit lanes, after truncation of the first, so the two
  // add up to 64 modulo 65536 for any input weight.
  const __m128i w2 = _mm_sub_epi16(_mm_set1_epi16(64), w);
  do {
    for (int r = 0; r < 2; ++r) {
      uint8_t* dr = d + r * ds;
      const uint8_t* ar = a + r * as;
      const uint8_t* br = b + r * bs;
      if (W == 4) {
        // The second pack operand is only filler: it lands in the upper 8 bytes, which Store4 does
        // not write.
        Store4(dr, _mm_packus_epi16(BiWeight16(Load4(ar), Load4(br), w, w2), w));
      } else {
        // Width 16 is done as two independent 8-column groups, each loaded in full before its
        // result is stored.
        for (int x = 0; x < W; x += 8) {
          const __m128i v = BiWeight16(Load8(ar + x), Load8(br + x), w, w2);
          Store8(dr + x, _mm_packus_epi16(v, v));
        }
      }
    }
    d += 2 * ds;
    a += 2 * as;
    b += 2 * bs;
    h -= 2;
  } while (h > 0);
}

// The byte average computes (a + b + 1) >> 1, which is what the weighted formula reduces to at w =
// 32: (32a + 32b + 32) >> 6. For a = 0, b = 1 both give 1. The result does not depend on the
// alignment of any pointer, as the loads and stores are unaligned ones.
template <int W>
void PlainAvg(uint8_t* d, intptr_t ds, const uint8_t* a, intptr_t as, const uint8_t* b, intptr_t bs, int32_t h) {
  do {
    for (int r = 0; r < 2; ++r) {
      uint8_t* dr = d + r * ds;
      const uint8_t* ar = a + r * as;
      const uint8_t* br = b + r * bs;
      // Only the second source is loaded 8 bytes wide at width 4, so its last row needs 4 readable
      // bytes beyond the block. The extra averaged bytes are dropped by Store4.
      if (W == 4)
        Store4(dr, _mm_avg_epu8(Load4(ar), Load8(br)));
      else if (W == 8)
        Store8(dr, _mm_avg_epu8(Load8(ar), Load8(br)));
      else if (W == 16)
        Store16(dr, _mm_avg_epu8(Load16(ar), Load16(br)));
    }
    d += 2 * ds;
    a += 2 * as;
    b += 2 * bs;
    h -= 2;
  } while (h > 0);
}

// Multiply-add-shift weighting of 8 widened samples.
inline __m128i MulAddShift(__m128i s8, __m128i scale, __m128i addend, __m128i shift) {
  // The product keeps its low 16 bits. Scales -128..127 stay exact, from 255 * -128 = -32640 to
  // 255 * 127 = 32385; larger scales can wrap.
  const __m128i p = _mm_mullo_epi16(_mm_unpacklo_epi8(s8, _mm_setzero_si128()), scale);
  // The addition must saturate rather than wrap. For s = 255, scale 127, addend 16320 and shift 7
  // the true sum 48705 is held at 32767, which shifts to 255; a wrapped sum would be negative and
  // store as 0. A shift count above 15 fills each lane with its sign bit.
  return _mm_sra_epi16(_mm_adds_epi16(p, addend), shift);
}

// Lanes are read as 8 (kLanes 8) or as lanes 0-3 repeated (kLanes 4).
template <int kLanes>
void LoadRecord(const PixelWeightRecord* r, __m128i* scale, __m128i* addend) {
  *scale = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r->scale));
  *addend = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r->addend));
  // Doubling the low half makes columns 4-7 of each group reuse lanes 0-3. Both variants still
  // read the full 16 bytes of each array.
  if (kLanes == 4) {
    *scale = _mm_unpacklo_epi64(*scale, *scale);
    *addend = _mm_unpacklo_epi64(*addend, *addend);
  }
}

// Weights W columns by two rows per pass, using the record loaded once before the loop. Because
// each column group is read before it is written, source and destination may be the same block
// with the same stride.
template <int W, int kLanes>
void WeightMulAddShift(uint8_t* d, intptr_t ds, const uint8_t* s, intptr_t ss, const PixelWeightRecord* rec,
                       int32_t h) {
  __m128i scale, addend;
  LoadRecord<kLanes>(rec, &scale, &addend);
  // The count is a run-time value, so it travels in the low 64 bits of a vector; the move clears
  // the bits above the 32-bit shift.
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int32_t>(rec->shift));
  do {
    for (int r = 0; r < 2; ++r) {
      uint8_t* dr = d + r * ds;
      const uint8_t* sr = s + r * ss;
      int x = 0;
      // Each group of 8 starts again at lane 0, so the lane of a column is its index modulo
      // kLanes.
      for (; x + 8 <= W; x += 8) {
        const __m128i v = MulAddShift(Load8(sr + x), scale, addend, shift);
        Store8(dr + x, _mm_packus_epi16(v, v));
      }
      if (x < W) {  // the closing 4 columns take lanes 0-3
        const __m128i v = MulAddShift(Load4(sr + x), scale, addend, shift);
        Store4(dr + x, _mm_packus_epi16(v, v));
      }
    }
    d += 2 * ds;
    s += 2 * ss;
    h -= 2;
  } while (h > 0);
}

// Treats the record as raw bytes, not as scale and addend: its first 16 bytes are the memory of
// the scale array. The op is fixed at compile time by kAdd.
template <int W, int kBytes, bool kAdd>
void Offset(uint8_t* d, intptr_t ds, const uint8_t* s, intptr_t ss, const PixelWeightRecord* rec, int32_t h) {
  const uint8_t* o = reinterpret_cast<const uint8_t*>(rec);
  // The 8-byte forms repeat bytes 0-7 in the upper half, so both variants can share the same
  // operation on a full vector.
  __m128i off = kBytes == 16 ? Load16(o) : _mm_unpacklo_epi64(Load8(o), Load8(o));
  // Both operations saturate per unsigned byte: 200 + 100 gives 255 and 50 - 100 gives 0.
  auto op = [&](__m128i v) { return kAdd ? _mm_adds_epu8(v, off) : _mm_subs_epu8(v, off); };
  do {
    for (int r = 0; r < 2; ++r) {
      uint8_t* dr = d + r * ds;
      const uint8_t* sr = s + r * ss;
      int x = 0;
      if (kBytes == 16)
        for (; x + 16 <= W; x += 16) Store16(dr + x, op(Load16(sr + x)));
      // This loop starts again at offset byte 0. In the 16-byte forms it has nothing to do at the
      // widths instantiated below (4, 16, 20); a new width such as 12 would give columns 8-11
      // bytes 0-3 instead of 8-11.
      for (; x + 8 <= W; x += 8) Store8(dr + x, op(Load8(sr + x)));
      if (x < W) Store4(dr + x, op(Load4(sr + x)));
    }
    d += 2 * ds;
    s += 2 * ss;
    h -= 2;
  } while (h > 0);
}

}  // namespace

// Folds rounding and offset into one addend, since adding o after the shift equals adding o * 2^L
// before it. With w = 64, L = 5, o = 9 the addend is 288 + 16 = 304; sample 100 gives (6400 + 304)
// >> 5 = 209, the same as 200 + 9.
PixelWeightRecord PixelWeightRecordMulAddShift(int32_t iWeight, int32_t iLog2Denom, int32_t iOffset) {
  PixelWeightRecord r{};
  // A zero denominator has no rounding term, and 1 << -1 would be undefined. In the documented
  // ranges the addend lies within -16320..16320, so the cast below loses nothing.
  const int32_t addend = iLog2Denom > 0 ? iOffset * (1 << iLog2Denom) + (1 << (iLog2Denom - 1)) : iOffset;
  for (int i = 0; i < 8; ++i) {
    r.scale[i] = static_cast<int16_t>(iWeight);
    r.addend[i] = static_cast<int16_t>(addend);
  }
  r.shift = static_cast<uint32_t>(iLog2Denom);
  return r;
}

// Scales the weight up to a fixed denominator of 256, so the kernel's constant rounding of 128
// stands for 2^(L-1). With w = 1, L = 1 the scale is 128, and sample 3 gives (384 + 128) >> 8 = 2.
// The shift field stays zero.
PixelWeightRecord PixelWeightRecordRoundingMul(int32_t iWeight, int32_t iLog2Denom, int32_t iOffset) {
  PixelWeightRecord r{};
  for (int i = 0; i < 8; ++i) {
    // The extremes occur at L = 0: -128 * 256 = -32768 and 127 * 256 = 32512, both of which still
    // fit in 16 bits.
    r.scale[i] = static_cast<int16_t>(iWeight * (1 << (8 - iLog2Denom)));
    r.addend[i] = static_cast<int16_t>(iOffset);
  }
  return r;
}

PixelWeightRecord PixelWeightRecordOffset(uint8_t uiOffset) {
  PixelWeightRecord r{};
  // The 16 bytes cover exactly the scale array; addend and shift keep their zeros.
  std::memset(&r, uiOffset, 16);
  return r;
}

// Relies on the parameter names that the declaration macros of the header introduce, so it works
// only inside functions defined through them.
#define BODY_ARGS pDst, iDstStride, pSrc1, iSrc1Stride, pSrc2, iSrc2Stride
LUMEN_PIXEL_BIAVG_BODY(PixelBiWeightWidth4_mmx) { BiWeightLanes<4>(BODY_ARGS, iWeight, iHeight); }
LUMEN_PIXEL_BIAVG_BODY(PixelBiWeightWidth8_mmx) { BiWeightLanes<8>(BODY_ARGS, iWeight, iHeight); }
LUMEN_PIXEL_BIAVG_BODY(PixelBiWeightWidth16_mmx) { BiWeightLanes<16>(BODY_ARGS, iWeight, iHeight); }
LUMEN_PIXEL_BIAVG_BODY(PixelBiWeightWidth8_sse2) { BiWeightLanes<8>(BODY_ARGS, iWeight, iHeight); }
LUMEN_PIXEL_BIAVG_BODY(PixelBiWeightWidth16_sse2) { BiWeightLanes<16>(BODY_ARGS, iWeight, iHeight); }
LUMEN_PIXEL_BIAVG_BODY(PixelAvgPlainWidth4_mmx) {
  (void)iWeight;
  PlainAvg<4>(BODY_ARGS, iHeight); }
LUMEN_PIXEL_BIAVG_BODY(PixelAvgPlainWidth8_mmx) {
  (void)iWeight;
  PlainAvg<8>(BODY_ARGS, iHeight); }
LUMEN_PIXEL_BIAVG_BODY(PixelAvgPlainWidth16_mmx) {
  (void)iWeight;
  // The left 8 columns are finished over the whole height before the right 8 are started.
  PlainAvg<8>(BODY_ARGS, iHeight);
  PlainAvg<8>(pDst + 8, iDstStride, pSrc1 + 8, iSrc1Stride, pSrc2 + 8, iSrc2Stride, iHeight);
}
LUMEN_PIXEL_BIAVG_BODY(PixelAvgPlainWidth16_sse2) {
  (void)iWeight;
  PlainAvg<16>(BODY_ARGS, iHeight); }

// Sending weight 32 to the plain body changes the speed, not the result. The height argument must
// be even, because the bodies write whole row pairs.
#define BIAVG_ENTRY(name, h, weighted, plain)                                       \
  LUMEN_PIXEL_BIAVG_ENTRY(name) {                                                   \
    if (iWeight == 32)                                                              \
      plain(pDst, iDstStride, pSrc1, iSrc1Stride, pSrc2, iSrc2Stride, iWeight, h);    \
    else                                                                            \
      weighted(pDst, iDstStride, pSrc1, iSrc1Stride, pSrc2, iSrc2Stride, iWeight, h); \
  }
// The 16-wide SSE2 entries use the aligned plain average only for an
// aligned second source.
#define BIAVG_ENTRY16(name, h, weighted)                                                    \
  LUMEN_PIXEL_BIAVG_ENTRY(name) {                                                           \
    if (iWeight != 32)                                                                      \
      weighted(pDst, iDstStride, pSrc1, iSrc1Stride, pSrc2, iSrc2Stride, iWeight, h);         \
    else if ((reinterpret_cast<uintptr_t>(pSrc2) & 15) == 0)                                \
      PixelAvgPlainWidth16_sse2(pDst, iDstStride, pSrc1, iSrc1Stride, pSrc2, iSrc2Stride, iWeight, h); \
    else                                                                                    \
      PixelAvgPlainWidth16_mmx(pDst, iDstStride, pSrc1, iSrc1Stride, pSrc2, iSrc2Stride, iWeight, h); \
  }

// The 8-wide SSE2 entries below share the "_mmx" plain body, as there is no separate SSE2 one for
// that width.
BIAVG_ENTRY(PixelAvg16x16_mmx, 16, PixelBiWeightWidth16_mmx, PixelAvgPlainWidth16_mmx)
BIAVG_ENTRY(PixelAvg16x8_mmx, 8, PixelBiWeightWidth16_mmx, PixelAvgPlainWidth16_mmx)
BIAVG_ENTRY(PixelAvg8x16_mmx, 16, PixelBiWeightWidth8_mmx, PixelAvgPlainWidth8_mmx)
BIAVG_ENTRY(PixelAvg8x8_mmx, 8, PixelBiWeightWidth8_mmx, PixelAvgPlainWidth8_mmx)
BIAVG_ENTRY(PixelAvg8x4_mmx, 4, PixelBiWeightWidth8_mmx, PixelAvgPlainWidth8_mmx)
BIAVG_ENTRY(PixelAvg4x16_mmx, 16, PixelBiWeightWidth4_mmx, PixelAvgPlainWidth4_mmx)
BIAVG_ENTRY(PixelAvg4x8_mmx, 8, PixelBiWeightWidth4_mmx, PixelAvgPlainWidth4_mmx)
BIAVG_ENTRY(PixelAvg4x4_mmx, 4, PixelBiWeightWidth4_mmx, PixelAvgPlainWidth4_mmx)
BIAVG_ENTRY(PixelAvg4x2_mmx, 2, PixelBiWeightWidth4_mmx, PixelAvgPlainWidth4_mmx)
BIAVG_ENTRY16(PixelAvg16x16_sse2, 16, PixelBiWeightWidth16_sse2)
BIAVG_ENTRY16(PixelAvg16x8_sse2, 8, PixelBiWeightWidth16_sse2)
BIAVG_ENTRY(PixelAvg8x16_sse2, 16, PixelBiWeightWidth8_sse2, PixelAvgPlainWidth8_mmx)
BIAVG_ENTRY(PixelAvg8x8_sse2, 8, PixelBiWeightWidth8_sse2, PixelAvgPlainWidth8_mmx)
BIAVG_ENTRY(PixelAvg8x4_sse2, 4, PixelBiWeightWidth8_sse2, PixelAvgPlainWidth8_mmx)

#define WEIGHT_ARGS pDst, iDstStride, pSrc, iSrcStride, pWeight, iHeight
LUMEN_PIXEL_WEIGHT(PixelWeightWidth4_mmx) { WeightMulAddShift<4, 4>(WEIGHT_ARGS); }
LUMEN_PIXEL_WEIGHT(PixelWeightWidth8_mmx) { WeightMulAddShift<8, 4>(WEIGHT_ARGS); }
LUMEN_PIXEL_WEIGHT(PixelWeightWidth12_mmx) { WeightMulAddShift<12, 4>(WEIGHT_ARGS); }
LUMEN_PIXEL_WEIGHT(PixelWeightWidth16_mmx) { WeightMulAddShift<16, 4>(WEIGHT_ARGS); }
// Width 20 is two groups of 8 plus a closing group of 4.
LUMEN_PIXEL_WEIGHT(PixelWeightWidth20_mmx) { WeightMulAddShift<20, 4>(WEIGHT_ARGS); }
LUMEN_PIXEL_WEIGHT(PixelWeightWidth8_sse2) { WeightMulAddShift<8, 8>(WEIGHT_ARGS); }
LUMEN_PIXEL_WEIGHT(PixelWeightWidth16_sse2) { WeightMulAddShift<16, 8>(WEIGHT_ARGS); }
LUMEN_PIXEL_WEIGHT(PixelWeightWidth20_sse2) { WeightMulAddShift<20, 8>(WEIGHT_ARGS); }

// Template arguments are the width, the number of record bytes used before they repeat, and add
// (true) or subtract (false).
LUMEN_PIXEL_WEIGHT(PixelOffsetAddWidth4_mmx) { Offset<4, 8, true>(WEIGHT_ARGS); }
LUMEN_PIXEL_WEIGHT(PixelOffsetAddWidth8_mmx) { Offset<8, 8, true>(WEIGHT_ARGS); }
LUMEN_PIXEL_WEIGHT(PixelOffsetAddWidth12_mmx) { Offset<12, 8, true>(WEIGHT_ARGS); }
LUMEN_PIXEL_WEIGHT(PixelOffsetAddWidth16_mmx) { Offset<16, 8, true>(WEIGHT_ARGS); }
LUMEN_PIXEL_WEIGHT(PixelOffsetAddWidth20_mmx) { Offset<20, 8, true>(WEIGHT_ARGS); }
LUMEN_PIXEL_WEIGHT(PixelOffsetSubWidth4_mmx) { Offset<4, 8, false>(WEIGHT_ARGS); }
LUMEN_PIXEL_WEIGHT(PixelOffsetSubWidth8_mmx) { Offset<8, 8, false>(WEIGHT_ARGS); }
LUMEN_PIXEL_WEIGHT(PixelOffsetSubWidth12_mmx) { Offset<12, 8, false>(WEIGHT_ARGS); }
LUMEN_PIXEL_WEIGHT(PixelOffsetSubWidth16_mmx) { Offset<16, 8, false>(WEIGHT_ARGS); }
LUMEN_PIXEL_WEIGHT(PixelOffsetSubWidth20_mmx) { Offset<20, 8, false>(WEIGHT_ARGS); }
LUMEN_PIXEL_WEIGHT(PixelOffsetAddWidth4_sse2) { Offset<4, 16, true>(WEIGHT_ARGS); }
LUMEN_PIXEL_WEIGHT(PixelOffsetAddWidth16_sse2) { Offset<16, 16, true>(WEIGHT_ARGS); }
LUMEN_PIXEL_WEIGHT(PixelOffsetAddWidth20_sse2) { Offset<20, 16, true>(WEIGHT_ARGS); }
LUMEN_PIXEL_WEIGHT(PixelOffsetSubWidth4_sse2) { Offset<4, 16, false>(WEIGHT_ARGS); }
LUMEN_PIXEL_WEIGHT(PixelOffsetSubWidth16_sse2) { Offset<16, 16, false>(WEIGHT_ARGS); }
LUMEN_PIXEL_WEIGHT(PixelOffsetSubWidth20_sse2) { Offset<20, 16, false>(WEIGHT_ARGS); }
