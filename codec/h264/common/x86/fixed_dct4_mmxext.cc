// Fixed-stride 4x4 transforms selected by no dispatch, on 64-bit halves.
#include "codec/h264/common/x86/fixed4x4_inl.h"
#include "codec/h264/common/x86/recon_kernels.h"

// Offers 4x4 residual transforms, inverse transforms, DC-only adds and DC Hadamards as short calls
// into shared templates. Only the chroma gather does work of its own first: it pulls eight DC
// values out of their blocks and clears them there before transforming them.
void VaroSubDct4x4_mmx(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred) {
  Fixed4x4SubDctOne(pDct, pSrc, pPred);
}
void VaroIDct4x4Add_mmx(uint8_t* pRec, const int16_t* pDct) { Fixed4x4IDctAddOne(pRec, pDct); }
void VaroIDctDc8x8Add_mmxext(uint8_t* pRec, const int16_t* pDc) { Fixed4x4DcAdd<8>(pRec, pDc); }
void VaroIDctDc16x16Add_mmxext(uint8_t* pRec, const int16_t* pDc) { Fixed4x4DcAdd<16>(pRec, pDc); }

void VaroHadamard4x4Dc_mmx(int16_t* pDc) { FixedHadamard4x4Dc<true>(pDc); }
void VaroIHadamard4x4Dc_mmx(int16_t* pDc) { FixedHadamard4x4Dc<false>(pDc); }

void VaroChroma422DcGather_mmxext(int16_t* pOut, int16_t* pBlocks) {
  __m128i d = _mm_setzero_si128();
  d = _mm_insert_epi16(d, pBlocks[0], 0);
  d = _mm_insert_epi16(d, pBlocks[16], 1);
  d = _mm_insert_epi16(d, pBlocks[32], 2);
  d = _mm_insert_epi16(d, pBlocks[48], 3);
  d = _mm_insert_epi16(d, pBlocks[64], 4);
  d = _mm_insert_epi16(d, pBlocks[80], 5);
  d = _mm_insert_epi16(d, pBlocks[96], 6);
  d = _mm_insert_epi16(d, pBlocks[112], 7);
  // Clears the DC places only after the eight inserts have read them; the other 15 values of each
  // block stay.
  for (int k = 0; k < 8; ++k) pBlocks[16 * k] = 0;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut), FixedDc2x4(d));
}

void VaroDcSum8x8Hadamard_mmxext(int16_t* pOut, const uint8_t* pSrc, const uint8_t* pPred) {
  // Stores four 16-bit results, so just 8 bytes of pOut are written.
  _mm_storel_epi64(reinterpret_cast<__m128i*>(pOut), FixedDc2x2(FixedDcSums<8>(pSrc, pPred)));
}
