#pragma once
// The twelve quarter-sample luma positions built from three half-sample
// block filters and an average, and their 16-entry table. Shared by the
// SSSE3 and AVX2 units; each includes it once with its own flags and its own
// LUMEN_LUMA_POS_NS, so no inline code built for one level reaches another.
#include <cstdint>

#include "codec/h264/common/x86/mc_kernels.h"

namespace LUMEN_LUMA_POS_NS {

using PBlock = void (*)(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t);

constexpr int32_t kT = 16;  // temporaries' stride

inline void Avg(uint8_t* pDst, int32_t iDstStride, const uint8_t* pA, int32_t iAStride, const uint8_t* pB,
                int32_t iBStride, int32_t iWidth, int32_t iHeight) {
  if (iWidth < 8)
    PixelAvgWidthEq4_mmx(pDst, iDstStride, pA, iAStride, pB, iBStride, iHeight);
  else if (iWidth == 8)
    PixelAvgWidthEq8_mmx(pDst, iDstStride, pA, iAStride, pB, iBStride, iHeight);
  else
    PixelAvgWidthEq16_sse2(pDst, iDstStride, pA, iAStride, pB, iBStride, iHeight);
}

// Average of the picture at pFull and a half-sample block from kHalf.
template <PBlock kHalf>
void FullAndHalf(const uint8_t* pFull, const uint8_t* pHalfSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                 int32_t iWidth, int32_t iHeight) {
  alignas(32) uint8_t t1[16 * 16];
  kHalf(pHalfSrc, iSrcStride, t1, kT, iWidth, iHeight);
  Avg(pDst, iDstStride, pFull, iSrcStride, t1, kT, iWidth, iHeight);
}

// Average of two half-sample blocks.
template <PBlock kA, PBlock kB>
void TwoHalves(const uint8_t* pA, const uint8_t* pB, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
               int32_t iWidth, int32_t iHeight) {
  alignas(32) uint8_t t1[16 * 16];
  alignas(32) uint8_t t2[16 * 16];
  kA(pA, iSrcStride, t1, kT, iWidth, iHeight);
  kB(pB, iSrcStride, t2, kT, iWidth, iHeight);
  Avg(pDst, iDstStride, t1, kT, t2, kT, iWidth, iHeight);
}

// H, V and J filter the horizontal, vertical and centre half samples; P00
// copies the full-sample block.
template <PBlock H, PBlock V, PBlock J, PBlock P00>
struct QuarterPositions {
  static void P01(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, int32_t w, int32_t h) {
    FullAndHalf<V>(s, s, ss, d, ds, w, h);
  }
  static void P03(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, int32_t w, int32_t h) {
    FullAndHalf<V>(s + ss, s, ss, d, ds, w, h);
  }
  static void P10(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, int32_t w, int32_t h) {
    FullAndHalf<H>(s, s, ss, d, ds, w, h);
  }
  static void P30(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, int32_t w, int32_t h) {
    FullAndHalf<H>(s + 1, s, ss, d, ds, w, h);
  }
  static void P11(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, int32_t w, int32_t h) {
    TwoHalves<H, V>(s, s, ss, d, ds, w, h);
  }
  static void P12(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, int32_t w, int32_t h) {
    TwoHalves<V, J>(s, s, ss, d, ds, w, h);
  }
  static void P13(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, int32_t w, int32_t h) {
    TwoHalves<H, V>(s + ss, s, ss, d, ds, w, h);
  }
  static void P21(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, int32_t w, int32_t h) {
    TwoHalves<H, J>(s, s, ss, d, ds, w, h);
  }
  static void P23(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, int32_t w, int32_t h) {
    TwoHalves<H, J>(s + ss, s, ss, d, ds, w, h);
  }
  static void P31(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, int32_t w, int32_t h) {
    TwoHalves<H, V>(s, s + 1, ss, d, ds, w, h);
  }
  static void P32(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, int32_t w, int32_t h) {
    TwoHalves<V, J>(s + 1, s, ss, d, ds, w, h);
  }
  static void P33(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, int32_t w, int32_t h) {
    TwoHalves<H, V>(s + ss, s + 1, ss, d, ds, w, h);
  }
};

}  // namespace LUMEN_LUMA_POS_NS

// Defines the table NAME from the four filters.
#define LUMEN_LUMA_POS_TABLE(NAME, H, V, J, P00)                                                     \
  using NAME##_positions = LUMEN_LUMA_POS_NS::QuarterPositions<H, V, J, P00>;                       \
  const PLumaPosFunc NAME[16] = {                                                                    \
      P00,                   NAME##_positions::P01, V,                     NAME##_positions::P03, \
      NAME##_positions::P10, NAME##_positions::P11, NAME##_positions::P12, NAME##_positions::P13, \
      H,                     NAME##_positions::P21, J,                     NAME##_positions::P23, \
      NAME##_positions::P30, NAME##_positions::P31, NAME##_positions::P32, NAME##_positions::P33, \
  }
