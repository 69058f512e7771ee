#pragma once
// Vector kernels of motion compensation: copies, chroma interpolation, the
// six-tap half-sample filters, the two passes of the centre half sample,
// rounded averages, the vector update, the luma position functions of the
// SSE2 level and the row filters of the half-sample planes.
//
// Raw buffers hold unrounded signed 16-bit six-tap row sums; their row 0 is
// the row two above the block. Raw first-pass kernels take the block pointer
// minus 2 and read from two rows above it; callers pass the block height
// plus 5.
#include <cstdint>

#include "codec/h264/common/mc.h"

// Copies: (src, src stride, dst, dst stride, height).
// Height a positive multiple of 4 (a remainder is rounded up).
void McCopyWidthEq8_mmx(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iHeight);
// Height positive and even.
void McCopyWidthEq16_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                          int32_t iHeight);
// Height a positive multiple of 4; destination rows 16-byte aligned.
void McCopyWidthEq16_sse3(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                          int32_t iHeight);

// Chroma: (src, src stride, dst, dst stride, weights A B C D, height).
// Reads columns 0..4 of rows 0..height.
void McChromaWidthEq4_mmx(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                          const uint8_t* pWeights, int32_t iHeight);
// Reads columns 0..8 of rows 0..height.
void McChromaWidthEq8_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                           const uint8_t* pWeights, int32_t iHeight);
// Height positive and even; reads columns 0..15 of rows 0..height.
void McChromaWidthEq8_ssse3(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                            const uint8_t* pWeights, int32_t iHeight);

// Rounded horizontal half samples, fixed width: (src, stride, dst, stride, h).
void McHorSixTapWidthEq4_mmx(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                             int32_t iHeight);
void McHorSixTapWidthEq8_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                              int32_t iHeight);
void McHorSixTapWidthEq16_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                               int32_t iHeight);
// Width 9, or 17 for any other width.
void McHorSixTapWidthEq9Or17_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                                  int32_t iWidth, int32_t iHeight);
// Width 5 whatever the argument; reads columns -2..11.
void McHorSixTapWidthEq5_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                              int32_t iWidth, int32_t iHeight);

// Rounded vertical half samples.
void McVerSixTapWidthEq8_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                              int32_t iHeight);
// Width exactly 8 or 16.
void McVerSixTapWidthEq8Or16_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                                  int32_t iWidth, int32_t iHeight);
// Width exactly 4 or 8, in 4-column strips; reads columns 0..width+3.
void McVerSixTapWidthEq4Or8_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                                 int32_t iWidth, int32_t iHeight);

// Raw first pass: 8 sums per row, raw buffer aligned, stride a multiple of 16.
void McHorSixTapRawWidthEq8_sse2(const uint8_t* pSrc, int32_t iSrcStride, int16_t* pRaw, int32_t iRawStride,
                                 int32_t iHeight);
// 9 sums, or 17 for any other width (then raw buffer aligned, stride a
// multiple of 16).
void McHorSixTapRawWidthEq9Or17_sse2(const uint8_t* pSrc, int32_t iSrcStride, int16_t* pRaw, int32_t iRawStride,
                                     int32_t iWidth, int32_t iHeight);
// 9 sums whatever the width.
void McHorSixTapRawWidthEq9_sse2(const uint8_t* pSrc, int32_t iSrcStride, int16_t* pRaw, int32_t iRawStride,
                                 int32_t iWidth, int32_t iHeight);

// Centre second pass: (raw, raw stride in bytes, dst, dst stride, width, h).
// Aligned forms need a 16-byte aligned raw buffer and stride.
void McVerSixTapFromRawWidthEq8Or16_sse2(const int16_t* pRaw, int32_t iRawStride, uint8_t* pDst, int32_t iDstStride,
                                         int32_t iWidth, int32_t iHeight);
void McVerSixTapFromRawUnalignedWidthEq8Or16_sse2(const int16_t* pRaw, int32_t iRawStride, uint8_t* pDst,
                                                  int32_t iDstStride, int32_t iWidth, int32_t iHeight);
void McVerSixTapFromRawWidthEq4_sse2(const int16_t* pRaw, int32_t iRawStride, uint8_t* pDst, int32_t iDstStride,
                                     int32_t iWidth, int32_t iHeight);
void McVerSixTapFromRawUnalignedWidthEq4Or8_sse2(const int16_t* pRaw, int32_t iRawStride, uint8_t* pDst,
                                                 int32_t iDstStride, int32_t iWidth, int32_t iHeight);

// Rounded averages: (dst, stride, first, stride, second, stride, height).
// Width 4: any positive height; reads 8 bytes of each first-source row.
void PixelAvgWidthEq4_mmx(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrcA, int32_t iSrcAStride,
                          const uint8_t* pSrcB, int32_t iSrcBStride, int32_t iHeight);
// Width 8: height a positive multiple of 2.
void PixelAvgWidthEq8_mmx(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrcA, int32_t iSrcAStride,
                          const uint8_t* pSrcB, int32_t iSrcBStride, int32_t iHeight);
// Width 16: height a positive multiple of 4.
void PixelAvgWidthEq16_sse2(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrcA, int32_t iSrcAStride,
                            const uint8_t* pSrcB, int32_t iSrcBStride, int32_t iHeight);

// Stores the packed vector in all 16 entries of a 16-byte aligned array.
void UpdateMbMv_sse2(uint32_t* pMvBuffer, const uint32_t kuiMv);

// Luma positions of the SSE2 level, entry 4X + Y. Widths 16 and 8 (heights
// a positive multiple of 4, at most 16); any other width runs as 4 (as 2 at
// position (0,0)).
extern const PLumaPosFunc g_kpfLumaPos_sse2[16];
void McLumaPos00_sse2(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t);
void McLumaPos01_sse2(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t);
void McLumaPos02_sse2(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t);
void McLumaPos03_sse2(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t);
void McLumaPos10_sse2(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t);
void McLumaPos11_sse2(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t);
void McLumaPos12_sse2(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t);
void McLumaPos13_sse2(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t);
void McLumaPos20_sse2(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t);
void McLumaPos21_sse2(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t);
void McLumaPos22_sse2(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t);
void McLumaPos23_sse2(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t);
void McLumaPos30_sse2(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t);
void McLumaPos31_sse2(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t);
void McLumaPos32_sse2(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t);
void McLumaPos33_sse2(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t);

// Row filters of the half-sample planes, 8 columns per step (n = width
// rounded up to 8, at least 8). Destination stores are non-temporal; the
// caller ends with VaroStoreFence.
// Vertical: destination and sum entries 0..n-1 from source rows -2..3.
void HalfPelVerticalRow_mmx(uint8_t* pDst, const uint8_t* pSrc, int16_t* pSum, intptr_t iStride, intptr_t iWidth);
// Centre: destination 0..n-1 from sum entries -2..n+2.
void HalfPelCentreRow_mmx(uint8_t* pDst, const int16_t* pSum, intptr_t iWidth);
// Horizontal: destination 0..n-1 from source columns -2..n+2.
void HalfPelHorizontalRow_mmx(uint8_t* pDst, const uint8_t* pSrc, intptr_t iWidth);

// SSSE3 six-tap kernels (byte-pair multiply-adds).
// Width 5 below 9, 9, or 17 above 9; exactly that many columns written.
// Widths 9 and 17 two rows per step (even heights); width 17 needs an
// aligned destination. Reads columns -2..13 (5, 9) or -2..21 (17).
void McHorSixTapWidthEq5Or9Or17_ssse3(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                                      int32_t iWidth, int32_t iHeight);
// Width 4 at 4 or less, else 8-column strips; rows 0..height-1.
void McVerSixTap_ssse3(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                       int32_t iHeight);
// Raw first passes from the block pointer (they start two rows up): 8 sums,
// or 9 (width 9) or 17 sums per row; aligned raw rows, stride in bytes.
void McHorSixTapRawWidthEq8_ssse3(const uint8_t* pSrc, int32_t iSrcStride, int16_t* pRaw, int32_t iRawStride,
                                  int32_t iRows);
void McHorSixTapRawWidthEq9Or17_ssse3(const uint8_t* pSrc, int32_t iSrcStride, int16_t* pRaw, int32_t iRawStride,
                                      int32_t iWidth, int32_t iRows);
// Centre second passes: 5 columns, or width columns (8k or 8k + 1).
void McVerSixTapFromRawWidthEq5_ssse3(const int16_t* pRaw, int32_t iRawStride, uint8_t* pDst, int32_t iDstStride,
                                      int32_t iHeight);
void McVerSixTapFromRaw_ssse3(const int16_t* pRaw, int32_t iRawStride, uint8_t* pDst, int32_t iDstStride,
                              int32_t iWidth, int32_t iHeight);
// The centre entry of the SSSE3 level (raw stride 48).
void McCentreHalfSample_ssse3(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                              int32_t iWidth, int32_t iHeight);
// Rounded horizontal half samples of width 4 (below 8), 8 or 16 (above 8);
// width 16 needs an aligned destination. Reads columns -2..13 or -2..21.
void McHorSixTap_ssse3(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                       int32_t iHeight);
// Raw first pass of 4 sums per row (rows contiguous, 8 bytes each) and its
// second pass.
void McHorSixTapRawWidthEq4_ssse3(const uint8_t* pSrc, int32_t iSrcStride, int16_t* pRaw, int32_t iRows);
void McVerSixTapFromRawWidthEq4_ssse3(const int16_t* pRaw, uint8_t* pDst, int32_t iDstStride, int32_t iHeight);

// Luma positions of the SSSE3 level, entry 4X + Y, on the partition shapes
// (width 16 needs an aligned destination), and the entry that uses them.
extern const PLumaPosFunc g_kpfLumaPos_ssse3[16];
void McLumaPos00_ssse3(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t);
void McLumaPos22_ssse3(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t);
void LumaMc_ssse3(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iMvX,
                  int32_t iMvY, int32_t iWidth, int32_t iHeight);

// AVX2 six-tap kernels: the SSSE3 arithmetic with two rows (or two 8-column
// halves) per register. Widths and aligned destinations as at SSSE3.
void McHorSixTapWidthEq5Or9Or17_avx2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                                     int32_t iWidth, int32_t iHeight);
void McHorSixTap_avx2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                      int32_t iHeight);
void McVerSixTap_avx2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                      int32_t iHeight);
// Raw first passes: rows of 4, 8 or 16 sums contiguous (8, 16, 32 bytes),
// or 17 sums in 64-byte rows (bytes 0..33 written); 32-byte aligned buffers.
void McHorSixTapRawWidthEq4_avx2(const uint8_t* pSrc, int32_t iSrcStride, int16_t* pRaw, int32_t iRows);
void McHorSixTapRawWidthEq8_avx2(const uint8_t* pSrc, int32_t iSrcStride, int16_t* pRaw, int32_t iRows);
void McHorSixTapRawWidthEq16_avx2(const uint8_t* pSrc, int32_t iSrcStride, int16_t* pRaw, int32_t iRows);
void McHorSixTapRawWidthEq17_avx2(const uint8_t* pSrc, int32_t iSrcStride, int16_t* pRaw, int32_t iRows);
// Second passes; the 5- and 8-column forms read one raw row past h + 4.
void McVerSixTapFromRawWidthEq4_avx2(const int16_t* pRaw, uint8_t* pDst, int32_t iDstStride, int32_t iHeight);
void McVerSixTapFromRawWidthEq5_avx2(const int16_t* pRaw, uint8_t* pDst, int32_t iDstStride, int32_t iHeight);
void McVerSixTapFromRawWidthEq8_avx2(const int16_t* pRaw, uint8_t* pDst, int32_t iDstStride, int32_t iHeight);
void McVerSixTapFromRawWidthEq9_avx2(const int16_t* pRaw, uint8_t* pDst, int32_t iDstStride, int32_t iHeight);
void McVerSixTapFromRawWidthEq16Or17_avx2(const int16_t* pRaw, int32_t iRawStride, uint8_t* pDst, int32_t iDstStride,
                                          int32_t iWidth, int32_t iHeight);
void McCentreHalfSample_avx2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                             int32_t iWidth, int32_t iHeight);
void McLumaPos22_avx2(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t);
extern const PLumaPosFunc g_kpfLumaPos_avx2[16];
void LumaMc_avx2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iMvX,
                 int32_t iMvY, int32_t iWidth, int32_t iHeight);
