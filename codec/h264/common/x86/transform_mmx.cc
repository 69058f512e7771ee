// Single-block 4x4 transforms on the 64-bit halves of the vector registers.
#include "codec/h264/common/x86/recon_kernels.h"
#include "codec/h264/common/x86/transform_inl.h"

// Uses the shared 128-bit routine with only the low halves filled from the pixels.
void VaroDctT4_mmx(int16_t* pDct, const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pPred, int32_t iPredStride) {
  DctT4(pDct, pSrc, iSrcStride, pPred, iPredStride);
}

// Reads the coefficients without clearing them.
void VaroIDctT4Rec_mmx(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred, int32_t iPredStride,
                       const int16_t* pDct) {
  IDctT4Rec(pRec, iRecStride, pPred, iPredStride, pDct);
}

// Prediction and output are the same buffer; each row is loaded before it is overwritten.
extern "C" void IdctResAddPred_mmx(uint8_t* pPred, int32_t iStride, int16_t* pDct) {
  IDctT4Rec(pPred, iStride, pPred, iStride, pDct);
}
