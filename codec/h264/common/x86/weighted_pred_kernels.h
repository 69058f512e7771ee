#pragma once
// Weighted prediction kernels that no dispatch selects: bi-weighted averages
// of two blocks (denominator 64), explicit weighting of one block from a
// weight record, and saturating offsets.
#include <cstdint>

// Bi-weighted average: d = clip((a*w + b*(64 - w) + 32) >> 6). Entries fix
// the height and go to the plain average (w == 32) or the weighted body.
// The "_mmx" and SSE2 bodies use 16-bit lanes (exact for -64..128), the
// others byte multiply-adds (exact for -63..127, 0 at -64 and 128).
#define LUMEN_PIXEL_BIAVG_ENTRY(name)                                                                         \
  void name(uint8_t* pDst, intptr_t iDstStride, const uint8_t* pSrc1, intptr_t iSrc1Stride, const uint8_t* pSrc2, \
            intptr_t iSrc2Stride, int32_t iWeight)
#define LUMEN_PIXEL_BIAVG_BODY(name)                                                                          \
  void name(uint8_t* pDst, intptr_t iDstStride, const uint8_t* pSrc1, intptr_t iSrc1Stride, const uint8_t* pSrc2, \
            intptr_t iSrc2Stride, int32_t iWeight, int32_t iHeight)

typedef void (*PPixelBiAvgEntry)(uint8_t*, intptr_t, const uint8_t*, intptr_t, const uint8_t*, intptr_t, int32_t);
typedef void (*PPixelBiAvgBody)(uint8_t*, intptr_t, const uint8_t*, intptr_t, const uint8_t*, intptr_t, int32_t,
                                int32_t);

LUMEN_PIXEL_BIAVG_ENTRY(PixelAvg16x16_mmx);
LUMEN_PIXEL_BIAVG_ENTRY(PixelAvg16x8_mmx);
LUMEN_PIXEL_BIAVG_ENTRY(PixelAvg8x16_mmx);
LUMEN_PIXEL_BIAVG_ENTRY(PixelAvg8x8_mmx);
LUMEN_PIXEL_BIAVG_ENTRY(PixelAvg8x4_mmx);
LUMEN_PIXEL_BIAVG_ENTRY(PixelAvg4x16_mmx);
LUMEN_PIXEL_BIAVG_ENTRY(PixelAvg4x8_mmx);
LUMEN_PIXEL_BIAVG_ENTRY(PixelAvg4x4_mmx);
LUMEN_PIXEL_BIAVG_ENTRY(PixelAvg4x2_mmx);
LUMEN_PIXEL_BIAVG_ENTRY(PixelAvg16x16_sse2);
LUMEN_PIXEL_BIAVG_ENTRY(PixelAvg16x8_sse2);
LUMEN_PIXEL_BIAVG_ENTRY(PixelAvg8x16_sse2);
LUMEN_PIXEL_BIAVG_ENTRY(PixelAvg8x8_sse2);
LUMEN_PIXEL_BIAVG_ENTRY(PixelAvg8x4_sse2);
LUMEN_PIXEL_BIAVG_ENTRY(PixelAvg16x16_ssse3);
LUMEN_PIXEL_BIAVG_ENTRY(PixelAvg16x8_ssse3);
LUMEN_PIXEL_BIAVG_ENTRY(PixelAvg8x16_ssse3);
LUMEN_PIXEL_BIAVG_ENTRY(PixelAvg8x8_ssse3);
LUMEN_PIXEL_BIAVG_ENTRY(PixelAvg8x4_ssse3);
LUMEN_PIXEL_BIAVG_ENTRY(PixelAvg4x16_ssse3);
LUMEN_PIXEL_BIAVG_ENTRY(PixelAvg4x8_ssse3);
LUMEN_PIXEL_BIAVG_ENTRY(PixelAvg4x4_ssse3);
LUMEN_PIXEL_BIAVG_ENTRY(PixelAvg4x2_ssse3);
LUMEN_PIXEL_BIAVG_ENTRY(PixelAvg16x16_avx2);
LUMEN_PIXEL_BIAVG_ENTRY(PixelAvg16x8_avx2);
// Need AVX-512 F, BW, DQ and VL; four rows per weighted step.
LUMEN_PIXEL_BIAVG_ENTRY(PixelAvg16x16_avx512);
LUMEN_PIXEL_BIAVG_ENTRY(PixelAvg16x8_avx512);
LUMEN_PIXEL_BIAVG_ENTRY(PixelAvg8x16_avx512);
LUMEN_PIXEL_BIAVG_ENTRY(PixelAvg8x8_avx512);
LUMEN_PIXEL_BIAVG_ENTRY(PixelAvg8x4_avx512);

// Bodies: two rows per step (AVX-512: four); the first step always runs.
LUMEN_PIXEL_BIAVG_BODY(PixelBiWeightWidth4_mmx);
LUMEN_PIXEL_BIAVG_BODY(PixelBiWeightWidth8_mmx);
LUMEN_PIXEL_BIAVG_BODY(PixelBiWeightWidth16_mmx);
LUMEN_PIXEL_BIAVG_BODY(PixelBiWeightWidth8_sse2);
LUMEN_PIXEL_BIAVG_BODY(PixelBiWeightWidth16_sse2);
LUMEN_PIXEL_BIAVG_BODY(PixelBiWeightWidth4_ssse3);
LUMEN_PIXEL_BIAVG_BODY(PixelBiWeightWidth8_ssse3);
LUMEN_PIXEL_BIAVG_BODY(PixelBiWeightWidth16_ssse3);
LUMEN_PIXEL_BIAVG_BODY(PixelBiWeightWidth16_avx2);
LUMEN_PIXEL_BIAVG_BODY(PixelBiWeightWidth8_avx512);
LUMEN_PIXEL_BIAVG_BODY(PixelBiWeightWidth16_avx512);
// Plain rounding average (the weight is not read). Width 4 reads 8 bytes of
// each second-source row.
LUMEN_PIXEL_BIAVG_BODY(PixelAvgPlainWidth4_mmx);
LUMEN_PIXEL_BIAVG_BODY(PixelAvgPlainWidth8_mmx);
LUMEN_PIXEL_BIAVG_BODY(PixelAvgPlainWidth16_mmx);
LUMEN_PIXEL_BIAVG_BODY(PixelAvgPlainWidth16_sse2);
LUMEN_PIXEL_BIAVG_BODY(PixelAvgPlainWidth16_avx);

// Weight record of the explicit weighting kernels; every lane holds the same
// value. The offset kernels read its first 16 bytes as unsigned offsets.
struct PixelWeightRecord {
  int16_t scale[8];
  int16_t addend[8];
  uint32_t shift;
};
static_assert(sizeof(PixelWeightRecord) == 36, "fields follow one another with no gap");

// Record contents for weight w (-128..127), log2 denominator L (0..7) and
// offset o (-128..127): result clip(((s*w + 2^(L-1)) >> L) + o).
// Multiply-add-shift form ("_mmx", "_sse2").
PixelWeightRecord PixelWeightRecordMulAddShift(int32_t iWeight, int32_t iLog2Denom, int32_t iOffset);
// Rounding-multiply form ("_ssse3", "_avx2").
PixelWeightRecord PixelWeightRecordRoundingMul(int32_t iWeight, int32_t iLog2Denom, int32_t iOffset);
// A uniform offset for the offset kernels: all 16 bytes equal.
PixelWeightRecord PixelWeightRecordOffset(uint8_t uiOffset);

// (dst, dst stride, src, src stride, record, height); height even and
// positive, two rows per step; the width is fixed and exactly written. The
// destination may be the source.
#define LUMEN_PIXEL_WEIGHT(name)                                                                   \
  void name(uint8_t* pDst, intptr_t iDstStride, const uint8_t* pSrc, intptr_t iSrcStride, \
            const PixelWeightRecord* pWeight, int32_t iHeight)
typedef void (*PPixelWeightFunc)(uint8_t*, intptr_t, const uint8_t*, intptr_t, const PixelWeightRecord*, int32_t);

// Multiply-add-shift: q = sat16(lo16(s*scale) + addend) >> shift, clipped.
// The "_mmx" forms read lanes 0-3 (lane c mod 4), the SSE2 forms lanes 0-7.
LUMEN_PIXEL_WEIGHT(PixelWeightWidth4_mmx);
LUMEN_PIXEL_WEIGHT(PixelWeightWidth8_mmx);
LUMEN_PIXEL_WEIGHT(PixelWeightWidth12_mmx);
LUMEN_PIXEL_WEIGHT(PixelWeightWidth16_mmx);
LUMEN_PIXEL_WEIGHT(PixelWeightWidth20_mmx);
LUMEN_PIXEL_WEIGHT(PixelWeightWidth8_sse2);
LUMEN_PIXEL_WEIGHT(PixelWeightWidth16_sse2);
LUMEN_PIXEL_WEIGHT(PixelWeightWidth20_sse2);
// Rounding multiply: u = wrap16(floor((s*scale + 128) / 256) + addend),
// clipped; shift is not read. Width 4 reads lanes 0-3.
LUMEN_PIXEL_WEIGHT(PixelWeightWidth4_ssse3);
LUMEN_PIXEL_WEIGHT(PixelWeightWidth8_ssse3);
LUMEN_PIXEL_WEIGHT(PixelWeightWidth16_ssse3);
LUMEN_PIXEL_WEIGHT(PixelWeightWidth20_ssse3);
LUMEN_PIXEL_WEIGHT(PixelWeightWidth8_avx2);
LUMEN_PIXEL_WEIGHT(PixelWeightWidth16_avx2);
LUMEN_PIXEL_WEIGHT(PixelWeightWidth20_avx2);

// Saturating offsets: add min(255, s + o), subtract max(0, s - o), with
// o = record byte c mod 8 ("_mmx") or c mod 16 ("_sse2").
LUMEN_PIXEL_WEIGHT(PixelOffsetAddWidth4_mmx);
LUMEN_PIXEL_WEIGHT(PixelOffsetAddWidth8_mmx);
LUMEN_PIXEL_WEIGHT(PixelOffsetAddWidth12_mmx);
LUMEN_PIXEL_WEIGHT(PixelOffsetAddWidth16_mmx);
LUMEN_PIXEL_WEIGHT(PixelOffsetAddWidth20_mmx);
LUMEN_PIXEL_WEIGHT(PixelOffsetSubWidth4_mmx);
LUMEN_PIXEL_WEIGHT(PixelOffsetSubWidth8_mmx);
LUMEN_PIXEL_WEIGHT(PixelOffsetSubWidth12_mmx);
LUMEN_PIXEL_WEIGHT(PixelOffsetSubWidth16_mmx);
LUMEN_PIXEL_WEIGHT(PixelOffsetSubWidth20_mmx);
LUMEN_PIXEL_WEIGHT(PixelOffsetAddWidth4_sse2);
LUMEN_PIXEL_WEIGHT(PixelOffsetAddWidth16_sse2);
LUMEN_PIXEL_WEIGHT(PixelOffsetAddWidth20_sse2);
LUMEN_PIXEL_WEIGHT(PixelOffsetSubWidth4_sse2);
LUMEN_PIXEL_WEIGHT(PixelOffsetSubWidth16_sse2);
LUMEN_PIXEL_WEIGHT(PixelOffsetSubWidth20_sse2);
