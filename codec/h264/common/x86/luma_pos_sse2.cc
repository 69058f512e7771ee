// Luma prediction at each quarter-sample position at the SSE2 level, built
// from the copy, six-tap, centre and average kernels; the 4-wide vertical and
// centre operands are small portable loops.
#include <emmintrin.h>

#include <cstddef>
#include <cstring>

#include "codec/h264/common/x86/mc_kernels.h"

namespace {

// Predicts a luma block at any of the sixteen quarter-sample positions, with the X and Y fractions
// as the two digits of each entry's name. Positions with two even digits run a single copy or
// filter straight into the destination. The others render one or two half-sample blocks into stack
// temporaries of this stride and average them, or average one with the picture itself. The
// temporaries have 16 rows, so the height must not exceed 16. Callers reach the entries through
// the table at the end.
constexpr int32_t kTmpStride = 16;

inline uint8_t Clip1(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Weights 1, -5, 20, 20, -5, 1 over rows -2 to 3 give the unrounded sample between rows 0 and 1.
// They add up to 32, and byte input keeps the result within -2550 to 10710.
inline int32_t TapsV(const uint8_t* p, std::ptrdiff_t s) {
  return p[-2 * s] + p[3 * s] - 5 * (p[-s] + p[2 * s]) + 20 * (p[0] + p[s]);
}

// Rounded vertical half samples, 4 columns.
void Ver4(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iHeight) {
  for (int32_t y = 0; y < iHeight; ++y) {
    const uint8_t* p = pSrc + static_cast<std::ptrdiff_t>(y) * iSrcStride;
    uint8_t* d = pDst + static_cast<std::ptrdiff_t>(y) * iDstStride;
    // Adding 16 and shifting by 5 divides by 32 with rounding: a flat area of 100 sums to 3200 and
    // returns 100. Overshoot on either side is clipped.
    for (int x = 0; x < 4; ++x) d[x] = Clip1((TapsV(p + x, iSrcStride) + 16) >> 5);
  }
}

// Centre samples, 4 columns, in 32-bit integers.
void Centre4(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iHeight) {
  for (int32_t y = 0; y < iHeight; ++y) {
    const uint8_t* p = pSrc + static_cast<std::ptrdiff_t>(y) * iSrcStride;
    uint8_t* d = pDst + static_cast<std::ptrdiff_t>(y) * iDstStride;
    // Vertical sums for columns -2 to 6, which is what four outputs need: x = 0 uses t[0] to t[5]
    // and x = 3 uses t[3] to t[8].
    int32_t t[9];
    for (int i = 0; i < 9; ++i) t[i] = TapsV(p + i - 2, iSrcStride);
    for (int x = 0; x < 4; ++x) {
      const int32_t s = t[x] + t[x + 5] - 5 * (t[x + 1] + t[x + 4]) + 20 * (t[x + 2] + t[x + 3]);
      // The first pass is left unrounded, so both gains of 32 are removed here at once: flat 100
      // gives 3200, then 102400, then 100. Rounding between the passes would change results.
      d[x] = Clip1((s + 512) >> 10);
    }
  }
}

void Copy(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
          int32_t iHeight) {
  if (iWidth == 16) {
    McCopyWidthEq16_sse2(pSrc, iSrcStride, pDst, iDstStride, iHeight);
  } else if (iWidth == 8) {
    McCopyWidthEq8_mmx(pSrc, iSrcStride, pDst, iDstStride, iHeight);
  } else {
    // Any width other than 16, 8 or 4 copies two bytes per row; the filters below have no such
    // case and treat it as 4.
    const int32_t kBytes = iWidth == 4 ? 4 : 2;
    for (int32_t y = 0; y < iHeight; ++y)
      std::memcpy(pDst + static_cast<std::ptrdiff_t>(y) * iDstStride,
                  pSrc + static_cast<std::ptrdiff_t>(y) * iSrcStride, kBytes);
  }
}

void H(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
       int32_t iHeight) {
  if (iWidth == 16)
    McHorSixTapWidthEq16_sse2(pSrc, iSrcStride, pDst, iDstStride, iHeight);
  else if (iWidth == 8)
    McHorSixTapWidthEq8_sse2(pSrc, iSrcStride, pDst, iDstStride, iHeight);
  else
    McHorSixTapWidthEq4_mmx(pSrc, iSrcStride, pDst, iDstStride, iHeight);
}

void V(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
       int32_t iHeight) {
  if (iWidth == 16) {
    // The kernel is fixed at 8 columns, so a 16-wide block is filtered as two independent halves.
    McVerSixTapWidthEq8_sse2(pSrc, iSrcStride, pDst, iDstStride, iHeight);
    McVerSixTapWidthEq8_sse2(pSrc + 8, iSrcStride, pDst + 8, iDstStride, iHeight);
  } else if (iWidth == 8) {
    McVerSixTapWidthEq8_sse2(pSrc, iSrcStride, pDst, iDstStride, iHeight);
  } else {
    Ver4(pSrc, iSrcStride, pDst, iDstStride, iHeight);
  }
}

void J(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
       int32_t iHeight) {
  if (iWidth != 16 && iWidth != 8) {
    Centre4(pSrc, iSrcStride, pDst, iDstStride, iHeight);
    return;
  }
  // Room for 16 rows plus the 5 extra ones the vertical taps need, at 8 sums or 16 bytes per row.
  // The stride of 16 passed below is therefore in bytes.
  alignas(16) int16_t raw[21 * 8];
  for (int32_t half = 0; half < iWidth; half += 8) {
    // Both halves share the buffer, so the second pass must consume it before the next half
    // overwrites it.
    McHorSixTapRawWidthEq8_sse2(pSrc + half - 2, iSrcStride, raw, 16, iHeight + 5);
    McVerSixTapFromRawWidthEq8Or16_sse2(raw, 16, pDst + half, iDstStride, 8, iHeight);
  }
}

// The operand order matters at width 4, where the kernel reads 8 bytes per row of pA. With the
// picture as pA, that reaches four columns beyond the block.
void Avg(uint8_t* pDst, int32_t iDstStride, const uint8_t* pA, int32_t iAStride, const uint8_t* pB,
         int32_t iBStride, int32_t iWidth, int32_t iHeight) {
  if (iWidth == 16)
    PixelAvgWidthEq16_sse2(pDst, iDstStride, pA, iAStride, pB, iBStride, iHeight);
  else if (iWidth == 8)
    PixelAvgWidthEq8_mmx(pDst, iDstStride, pA, iAStride, pB, iBStride, iHeight);
  else
    PixelAvgWidthEq4_mmx(pDst, iDstStride, pA, iAStride, pB, iBStride, iHeight);
}

using PBlock = void (*)(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t);

// Average of the picture at pPic (first operand) and one filtered block.
inline void PicAvg(const uint8_t* pPic, int32_t iSrcStride, PBlock pfOp, const uint8_t* pOpSrc, uint8_t* pDst,
                   int32_t iDstStride, int32_t iWidth, int32_t iHeight) {
  // Filtering goes to a temporary because the average needs the finished half samples as its
  // second operand.
  alignas(16) uint8_t t[16 * kTmpStride];
  pfOp(pOpSrc, iSrcStride, t, kTmpStride, iWidth, iHeight);
  Avg(pDst, iDstStride, pPic, iSrcStride, t, kTmpStride, iWidth, iHeight);
}

// Average of two filtered blocks.
inline void OpAvg(PBlock pfA, const uint8_t* pASrc, PBlock pfB, const uint8_t* pBSrc, int32_t iSrcStride,
                  uint8_t* pDst, int32_t iDstStride, int32_t iWidth, int32_t iHeight) {
  alignas(16) uint8_t t1[16 * kTmpStride];
  alignas(16) uint8_t t2[16 * kTmpStride];
  pfA(pASrc, iSrcStride, t1, kTmpStride, iWidth, iHeight);
  pfB(pBSrc, iSrcStride, t2, kTmpStride, iWidth, iHeight);
  Avg(pDst, iDstStride, t1, kTmpStride, t2, kTmpStride, iWidth, iHeight);
}

}  // namespace

void McLumaPos00_sse2(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, int32_t w, int32_t h) {
  Copy(s, ss, d, ds, w, h);
}
void McLumaPos01_sse2(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, int32_t w, int32_t h) {
  PicAvg(s, ss, V, s, d, ds, w, h);
}
void McLumaPos02_sse2(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, int32_t w, int32_t h) {
  V(s, ss, d, ds, w, h);
}
// Three quarters down lies between the vertical half sample and the next full row, hence the
// picture operand one row lower.
void McLumaPos03_sse2(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, int32_t w, int32_t h) {
  PicAvg(s + ss, ss, V, s, d, ds, w, h);
}
void McLumaPos10_sse2(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, int32_t w, int32_t h) {
  PicAvg(s, ss, H, s, d, ds, w, h);
}
// Diagonal quarter positions average the nearest horizontal and vertical half samples. A Y of 3
// moves the H source down a row, and an X of 3 moves the V source right a column.
void McLumaPos11_sse2(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, int32_t w, int32_t h) {
  OpAvg(H, s, V, s, ss, d, ds, w, h);
}
void McLumaPos12_sse2(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, int32_t w, int32_t h) {
  OpAvg(V, s, J, s, ss, d, ds, w, h);
}
void McLumaPos13_sse2(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, int32_t w, int32_t h) {
  OpAvg(H, s + ss, V, s, ss, d, ds, w, h);
}
void McLumaPos20_sse2(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, int32_t w, int32_t h) {
  H(s, ss, d, ds, w, h);
}
void McLumaPos21_sse2(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, int32_t w, int32_t h) {
  OpAvg(H, s, J, s, ss, d, ds, w, h);
}
void McLumaPos22_sse2(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, int32_t w, int32_t h) {
  J(s, ss, d, ds, w, h);
}
void McLumaPos23_sse2(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, int32_t w, int32_t h) {
  OpAvg(H, s + ss, J, s, ss, d, ds, w, h);
}
void McLumaPos30_sse2(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, int32_t w, int32_t h) {
  PicAvg(s + 1, ss, H, s, d, ds, w, h);
}
void McLumaPos31_sse2(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, int32_t w, int32_t h) {
  OpAvg(H, s, V, s + 1, ss, d, ds, w, h);
}
// The centre sample stays at s, while the vertical half sample comes from column 1, the nearer
// side for X = 3.
void McLumaPos32_sse2(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, int32_t w, int32_t h) {
  OpAvg(V, s + 1, J, s, ss, d, ds, w, h);
}
void McLumaPos33_sse2(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, int32_t w, int32_t h) {
  OpAvg(H, s + ss, V, s + 1, ss, d, ds, w, h);
}

// Ordered as 4X + Y, so X = 1, Y = 2 is entry 6. Reordering would break LumaMc_sse2, which
// computes this index.
const PLumaPosFunc g_kpfLumaPos_sse2[16] = {
    McLumaPos00_sse2, McLumaPos01_sse2, McLumaPos02_sse2, McLumaPos03_sse2, McLumaPos10_sse2, McLumaPos11_sse2,
    McLumaPos12_sse2, McLumaPos13_sse2, McLumaPos20_sse2, McLumaPos21_sse2, McLumaPos22_sse2, McLumaPos23_sse2,
    McLumaPos30_sse2, McLumaPos31_sse2, McLumaPos32_sse2, McLumaPos33_sse2};
