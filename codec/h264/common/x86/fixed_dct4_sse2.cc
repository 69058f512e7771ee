// DC-only reconstruction of a 16x16 area and DC sums, selected by no
// dispatch.
#include "codec/h264/common/x86/fixed4x4_inl.h"
#include "codec/h264/common/x86/recon_kernels.h"

void VaroIDctDc16x16Add_sse2(uint8_t* pRec, const int16_t* pDc) { Fixed4x4DcAdd<16>(pRec, pDc); }

void VaroDcSum8x8Hadamard_sse2(int16_t* pOut, const uint8_t* pSrc, const uint8_t* pPred) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(pOut), FixedDc2x2(FixedDcSums<8>(pSrc, pPred)));
}
void VaroDcSum8x16Hadamard_sse2(int16_t* pOut, const uint8_t* pSrc, const uint8_t* pPred) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut), FixedDc2x4(FixedDcSums<16>(pSrc, pPred)));
}
