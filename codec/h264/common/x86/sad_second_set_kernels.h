#pragma once
// Single-block SADs that no dispatch selects (the calling form of the SAD
// slots), and the vertical-neighbour SAD of a 16-wide column.
#include <cstdint>

#include "codec/h264/common/x86/distortion_kernels.h"

// SSE2 and SSE3 16-wide: first block pointer and stride multiples of 16; the
// aligned pair also the second block's.
LUMEN_SAD_COST(PixelSad16x16_sse3);
LUMEN_SAD_COST(PixelSad16x8_sse3);
LUMEN_SAD_COST(PixelSad16x16_aligned_sse2);
LUMEN_SAD_COST(PixelSad16x8_aligned_sse2);
LUMEN_SAD_COST(PixelSad8x16_sse2);
// AVX-512: no alignment demand; the 16-wide pair reads a first block of
// stride 16 as whole vectors and otherwise runs the SSE2 kernel.
LUMEN_SAD_COST(PixelSad4x4_avx512);
LUMEN_SAD_COST(PixelSad4x8_avx512);
LUMEN_SAD_COST(PixelSad4x16_avx512);
LUMEN_SAD_COST(PixelSad8x4_avx512);
LUMEN_SAD_COST(PixelSad8x8_avx512);
LUMEN_SAD_COST(PixelSad8x16_avx512);
LUMEN_SAD_COST(PixelSad16x8_avx512);
LUMEN_SAD_COST(PixelSad16x16_avx512);
// Sum of the SADs of rows y and y + 1 for y = 0..height - 2 of a 16-wide
// column; even heights 2 to 32, pointer and stride multiples of 16.
int32_t PixelVerticalSad16_sse2(const uint8_t* pSrc, int32_t iStride, int32_t iHeight);

// Three- and four-reference SADs selected by no dispatch (output array 16-byte
// aligned). SSE2 cache-line-64 8x16: when a reference's first row crosses a
// 64-byte line, each output is the single-block cache-line SAD, otherwise the
// plain SSE2 kernel runs. AVX-512: all four entries written (entry 3 of a
// three-reference call holds no meaning); the 16-wide ones need a 64-byte
// aligned packed source.
LUMEN_SAD_THREE(SampleSadThreeRefs8x16_sse2_cacheline64);
LUMEN_SAD_FOUR(SampleSadFourRefs8x16_sse2_cacheline64);
LUMEN_SAD_FOUR(SampleSadFourRefs8x16_sse3);
LUMEN_SAD_FOUR(SampleSadFourRefs8x8_sse3);
LUMEN_SAD_FOUR(SampleSadFourRefs8x4_sse3);
#define LUMEN_SAD_REFS_AVX512_DECL(Size)           \
  LUMEN_SAD_THREE(SampleSadThreeRefs##Size##_avx512); \
  LUMEN_SAD_FOUR(SampleSadFourRefs##Size##_avx512);
LUMEN_SAD_REFS_AVX512_DECL(4x4)
LUMEN_SAD_REFS_AVX512_DECL(4x8)
LUMEN_SAD_REFS_AVX512_DECL(8x4)
LUMEN_SAD_REFS_AVX512_DECL(8x8)
LUMEN_SAD_REFS_AVX512_DECL(8x16)
LUMEN_SAD_REFS_AVX512_DECL(16x8)
LUMEN_SAD_REFS_AVX512_DECL(16x16)
#undef LUMEN_SAD_REFS_AVX512_DECL
