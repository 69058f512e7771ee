// Inverse 8x8 transforms with add, in VEX encoding.
#include "codec/h264/common/x86/dct8_inl.h"
#include "codec/h264/common/x86/recon_kernels.h"

void VaroIDct8x8Add_avx(uint8_t* pRec, int16_t* pDct) { IDct8x8Add(pRec, pDct); }

void InverseDctAddQuad8x8_avx(uint8_t* pRec, int16_t* pDct) {
  // q >> 1 steps down eight rows of stride 32 and q & 1 steps eight columns right, so q = 3 works
  // at pRec + 264 with coefficients from pDct + 192. The coefficients don't survive: each block's
  // 64 values end up as its residual before the shift.
  for (int q = 0; q < 4; ++q) IDct8x8Add(pRec + 32 * 8 * (q >> 1) + 8 * (q & 1), pDct + 64 * q);
}

// Fixed-stride forward transforms selected by no dispatch.
void VaroDct8x8Cont_avx(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred128, __m128i k) {
  // The caller provides both k, which must hold the byte pairs +1, -1, and a prediction pointer
  // already 128 bytes ahead; ResidualRows takes the 128 off again.
  Dct8x8Fixed<EResidualForm::kSignPair>(pDct, pSrc, pPred128, k);
}
void VaroDct8x8_avx(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred) {
  Dct8x8Fixed<EResidualForm::kSignPair>(pDct, pSrc, pPred + 128, SignPairConstant());
}
void VaroDctFour4x4Cont_avx(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred128, __m128i k) {
  DctFour4x4Fixed<EResidualForm::kSignPair>(pDct, pSrc, pPred128, k);
}
void VaroDctFour4x4_avx(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred) {
  DctFour4x4Fixed<EResidualForm::kSignPair>(pDct, pSrc, pPred + 128, SignPairConstant());
}
void ForwardDctQuad8x8_avx(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred) {
  const __m128i k = SignPairConstant();
  // pPred goes in unadvanced because Quad16x16 adds the 128 itself. pDct must be 16-byte aligned,
  // since Dct8x8Fixed uses aligned stores.
  Quad16x16(pDct, pSrc, pPred,
            [k](int16_t* d, const uint8_t* s, const uint8_t* p) { Dct8x8Fixed<EResidualForm::kSignPair>(d, s, p, k); });
}
void ForwardDctQuadFour4x4_avx(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred) {
  const __m128i k = SignPairConstant();
  Quad16x16(pDct, pSrc, pPred,
            [k](int16_t* d, const uint8_t* s, const uint8_t* p) { DctFour4x4Fixed<EResidualForm::kSignPair>(d, s, p, k); });
}

void VaroIDctFour4x4Add_avx(uint8_t* pRec, const int16_t* pDct) { IDctFour4x4AddFixed(pRec, pDct); }

void InverseDctAddQuadFour4x4_avx(uint8_t* pRec, const int16_t* pDct) {
  // Unlike the 8x8 inverse, this leaves the coefficients as they were, but it reads them with
  // aligned loads, so pDct needs 16-byte alignment.
  for (int q = 0; q < 4; ++q) IDctFour4x4AddFixed(pRec + 32 * 8 * (q >> 1) + 8 * (q & 1), pDct + 64 * q);
}
