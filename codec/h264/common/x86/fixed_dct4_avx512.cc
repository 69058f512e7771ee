// Fixed-stride 4x4 transforms selected by no dispatch: four block pairs a
// 512-bit register.
// The compiler's 512-bit insert and extract headers read an undefined vector.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include "codec/h264/common/x86/fixed4x4_inl.h"
#include "codec/h264/common/x86/recon_kernels.h"

void VaroSubDct8x8Four4x4_avx512(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred) {
  Fixed4x4SubDct<2>(pDct, pSrc, pPred, kFixed4x4Pairs8x8);
  _mm256_zeroupper();
}
void VaroSubDct16x16Four4x4_avx512(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred) {
  Fixed4x4SubDct<4>(pDct, pSrc, pPred, kFixed4x4Pairs16x16);
  Fixed4x4SubDct<4>(pDct, pSrc, pPred, kFixed4x4Pairs16x16 + 4);
  _mm256_zeroupper();
}
void VaroIDct8x8Four4x4Add_avx512(uint8_t* pRec, const int16_t* pDct) {
  Fixed4x4IDctAdd<2>(pRec, pDct, kFixed4x4Pairs8x8);
  _mm256_zeroupper();
}
