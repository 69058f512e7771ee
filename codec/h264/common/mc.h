#pragma once
// Luma quarter-sample and chroma eighth-sample motion compensation, the
// half-sample planes of reference pictures, and the table that reaches them.
#include <cstdint>

// Entries 0 to 2: a block of horizontal, vertical or centre half samples.
typedef void (*PHalfSampleFunc)(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                                int32_t iWidth, int32_t iHeight);
// Entries 3 and 4: the source is already moved by the integer part of the
// vector; only its fraction bits are used.
typedef void (*PMcFunc)(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iMvX,
                        int32_t iMvY, int32_t iWidth, int32_t iHeight);
// Entry 5: rounded average of two blocks.
typedef void (*PPixelAvgFunc)(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrcA, int32_t iSrcAStride,
                              const uint8_t* pSrcB, int32_t iSrcBStride, int32_t iWidth, int32_t iHeight);
// Entry 6: the three half-sample planes of an area; pScratch holds one row of
// vertical six-tap sums (width + 5 entries).
typedef void (*PHalfSamplePlanesFunc)(uint8_t* pHor, uint8_t* pVer, uint8_t* pCentre, const uint8_t* pSrc,
                                      int64_t iStride, int32_t iWidth, int32_t iHeight, int16_t* pScratch);
// Entry 7: prediction from the four sample planes (full, horizontal,
// vertical, centre) at the block's integer position; applies the whole vector.
typedef void (*PLumaMcFromPlanesFunc)(uint8_t* pDst, int32_t iDstStride, uint8_t* const* ppPlanes,
                                      int64_t iPlaneStride, int32_t iMvX, int32_t iMvY, int32_t iWidth,
                                      int32_t iHeight);
// Entry 8: as entry 7, but returns a pointer into a plane (and its stride
// through pDstStride) when both fractions are even.
typedef uint8_t* (*PLumaRefFromPlanesFunc)(uint8_t* pDst, int64_t* pDstStride, uint8_t* const* ppPlanes,
                                           int64_t iPlaneStride, int32_t iMvX, int32_t iMvY, int32_t iWidth,
                                           int32_t iHeight);
// Position functions behind entry 4.
typedef void (*PLumaPosFunc)(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                             int32_t iWidth, int32_t iHeight);

struct SVaroMcFuncList {
  PHalfSampleFunc pfHalfSampleHor;
  PHalfSampleFunc pfHalfSampleVer;
  PHalfSampleFunc pfHalfSampleCentre;
  PMcFunc pfChromaMc;
  PMcFunc pfLumaMc;
  PPixelAvgFunc pfPixelAvg;
  PHalfSamplePlanesFunc pfHalfSamplePlanes;
  PLumaMcFromPlanesFunc pfLumaMcFromPlanes;
  PLumaRefFromPlanesFunc pfLumaRefFromPlanes;
};

void InitMcFunc(SVaroMcFuncList* pMcFuncList, uint32_t uiCpuFlag);

// Chroma weights (A, B, C, D) by [fy][fx].
extern const uint8_t g_kuiChromaWeights[8][8][4];
// Plane numbers of the two operands of entries 7 and 8, by k = X + 4Y.
extern const uint8_t g_kuiPlaneFirst[16];
extern const uint8_t g_kuiPlaneSecond[16];
// Portable position table, entry 4X + Y.
extern const PLumaPosFunc g_kpfLumaPos_c[16];

// Portable forms.
void McHorHalfSample_c(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                       int32_t iHeight);
void McVerHalfSample_c(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                       int32_t iHeight);
void McCentreHalfSample_c(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                          int32_t iWidth, int32_t iHeight);
void ChromaMc_c(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iMvX,
                int32_t iMvY, int32_t iWidth, int32_t iHeight);
void LumaMc_c(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iMvX,
              int32_t iMvY, int32_t iWidth, int32_t iHeight);
void PixelAvg_c(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrcA, int32_t iSrcAStride, const uint8_t* pSrcB,
                int32_t iSrcBStride, int32_t iWidth, int32_t iHeight);
void HalfSamplePlanes_c(uint8_t* pHor, uint8_t* pVer, uint8_t* pCentre, const uint8_t* pSrc, int64_t iStride,
                        int32_t iWidth, int32_t iHeight, int16_t* pScratch);
void LumaMcFromPlanes_c(uint8_t* pDst, int32_t iDstStride, uint8_t* const* ppPlanes, int64_t iPlaneStride,
                        int32_t iMvX, int32_t iMvY, int32_t iWidth, int32_t iHeight);
uint8_t* LumaRefFromPlanes_c(uint8_t* pDst, int64_t* pDstStride, uint8_t* const* ppPlanes, int64_t iPlaneStride,
                             int32_t iMvX, int32_t iMvY, int32_t iWidth, int32_t iHeight);

void McLumaPos00_c(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                   int32_t iHeight);
void McLumaPos01_c(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                   int32_t iHeight);
void McLumaPos03_c(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                   int32_t iHeight);
void McLumaPos10_c(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                   int32_t iHeight);
void McLumaPos11_c(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                   int32_t iHeight);
void McLumaPos12_c(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                   int32_t iHeight);
void McLumaPos13_c(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                   int32_t iHeight);
void McLumaPos21_c(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                   int32_t iHeight);
void McLumaPos23_c(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                   int32_t iHeight);
void McLumaPos30_c(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                   int32_t iHeight);
void McLumaPos31_c(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                   int32_t iHeight);
void McLumaPos32_c(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                   int32_t iHeight);
void McLumaPos33_c(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                   int32_t iHeight);
