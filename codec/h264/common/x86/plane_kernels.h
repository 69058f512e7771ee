#pragma once
// Averages and copies over the sample planes of a reference picture (the
// operands of luma prediction from planes), and the whole-row builders of
// the three half-sample planes.
//
// Averages: (dst, dst stride, first source, source stride, second source,
// height); both sources share the one stride. Two-row forms process rows in
// pairs, so an odd height writes (and reads) one row more. Copies: (dst, dst
// stride, src, src stride, height).
#include <cstdint>

#include "codec/h264/common/mc.h"

typedef void (*PPixelAvg2Func)(uint8_t* pDst, intptr_t iDstStride, const uint8_t* pSrc1, intptr_t iSrcStride,
                               const uint8_t* pSrc2, int32_t iHeight);
typedef void (*PPixelCopyFunc)(uint8_t* pDst, intptr_t iDstStride, const uint8_t* pSrc, intptr_t iSrcStride,
                               int32_t iHeight);

#define LUMEN_PIXEL_AVG2(name)                                                                            \
  void name(uint8_t* pDst, intptr_t iDstStride, const uint8_t* pSrc1, intptr_t iSrcStride, const uint8_t* pSrc2, \
            int32_t iHeight)
#define LUMEN_PIXEL_COPY(name) \
  void name(uint8_t* pDst, intptr_t iDstStride, const uint8_t* pSrc, intptr_t iSrcStride, int32_t iHeight)

// Two rows per step, any alignment. Width 4 reads 8 bytes of each second-
// source row; widths 12 and 20 read 4 bytes past the first-source row.
LUMEN_PIXEL_AVG2(PixelAvg2Width4_mmxext);
LUMEN_PIXEL_AVG2(PixelAvg2Width8_mmxext);
LUMEN_PIXEL_AVG2(PixelAvg2Width12_mmxext);
LUMEN_PIXEL_AVG2(PixelAvg2Width16_mmxext);
LUMEN_PIXEL_AVG2(PixelAvg2Width20_mmxext);
// Two rows per step, destination rows 16-byte aligned.
LUMEN_PIXEL_AVG2(PixelAvg2Width16_sse2);
LUMEN_PIXEL_AVG2(PixelAvg2Width20_sse2);
// 32 columns, two rows per step, destination rows 32-byte aligned.
LUMEN_PIXEL_AVG2(PixelAvg2Width20_avx2);
// Split-line forms: a first-source row that would cross a 64-byte line (and
// sources not both 8-byte aligned) is rebuilt from aligned 8-byte words, one
// row per step; otherwise the plain form of the width runs. The 12-wide
// split path writes 16 bytes per row.
LUMEN_PIXEL_AVG2(PixelAvg2Width8Cache64_mmxext);
LUMEN_PIXEL_AVG2(PixelAvg2Width12Cache64_mmxext);
LUMEN_PIXEL_AVG2(PixelAvg2Width16Cache64_mmxext);
LUMEN_PIXEL_AVG2(PixelAvg2Width20Cache64_mmxext);
// 16 columns from aligned 16-byte loads only, one row per step, destination
// rows 16-byte aligned; the second source lies 0 or 1 byte (mod 32) past the
// first.
LUMEN_PIXEL_AVG2(PixelAvg2Width16Cache64_ssse3);
// Body of the form above for k = (source 1 + source 2) mod 32: A1 and A2 are
// the sources rounded down to 16 bytes.
typedef void (*PPixelAvg2AlignedBody)(uint8_t* pDst, intptr_t iDstStride, const uint8_t* pA1, intptr_t iSrcStride,
                                      const uint8_t* pA2, int32_t iHeight);
extern const PPixelAvg2AlignedBody g_kpfPixelAvg2AlignedRows16_ssse3[32];

// Width 4: 4 rows at height 4, else 8. Others: four rows per step.
LUMEN_PIXEL_COPY(PixelCopyWidth4_mmx);
LUMEN_PIXEL_COPY(PixelCopyWidth8_mmx);
LUMEN_PIXEL_COPY(PixelCopyWidth16_mmx);
// Destination rows 16-byte aligned; the aligned form also needs aligned
// source rows.
LUMEN_PIXEL_COPY(PixelCopyWidth16_sse2);
LUMEN_PIXEL_COPY(PixelCopyAlignedWidth16_sse2);

// Width-indexed tables (index width >> 2; null where no width reaches).
extern const PPixelAvg2Func g_kpfPixelAvg2_mmxext[6];
extern const PPixelAvg2Func g_kpfPixelAvg2_sse2[6];
extern const PPixelAvg2Func g_kpfPixelAvg2Cache64_ssse3[6];
extern const PPixelAvg2Func g_kpfPixelAvg2_avx2[6];
extern const PPixelCopyFunc g_kpfPixelCopy_mmx[6];
extern const PPixelCopyFunc g_kpfPixelCopy_sse2[6];

// Whole-row plane builders: blocks of 16 (32 for AVX2) columns from the
// aligned block at or before the source, all four pointers at one offset m
// inside their aligned blocks and the stride a multiple of the block. Writes
// every processed column of the three planes; exact except the first two and
// last three columns processed in a row. Non-temporal stores, fenced. The
// scratch row is not used.
void HalfSamplePlanes_sse2(uint8_t* pHor, uint8_t* pVer, uint8_t* pCentre, const uint8_t* pSrc, int64_t iStride,
                           int32_t iWidth, int32_t iHeight, int16_t* pScratch);
void HalfSamplePlanes_ssse3(uint8_t* pHor, uint8_t* pVer, uint8_t* pCentre, const uint8_t* pSrc, int64_t iStride,
                            int32_t iWidth, int32_t iHeight, int16_t* pScratch);
void HalfSamplePlanes_avx(uint8_t* pHor, uint8_t* pVer, uint8_t* pCentre, const uint8_t* pSrc, int64_t iStride,
                          int32_t iWidth, int32_t iHeight, int16_t* pScratch);
void HalfSamplePlanes_avx2(uint8_t* pHor, uint8_t* pVer, uint8_t* pCentre, const uint8_t* pSrc, int64_t iStride,
                           int32_t iWidth, int32_t iHeight, int16_t* pScratch);

// Vector entries of the motion-compensation table.
void McHorHalfSample_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                          int32_t iHeight);
void McVerHalfSample_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                          int32_t iHeight);
void McCentreHalfSample_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                             int32_t iWidth, int32_t iHeight);
void ChromaMc_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iMvX,
                   int32_t iMvY, int32_t iWidth, int32_t iHeight);
void ChromaMc_ssse3(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iMvX,
                    int32_t iMvY, int32_t iWidth, int32_t iHeight);
void LumaMc_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iMvX,
                 int32_t iMvY, int32_t iWidth, int32_t iHeight);
void PixelAvg_sse2(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrcA, int32_t iSrcAStride,
                   const uint8_t* pSrcB, int32_t iSrcBStride, int32_t iWidth, int32_t iHeight);
void HalfSamplePlanes_mmxext(uint8_t* pHor, uint8_t* pVer, uint8_t* pCentre, const uint8_t* pSrc, int64_t iStride,
                             int32_t iWidth, int32_t iHeight, int16_t* pScratch);

#define LUMEN_PLANE_ENTRIES(suffix)                                                                              \
  void LumaMcFromPlanes_##suffix(uint8_t* pDst, int32_t iDstStride, uint8_t* const* ppPlanes, int64_t iPlaneStride, \
                                 int32_t iMvX, int32_t iMvY, int32_t iWidth, int32_t iHeight);                   \
  uint8_t* LumaRefFromPlanes_##suffix(uint8_t* pDst, int64_t* pDstStride, uint8_t* const* ppPlanes,              \
                                      int64_t iPlaneStride, int32_t iMvX, int32_t iMvY, int32_t iWidth,          \
                                      int32_t iHeight)
LUMEN_PLANE_ENTRIES(mmxext);
LUMEN_PLANE_ENTRIES(sse2);
LUMEN_PLANE_ENTRIES(ssse3);
LUMEN_PLANE_ENTRIES(avx2);
#undef LUMEN_PLANE_ENTRIES
