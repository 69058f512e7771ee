// Inverse 8x8 transforms with add, in VEX encoding.
#include "codec/h264/common/x86/dct8_inl.h"
#include "codec/h264/common/x86/recon_kernels.h"

void VaroIDct8x8Add_avx(uint8_t* pRec, int16_t* pDct) { IDct8x8Add(pRec, pDct); }

void InverseDctAddQuad8x8_avx(uint8_t* pRec, int16_t* pDct) {
  for (int q = 0; q < 4; ++q) IDct8x8Add(pRec + 32 * 8 * (q >> 1) + 8 * (q & 1), pDct + 64 * q);
}
