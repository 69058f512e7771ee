// 4x4 transforms, two blocks per register row, and the 16x16 DC-only
// reconstruction.
#include "codec/h264/common/x86/recon_kernels.h"
#include "codec/h264/common/x86/transform_inl.h"

// Only the left block of each register pair is meaningful; its 16 coefficients are stored.
void VaroDctT4_sse2(int16_t* pDct, const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pPred,
                    int32_t iPredStride) {
  DctT4(pDct, pSrc, iSrcStride, pPred, iPredStride);
}

void VaroDctFourT4_sse2(int16_t* pDct, const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pPred,
                        int32_t iPredStride) {
  // Handles the upper two blocks, then the lower two, writing coefficients 0 to 31 and 32 to 63.
  DctFourT4(pDct, pSrc, iSrcStride, pPred, iPredStride);
}

void VaroIDctT4Rec_sse2(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred, int32_t iPredStride,
                        const int16_t* pDct) {
  IDctT4Rec(pRec, iRecStride, pPred, iPredStride, pDct);
}

// The upper pair is stored before the lower prediction rows are read.
void VaroIDctFourT4Rec_sse2(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred, int32_t iPredStride,
                            const int16_t* pDct) {
  IDctFourT4Rec(pRec, iRecStride, pPred, iPredStride, pDct);
}

// Takes 16 DC values, one per 4x4 block in raster order, and adds each rounded value to its
// block's 16 pixels. A DC of 100 adds (100 + 32) >> 6 = 2.
void VaroIDctRecI16x16Dc_sse2(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred, int32_t iPredStride,
                              const int16_t* pDct) {
  const __m128i zero = _mm_setzero_si128();
  // Saturating rounding: a DC within 32 of the top gives 511 in place of
  // 512, which clips the same.
  const __m128i dc = _mm_srai_epi16(
      _mm_adds_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pDct)), _mm_set1_epi16(32)), 6);
  const __m128i dc2 = _mm_srai_epi16(
      _mm_adds_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pDct + 8)), _mm_set1_epi16(32)), 6);
  for (int band = 0; band < 4; ++band) {
    // Each register serves two bands of four rows: its low four values the first, its high four
    // the second.
    const __m128i d = band < 2 ? dc : dc2;
    // The four DCs of this band of blocks, each repeated four times.
    const __m128i w = (band & 1) ? _mm_unpackhi_epi16(d, d) : _mm_unpacklo_epi16(d, d);
    // Now lo covers pixel columns 0 to 7 and hi columns 8 to 15, each DC filling four words.
    const __m128i lo = _mm_unpacklo_epi32(w, w), hi = _mm_unpackhi_epi32(w, w);
    for (int y = 4 * band; y < 4 * band + 4; ++y) {
      const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pPred + static_cast<std::ptrdiff_t>(y) * iPredStride));
      const __m128i a = _mm_adds_epi16(_mm_unpacklo_epi8(p, zero), lo);
      const __m128i b = _mm_adds_epi16(_mm_unpackhi_epi8(p, zero), hi);
      // Packing clamps each sum to 0..255.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pRec + static_cast<std::ptrdiff_t>(y) * iRecStride),
                       _mm_packus_epi16(a, b));
    }
  }
}

// Reconstructs in place, with one stride for both reading and writing.
extern "C" void IdctResAddPred_sse2(uint8_t* pPred, int32_t iStride, int16_t* pDct) {
  IDctT4Rec(pPred, iStride, pPred, iStride, pDct);
}
