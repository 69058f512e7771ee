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

// Fixed-stride transforms that no dispatch selects (source stride 16,
// prediction and reconstruction stride 32; coefficient output 16-byte
// aligned). One 8x8 forward transform of an 8x8 area (coefficients at
// 8h + v), four 4x4 forward transforms of an 8x8 area (four blocks at
// 4h + v), and the compositions of either over a 16x16 area (quadrants
// top-left, top-right, bottom-left, bottom-right, 64 values apart). The SSE2
// forms form the residual by widening with a filler, the others by a
// multiply-add with the sign pair +1, -1.
#define LUMEN_FIXED_DCT(name) void name(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred)
LUMEN_FIXED_DCT(VaroDct8x8_sse2);
LUMEN_FIXED_DCT(VaroDct8x8_ssse3);
LUMEN_FIXED_DCT(VaroDct8x8_avx);
LUMEN_FIXED_DCT(VaroDctFour4x4_sse2);
LUMEN_FIXED_DCT(VaroDctFour4x4_ssse3);
LUMEN_FIXED_DCT(VaroDctFour4x4_avx);
LUMEN_FIXED_DCT(ForwardDctQuad8x8_ssse3);
LUMEN_FIXED_DCT(ForwardDctQuad8x8_avx);
LUMEN_FIXED_DCT(ForwardDctQuadFour4x4_sse2);
LUMEN_FIXED_DCT(ForwardDctQuadFour4x4_ssse3);
LUMEN_FIXED_DCT(ForwardDctQuadFour4x4_avx);
#undef LUMEN_FIXED_DCT
// Continuation entries of the 8x8-area kernels: the prediction pointer is
// already advanced by 128 bytes, and k is the constant vector the full entry
// sets up (the sign pair; for SSE2 any filler).
#if defined(__SSE2__)
#include <emmintrin.h>
#define LUMEN_FIXED_DCT_CONT(name) \
  void name(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred128, __m128i k)
LUMEN_FIXED_DCT_CONT(VaroDct8x8Cont_sse2);
LUMEN_FIXED_DCT_CONT(VaroDct8x8Cont_ssse3);
LUMEN_FIXED_DCT_CONT(VaroDct8x8Cont_avx);
LUMEN_FIXED_DCT_CONT(VaroDctFour4x4Cont_sse2);
LUMEN_FIXED_DCT_CONT(VaroDctFour4x4Cont_ssse3);
LUMEN_FIXED_DCT_CONT(VaroDctFour4x4Cont_avx);
#undef LUMEN_FIXED_DCT_CONT
#endif
// Four 4x4 inverse transforms added to an 8x8 area of stride 32 (four
// groups of 16 coefficients at 4h + v, 16-byte aligned, left unchanged), and
// over the four quadrants of a 16x16 area.
void VaroIDctFour4x4Add_sse2(uint8_t* pRec, const int16_t* pDct);
void VaroIDctFour4x4Add_avx(uint8_t* pRec, const int16_t* pDct);
void InverseDctAddQuadFour4x4_sse2(uint8_t* pRec, const int16_t* pDct);
void InverseDctAddQuadFour4x4_avx(uint8_t* pRec, const int16_t* pDct);

// Scans that no dispatch selects (input and output distinct). 8x8 frame
// (zigzag) and field scans of a block at 8h + v; 4x4 frame and field scans
// of a block at 4h + v.
#define LUMEN_SCAN(name) void name(int16_t* pLevel, const int16_t* pDct)
LUMEN_SCAN(VaroScan8x8_mmxext);
LUMEN_SCAN(VaroScan8x8_xop);
LUMEN_SCAN(VaroScan8x8_avx512);
LUMEN_SCAN(VaroScan8x8Field_mmxext);
LUMEN_SCAN(VaroScan8x8Field_xop);
LUMEN_SCAN(VaroScan8x8Field_avx512);
LUMEN_SCAN(VaroScan4x4Frame_mmx);
LUMEN_SCAN(VaroScan4x4Frame_ssse3);
LUMEN_SCAN(VaroScan4x4Frame_avx);
LUMEN_SCAN(VaroScan4x4Frame_xop);
LUMEN_SCAN(VaroScan4x4Frame_avx512);
LUMEN_SCAN(VaroScan4x4Field_mmxext);
LUMEN_SCAN(VaroScan4x4Field_avx512);
#undef LUMEN_SCAN
// Subtract-and-scan of a 4x4 block (source stride 16, reconstruction stride
// 32): writes the 16 differences source minus reconstruction in frame or
// field order, then copies the source block into the reconstruction. The Dc
// forms store the first scanned value in *pDc and 0 in its place. Returns 1
// when a value written to pLevel is non-zero, else 0.
#define LUMEN_SUB_SCAN(name) int32_t name(int16_t* pLevel, const uint8_t* pSrc, uint8_t* pRec)
#define LUMEN_SUB_SCAN_DC(name) int32_t name(int16_t* pLevel, const uint8_t* pSrc, uint8_t* pRec, int16_t* pDc)
LUMEN_SUB_SCAN(VaroSubScan4x4Frame_ssse3);
LUMEN_SUB_SCAN(VaroSubScan4x4Field_ssse3);
LUMEN_SUB_SCAN_DC(VaroSubScan4x4FrameDc_ssse3);
LUMEN_SUB_SCAN_DC(VaroSubScan4x4FieldDc_ssse3);
LUMEN_SUB_SCAN(VaroSubScan4x4Frame_avx);
LUMEN_SUB_SCAN(VaroSubScan4x4Field_avx);
LUMEN_SUB_SCAN_DC(VaroSubScan4x4FrameDc_avx);
LUMEN_SUB_SCAN_DC(VaroSubScan4x4FieldDc_avx);
#undef LUMEN_SUB_SCAN
#undef LUMEN_SUB_SCAN_DC
// Interleave of a scanned 8x8 block into four 4x4 blocks for CAVLC: block k
// (16 values apart) takes scanned values k, k + 4, ..., k + 60; a flag per
// block (1 when any of its values is non-zero) goes to bytes 0, 1, 8 and 9
// of pNz.
#define LUMEN_CAVLC_INTERLEAVE(name) void name(int16_t* pBlocks, const int16_t* pScanned, uint8_t* pNz)
LUMEN_CAVLC_INTERLEAVE(VaroInterleave8x8Cavlc_mmx);
LUMEN_CAVLC_INTERLEAVE(VaroInterleave8x8Cavlc_sse2);
LUMEN_CAVLC_INTERLEAVE(VaroInterleave8x8Cavlc_avx);
LUMEN_CAVLC_INTERLEAVE(VaroInterleave8x8Cavlc_avx2);
LUMEN_CAVLC_INTERLEAVE(VaroInterleave8x8Cavlc_avx512);
#undef LUMEN_CAVLC_INTERLEAVE

// Fixed-stride 4x4 transforms that no dispatch selects (source stride 16,
// prediction and reconstruction stride 32, 16 coefficients a block at
// 4h + v). Difference transforms of one 4x4 block, of the four blocks of an
// 8x8 area (raster) and of the sixteen of a 16x16 area (quadrant by
// quadrant, each quadrant's blocks in raster order).
void VaroSubDct4x4_mmx(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred);
void VaroSubDct8x8Four4x4_avx2(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred);
void VaroSubDct16x16Four4x4_avx2(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred);
void VaroSubDct8x8Four4x4_avx512(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred);
void VaroSubDct16x16Four4x4_avx512(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred);
// Inverse 4x4 transforms added to the prediction in place, in the same block
// orders; the coefficients are only read.
void VaroIDct4x4Add_mmx(uint8_t* pRec, const int16_t* pDct);
void VaroIDct4x4Add_sse41(uint8_t* pRec, const int16_t* pDct);
void VaroIDct4x4Add_avx(uint8_t* pRec, const int16_t* pDct);
void VaroIDct8x8Four4x4Add_avx2(uint8_t* pRec, const int16_t* pDct);
void VaroIDct16x16Four4x4Add_avx2(uint8_t* pRec, const int16_t* pDct);
void VaroIDct8x8Four4x4Add_avx512(uint8_t* pRec, const int16_t* pDct);
// DC-only reconstruction: (d + 32) >> 6, computed in 16 bits, added to every
// sample of each 4x4 block of an 8x8 or 16x16 area; the DC values in raster
// order of the blocks.
void VaroIDctDc8x8Add_mmxext(uint8_t* pRec, const int16_t* pDc);
void VaroIDctDc8x8Add_ssse3(uint8_t* pRec, const int16_t* pDc);
void VaroIDctDc16x16Add_mmxext(uint8_t* pRec, const int16_t* pDc);
void VaroIDctDc16x16Add_sse2(uint8_t* pRec, const int16_t* pDc);
void VaroIDctDc16x16Add_ssse3(uint8_t* pRec, const int16_t* pDc);
void VaroIDctDc16x16Add_avx(uint8_t* pRec, const int16_t* pDc);
void VaroIDctDc16x16Add_avx2(uint8_t* pRec, const int16_t* pDc);
// 4x4 Hadamard of 16 DC values in place (raster in; element 4j + i holds
// row i, column j out), computed in 32 bits and saturated to 16: forward
// halved with rounding ((x + 1) >> 1), inverse unscaled.
void VaroHadamard4x4Dc_mmx(int16_t* pDc);
void VaroIHadamard4x4Dc_mmx(int16_t* pDc);
// 4:2:2 chroma DC: gathers the DC values of eight 4x4 coefficient blocks 16
// values apart (two a row, four rows), clears them, and writes the 2x4
// transform (pairs across, 4-point Hadamard down; 16-bit; raster).
void VaroChroma422DcGather_mmxext(int16_t* pOut, int16_t* pBlocks);
// DC sums of the 4x4 blocks of source minus prediction (source stride 16,
// prediction stride 32) of an 8x8 area followed by the 2x2 transform, or of
// an 8x16 area followed by the 2x4 transform above; 4 or 8 values, raster.
void VaroDcSum8x8Hadamard_mmxext(int16_t* pOut, const uint8_t* pSrc, const uint8_t* pPred);
void VaroDcSum8x8Hadamard_sse2(int16_t* pOut, const uint8_t* pSrc, const uint8_t* pPred);
void VaroDcSum8x16Hadamard_sse2(int16_t* pOut, const uint8_t* pSrc, const uint8_t* pPred);
void VaroDcSum8x16Hadamard_ssse3(int16_t* pOut, const uint8_t* pSrc, const uint8_t* pPred);
