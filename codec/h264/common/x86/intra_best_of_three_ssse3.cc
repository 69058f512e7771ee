// 16x16 luma intra best-of-three by SAD, writing the chosen prediction.
#include <tmmintrin.h>

#include "codec/h264/common/x86/distortion_kernels.h"
#include "codec/h264/common/x86/intra_best_of_three_inl.h"
#include "codec/h264/common/x86/sad_inl.h"

// Costs all three predictions in a single pass over the source. The row above and the column to
// the left must be readable, and pPred must hold 256 bytes, with no alignment needed.
int32_t IntraBestOfThreeSad16x16_ssse3(uint8_t* pRec, int32_t iRecStride, const uint8_t* pSrc, int32_t iSrcStride,
                                       int32_t* pBestMode, int32_t iLambda, uint8_t* pPred) {
  const std::ptrdiff_t r = iRecStride, s = iSrcStride;
  const __m128i vTop = Load16(pRec - r);
  const __m128i vDc = _mm_set1_epi8(static_cast<char>(
      (SumTop(pRec, iRecStride, 0, 16) + SumLeft(pRec, iRecStride, 0, 16) + 16) >> 5));
  __m128i accV = _mm_setzero_si128(), accH = accV, accDc = accV;
  for (int32_t y = 0; y < 16; ++y) {
    const __m128i vSrc = Load16(pSrc + y * s);
    // The horizontal rows are stored as they are formed.
    const __m128i vHor = _mm_set1_epi8(static_cast<char>(pRec[y * r - 1]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pPred + 16 * y), vHor);
    // Each SAD leaves two partial sums, one per eight columns; over 16 rows each reaches at most
    // 32640, so 32-bit adds suffice.
    accV = _mm_add_epi32(accV, _mm_sad_epu8(vSrc, vTop));
    accH = _mm_add_epi32(accH, _mm_sad_epu8(vSrc, vHor));
    accDc = _mm_add_epi32(accDc, _mm_sad_epu8(vSrc, vDc));
  }
  // Vertical carries no mode cost. With lambda 5, a DC SAD of 10 only ties a vertical SAD of 20,
  // and vertical wins.
  const int32_t kiV = FoldSad(accV), kiH = FoldSad(accH) + 2 * iLambda, kiDc = FoldSad(accDc) + 2 * iLambda;
  const int32_t kiMode = ChooseVerticalFirst(kiV, kiH, kiDc);
  // pPred already holds the horizontal rows, so just the other two choices overwrite it.
  if (kiMode != 1) {
    const __m128i vRow = kiMode == 0 ? vTop : vDc;
    for (int32_t y = 0; y < 16; ++y) _mm_storeu_si128(reinterpret_cast<__m128i*>(pPred + 16 * y), vRow);
  }
  *pBestMode = kiMode;
  return kiMode == 0 ? kiV : kiMode == 1 ? kiH : kiDc;
}
