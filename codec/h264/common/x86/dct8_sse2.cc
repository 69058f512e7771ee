// 8x8 transforms with SSE2: forward (vertical pass first) of the four
// blocks of a 16x16 area, inverse with add on stride-32 blocks.
#include "codec/h264/common/x86/dct8_inl.h"
#include "codec/h264/common/x86/recon_kernels.h"

void ForwardDctQuad8x8_sse2(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred) {
  for (int q = 0; q < 4; ++q) {
    const int x = 8 * (q & 1), y = 8 * (q >> 1);
    Dct8x8Sub(pDct + 64 * q, pSrc + 16 * y + x, 16, pPred + 32 * y + x, 32);
  }
}

void VaroIDct8x8Add_sse2(uint8_t* pRec, int16_t* pDct) { IDct8x8Add(pRec, pDct); }

void InverseDctAddQuad8x8_sse2(uint8_t* pRec, int16_t* pDct) {
  for (int q = 0; q < 4; ++q) IDct8x8Add(pRec + 32 * 8 * (q >> 1) + 8 * (q & 1), pDct + 64 * q);
}
