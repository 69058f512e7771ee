// 8x8 transforms with SSE2: forward (vertical pass first) of the four
// blocks of a 16x16 area, inverse with add on stride-32 blocks.
#include "codec/h264/common/x86/dct8_inl.h"
#include "codec/h264/common/x86/recon_kernels.h"

void ForwardDctQuad8x8_sse2(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred) {
  for (int q = 0; q < 4; ++q) {
    const int x = 8 * (q & 1), y = 8 * (q >> 1);
    // Source rows are 16 bytes apart and prediction rows 32, so block 3 (x = 8, y = 8) starts at
    // pSrc + 136 and pPred + 264. Dct8x8Sub stores unaligned, so pDct may have any alignment.
    Dct8x8Sub(pDct + 64 * q, pSrc + 16 * y + x, 16, pPred + 32 * y + x, 32);
  }
}

void VaroIDct8x8Add_sse2(uint8_t* pRec, int16_t* pDct) { IDct8x8Add(pRec, pDct); }

void InverseDctAddQuad8x8_sse2(uint8_t* pRec, int16_t* pDct) {
  for (int q = 0; q < 4; ++q) IDct8x8Add(pRec + 32 * 8 * (q >> 1) + 8 * (q & 1), pDct + 64 * q);
}

// Fixed-stride forward transforms selected by no dispatch.
void VaroDct8x8Cont_sse2(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred128, __m128i k) {
  // k is filler here: it forms the high byte of both operands and cancels, so the caller may pass
  // any value.
  Dct8x8Fixed<EResidualForm::kFiller>(pDct, pSrc, pPred128, k);
}
void VaroDct8x8_sse2(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred) {
  // With zero as filler the interleave is a plain widening to 16 bits.
  Dct8x8Fixed<EResidualForm::kFiller>(pDct, pSrc, pPred + 128, _mm_setzero_si128());
}
void VaroDctFour4x4Cont_sse2(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred128, __m128i k) {
  DctFour4x4Fixed<EResidualForm::kFiller>(pDct, pSrc, pPred128, k);
}
void VaroDctFour4x4_sse2(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred) {
  DctFour4x4Fixed<EResidualForm::kFiller>(pDct, pSrc, pPred + 128, _mm_setzero_si128());
}
void ForwardDctQuadFour4x4_sse2(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred) {
  // The sign pair serves merely as filler in this form. With s = 10, p = 12 and a filler byte of
  // 1, the words are 266 and 268, and their difference is still -2.
  const __m128i k = SignPairConstant();
  Quad16x16(pDct, pSrc, pPred,
            [k](int16_t* d, const uint8_t* s, const uint8_t* p) { DctFour4x4Fixed<EResidualForm::kFiller>(d, s, p, k); });
}

void VaroIDctFour4x4Add_sse2(uint8_t* pRec, const int16_t* pDct) { IDctFour4x4AddFixed(pRec, pDct); }

void InverseDctAddQuadFour4x4_sse2(uint8_t* pRec, const int16_t* pDct) {
  // The loads are aligned, so pDct must be 16-byte aligned; the coefficients are left unchanged.
  for (int q = 0; q < 4; ++q) IDctFour4x4AddFixed(pRec + 32 * 8 * (q >> 1) + 8 * (q & 1), pDct + 64 * q);
}
