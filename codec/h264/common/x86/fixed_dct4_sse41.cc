// Inverse 4x4 transform with add, selected by no dispatch.
#include "codec/h264/common/x86/fixed4x4_inl.h"
#include "codec/h264/common/x86/recon_kernels.h"

void VaroIDct4x4Add_sse41(uint8_t* pRec, const int16_t* pDct) { Fixed4x4IDctAddOne(pRec, pDct); }
