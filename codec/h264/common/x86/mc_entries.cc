// Vector entries of the motion-compensation table: they split the vector,
// pick a kernel by width from a small table and pass their arguments on.
#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "codec/h264/common/cpu.h"
#include "codec/h264/common/x86/mc_kernels.h"
#include "codec/h264/common/x86/plane_kernels.h"

// Turns motion vectors and block widths into calls of fixed-width kernels. One family predicts
// from planes filtered beforehand, returning or copying a plane for even fractions and averaging
// two planes for the rest; HalfSamplePlanes_mmxext produces the three filtered planes. The other
// family interpolates directly from the source picture, using only the fraction of the vector, so
// its callers must already have applied the whole-sample part. The function tables here are
// indexed by width / 4, which leaves entry 0 null and makes widths below 4 invalid.
const PPixelAvg2Func g_kpfPixelAvg2_mmxext[6] = {nullptr,
                                                 PixelAvg2Width4_mmxext,
                                                 PixelAvg2Width8_mmxext,
                                                 PixelAvg2Width12_mmxext,
                                                 PixelAvg2Width16_mmxext,
                                                 PixelAvg2Width20_mmxext};
// Width 12 shares the kernel of width 16, so callers must allow for its wider rows in the
// destination.
const PPixelAvg2Func g_kpfPixelAvg2_sse2[6] = {nullptr,
                                               PixelAvg2Width4_mmxext,
                                               PixelAvg2Width8_mmxext,
                                               PixelAvg2Width16_sse2,
                                               PixelAvg2Width16_sse2,
                                               PixelAvg2Width20_sse2};
const PPixelAvg2Func g_kpfPixelAvg2Cache64_ssse3[6] = {nullptr,
                                                       PixelAvg2Width4_mmxext,
                                                       PixelAvg2Width8Cache64_mmxext,
                                                       PixelAvg2Width16Cache64_ssse3,
                                                       PixelAvg2Width16Cache64_ssse3,
                                                       PixelAvg2Width20Cache64_mmxext};
// Differs from the SSE2 table only at width 20.
const PPixelAvg2Func g_kpfPixelAvg2_avx2[6] = {nullptr,
                                               PixelAvg2Width4_mmxext,
                                               PixelAvg2Width8_mmxext,
                                               PixelAvg2Width16_sse2,
                                               PixelAvg2Width16_sse2,
                                               PixelAvg2Width20_avx2};
// Copies exist for widths 4, 8 and 16 only. Widths 12 and 20 hit null entries, so they may be used
// only where an average is certain.
const PPixelCopyFunc g_kpfPixelCopy_mmx[6] = {
    nullptr, PixelCopyWidth4_mmx, PixelCopyWidth8_mmx, nullptr, PixelCopyWidth16_mmx, nullptr};
const PPixelCopyFunc g_kpfPixelCopy_sse2[6] = {
    nullptr, PixelCopyWidth4_mmx, PixelCopyWidth8_mmx, nullptr, PixelCopyWidth16_sse2, nullptr};

namespace {

// First operand, and the second when the prediction is an average (null
// when it is the first operand unchanged).
inline const uint8_t* Operands(uint8_t* const* ppPlanes, int64_t iPlaneStride, int32_t iMvX, int32_t iMvY,
                               const uint8_t** ppSecond) {
  // The index here is X + 4Y, the transpose of the 4X + Y order used by the luma position table;
  // the two must not be mixed.
  const int32_t kX = iMvX & 3, kY = iMvY & 3, k = kX + 4 * kY;
  // The arithmetic shift rounds down and the mask keeps the fraction non-negative, so they agree
  // for negative vectors: -3 splits into -1 whole sample and fraction 1.
  const int32_t kiOffset = (iMvY >> 2) * static_cast<int32_t>(iPlaneStride) + (iMvX >> 2);
  // A Y fraction of 3 takes the first operand one row lower, and an X fraction of 3 takes the
  // second one column further right. The mask 5 tests the low bits of both fractions, so a second
  // operand exists exactly when either is odd: X = 3, Y = 0 gives k = 3 and needs one.
  const uint8_t* pFirst = ppPlanes[g_kuiPlaneFirst[k]] + kiOffset + (kY == 3 ? iPlaneStride : 0);
  *ppSecond = (k & 5) == 0 ? nullptr : ppPlanes[g_kuiPlaneSecond[k]] + kiOffset + (kX == 3 ? 1 : 0);
  return pFirst;
}

template <const PPixelAvg2Func* kAvg, const PPixelCopyFunc* kCopy>
void McFromPlanes(uint8_t* pDst, int32_t iDstStride, uint8_t* const* ppPlanes, int64_t iPlaneStride, int32_t iMvX,
                  int32_t iMvY, int32_t iWidth, int32_t iHeight) {
  const uint8_t* pSecond;
  const uint8_t* pFirst = Operands(ppPlanes, iPlaneStride, iMvX, iMvY, &pSecond);
  // The two tables cover different widths, so a width valid for averaging is not necessarily valid
  // for a plain copy.
  if (pSecond == nullptr)
    kCopy[iWidth >> 2](pDst, iDstStride, pFirst, iPlaneStride, iHeight);
  else
    kAvg[iWidth >> 2](pDst, iDstStride, pFirst, iPlaneStride, pSecond, iHeight);
}

// pDstStride is both input and output: on entry it holds the stride of pDst, and on return the
// stride of whichever block the result points to.
template <const PPixelAvg2Func* kAvg>
__attribute__((noinline)) uint8_t* RefAverage(uint8_t* pDst, int64_t* pDstStride, uint8_t* const* ppPlanes,
                                              int64_t iPlaneStride, int32_t iMvX, int32_t iMvY, int32_t iWidth,
                                              int32_t iHeight) {
  const uint8_t* pSecond;
  const uint8_t* pFirst = Operands(ppPlanes, iPlaneStride, iMvX, iMvY, &pSecond);
  if (pSecond == nullptr) {
    *pDstStride = iPlaneStride;
    // The result points into the reference plane itself, so callers must treat it as read-only
    // despite its type.
    return const_cast<uint8_t*>(pFirst);
  }
  // The average lands in pDst, so the stride passed in still describes the result and is left
  // alone.
  kAvg[iWidth >> 2](pDst, *pDstStride, pFirst, iPlaneStride, pSecond, iHeight);
  return pDst;
}

// Even fractions return a plane itself (full, horizontal, vertical, centre
// as x / 2 + y), without a table look-up or saved registers; the rest
// average in a function of their own.
template <const PPixelAvg2Func* kAvg>
inline uint8_t* RefFromPlanes(uint8_t* pDst, int64_t* pDstStride, uint8_t* const* ppPlanes, int64_t iPlaneStride,
                              int32_t iMvX, int32_t iMvY, int32_t iWidth, int32_t iHeight) {
  // One odd fraction is enough to require an average.
  if (((iMvX | iMvY) & 1) != 0)
    return RefAverage<kAvg>(pDst, pDstStride, ppPlanes, iPlaneStride, iMvX, iMvY, iWidth, iHeight);
  *pDstStride = iPlaneStride;
  const int32_t kiOffset = (iMvY >> 2) * static_cast<int32_t>(iPlaneStride) + (iMvX >> 2);
  // For the vector (6, 2) the index is 1 + 2 = 3, the centre plane, at an offset of one column.
  // pDst is not written on this path.
  return ppPlanes[((iMvX & 3) >> 1) + (iMvY & 2)] + kiOffset;
}

void CopyRows(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t n,
              int32_t iHeight) {
  for (int32_t y = 0; y < iHeight; ++y)
    memcpy(pDst + static_cast<std::ptrdiff_t>(y) * iDstStride, pSrc + static_cast<std::ptrdiff_t>(y) * iSrcStride,
           n);
}

typedef void (*PChromaKernel)(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                              const uint8_t* pWeights, int32_t iHeight);

// Bilinear interpolation in eighths of a sample, with the kernel for width 8 chosen by the
// instruction level. Width 16 is supported only when both fractions are zero.
template <PChromaKernel kWidth8>
void ChromaMc(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iMvX, int32_t iMvY,
              int32_t iWidth, int32_t iHeight) {
  // With no fraction the block is a plain copy, which also avoids reading the extra row and column
  // that interpolation touches.
  if (((iMvX | iMvY) & 7) == 0) {
    if (iWidth == 8)
      McCopyWidthEq8_mmx(pSrc, iSrcStride, pDst, iDstStride, iHeight);
    else if (iWidth == 16)
      McCopyWidthEq16_sse2(pSrc, iSrcStride, pDst, iDstStride, iHeight);
    else
      CopyRows(pSrc, iSrcStride, pDst, iDstStride, iWidth == 4 ? 4 : 2, iHeight);
    return;
  }
  // The Y fraction selects first. By the H.264 formula, X = 2 and Y = 4 give weights 24, 8, 24, 8,
  // which add up to 64 and match the rounding by 32 and shift by 6 below.
  const uint8_t* w = g_kuiChromaWeights[iMvY & 7][iMvX & 7];
  if (iWidth == 2) {
    // Width 2 is computed in scalar code, reading columns 0 to 2 and one row below the block.
    for (int32_t y = 0; y < iHeight; ++y) {
      const uint8_t* s0 = pSrc + static_cast<std::ptrdiff_t>(y) * iSrcStride;
      const uint8_t* s1 = s0 + iSrcStride;
      uint8_t* d = pDst + static_cast<std::ptrdiff_t>(y) * iDstStride;
      for (int x = 0; x < 2; ++x)
        d[x] = static_cast<uint8_t>((w[0] * s0[x] + w[1] * s0[x + 1] + w[2] * s1[x] + w[3] * s1[x + 1] + 32) >> 6);
    }
    return;
  }
  static constexpr PChromaKernel kTable[2] = {McChromaWidthEq4_mmx, kWidth8};
  // Width 4 maps to entry 0 and 8 to entry 1. A width of 16 would index beyond the table.
  kTable[iWidth >> 3](pSrc, iSrcStride, pDst, iDstStride, w, iHeight);
}

}  // namespace

// Generates the copying and the reference-returning entry of one level from the same average
// table, so both choose the same kernels.
#define LUMEN_PLANE_ENTRY_FORMS(suffix, avg, copy)                                                              \
  void LumaMcFromPlanes_##suffix(uint8_t* pDst, int32_t iDstStride, uint8_t* const* ppPlanes, int64_t iPlaneStride, \
                                 int32_t iMvX, int32_t iMvY, int32_t iWidth, int32_t iHeight) {                  \
    McFromPlanes<avg, copy>(pDst, iDstStride, ppPlanes, iPlaneStride, iMvX, iMvY, iWidth, iHeight);             \
  }                                                                                                              \
  uint8_t* LumaRefFromPlanes_##suffix(uint8_t* pDst, int64_t* pDstStride, uint8_t* const* ppPlanes,              \
                                      int64_t iPlaneStride, int32_t iMvX, int32_t iMvY, int32_t iWidth,          \
                                      int32_t iHeight) {                                                         \
    return RefFromPlanes<avg>(pDst, pDstStride, ppPlanes, iPlaneStride, iMvX, iMvY, iWidth, iHeight);           \
  }
LUMEN_PLANE_ENTRY_FORMS(mmxext, g_kpfPixelAvg2_mmxext, g_kpfPixelCopy_mmx)
LUMEN_PLANE_ENTRY_FORMS(sse2, g_kpfPixelAvg2_sse2, g_kpfPixelCopy_sse2)
LUMEN_PLANE_ENTRY_FORMS(ssse3, g_kpfPixelAvg2Cache64_ssse3, g_kpfPixelCopy_sse2)
LUMEN_PLANE_ENTRY_FORMS(avx2, g_kpfPixelAvg2_avx2, g_kpfPixelCopy_sse2)
#undef LUMEN_PLANE_ENTRY_FORMS

void ChromaMc_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iMvX,
                   int32_t iMvY, int32_t iWidth, int32_t iHeight) {
  ChromaMc<McChromaWidthEq8_sse2>(pSrc, iSrcStride, pDst, iDstStride, iMvX, iMvY, iWidth, iHeight);
}

void ChromaMc_ssse3(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iMvX,
                    int32_t iMvY, int32_t iWidth, int32_t iHeight) {
  ChromaMc<McChromaWidthEq8_ssse3>(pSrc, iSrcStride, pDst, iDstStride, iMvX, iMvY, iWidth, iHeight);
}

void LumaMc_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iMvX,
                 int32_t iMvY, int32_t iWidth, int32_t iHeight) {
  // Only the fractions are used: the vector (5, 2) selects entry 4 * 1 + 2 = 6 and leaves pSrc
  // where it is.
  g_kpfLumaPos_sse2[4 * (iMvX & 3) + (iMvY & 3)](pSrc, iSrcStride, pDst, iDstStride, iWidth, iHeight);
}

void McHorHalfSample_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                          int32_t iHeight) {
  // Any width other than 17 or 9 goes to the five-column kernel.
  if (iWidth == 17 || iWidth == 9)
    McHorSixTapWidthEq9Or17_sse2(pSrc, iSrcStride, pDst, iDstStride, iWidth, iHeight);
  else
    McHorSixTapWidthEq5_sse2(pSrc, iSrcStride, pDst, iDstStride, iWidth, iHeight);
}

void McVerHalfSample_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                          int32_t iHeight) {
  // Any width other than 16 or 8 yields four columns, because 4 is passed instead of iWidth.
  if (iWidth == 16 || iWidth == 8)
    McVerSixTapWidthEq8Or16_sse2(pSrc, iSrcStride, pDst, iDstStride, iWidth, iHeight);
  else
    McVerSixTapWidthEq4Or8_sse2(pSrc, iSrcStride, pDst, iDstStride, 4, iHeight);
}

void McCentreHalfSample_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                             int32_t iWidth, int32_t iHeight) {
  // Holds 24 rows of 24 sums. A height of 17 needs 22 rows because of the five extra ones, and
  // heights above 19 would overrun it.
  alignas(16) int16_t raw[24 * 24];  // 48-byte rows
  if (iWidth == 17 || iWidth == 9) {
    McHorSixTapRawWidthEq9Or17_sse2(pSrc - 2, iSrcStride, raw, 48, iWidth, iHeight + 5);
    McVerSixTapFromRawWidthEq8Or16_sse2(raw, 48, pDst, iDstStride, iWidth - 1, iHeight);
    // Width 17 is covered as columns 0 to 15 plus an overlapping strip over 9 to 16, which
    // rewrites columns 9 to 15 with equal values. The strip starts 18 bytes into a raw row, hence
    // the unaligned form.
    McVerSixTapFromRawUnalignedWidthEq8Or16_sse2(raw + iWidth - 8, 48, pDst + iWidth - 8, iDstStride, 8, iHeight);
  } else {
    McHorSixTapRawWidthEq9_sse2(pSrc - 2, iSrcStride, raw, 48, iWidth, iHeight + 5);
    // The same overlap at width 5: columns 0 to 3 first, then 1 to 4.
    McVerSixTapFromRawWidthEq4_sse2(raw, 48, pDst, iDstStride, iWidth - 1, iHeight);
    McVerSixTapFromRawUnalignedWidthEq4Or8_sse2(raw + iWidth - 4, 48, pDst + iWidth - 4, iDstStride, 4, iHeight);
  }
}

void PixelAvg_sse2(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrcA, int32_t iSrcAStride,
                   const uint8_t* pSrcB, int32_t iSrcBStride, int32_t iWidth, int32_t iHeight) {
  typedef void (*PAvg)(uint8_t*, int32_t, const uint8_t*, int32_t, const uint8_t*, int32_t, int32_t);
  // Widths below 16 use the 8-wide kernel, and 16 uses the second entry.
  static constexpr PAvg kTable[2] = {PixelAvgWidthEq8_mmx, PixelAvgWidthEq16_sse2};
  kTable[iWidth >> 4](pDst, iDstStride, pSrcA, iSrcAStride, pSrcB, iSrcBStride, iHeight);
}

void HalfSamplePlanes_mmxext(uint8_t* pHor, uint8_t* pVer, uint8_t* pCentre, const uint8_t* pSrc, int64_t iStride,
                             int32_t iWidth, int32_t iHeight, int16_t* pScratch) {
  if (iHeight <= 0) return;
  // Moves the source down to an 8-byte boundary and shifts the outputs equally, so columns still
  // correspond. With m = 3 and width 20, n is 23 and kn8 is 24, so columns -3 to 20 are written;
  // the planes need that margin on both sides.
  const int32_t m = static_cast<int32_t>(reinterpret_cast<uintptr_t>(pSrc) & 7);
  pHor -= m;
  pVer -= m;
  pCentre -= m;
  pSrc -= m;
  const int32_t n = iWidth + m;
  const int32_t kn8 = (n + 7) & ~7;
  // Raw sums from entry 16 on; entries 14, 15 and kn8 + 16 .. kn8 + 18 hold
  // the two columns before and three after the rounded-up row, so that every
  // centre sample is exact.
  int16_t* pSum = pScratch + 16;
  for (int32_t y = 0; y < iHeight; ++y) {
    // Has to run first in each row, since it fills the sums that the centre filter reads.
    HalfPelVerticalRow_mmx(pVer, pSrc, pSum, static_cast<intptr_t>(iStride), n);
    for (int32_t x : {-2, -1, kn8, kn8 + 1, kn8 + 2}) {
      const uint8_t* p = pSrc + x;
      const std::ptrdiff_t s = static_cast<std::ptrdiff_t>(iStride);
      // The vertical kernel leaves these five border columns unset, but the centre filter reads
      // them. Byte input keeps the sum between -2550 and 10710, so the narrowing loses nothing.
      pSum[x] = static_cast<int16_t>(p[-2 * s] + p[3 * s] - 5 * (p[-s] + p[2 * s]) + 20 * (p[0] + p[s]));
    }
    HalfPelCentreRow_mmx(pCentre, pSum, n);
    HalfPelHorizontalRow_mmx(pHor, pSrc, n);
    pHor += iStride;
    pVer += iStride;
    pCentre += iStride;
    pSrc += iStride;
  }
  // The row filters use weakly ordered non-temporal stores, so one fence after the last row orders
  // them before later stores. The early return above has stored nothing and needs none.
  VaroStoreFence();
}
