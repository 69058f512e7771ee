// Fixed-stride 4x4 transforms selected by no dispatch, on 64-bit halves.
#include "codec/h264/common/x86/fixed4x4_inl.h"
#include "codec/h264/common/x86/recon_kernels.h"

void VaroSubDct4x4_mmx(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred) {
  Fixed4x4SubDctOne(pDct, pSrc, pPred);
}
void VaroIDct4x4Add_mmx(uint8_t* pRec, const int16_t* pDct) { Fixed4x4IDctAddOne(pRec, pDct); }
void VaroIDctDc8x8Add_mmxext(uint8_t* pRec, const int16_t* pDc) { Fixed4x4DcAdd<8>(pRec, pDc); }
void VaroIDctDc16x16Add_mmxext(uint8_t* pRec, const int16_t* pDc) { Fixed4x4DcAdd<16>(pRec, pDc); }
