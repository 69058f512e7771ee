/*
 * Declares predictors that build a 16x16, 8x8 or 4x4 block from the reconstructed row above it and
 * the column to its left. The output is packed, so row y of an n-wide block starts at pPred + n *
 * y, while iStride applies to pRef alone. No kernel checks that its neighbours exist or
 * substitutes a default, so the caller must pick one whose neighbours are present. Stores are
 * unaligned, so pPred needs no particular alignment.
 */
#pragma once
// Vector intra predictors: (prediction output, reconstructed picture at
// the block's top-left sample, its stride), as the portable forms. They
// read only the neighbours the portable forms read.
#include <cstdint>

void IntraPred16x16Ver_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void IntraPred16x16Hor_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void IntraPred16x16Plane_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void IntraPred8x8Ver_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void IntraPred8x8Plane_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void VaroI16x16LumaPredDc_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void VaroIChromaPredDc_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void VaroI4x4LumaPredV_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void VaroI4x4LumaPredH_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void VaroI4x4LumaPredDc_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void VaroIChromaPredH_mmx(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
// Reads eight samples above, so the four above-right must be valid too; the VL form does the same.
void VaroI4x4LumaPredDDL_mmx(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void VaroI4x4LumaPredDDR_mmx(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void VaroI4x4LumaPredVR_mmx(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void VaroI4x4LumaPredHD_mmx(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void VaroI4x4LumaPredVL_mmx(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void VaroI4x4LumaPredHU_mmx(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
