#pragma once
// Vector kernels of the residual path: forward and inverse transforms,
// quantisation and dequantisation, scans and coefficient statistics. Each
// form returns what the portable form of its slot (transform.h) returns for
// the coefficient ranges the encoder produces.
#include <cstdint>

// 4x4 transforms and reconstruction. The _mmx forms work on 64-bit halves
// of the vector registers and leave no MMX state behind.
void VaroDctT4_mmx(int16_t* pDct, const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pPred, int32_t iPredStride);
void VaroDctT4_sse2(int16_t* pDct, const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pPred, int32_t iPredStride);
void VaroDctT4_avx2(int16_t* pDct, const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pPred, int32_t iPredStride);
void VaroDctFourT4_sse2(int16_t* pDct, const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pPred,
                        int32_t iPredStride);
void VaroDctFourT4_avx2(int16_t* pDct, const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pPred,
                        int32_t iPredStride);
void VaroIDctT4Rec_mmx(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred, int32_t iPredStride,
                       const int16_t* pDct);
void VaroIDctT4Rec_sse2(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred, int32_t iPredStride,
                        const int16_t* pDct);
void VaroIDctT4Rec_avx2(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred, int32_t iPredStride,
                        const int16_t* pDct);
void VaroIDctFourT4Rec_sse2(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred, int32_t iPredStride,
                            const int16_t* pDct);
void VaroIDctFourT4Rec_avx2(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred, int32_t iPredStride,
                            const int16_t* pDct);
void VaroIDctRecI16x16Dc_sse2(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred, int32_t iPredStride,
                              const int16_t* pDct);

// In-place reconstruction of a block that holds its prediction; exported
// from the shared library.
extern "C" {
void IdctResAddPred_mmx(uint8_t* pPred, int32_t iStride, int16_t* pDct);
void IdctResAddPred_sse2(uint8_t* pPred, int32_t iStride, int16_t* pDct);
void IdctResAddPred_avx2(uint8_t* pPred, int32_t iStride, int16_t* pDct);
void IdctFourResAddPred_avx2(uint8_t* pPred, int32_t iStride, int16_t* pDct);
}

// Quantisation.
void VaroQuant4x4_sse2(int16_t* pDct, const uint16_t* pFF, const uint16_t* pMF);
void VaroQuant4x4_avx2(int16_t* pDct, const uint16_t* pFF, const uint16_t* pMF);
void VaroQuant4x4Dc_sse2(int16_t* pDct, uint16_t uiFF, uint16_t uiMF);
void VaroQuant4x4Dc_avx2(int16_t* pDct, uint16_t uiFF, uint16_t uiMF);
void VaroQuantFour4x4_sse2(int16_t* pDct, const uint16_t* pFF, const uint16_t* pMF);
void VaroQuantFour4x4_avx2(int16_t* pDct, const uint16_t* pFF, const uint16_t* pMF);
void VaroQuantFour4x4Max_sse2(int16_t* pDct, const uint16_t* pFF, const uint16_t* pMF, int16_t* pMax);
void VaroQuantFour4x4Max_avx2(int16_t* pDct, const uint16_t* pFF, const uint16_t* pMF, int16_t* pMax);
// 1 when some level is non-zero, else 0.
int32_t VaroQuant8x8_sse2(int16_t* pDct, const uint16_t* pMF, const uint16_t* pBias);
int32_t VaroQuant8x8_avx2(int16_t* pDct, const uint16_t* pMF, const uint16_t* pBias);
void VaroTransformHadamard4x4Dc_sse2(int16_t* pLumaDc, const int16_t* pDct);
int32_t VaroHadamardQuant2x2_mmx(int16_t* pRes, uint16_t uiFF, uint16_t uiMF, int16_t* pDct, int16_t* pBlock);
// Number of non-zero levels (the portable form answers 0 or 1).
int32_t VaroHadamardQuant2x2Skip_mmx(const int16_t* pRes, uint16_t uiFF, uint16_t uiMF);

// Dequantisation.
void VaroDequant4x4_sse2(int16_t* pRes, const uint16_t* pMF);
void VaroDequantFour4x4_sse2(int16_t* pRes, const uint16_t* pMF);
void VaroDequant8x8_sse2(int16_t* pDct, const int32_t (*pTable)[64], int32_t iQp);
void VaroDequant8x8_avx2(int16_t* pDct, const int32_t (*pTable)[64], int32_t iQp);
void VaroDequantIHadamard4x4_sse2(int16_t* pRes, uint16_t uiMF);

// Scans and coefficient statistics.
void VaroScan4x4DcAc_sse2(int16_t* pLevel, const int16_t* pDct);
void VaroScan4x4DcAc_ssse3(int16_t* pLevel, const int16_t* pDct);
void VaroScan4x4Ac_sse2(int16_t* pLevel, const int16_t* pDct);
void VaroScan8x8_sse2(int16_t* pLevel, const int16_t* pDct);
void VaroScan8x8_ssse3(int16_t* pLevel, const int16_t* pDct);
int32_t VaroGetNoneZeroCount_sse2(const int16_t* pLevel);
int32_t VaroGetNoneZeroCount_sse42(const int16_t* pLevel);
int32_t VaroGetLastNonZero16_sse2(const int16_t* pLevel);
int32_t VaroGetLastNonZero64_sse2(const int16_t* pLevel);
// Need the leading-zero-count instruction (CPU_FLAG_LZCNT).
int32_t VaroGetLastNonZero16_sse42(const int16_t* pLevel);
int32_t VaroGetLastNonZero64_sse42(const int16_t* pLevel);
int32_t VaroGetLastNonZero64_avx2(const int16_t* pLevel);
int32_t VaroCalculateSingleCtr4x4_sse2(const int16_t* pLevel);
// Stops at 6 and answers 9 from there: callers only compare with 5.
int32_t VaroDecimateScore64_sse2(const int16_t* pLevel);
// Needs BMI2 and LZCNT besides AVX2.
int32_t VaroDecimateScore64_avx2(const int16_t* pLevel);

// 8x8 transforms: the forward transform of the four 8x8 blocks of a 16x16
// area (source stride 16, prediction stride 32), the inverse with add on a
// stride-32 block, one block or the four of a 16x16 area.
void ForwardDctQuad8x8_sse2(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred);
void VaroDctFour8x8_avx2(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred);
void VaroIDct8x8Add_sse2(uint8_t* pRec, int16_t* pDct);
void VaroIDct8x8Add_avx(uint8_t* pRec, int16_t* pDct);
void InverseDctAddQuad8x8_sse2(uint8_t* pRec, int16_t* pDct);
void InverseDctAddQuad8x8_avx(uint8_t* pRec, int16_t* pDct);
