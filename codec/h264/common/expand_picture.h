#pragma once
// Border expansion of reference planes: every border sample takes the value of
// the nearest plane sample (32 samples around luma, 16 around chroma).
#include <cstdint>

typedef void (*PExpandPictureFunc)(uint8_t* pDst, int32_t iStride, int32_t iWidth, int32_t iHeight);

void ExpandPictureLuma_c(uint8_t* pDst, int32_t iStride, int32_t iWidth, int32_t iHeight);
void ExpandPictureChroma_c(uint8_t* pDst, int32_t iStride, int32_t iWidth, int32_t iHeight);

// Expands Y, U and V. Callers pass the macroblock-aligned (coded) luma size.
// pfExpandChroma[1] serves chroma widths that are multiples of 16, [0] the
// others; below a luma width of 32 the portable chroma form is used.
void ExpandReferencingPicture(uint8_t* pData[3], int32_t iWidth, int32_t iHeight, const int32_t iStride[3],
                              PExpandPictureFunc pfExpandLuma, const PExpandPictureFunc pfExpandChroma[2]);

// Vector forms. Origin 16-byte aligned, stride a multiple of 16, height at
// least 1. Luma and the aligned chroma form: width a multiple of 16 (at least
// 16); the unaligned chroma form: width a multiple of 8, at least 16.
void ExpandPictureLuma_sse2(uint8_t* pDst, int32_t iStride, int32_t iWidth, int32_t iHeight);
void ExpandPictureChromaAlign_sse2(uint8_t* pDst, int32_t iStride, int32_t iWidth, int32_t iHeight);
void ExpandPictureChromaUnalign_sse2(uint8_t* pDst, int32_t iStride, int32_t iWidth, int32_t iHeight);
