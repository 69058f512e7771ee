#pragma once
// Block copies between pictures and work buffers; source and destination must
// not overlap.
#include <cstdint>

typedef void (*PCopyFunc)(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride);

void VaroCopy4x4_c(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride);
void VaroCopy8x4_c(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride);
void VaroCopy4x8_c(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride);
void VaroCopy8x8_c(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride);
void VaroCopy8x16_c(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride);
void VaroCopy16x8_c(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride);
void VaroCopy16x16_c(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride);

// Vector forms. The aligned 16-wide copy needs every source and destination
// row 16-byte aligned, the not-aligned ones every destination row.
void VaroCopy16x16Aligned_sse2(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride);
void VaroCopy16x16NotAligned_sse2(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride);
void VaroCopy16x8NotAligned_sse2(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride);
void VaroCopy8x16_mmx(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride);
void VaroCopy8x8_mmx(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride);
