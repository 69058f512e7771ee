#pragma once
// Residual arithmetic of the encoder, portable forms: forward transforms,
// quantisation, scans and coefficient statistics on the way in; dequantisation,
// inverse transforms and reconstruction on the way back.
//
// Coefficients are signed 16-bit. A 4x4 block is 16 values in raster order;
// four-block groups hold the 4x4 blocks of an 8x8 area top-left, top-right,
// bottom-left, bottom-right, 16 values apart. An 8x8 block is 64 values with
// horizontal frequency h and vertical frequency v at index 8h + v (column by
// column); the forward transform, quantiser, scan and inverse share that layout.
// The 8x8 kernels work on fixed strides: sources 16, predictions and
// reconstructions 32.
#include <cstdint>

// Slot types.
typedef void (*PDctFunc)(int16_t* pDct, const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pPred,
                         int32_t iPredStride);
typedef void (*PDctFixedStrideFunc)(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred);
typedef void (*PTransformHadamard4x4Func)(int16_t* pLumaDc, const int16_t* pDct);
typedef void (*PQuantizationFunc)(int16_t* pDct, const uint16_t* pFF, const uint16_t* pMF);
typedef void (*PQuantizationMaxFunc)(int16_t* pDct, const uint16_t* pFF, const uint16_t* pMF, int16_t* pMax);
typedef void (*PQuantizationDcFunc)(int16_t* pDct, uint16_t uiFF, uint16_t uiMF);
typedef int32_t (*PQuantizationHadamardFunc)(int16_t* pRes, uint16_t uiFF, uint16_t uiMF, int16_t* pDct,
                                             int16_t* pBlock);
typedef int32_t (*PQuantizationSkipFunc)(const int16_t* pRes, uint16_t uiFF, uint16_t uiMF);
typedef int32_t (*PQuantization8x8Func)(int16_t* pDct, const uint16_t* pMF, const uint16_t* pBias);
typedef void (*PScanFunc)(int16_t* pLevel, const int16_t* pDct);
typedef int32_t (*PCoeffStatFunc)(const int16_t* pLevel);
// Trellis kernels (codec/h264/common/trellis.h).
typedef int32_t (*PTrellisCabacFunc)(const uint32_t* pDequantMf, const uint8_t* pScan, int32_t iLambda2,
                                     int32_t iLast, const int16_t* pOrigCoef, const int16_t* pQuantCoef,
                                     int16_t* pLevel, const uint8_t* pSigState, const uint8_t* pLastState,
                                     uint64_t uiLevelState0, uint16_t uiLevelState1, int32_t iFirstOrFieldMap);
typedef int32_t (*PTrellisCabacPsyFunc)(const uint32_t* pDequantMf, const uint8_t* pScan, int32_t iLambda2,
                                        int32_t iLast, const int16_t* pOrigCoef, const int16_t* pQuantCoef,
                                        int16_t* pLevel, const uint8_t* pSigState, const uint8_t* pLastState,
                                        uint64_t uiLevelState0, uint16_t uiLevelState1, int32_t iFirstOrFieldMap,
                                        const int16_t* pSrcCoef, uint32_t uiPsyStrength);
typedef int32_t (*PTrellisCabacChroma422DcFunc)(const uint32_t* pDequantMf, const uint8_t* pScan, int32_t iLambda2,
                                                int32_t iLast, const int16_t* pOrigCoef, const int16_t* pQuantCoef,
                                                int16_t* pLevel, const uint8_t* pSigState, const uint8_t* pLastState,
                                                uint64_t uiLevelState0, uint16_t uiLevelState1);
typedef void (*PDequantizationFunc)(int16_t* pRes, const uint16_t* pMF);
typedef void (*PDequantization8x8Func)(int16_t* pDct, const int32_t (*pTable)[64], int32_t iQp);
typedef void (*PDequantizationIHadamardFunc)(int16_t* pRes, uint16_t uiMF);
typedef void (*PIDctFunc)(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred, int32_t iPredStride,
                          const int16_t* pDct);
typedef void (*PIDct8x8AddFunc)(uint8_t* pRec, int16_t* pDct);
// An 8x8 reconstruction step between two strided blocks, for VaroApply8x8To16x16.
typedef void (*P8x8RecFunc)(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride,
                            int16_t* pDct);

// Block categories of pfCoeffLast.
enum {
  COEFF_LAST_LUMA_DC = 0,
  COEFF_LAST_LUMA_AC = 1,
  COEFF_LAST_LUMA_4x4 = 2,
  COEFF_LAST_CHROMA_DC = 3,
  COEFF_LAST_CHROMA_AC = 4,
  COEFF_LAST_LUMA_8x8 = 5,
  COEFF_LAST_CATEGORIES = 6
};

// Dequantisation multipliers per QP: 8 entries, rows 0 and 2 of a 4x4 block
// take entries 0..3, rows 1 and 3 entries 4..7.
extern const uint16_t g_kuiDequantCoeff4x4[52][8];

// Sample offsets of the 16 luma 4x4 blocks (8x8-quadrant order), then the
// four 4x4 blocks of U and of V.
struct SBlockOffsets {
  int32_t iBlockOffset[24];
};
void VaroInitBlockOffsets(SBlockOffsets* pOffsets, int32_t iLumaStride, int32_t iChromaStride);

// Forward transforms.
void VaroDctT4_c(int16_t* pDct, const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pPred, int32_t iPredStride);
void VaroDctFourT4_c(int16_t* pDct, const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pPred,
                     int32_t iPredStride);
void VaroTransformSkipResidual4x4_c(int16_t* pDct, const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pPred,
                                    int32_t iPredStride);
void VaroDct8x8Sub_c(int16_t* pDct, const uint8_t* pA, int32_t iStrideA, const uint8_t* pB, int32_t iStrideB);
// Four 8x8 blocks of a 16x16 area: source stride 16, prediction stride 32.
void VaroDctFour8x8_c(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred);

// DC transforms and chroma DC quantisation.
void VaroTransformHadamard4x4Dc_c(int16_t* pLumaDc, const int16_t* pDct);
int32_t VaroHadamardQuant2x2_c(int16_t* pRes, uint16_t uiFF, uint16_t uiMF, int16_t* pDct, int16_t* pBlock);
int32_t VaroHadamardQuant2x2Skip_c(const int16_t* pRes, uint16_t uiFF, uint16_t uiMF);
void VaroHadamardT4Dc_c(int16_t* pLumaDc);
void VaroDequantLumaDc4x4(int16_t* pLumaDc, int32_t iQp);
void VaroDequantIHadamard4x4_c(int16_t* pRes, uint16_t uiMF);
void VaroDequantIHadamard2x2Dc(int16_t* pDct, uint16_t uiMF);

// Quantisation: level = sign(c) * (((|c| + ff) * mf) >> 16).
void VaroQuant4x4_c(int16_t* pDct, const uint16_t* pFF, const uint16_t* pMF);
void VaroQuant4x4Flat_c(int16_t* pDct, const uint16_t* pFF, const uint16_t* pMF);
void VaroQuant4x4Dc_c(int16_t* pDct, uint16_t uiFF, uint16_t uiMF);
void VaroQuantFour4x4_c(int16_t* pDct, const uint16_t* pFF, const uint16_t* pMF);
void VaroQuantFour4x4Max_c(int16_t* pDct, const uint16_t* pFF, const uint16_t* pMF, int16_t* pMax);
void VaroQuant4x4Max_c(int16_t* pDct, const uint16_t* pFF, const uint16_t* pMF, int16_t* pMax);
int32_t VaroQuant8x8_c(int16_t* pDct, const uint16_t* pMF, const uint16_t* pBias);

// Dequantisation.
void VaroDequant4x4_c(int16_t* pRes, const uint16_t* pMF);
void VaroDequant4x4Flat_c(int16_t* pRes, const uint16_t* pMF);
void VaroDequantFour4x4_c(int16_t* pRes, const uint16_t* pMF);
void VaroDequant8x8_c(int16_t* pDct, const int32_t (*pTable)[64], int32_t iQp);

// Reconstruction: clip(prediction + residual, 0, 255).
void VaroIDctT4Rec_c(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred, int32_t iPredStride,
                     const int16_t* pDct);
void VaroIDctFourT4Rec_c(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred, int32_t iPredStride,
                         const int16_t* pDct);
void VaroIDctRecI16x16Dc_c(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred, int32_t iPredStride,
                           const int16_t* pDct);
void VaroTransformSkipRec4x4_c(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred, int32_t iPredStride,
                               const int16_t* pDct);
// In place on a stride-32 block holding the prediction; the coefficients
// are used as working storage.
void VaroIDct8x8Add_c(uint8_t* pRec, int16_t* pDct);
void VaroIDctFour8x8Add_c(uint8_t* pRec, int16_t* pDct);
// 8x8 reconstruction at any stride through a stride-32 work block.
void VaroIDct8x8RecFixedStride(uint8_t* pDst, int32_t iDstStride, const uint8_t* pPred, int32_t iPredStride,
                               int16_t* pDct, PIDct8x8AddFunc pfIDct8x8Add,
                               void (*pfCopy8x8)(uint8_t*, int32_t, const uint8_t*, int32_t));
void VaroApply8x8To16x16(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride,
                         int16_t* pDct, P8x8RecFunc pfKernel);

// Scans (output first) and coefficient statistics.
void VaroScan4x4DcAc_c(int16_t* pLevel, const int16_t* pDct);
void VaroScan4x4TransformSkip_c(int16_t* pLevel, const int16_t* pDct);
void VaroScan4x4Ac_c(int16_t* pLevel, const int16_t* pDct);
void VaroScan8x8_c(int16_t* pLevel, const int16_t* pDct);
int32_t VaroGetNoneZeroCount_c(const int16_t* pLevel);
int32_t VaroGetLastNonZero16_c(const int16_t* pLevel);
int32_t VaroGetLastNonZero15_c(const int16_t* pLevel);
int32_t VaroGetLastNonZero4_c(const int16_t* pLevel);
int32_t VaroGetLastNonZero64_c(const int16_t* pLevel);
int32_t VaroCalculateSingleCtr4x4_c(const int16_t* pLevel);
int32_t VaroDecimateScore64_c(const int16_t* pLevel);
