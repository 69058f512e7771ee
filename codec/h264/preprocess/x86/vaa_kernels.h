#pragma once
// Vector forms of the picture statistics of the analysis strategy. Each
// gives exactly what its portable form gives; rows are read with unaligned
// loads, 16 bytes (SSE2) or 32 bytes (AVX2) at a time, never past the last
// whole macroblock of a row.
#include <cstdint>

namespace VaroVP {

void VaaSad_sse2(const uint8_t* pCur, const uint8_t* pRef, int32_t iWidth, int32_t iHeight, int32_t iStride,
                 int32_t* pFrameSad, int32_t* pSad8x8);
void VaaSadVar_sse2(const uint8_t* pCur, const uint8_t* pRef, int32_t iWidth, int32_t iHeight, int32_t iStride,
                    int32_t* pFrameSad, int32_t* pSad8x8, int32_t* pSum16x16, int32_t* pSumOfSquare16x16);
void VaaSadSsd_sse2(const uint8_t* pCur, const uint8_t* pRef, int32_t iWidth, int32_t iHeight, int32_t iStride,
                    int32_t* pFrameSad, int32_t* pSad8x8, int32_t* pSum16x16, int32_t* pSumOfSquare16x16,
                    int32_t* pSsd16x16);
void VaaSadBackground_sse2(const uint8_t* pCur, const uint8_t* pRef, int32_t iWidth, int32_t iHeight,
                           int32_t iStride, int32_t* pFrameSad, int32_t* pSad8x8, int32_t* pSumOfDiff8x8,
                           uint8_t* pMad8x8);
void VaaSadSsdBackground_sse2(const uint8_t* pCur, const uint8_t* pRef, int32_t iWidth, int32_t iHeight,
                              int32_t iStride, int32_t* pFrameSad, int32_t* pSad8x8, int32_t* pSum16x16,
                              int32_t* pSumOfSquare16x16, int32_t* pSsd16x16, int32_t* pSumOfDiff8x8,
                              uint8_t* pMad8x8);

// Two macroblocks per step, then the last one of an odd row alone.
void VaaSad_avx2(const uint8_t* pCur, const uint8_t* pRef, int32_t iWidth, int32_t iHeight, int32_t iStride,
                 int32_t* pFrameSad, int32_t* pSad8x8);
void VaaSadVar_avx2(const uint8_t* pCur, const uint8_t* pRef, int32_t iWidth, int32_t iHeight, int32_t iStride,
                    int32_t* pFrameSad, int32_t* pSad8x8, int32_t* pSum16x16, int32_t* pSumOfSquare16x16);
void VaaSadSsd_avx2(const uint8_t* pCur, const uint8_t* pRef, int32_t iWidth, int32_t iHeight, int32_t iStride,
                    int32_t* pFrameSad, int32_t* pSad8x8, int32_t* pSum16x16, int32_t* pSumOfSquare16x16,
                    int32_t* pSsd16x16);
void VaaSadBackground_avx2(const uint8_t* pCur, const uint8_t* pRef, int32_t iWidth, int32_t iHeight,
                           int32_t iStride, int32_t* pFrameSad, int32_t* pSad8x8, int32_t* pSumOfDiff8x8,
                           uint8_t* pMad8x8);
void VaaSadSsdBackground_avx2(const uint8_t* pCur, const uint8_t* pRef, int32_t iWidth, int32_t iHeight,
                              int32_t iStride, int32_t* pFrameSad, int32_t* pSad8x8, int32_t* pSum16x16,
                              int32_t* pSumOfSquare16x16, int32_t* pSsd16x16, int32_t* pSumOfDiff8x8,
                              uint8_t* pMad8x8);

}  // namespace VaroVP
