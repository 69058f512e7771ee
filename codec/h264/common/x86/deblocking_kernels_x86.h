/*
 * Declares vector kernels that smooth the samples on both sides of a block edge in place. The
 * pixel pointers address the first sample past the edge (q0), so the filters also access samples
 * before them. The BsLt4 forms read four clipping values from pTc, one per edge segment, while the
 * Bs4 forms take none; chroma kernels filter Cb and Cr in one call.
 */
#pragma once
// Vector forms of the deblocking edge filters and of the non-zero-count
// flag conversion; same arguments and results as the portable forms.
#include <cstdint>

void FilterLumaHorEdgeBsLt4_ssse3(uint8_t* pPix, int32_t iStride, int32_t iAlpha, int32_t iBeta, const int8_t* pTc);
void FilterLumaHorEdgeBs4_ssse3(uint8_t* pPix, int32_t iStride, int32_t iAlpha, int32_t iBeta);
void FilterLumaVerEdgeBsLt4_ssse3(uint8_t* pPix, int32_t iStride, int32_t iAlpha, int32_t iBeta, const int8_t* pTc);
void FilterLumaVerEdgeBs4_ssse3(uint8_t* pPix, int32_t iStride, int32_t iAlpha, int32_t iBeta);
void FilterChromaHorEdgeBsLt4_ssse3(uint8_t* pPixCb, uint8_t* pPixCr, int32_t iStride, int32_t iAlpha, int32_t iBeta,
                                    const int8_t* pTc);
void FilterChromaHorEdgeBs4_ssse3(uint8_t* pPixCb, uint8_t* pPixCr, int32_t iStride, int32_t iAlpha, int32_t iBeta);
void FilterChromaVerEdgeBsLt4_ssse3(uint8_t* pPixCb, uint8_t* pPixCr, int32_t iStride, int32_t iAlpha, int32_t iBeta,
                                    const int8_t* pTc);
void FilterChromaVerEdgeBs4_ssse3(uint8_t* pPixCb, uint8_t* pPixCr, int32_t iStride, int32_t iAlpha, int32_t iBeta);

void NonZeroCountToFlag_sse2(uint8_t* pNonZeroCount);
