// Fixed-stride forward transforms with SSSE3: the residual by a multiply-add
// with the sign pair.
#include "codec/h264/common/x86/dct8_inl.h"
#include "codec/h264/common/x86/recon_kernels.h"

// Fixed-stride forward transforms selected by no dispatch.
void VaroDct8x8Cont_ssse3(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred128, __m128i k) {
  // The multiply-add computes s * 1 + p * -1 for each interleaved pair, so s = 10 and p = 12 give
  // -2. Results stay within -255..255, far from saturation, but a k with other bytes would give a
  // wrong residual.
  Dct8x8Fixed<EResidualForm::kSignPair>(pDct, pSrc, pPred128, k);
}
void VaroDct8x8_ssse3(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred) {
  Dct8x8Fixed<EResidualForm::kSignPair>(pDct, pSrc, pPred + 128, SignPairConstant());
}
void VaroDctFour4x4Cont_ssse3(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred128, __m128i k) {
  DctFour4x4Fixed<EResidualForm::kSignPair>(pDct, pSrc, pPred128, k);
}
void VaroDctFour4x4_ssse3(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred) {
  DctFour4x4Fixed<EResidualForm::kSignPair>(pDct, pSrc, pPred + 128, SignPairConstant());
}
void ForwardDctQuad8x8_ssse3(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred) {
  const __m128i k = SignPairConstant();
  // The constant is built once and captured by value for the four blocks. Dct8x8Fixed stores
  // aligned, so pDct must be 16-byte aligned.
  Quad16x16(pDct, pSrc, pPred,
            [k](int16_t* d, const uint8_t* s, const uint8_t* p) { Dct8x8Fixed<EResidualForm::kSignPair>(d, s, p, k); });
}
void ForwardDctQuadFour4x4_ssse3(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred) {
  const __m128i k = SignPairConstant();
  // The 4x4 kernel writes with 8-byte stores, so this variant doesn't need an aligned pDct.
  Quad16x16(pDct, pSrc, pPred,
            [k](int16_t* d, const uint8_t* s, const uint8_t* p) { DctFour4x4Fixed<EResidualForm::kSignPair>(d, s, p, k); });
}
