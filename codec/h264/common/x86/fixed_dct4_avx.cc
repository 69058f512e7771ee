// Fixed-stride 4x4 kernels selected by no dispatch, in VEX encoding.
#include "codec/h264/common/x86/fixed4x4_inl.h"
#include "codec/h264/common/x86/recon_kernels.h"

void VaroIDct4x4Add_avx(uint8_t* pRec, const int16_t* pDct) { Fixed4x4IDctAddOne(pRec, pDct); }
void VaroIDctDc16x16Add_avx(uint8_t* pRec, const int16_t* pDc) { Fixed4x4DcAdd<16>(pRec, pDc); }
