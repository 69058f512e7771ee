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
