/*
 * Builds motion-compensated predictions in two ways: by filtering a reference picture directly, or
 * by picking and averaging blocks from half-sample planes computed beforehand. Both rest on the
 * same six-tap filter and the same rounded average, with quarter positions formed from two
 * neighbouring half or full samples. Direct luma prediction goes through a table indexed by the
 * vector's fraction, while the plane route turns the whole vector into two plane pointers.
 * InitMcFunc must fill the function list before callers use it; it installs the portable forms
 * first and then forms chosen by CPU flags.
 */
#include "codec/h264/common/mc.h"

#include <cstring>

#include "codec/h264/common/cpu.h"
#include "codec/h264/common/dispatch_registry.h"
#if !defined(LUMEN_H264_PORTABLE_ONLY)
#include "codec/h264/common/x86/mc_kernels.h"
#include "codec/h264/common/x86/plane_kernels.h"
#endif

namespace {

inline uint8_t Clip1(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Six-tap sum over p[-2 * step] .. p[3 * step].
inline int32_t SixTap(const uint8_t* p, int64_t step) {
  // The result belongs halfway between p[0] and p[step]; a step of 1 filters along a row, and a
  // step of one stride filters down a column. The weights add up to 32. For byte samples the sum
  // lies between -2550 and 10710, so callers can keep it in an int16_t.
  return p[-2 * step] - 5 * p[-step] + 20 * p[0] + 20 * p[step] - 5 * p[2 * step] + p[3 * step];
}

// Second pass of the filter, over sums that were not rounded or clipped. It works in 32 bits
// because its result can go far beyond the int16_t range.
inline int32_t SixTapSums(const int16_t* t) {
  return t[0] + t[5] - 5 * (t[1] + t[4]) + 20 * (t[2] + t[3]);
}

inline uint8_t HalfFromSum(int32_t sum) { return Clip1((sum + 16) >> 5); }
// Two passes scale by 32 * 32 = 1024, hence the single shift by 10. A flat area of 100 gives sums
// of 3200, then 102400, and finally 100 again. Rounding after the first pass would change results.
inline uint8_t CentreFromSums(const int16_t* t) { return Clip1((SixTapSums(t) + 512) >> 10); }

// Halves are rounded up, so 10 and 11 give 11. The operands are widened to int before the
// addition, so 255 + 255 + 1 does not wrap.
void Avg(uint8_t* pDst, int32_t iDstStride, const uint8_t* pA, int32_t iAStride, const uint8_t* pB, int32_t iBStride,
         int32_t iWidth, int32_t iHeight) {
  for (int32_t y = 0; y < iHeight; ++y) {
    for (int32_t x = 0; x < iWidth; ++x) pDst[x] = static_cast<uint8_t>((pA[x] + pB[x] + 1) >> 1);
    pDst += iDstStride;
    pA += iAStride;
    pB += iBStride;
  }
}

// Copies 4, 8 or 16 samples per row for those widths, 2 for any other.
void CopyRows(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
              int32_t iHeight) {
  const int32_t n = (iWidth == 4 || iWidth == 8 || iWidth == 16) ? iWidth : 2;
  for (int32_t y = 0; y < iHeight; ++y) {
    memcpy(pDst, pSrc, n);
    pSrc += iSrcStride;
    pDst += iDstStride;
  }
}

// Row length of the temporary blocks below. Together with their 16 * 16 size it limits the
// averaging helpers to blocks of at most 16 by 16.
constexpr int32_t kTmpStride = 16;

// Quarter position formed as the average of the half-sample blocks a (from
// pSrcA with filter fa) and b (from pSrcB with filter fb).
void AvgOfHalves(PHalfSampleFunc fa, const uint8_t* pSrcA, PHalfSampleFunc fb, const uint8_t* pSrcB,
                 int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth, int32_t iHeight) {
  if (iHeight < 1) return;
  alignas(16) uint8_t a[16 * 16];
  alignas(16) uint8_t b[16 * 16];
  // Both filters share the source stride, but their start pointers may differ by a row or a
  // column, which is how the four diagonal positions select their nearest half samples.
  fa(pSrcA, iSrcStride, a, kTmpStride, iWidth, iHeight);
  fb(pSrcB, iSrcStride, b, kTmpStride, iWidth, iHeight);
  Avg(pDst, iDstStride, a, kTmpStride, b, kTmpStride, iWidth, iHeight);
}

// Quarter position formed as the average of a half-sample block and full samples.
void AvgOfHalfAndFull(PHalfSampleFunc f, const uint8_t* pSrc, const uint8_t* pFull, int32_t iSrcStride,
                      uint8_t* pDst, int32_t iDstStride, int32_t iWidth, int32_t iHeight) {
  if (iHeight < 1) return;
  alignas(16) uint8_t a[16 * 16];
  f(pSrc, iSrcStride, a, kTmpStride, iWidth, iHeight);
  // The full samples are read in place from the source picture, so only the filtered operand needs
  // a temporary block.
  Avg(pDst, iDstStride, a, kTmpStride, pFull, iSrcStride, iWidth, iHeight);
}

// Bilinear weight of the sample at k: 0 is the sample itself, 1 its right neighbour, 2 the one
// below and 3 the one below right. The four weights always add up to 64 for fractions 0 to 7, so
// each fits a byte.
constexpr uint8_t ChromaWeight(int fx, int fy, int k) {
  return static_cast<uint8_t>(k == 0   ? (8 - fx) * (8 - fy)
                              : k == 1 ? fx * (8 - fy)
                              : k == 2 ? (8 - fx) * fy
                                       : fx * fy);
}

}  // namespace

// The outer index is the vertical fraction, as each ROW fixes fy and runs through fx. Reversing
// the indices would swap the right and lower weights.
const uint8_t g_kuiChromaWeights[8][8][4] = {
#define W(fx, fy) \
  { ChromaWeight(fx, fy, 0), ChromaWeight(fx, fy, 1), ChromaWeight(fx, fy, 2), ChromaWeight(fx, fy, 3) }
#define ROW(fy) {W(0, fy), W(1, fy), W(2, fy), W(3, fy), W(4, fy), W(5, fy), W(6, fy), W(7, fy)}
    ROW(0), ROW(1), ROW(2), ROW(3), ROW(4), ROW(5), ROW(6), ROW(7)
#undef ROW
#undef W
};
// Unequal fractions are used on purpose here: they make the right weight 9 and the lower weight
// 25, so an exchange of fx and fy would fail to compile.
static_assert(ChromaWeight(3, 5, 0) == 15 && ChromaWeight(3, 5, 1) == 9 && ChromaWeight(3, 5, 2) == 25 &&
              ChromaWeight(3, 5, 3) == 15);

// Plane 0 holds full samples, 1 horizontal, 2 vertical and 3 centre half samples. The split
// between first and second operand matters: PlaneOperands moves only the first down a row when Y =
// 3 and only the second right a column when X = 3. For X = 3, Y = 1, k is 7 and the operands are
// planes 1 and 2, the latter one column on.
const uint8_t g_kuiPlaneFirst[16] = {0, 1, 1, 1, 0, 1, 1, 1, 2, 3, 3, 3, 0, 1, 1, 1};
const uint8_t g_kuiPlaneSecond[16] = {0, 0, 1, 0, 2, 2, 3, 2, 2, 2, 3, 2, 2, 2, 3, 2};

// Needs two readable samples to the left of each row and three beyond its last sample.
void McHorHalfSample_c(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                       int32_t iHeight) {
  for (int32_t y = 0; y < iHeight; ++y) {
    for (int32_t x = 0; x < iWidth; ++x) pDst[x] = HalfFromSum(SixTap(pSrc + x, 1));
    pSrc += iSrcStride;
    pDst += iDstStride;
  }
}

// Needs two readable rows above the block and three below it.
void McVerHalfSample_c(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                       int32_t iHeight) {
  for (int32_t y = 0; y < iHeight; ++y) {
    for (int32_t x = 0; x < iWidth; ++x) pDst[x] = HalfFromSum(SixTap(pSrc + x, iSrcStride));
    pSrc += iSrcStride;
    pDst += iDstStride;
  }
}

void McCentreHalfSample_c(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                          int32_t iWidth, int32_t iHeight) {
  // One row of vertical sums, for blocks up to 17 wide plus the five extra columns that the
  // horizontal pass needs.
  int16_t t[17 + 5];
  for (int32_t y = 0; y < iHeight; ++y) {
    // t[i] belongs to column i - 2, so the six sums starting at t + x cover columns x - 2 to x +
    // 3, centred on the half position right of x.
    for (int32_t i = 0; i < iWidth + 5; ++i) t[i] = static_cast<int16_t>(SixTap(pSrc + i - 2, iSrcStride));
    for (int32_t x = 0; x < iWidth; ++x) pDst[x] = CentreFromSums(t + x);
    pSrc += iSrcStride;
    pDst += iDstStride;
  }
}

void McLumaPos00_c(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                   int32_t iHeight) {
  CopyRows(pSrc, iSrcStride, pDst, iDstStride, iWidth, iHeight);
}

// In these position functions the two digits are the horizontal and vertical fractions in
// quarters. At 1/4 the nearest full sample is the one at the left, so it is averaged with the half
// sample.
void McLumaPos10_c(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                   int32_t iHeight) {
  AvgOfHalfAndFull(McHorHalfSample_c, pSrc, pSrc, iSrcStride, pDst, iDstStride, iWidth, iHeight);
}

void McLumaPos30_c(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                   int32_t iHeight) {
  // At 3/4 the nearer full sample is the one to the right.
  AvgOfHalfAndFull(McHorHalfSample_c, pSrc, pSrc + 1, iSrcStride, pDst, iDstStride, iWidth, iHeight);
}

void McLumaPos01_c(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                   int32_t iHeight) {
  AvgOfHalfAndFull(McVerHalfSample_c, pSrc, pSrc, iSrcStride, pDst, iDstStride, iWidth, iHeight);
}

void McLumaPos03_c(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                   int32_t iHeight) {
  // At 3/4 down, the full sample of the next row takes part.
  AvgOfHalfAndFull(McVerHalfSample_c, pSrc, pSrc + iSrcStride, iSrcStride, pDst, iDstStride, iWidth, iHeight);
}

// The four diagonal positions average a horizontal and a vertical half sample. The horizontal one
// comes from the next row when the vertical fraction is 3, and the vertical one from the next
// column when the horizontal fraction is 3.
void McLumaPos11_c(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                   int32_t iHeight) {
  AvgOfHalves(McHorHalfSample_c, pSrc, McVerHalfSample_c, pSrc, iSrcStride, pDst, iDstStride, iWidth, iHeight);
}

void McLumaPos31_c(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                   int32_t iHeight) {
  AvgOfHalves(McHorHalfSample_c, pSrc, McVerHalfSample_c, pSrc + 1, iSrcStride, pDst, iDstStride, iWidth, iHeight);
}

void McLumaPos13_c(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                   int32_t iHeight) {
  AvgOfHalves(McHorHalfSample_c, pSrc + iSrcStride, McVerHalfSample_c, pSrc, iSrcStride, pDst, iDstStride, iWidth,
              iHeight);
}

void McLumaPos33_c(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                   int32_t iHeight) {
  AvgOfHalves(McHorHalfSample_c, pSrc + iSrcStride, McVerHalfSample_c, pSrc + 1, iSrcStride, pDst, iDstStride,
              iWidth, iHeight);
}

// With one fraction at 2 and the other odd, the centre half sample is averaged with the closest
// half sample: horizontal, from this row or the next, for Pos21 and Pos23, and vertical, from this
// column or the next, for Pos12 and Pos32.
void McLumaPos21_c(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                   int32_t iHeight) {
  AvgOfHalves(McCentreHalfSample_c, pSrc, McHorHalfSample_c, pSrc, iSrcStride, pDst, iDstStride, iWidth, iHeight);
}

void McLumaPos23_c(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                   int32_t iHeight) {
  AvgOfHalves(McCentreHalfSample_c, pSrc, McHorHalfSample_c, pSrc + iSrcStride, iSrcStride, pDst, iDstStride,
              iWidth, iHeight);
}

void McLumaPos12_c(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                   int32_t iHeight) {
  AvgOfHalves(McCentreHalfSample_c, pSrc, McVerHalfSample_c, pSrc, iSrcStride, pDst, iDstStride, iWidth, iHeight);
}

void McLumaPos32_c(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                   int32_t iHeight) {
  AvgOfHalves(McCentreHalfSample_c, pSrc, McVerHalfSample_c, pSrc + 1, iSrcStride, pDst, iDstStride, iWidth,
              iHeight);
}

// The horizontal fraction selects the row of this table, unlike the plane tables, where k = X +
// 4Y. Fractions (3, 1) give entry 13, McLumaPos31_c. The pure half positions use the filters
// directly, without a temporary block.
const PLumaPosFunc g_kpfLumaPos_c[16] = {
    McLumaPos00_c, McLumaPos01_c, McVerHalfSample_c,    McLumaPos03_c,  // X = 0
    McLumaPos10_c, McLumaPos11_c, McLumaPos12_c,        McLumaPos13_c,  // X = 1
    McHorHalfSample_c, McLumaPos21_c, McCentreHalfSample_c, McLumaPos23_c,  // X = 2
    McLumaPos30_c, McLumaPos31_c, McLumaPos32_c,        McLumaPos33_c,  // X = 3
};

void LumaMc_c(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iMvX,
              int32_t iMvY, int32_t iWidth, int32_t iHeight) {
  // The mask also suits negative vectors: -1 & 3 is 3, which fits an integer part of -1 already
  // applied to pSrc by the caller.
  g_kpfLumaPos_c[4 * (iMvX & 3) + (iMvY & 3)](pSrc, iSrcStride, pDst, iDstStride, iWidth, iHeight);
}

void ChromaMc_c(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iMvX,
                int32_t iMvY, int32_t iWidth, int32_t iHeight) {
  const int32_t fx = iMvX & 7;
  const int32_t fy = iMvY & 7;
  // A zero fraction would give weight 64 to the sample itself, so a copy yields the same values
  // without touching the row below or the column to the right. The width rule of CopyRows applies
  // on this path.
  if (fx == 0 && fy == 0) {
    CopyRows(pSrc, iSrcStride, pDst, iDstStride, iWidth, iHeight);
    return;
  }
  const uint8_t* w = g_kuiChromaWeights[fy][fx];
  const int32_t a = w[0], b = w[1], c = w[2], d = w[3];
  for (int32_t y = 0; y < iHeight; ++y) {
    const uint8_t* s0 = pSrc;
    // The row below and the column to the right are read even when their weights are zero, so both
    // must be readable whenever either fraction is nonzero.
    const uint8_t* s1 = pSrc + iSrcStride;
    // The weights add up to 64, so the result is at most (64 * 255 + 32) >> 6 = 255 and needs no
    // clipping.
    for (int32_t x = 0; x < iWidth; ++x)
      pDst[x] = static_cast<uint8_t>((a * s0[x] + b * s0[x + 1] + c * s1[x] + d * s1[x + 1] + 32) >> 6);
    pSrc += iSrcStride;
    pDst += iDstStride;
  }
}

void PixelAvg_c(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrcA, int32_t iSrcAStride, const uint8_t* pSrcB,
                int32_t iSrcBStride, int32_t iWidth, int32_t iHeight) {
  Avg(pDst, iDstStride, pSrcA, iSrcAStride, pSrcB, iSrcBStride, iWidth, iHeight);
}

void HalfSamplePlanes_c(uint8_t* pHor, uint8_t* pVer, uint8_t* pCentre, const uint8_t* pSrc, int64_t iStride,
                        int32_t iWidth, int32_t iHeight, int16_t* pScratch) {
  for (int32_t y = 0; y < iHeight; ++y) {
    // The centre filter needs sums from two columns left to three right of the area, iWidth + 5 in
    // all; a width of 16 runs from -2 to 18. The vertical plane is written over this wider range
    // too, so it needs room on both sides.
    for (int32_t x = -2; x <= iWidth + 2; ++x) {
      const int32_t v = SixTap(pSrc + x, iStride);
      pScratch[x + 2] = static_cast<int16_t>(v);
      pVer[x] = HalfFromSum(v);
    }
    // Reuses this row's unrounded vertical sums, saving a second vertical pass. The scratch row is
    // overwritten by the next row, so this must come before moving on.
    for (int32_t x = 0; x < iWidth; ++x) pCentre[x] = CentreFromSums(pScratch + x);
    for (int32_t x = 0; x < iWidth; ++x) pHor[x] = HalfFromSum(SixTap(pSrc + x, 1));
    pSrc += iStride;
    pHor += iStride;
    pVer += iStride;
    pCentre += iStride;
  }
}

namespace {

// Operands of a prediction from the planes; returns true when the prediction
// is the first operand unchanged.
bool PlaneOperands(uint8_t* const* ppPlanes, int64_t iPlaneStride, int32_t iMvX, int32_t iMvY, uint8_t** ppFirst,
                   uint8_t** ppSecond) {
  const int32_t kX = iMvX & 3;
  const int32_t kY = iMvY & 3;
  const int32_t k = kX + 4 * kY;
  const int32_t kiStride = static_cast<int32_t>(iPlaneStride);
  // The shift rounds towards minus infinity and so matches the masked fractions: a component of -5
  // gives whole part -2 and fraction 3, and -2 + 3/4 = -5/4.
  const int32_t kiOffset = (iMvY >> 2) * kiStride + (iMvX >> 2);
  *ppFirst = ppPlanes[g_kuiPlaneFirst[k]] + kiOffset + (kY == 3 ? iPlaneStride : 0);
  // Bits 0 and 2 of k are the low bits of the two fractions. Both are clear only when each
  // fraction is 0 or 2, and then the sample already exists in a plane. *ppSecond is left unset in
  // that case.
  if ((k & 5) == 0) return true;
  *ppSecond = ppPlanes[g_kuiPlaneSecond[k]] + kiOffset + (kX == 3 ? 1 : 0);
  return false;
}

}  // namespace

void LumaMcFromPlanes_c(uint8_t* pDst, int32_t iDstStride, uint8_t* const* ppPlanes, int64_t iPlaneStride,
                        int32_t iMvX, int32_t iMvY, int32_t iWidth, int32_t iHeight) {
  uint8_t* pFirst = nullptr;
  uint8_t* pSecond = nullptr;
  const int32_t kiStride = static_cast<int32_t>(iPlaneStride);
  if (PlaneOperands(ppPlanes, iPlaneStride, iMvX, iMvY, &pFirst, &pSecond)) {
    // memcpy takes an unsigned size, so a negative width would turn into a huge count.
    if (iWidth < 1) return;
    for (int32_t y = 0; y < iHeight; ++y) memcpy(pDst + y * iDstStride, pFirst + y * iPlaneStride, iWidth);
    return;
  }
  Avg(pDst, iDstStride, pFirst, kiStride, pSecond, kiStride, iWidth, iHeight);
}

// *pDstStride works both ways: on entry it is the stride of pDst, used when an average has to be
// written, and on return it is the stride of the block the result points to.
uint8_t* LumaRefFromPlanes_c(uint8_t* pDst, int64_t* pDstStride, uint8_t* const* ppPlanes, int64_t iPlaneStride,
                             int32_t iMvX, int32_t iMvY, int32_t iWidth, int32_t iHeight) {
  uint8_t* pFirst = nullptr;
  uint8_t* pSecond = nullptr;
  if (PlaneOperands(ppPlanes, iPlaneStride, iMvX, iMvY, &pFirst, &pSecond)) {
    *pDstStride = iPlaneStride;
    // The result points into the reference plane itself and pDst stays untouched, so a caller must
    // not write through it or assume its data is in pDst.
    return pFirst;
  }
  const int32_t kiStride = static_cast<int32_t>(iPlaneStride);
  Avg(pDst, static_cast<int32_t>(*pDstStride), pFirst, kiStride, pSecond, kiStride, iWidth, iHeight);
  return pDst;
}

// Each slot gets its portable form first, so a slot that no CPU block covers still has a function.
// The feature blocks test their flags independently and run from MMXEXT up to AVX2.
void InitMcFunc(SVaroMcFuncList* pMcFuncList, uint32_t uiCpuFlag) {
  VARO_INSTALL(pMcFuncList->pfHalfSampleHor, "sMcFuncList.pfHalfSampleHor", McHorHalfSample_c);
  VARO_INSTALL(pMcFuncList->pfHalfSampleVer, "sMcFuncList.pfHalfSampleVer", McVerHalfSample_c);
  VARO_INSTALL(pMcFuncList->pfHalfSampleCentre, "sMcFuncList.pfHalfSampleCentre", McCentreHalfSample_c);
  VARO_INSTALL(pMcFuncList->pfChromaMc, "sMcFuncList.pfChromaMc", ChromaMc_c);
  VARO_INSTALL(pMcFuncList->pfLumaMc, "sMcFuncList.pfLumaMc", LumaMc_c);
  VARO_INSTALL(pMcFuncList->pfPixelAvg, "sMcFuncList.pfPixelAvg", PixelAvg_c);
  VARO_INSTALL(pMcFuncList->pfHalfSamplePlanes, "sMcFuncList.pfHalfSamplePlanes", HalfSamplePlanes_c);
  VARO_INSTALL(pMcFuncList->pfLumaMcFromPlanes, "sMcFuncList.pfLumaMcFromPlanes", LumaMcFromPlanes_c);
  VARO_INSTALL(pMcFuncList->pfLumaRefFromPlanes, "sMcFuncList.pfLumaRefFromPlanes", LumaRefFromPlanes_c);
#if !defined(LUMEN_H264_PORTABLE_ONLY)
// Builds the registry name from the member name, so the two cannot drift apart.
#define MC_SLOT(slot, fn) VARO_INSTALL(pMcFuncList->slot, "sMcFuncList." #slot, fn)
  if (uiCpuFlag & CPU_FLAG_MMXEXT) {
    MC_SLOT(pfHalfSamplePlanes, HalfSamplePlanes_mmxext);
    MC_SLOT(pfLumaMcFromPlanes, LumaMcFromPlanes_mmxext);
    MC_SLOT(pfLumaRefFromPlanes, LumaRefFromPlanes_mmxext);
  }
  if (uiCpuFlag & CPU_FLAG_SSE2) {
    MC_SLOT(pfHalfSampleHor, McHorHalfSample_sse2);
    MC_SLOT(pfHalfSampleVer, McVerHalfSample_sse2);
    MC_SLOT(pfHalfSampleCentre, McCentreHalfSample_sse2);
    MC_SLOT(pfChromaMc, ChromaMc_sse2);
    MC_SLOT(pfLumaMc, LumaMc_sse2);
    MC_SLOT(pfPixelAvg, PixelAvg_sse2);
    MC_SLOT(pfHalfSamplePlanes, HalfSamplePlanes_sse2);
    MC_SLOT(pfLumaMcFromPlanes, LumaMcFromPlanes_sse2);
    MC_SLOT(pfLumaRefFromPlanes, LumaRefFromPlanes_sse2);
  }
  if (uiCpuFlag & CPU_FLAG_SSSE3) {
    MC_SLOT(pfHalfSampleHor, McHorSixTapWidthEq5Or9Or17_ssse3);
    MC_SLOT(pfHalfSampleVer, McVerSixTap_ssse3);
    MC_SLOT(pfHalfSampleCentre, McCentreHalfSample_ssse3);
    MC_SLOT(pfChromaMc, ChromaMc_ssse3);
    MC_SLOT(pfLumaMc, LumaMc_ssse3);
    MC_SLOT(pfHalfSamplePlanes, HalfSamplePlanes_ssse3);
    // The SSSE3 plane predictors also require the 64-byte cache line flag; without it this block
    // leaves both slots as they were.
    if (uiCpuFlag & CPU_FLAG_CACHELINE_64) {
      MC_SLOT(pfLumaMcFromPlanes, LumaMcFromPlanes_ssse3);
      MC_SLOT(pfLumaRefFromPlanes, LumaRefFromPlanes_ssse3);
    }
  }
  // There is no AVX2 entry for chroma or for the plain average, so those two slots keep what the
  // earlier blocks gave them.
  if (uiCpuFlag & CPU_FLAG_AVX2) {
    MC_SLOT(pfHalfSampleHor, McHorSixTapWidthEq5Or9Or17_avx2);
    MC_SLOT(pfHalfSampleVer, McVerSixTap_avx2);
    MC_SLOT(pfHalfSampleCentre, McCentreHalfSample_avx2);
    MC_SLOT(pfLumaMc, LumaMc_avx2);
    MC_SLOT(pfHalfSamplePlanes, HalfSamplePlanes_avx2);
    MC_SLOT(pfLumaMcFromPlanes, LumaMcFromPlanes_avx2);
    MC_SLOT(pfLumaRefFromPlanes, LumaRefFromPlanes_avx2);
  }
#undef MC_SLOT
#endif
}
