#pragma once
// Block transposes of the vertical line search and a prefetch hint. The
// strip forms transpose n blocks stacked in the source (rows 16k..16k+15,
// or 8k..8k+7) into side-by-side columns of the destination.
#include <cstdint>

void VaroTransposeBlock16x16_sse2(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride);
void VaroTransposeStrip16x16_sse2(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride,
                                  int32_t iBlocks);
void VaroTransposeBlock8x8_mmx(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride);
void VaroTransposeStrip8x8_mmx(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride,
                               int32_t iBlocks);
// Non-temporal prefetch of the cache line at p; no effect on any result.
void VaroPrefetchNta(const void* p);
