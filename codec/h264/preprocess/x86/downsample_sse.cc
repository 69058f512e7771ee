// Halving and quarter reductions averaging horizontally first, as the
// reference does.
#include <cstddef>

#include "codec/h264/preprocess/x86/downsample_inl.h"
#include "codec/h264/preprocess/x86/downsample_kernels.h"

namespace VaroVP {

namespace {

// Reduces each 2x2 cell to one byte, taking kGroup source columns per step for kGroup / 2 outputs.
// Outputs that no longer fill a step go through the scalar loop, so loads stay within the row. An
// odd last column or row is dropped: a width of 35 with kGroup 32 gives 17 outputs, 16 from one
// vector step and one from the scalar loop.
template <int32_t kGroup>
void Halve(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride, int32_t iSrcWidth,
           int32_t iSrcHeight) {
  if (iSrcWidth < 2 || iSrcHeight < 2) return;
  const int32_t kiOut = iSrcWidth >> 1;
  for (int32_t j = 0; j < iSrcHeight >> 1; ++j) {
    const uint8_t* t = pSrc + static_cast<std::ptrdiff_t>(2 * j) * iSrcStride;
    const uint8_t* b = t + iSrcStride;
    uint8_t* d = pDst + static_cast<std::ptrdiff_t>(j) * iDstStride;
    int32_t i = 0;
    for (; i + kGroup / 2 <= kiOut; i += kGroup / 2) {
      __m128i te, to, be, bo;
      if constexpr (kGroup == 32) {
        SplitEvenOdd(LoadU(t + 2 * i), LoadU(t + 2 * i + 16), &te, &to);
        SplitEvenOdd(LoadU(b + 2 * i), LoadU(b + 2 * i + 16), &be, &bo);
        StoreU(d + i, CellAverage(te, to, be, bo));
      } else {
        // This step owns just 16 source bytes, so zeros stand in for the second register and the
        // low 8 averages alone are stored.
        SplitEvenOdd(LoadU(t + 2 * i), _mm_setzero_si128(), &te, &to);
        SplitEvenOdd(LoadU(b + 2 * i), _mm_setzero_si128(), &be, &bo);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + i), CellAverage(te, to, be, bo));
      }
    }
    for (; i < kiOut; ++i) d[i] = CellAverageScalar(t + 2 * i, b + 2 * i);
  }
}

// Bytes 4i and 4i + 1 of 32 bytes.
inline void SplitQuarter(const uint8_t* p, __m128i* pA, __m128i* pB) {
  const __m128i kLow = _mm_set1_epi32(0xFF);
  const __m128i v0 = LoadU(p), v1 = LoadU(p + 16);
  // After the mask each 32-bit lane holds at most 255, so the saturation in both packs changes
  // nothing.
  const __m128i a = _mm_packs_epi32(_mm_and_si128(v0, kLow), _mm_and_si128(v1, kLow));
  const __m128i b = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(v0, 8), kLow), _mm_and_si128(_mm_srli_epi32(v1, 8), kLow));
  *pA = _mm_packus_epi16(a, a);
  *pB = _mm_packus_epi16(b, b);
}

}  // namespace

void HalveDownsampleW32_sse(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride,
                            int32_t iSrcWidth, int32_t iSrcHeight) {
  Halve<32>(pDst, iDstStride, pSrc, iSrcStride, iSrcWidth, iSrcHeight);
}
void HalveDownsampleW16_sse(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride,
                            int32_t iSrcWidth, int32_t iSrcHeight) {
  Halve<16>(pDst, iDstStride, pSrc, iSrcStride, iSrcWidth, iSrcHeight);
}

void QuarterDownsample_sse(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride,
                           int32_t iSrcWidth, int32_t iSrcHeight) {
  if (iSrcWidth < 4 || iSrcHeight < 4) return;
  const int32_t kiRows = iSrcHeight >> 2;
  // Rows are written downwards, so bytes spilled into the next row are overwritten by it. The row
  // after the last output row gets no later write, so the guard is given its start before the
  // first store. A width of 33 has 8 outputs but stores 16 bytes, which is the largest spill, 8.
  RowEndGuard guard(pDst + static_cast<std::ptrdiff_t>(kiRows) * iDstStride, 8);
  for (int32_t j = 0; j < kiRows; ++j) {
    // Rows 4j and 4j + 1 feed the average; rows 4j + 2 and 4j + 3 are skipped.
    const uint8_t* t = pSrc + static_cast<std::ptrdiff_t>(4 * j) * iSrcStride;
    uint8_t* d = pDst + static_cast<std::ptrdiff_t>(j) * iDstStride;
    for (int32_t x = 0; x < iSrcWidth; x += 32, d += 8) {
      __m128i a, b, c, e;
      SplitQuarter(t + x, &a, &b);
      SplitQuarter(t + iSrcStride + x, &c, &e);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(d), CellAverage(a, b, c, e));
    }
  }
}

}  // namespace VaroVP
