#pragma once
// Look-ahead kernels that no dispatch selects: integral-image passes, the
// half-resolution phase planes, macroblock-tree propagation amount and
// distribution, and the float <-> big-endian 8.8 fixed-point conversions.
#include <cstdint>

// Horizontal pass: row[x] = row[x - stride] + sum of plane[x .. x + w - 1]
// (w = 4 or 8) for x < stride, modulo 2^16. The stride (elements) is a
// multiple of 16 (32 for _avx2); the plane row is read 16 bytes past the
// stride (8 for _avx2) and is 16-byte aligned, as are the table rows (the
// row being built 32-byte aligned for _avx2).
void IntegralAccumulateRow4_sse41(uint16_t* pRow, const uint8_t* pPlane, intptr_t iStride);
void IntegralAccumulateRow4_avx2(uint16_t* pRow, const uint8_t* pPlane, intptr_t iStride);
void IntegralAccumulateRow8_sse41(uint16_t* pRow, const uint8_t* pPlane, intptr_t iStride);
void IntegralAccumulateRow8_avx(uint16_t* pRow, const uint8_t* pPlane, intptr_t iStride);
void IntegralAccumulateRow8_avx2(uint16_t* pRow, const uint8_t* pPlane, intptr_t iStride);
// t[x] = t[x + 8 stride] - t[x] in place; stride a multiple of 8 (_mmx),
// 16 (_sse2, rows 16-byte aligned) or 32 (_avx2, rows 32-byte aligned).
void IntegralBoxSum8Rows_mmx(uint16_t* pRow, intptr_t iStride);
void IntegralBoxSum8Rows_sse2(uint16_t* pRow, intptr_t iStride);
void IntegralBoxSum8Rows_avx2(uint16_t* pRow, intptr_t iStride);
// sum4[x] = sum8[x + 4 stride] - sum8[x];
// sum8[x] = sum8[x + 8 stride] + sum8[x + 8 stride + 4] - sum8[x] - sum8[x + 4]
// with the old sum8 values; rows 0 and 8 of sum8 are read 4 (_mmx, _avx2)
// or 8 elements past the stride. Stride a multiple of 4, 8, 8 or 16.
void IntegralBoxSum4And8_mmx(uint16_t* pSum8, uint16_t* pSum4, intptr_t iStride);
void IntegralBoxSum4And8_sse2(uint16_t* pSum8, uint16_t* pSum4, intptr_t iStride);
void IntegralBoxSum4And8_ssse3(uint16_t* pSum8, uint16_t* pSum4, intptr_t iStride);
void IntegralBoxSum4And8_avx2(uint16_t* pSum8, uint16_t* pSum4, intptr_t iStride);

// Four half-size planes at the full, horizontal, vertical and centre phases,
// each sample a rounding-up average of two rounding-up vertical averages.
// Output row y reads source rows 2y .. 2y + 2. The width is a multiple of 8
// (_mmx) or is rounded up to 16 (_sse2, _ssse3, _avx, _xop) or 32 (_avx2);
// source columns are read up to 2 * rounded width (+ 15 for the 16-wide
// forms). 16-wide forms need 16-byte aligned planes and strides, _avx2 32.
using PBuildHalfResPlanes = void (*)(const uint8_t* pSrc, uint8_t* pFull, uint8_t* pHorizontal, uint8_t* pVertical,
                                     uint8_t* pCentre, intptr_t iSrcStride, int32_t iDstStride, int32_t iWidth,
                                     int32_t iHeight);
void BuildHalfResPlanes_mmx(const uint8_t* pSrc, uint8_t* pFull, uint8_t* pHorizontal, uint8_t* pVertical,
                            uint8_t* pCentre, intptr_t iSrcStride, int32_t iDstStride, int32_t iWidth,
                            int32_t iHeight);
void BuildHalfResPlanes_sse2(const uint8_t* pSrc, uint8_t* pFull, uint8_t* pHorizontal, uint8_t* pVertical,
                             uint8_t* pCentre, intptr_t iSrcStride, int32_t iDstStride, int32_t iWidth,
                             int32_t iHeight);
void BuildHalfResPlanes_ssse3(const uint8_t* pSrc, uint8_t* pFull, uint8_t* pHorizontal, uint8_t* pVertical,
                              uint8_t* pCentre, intptr_t iSrcStride, int32_t iDstStride, int32_t iWidth,
                              int32_t iHeight);
void BuildHalfResPlanes_avx(const uint8_t* pSrc, uint8_t* pFull, uint8_t* pHorizontal, uint8_t* pVertical,
                            uint8_t* pCentre, intptr_t iSrcStride, int32_t iDstStride, int32_t iWidth,
                            int32_t iHeight);
void BuildHalfResPlanes_xop(const uint8_t* pSrc, uint8_t* pFull, uint8_t* pHorizontal, uint8_t* pVertical,
                            uint8_t* pCentre, intptr_t iSrcStride, int32_t iDstStride, int32_t iWidth,
                            int32_t iHeight);
void BuildHalfResPlanes_avx2(const uint8_t* pSrc, uint8_t* pFull, uint8_t* pHorizontal, uint8_t* pVertical,
                             uint8_t* pCentre, intptr_t iSrcStride, int32_t iDstStride, int32_t iWidth,
                             int32_t iHeight);

// Amount each block passes on: (P + I*Q*F) * (I - min(I, C)) / I rounded to
// nearest and saturated to 16 bits, C = inter & 0x3fff. Whole steps of 4
// (_sse2, _fma4), 8 (_avx, _fma3; destination 16-byte aligned) or 16
// (_avx512) blocks are read and written.
using PMbtreePropagateAmount = void (*)(int16_t* pDst, const uint16_t* pPropIn, const uint16_t* pIntra,
                                        const uint16_t* pInter, const uint16_t* pInvQscale, const float* pFpsFactor,
                                        int32_t iCount);
void MbtreePropagateAmount_sse2(int16_t* pDst, const uint16_t* pPropIn, const uint16_t* pIntra,
                                const uint16_t* pInter, const uint16_t* pInvQscale, const float* pFpsFactor,
                                int32_t iCount);
void MbtreePropagateAmount_fma4(int16_t* pDst, const uint16_t* pPropIn, const uint16_t* pIntra,
                                const uint16_t* pInter, const uint16_t* pInvQscale, const float* pFpsFactor,
                                int32_t iCount);
void MbtreePropagateAmount_avx(int16_t* pDst, const uint16_t* pPropIn, const uint16_t* pIntra,
                               const uint16_t* pInter, const uint16_t* pInvQscale, const float* pFpsFactor,
                               int32_t iCount);
void MbtreePropagateAmount_fma3(int16_t* pDst, const uint16_t* pPropIn, const uint16_t* pIntra,
                                const uint16_t* pInter, const uint16_t* pInvQscale, const float* pFpsFactor,
                                int32_t iCount);
void MbtreePropagateAmount_avx512(int16_t* pDst, const uint16_t* pPropIn, const uint16_t* pIntra,
                                  const uint16_t* pInter, const uint16_t* pInvQscale, const float* pFpsFactor,
                                  int32_t iCount);

// Splits each block's amount over the four blocks its vector (1/32 units)
// covers; one 48-word record per group of 8 blocks: 8 target (x, y) pairs,
// (top-left, top-right) parts of blocks 0-3 and 4-7, then (bottom-left,
// bottom-right) of blocks 0-3 and 4-7. Both inter flags set scale the
// amount by iWeight / 64 first. Amounts 16-byte aligned; records 16-byte
// (32-byte for _avx2) aligned. _avx2 keeps a whole-weight amount exact, the
// others scale it by 32767 / 32768.
using PMbtreeDistributeAmount = void (*)(const int16_t* pMvs, const int16_t* pAmount, const uint16_t* pInter,
                                         int16_t* pOut, int32_t iWeight, int32_t iRow, int32_t iCount);
void MbtreeDistributeAmount_ssse3(const int16_t* pMvs, const int16_t* pAmount, const uint16_t* pInter,
                                  int16_t* pOut, int32_t iWeight, int32_t iRow, int32_t iCount);
void MbtreeDistributeAmount_avx(const int16_t* pMvs, const int16_t* pAmount, const uint16_t* pInter, int16_t* pOut,
                                int32_t iWeight, int32_t iRow, int32_t iCount);
void MbtreeDistributeAmount_avx2(const int16_t* pMvs, const int16_t* pAmount, const uint16_t* pInter,
                                 int16_t* pOut, int32_t iWeight, int32_t iRow, int32_t iCount);

// Floats to signed 8.8 fixed point stored high byte first (truncated toward
// zero, saturated to -128.0 .. 127.99609375 at every position) and back.
// Exactly iCount elements are read and written; steps of 8 (_ssse3, both
// arrays 16-byte aligned) or 16 (_avx2: fixed-point array 32-byte aligned
// when packing, float array when unpacking) run before a one-at-a-time
// tail. The SSSE3 pack also serves as the propagation set's float-to-fix8
// big-endian conversion.
void VaroMbtreeFix8Pack_ssse3(uint16_t* pDst, const float* pSrc, int32_t iCount);
void VaroMbtreeFix8Pack_avx2(uint16_t* pDst, const float* pSrc, int32_t iCount);
void VaroMbtreeFix8Unpack_ssse3(float* pDst, const uint16_t* pSrc, int32_t iCount);
void VaroMbtreeFix8Unpack_avx2(float* pDst, const uint16_t* pSrc, int32_t iCount);
