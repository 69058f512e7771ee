// DC-only reconstruction and DC sums selected by no dispatch.
#include "codec/h264/common/x86/fixed4x4_inl.h"
#include "codec/h264/common/x86/recon_kernels.h"

// Adds rounded DC values to the 4x4 blocks of an 8x8 or 16x16 area and computes transformed DC
// sums of an 8x16 area through the shared templates.
void VaroIDctDc8x8Add_ssse3(uint8_t* pRec, const int16_t* pDc) { Fixed4x4DcAdd<8>(pRec, pDc); }
void VaroIDctDc16x16Add_ssse3(uint8_t* pRec, const int16_t* pDc) { Fixed4x4DcAdd<16>(pRec, pDc); }
void VaroDcSum8x16Hadamard_ssse3(int16_t* pOut, const uint8_t* pSrc, const uint8_t* pPred) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut), FixedDc2x4(FixedDcSums<16>(pSrc, pPred)));
}
