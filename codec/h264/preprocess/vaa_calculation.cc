/*
 * Computes block statistics of a luma plane against a reference plane, and rough intra costs of
 * the current plane alone. One templated walk serves the five portable statistics functions, with
 * flags that select at compile time what is gathered besides the SADs. The constructor fills two
 * tables of function pointers from the CPU feature word. Set() must come first, as it stores the
 * record with the flags and the result pointer. Process() then picks one path through the tables
 * and writes into the caller's arrays, which hold four entries per macroblock for 8x8 values and
 * one for 16x16 values.
 */
#include "codec/h264/preprocess/vaa_calculation.h"

#include "codec/h264/common/cpu.h"
#if !defined(LUMEN_H264_PORTABLE_ONLY)
#include "codec/h264/common/x86/distortion_kernels.h"
#include "codec/h264/common/x86/intra_kernels.h"
#include "codec/h264/preprocess/x86/vaa_kernels.h"
#endif

namespace VaroVP {

namespace {

// The statistics of one 8x8 block of the current picture against the
// reference: what each walk asks for is computed in the same pass.
struct SBlockStats {
  // iSad and iMad use absolute differences, while iSumOfDiff keeps the sign, so opposite changes
  // cancel there. A block with 32 samples up by 3 and 32 down by 3 has iSad 192, iSumOfDiff 0 and
  // iMad 3.
  int32_t iSad;
  int32_t iSum;
  int32_t iSumOfSquare;
  int32_t iSsd;
  int32_t iSumOfDiff;
  int32_t iMad;
};

// The flags are template constants, so the tests in the inner loop can be resolved at compile
// time. Fields whose flag is off stay 0.
template <bool kbVar, bool kbSsd, bool kbBgd>
inline SBlockStats Block8x8(const uint8_t* pCur, const uint8_t* pRef, int32_t iStride) {
  SBlockStats s{0, 0, 0, 0, 0, 0};
  for (int32_t y = 0; y < 8; ++y, pCur += iStride, pRef += iStride) {
    for (int32_t x = 0; x < 8; ++x) {
      const int32_t c = pCur[x];
      // The difference is current minus reference: a block that became brighter gives a positive
      // iSumOfDiff.
      const int32_t d = c - pRef[x];
      const int32_t a = d < 0 ? -d : d;
      s.iSad += a;
      if (kbVar) {
        s.iSum += c;
        s.iSumOfSquare += c * c;
      }
      if (kbSsd) s.iSsd += d * d;
      if (kbBgd) {
        s.iSumOfDiff += d;
        if (a > s.iMad) s.iMad = a;
      }
    }
  }
  return s;
}

// The walk all five functions share: macroblocks row by row, each one's
// four 8x8 blocks top left, top right, bottom left, bottom right.
template <bool kbVar, bool kbSsd, bool kbBgd>
void VaaWalk(const uint8_t* pCur, const uint8_t* pRef, int32_t iWidth, int32_t iHeight, int32_t iStride,
             int32_t* pFrameSad, int32_t* pSad8x8, int32_t* pSum16x16, int32_t* pSumOfSquare16x16, int32_t* pSsd16x16,
             int32_t* pSumOfDiff8x8, uint8_t* pMad8x8) {
  *pFrameSad = 0;
  // The frame SAD is already 0 at this point, and the arrays are left as they were: a picture
  // without one whole macroblock has no entries to fill.
  if (iWidth < 16 || iHeight < 16) return;
  // The shift drops partial macroblocks at the right and bottom edges. A width of 360 gives 22
  // macroblocks, and the last 8 columns are not read.
  const int32_t kiMbWidth = iWidth >> 4;
  const int32_t kiMbHeight = iHeight >> 4;
  const int64_t kiStride8 = static_cast<int64_t>(iStride) * 8;
  // Fits 32 bits for a 1920 x 1080 picture: 120 x 67 = 8040 macroblocks of at most 256 * 255 =
  // 65280 each make 524851200.
  int32_t iFrameSad = 0;
  // m runs on across rows without a reset, so it is the raster index of the macroblock in the
  // output arrays.
  int32_t m = 0;
  for (int32_t iMbY = 0; iMbY < kiMbHeight; ++iMbY) {
    // Widened to 64 bits before the multiplication, so the row offset cannot overflow an int32_t.
    const uint8_t* pCurRow = pCur + static_cast<int64_t>(iMbY) * 16 * iStride;
    const uint8_t* pRefRow = pRef + static_cast<int64_t>(iMbY) * 16 * iStride;
    for (int32_t iMbX = 0; iMbX < kiMbWidth; ++iMbX, ++m) {
      int32_t iSum = 0, iSumOfSquare = 0, iSsd = 0;
      for (int32_t k = 0; k < 4; ++k) {
        // Bit 0 of k moves 8 samples right and bit 1 moves 8 rows down. For k = 3 in macroblock
        // column 2 the offset is 32 + 8 + 8 rows.
        const int64_t kiOffset = 16 * iMbX + (k & 1) * 8 + (k >> 1) * kiStride8;
        const SBlockStats s = Block8x8<kbVar, kbSsd, kbBgd>(pCurRow + kiOffset, pRefRow + kiOffset, iStride);
        pSad8x8[4 * m + k] = s.iSad;
        iFrameSad += s.iSad;
        iSum += s.iSum;
        iSumOfSquare += s.iSumOfSquare;
        iSsd += s.iSsd;
        if (kbBgd) {
          pSumOfDiff8x8[4 * m + k] = s.iSumOfDiff;
          // An absolute difference of two 8-bit samples is at most 255, so the cast loses nothing.
          pMad8x8[4 * m + k] = static_cast<uint8_t>(s.iMad);
        }
      }
      // Callers without these statistics pass null arrays, so the writes have to stay behind the
      // same flags that gather the values.
      if (kbVar) {
        pSum16x16[m] = iSum;
        pSumOfSquare16x16[m] = iSumOfSquare;
      }
      if (kbSsd) pSsd16x16[m] = iSsd;
    }
  }
  *pFrameSad = iFrameSad;
}

}  // namespace

void VaaSadBackground_c(const uint8_t* pCur, const uint8_t* pRef, int32_t iWidth, int32_t iHeight, int32_t iStride,
                        int32_t* pFrameSad, int32_t* pSad8x8, int32_t* pSumOfDiff8x8, uint8_t* pMad8x8) {
  VaaWalk<false, false, true>(pCur, pRef, iWidth, iHeight, iStride, pFrameSad, pSad8x8, nullptr, nullptr, nullptr,
                              pSumOfDiff8x8, pMad8x8);
}

// The one form that fills the whole set of arrays in a single pass.
void VaaSadSsdBackground_c(const uint8_t* pCur, const uint8_t* pRef, int32_t iWidth, int32_t iHeight,
                           int32_t iStride, int32_t* pFrameSad, int32_t* pSad8x8, int32_t* pSum16x16,
                           int32_t* pSumOfSquare16x16, int32_t* pSsd16x16, int32_t* pSumOfDiff8x8,
                           uint8_t* pMad8x8) {
  VaaWalk<true, true, true>(pCur, pRef, iWidth, iHeight, iStride, pFrameSad, pSad8x8, pSum16x16, pSumOfSquare16x16,
                            pSsd16x16, pSumOfDiff8x8, pMad8x8);
}

void VaaSad_c(const uint8_t* pCur, const uint8_t* pRef, int32_t iWidth, int32_t iHeight, int32_t iStride,
              int32_t* pFrameSad, int32_t* pSad8x8) {
  VaaWalk<false, false, false>(pCur, pRef, iWidth, iHeight, iStride, pFrameSad, pSad8x8, nullptr, nullptr, nullptr,
                               nullptr, nullptr);
}

void VaaSadVar_c(const uint8_t* pCur, const uint8_t* pRef, int32_t iWidth, int32_t iHeight, int32_t iStride,
                 int32_t* pFrameSad, int32_t* pSad8x8, int32_t* pSum16x16, int32_t* pSumOfSquare16x16) {
  VaaWalk<true, false, false>(pCur, pRef, iWidth, iHeight, iStride, pFrameSad, pSad8x8, pSum16x16, pSumOfSquare16x16,
                              nullptr, nullptr, nullptr);
}

// The sums and sums of squares are filled along with the SSDs, which lets Process() use this form
// for variance requests too.
void VaaSadSsd_c(const uint8_t* pCur, const uint8_t* pRef, int32_t iWidth, int32_t iHeight, int32_t iStride,
                 int32_t* pFrameSad, int32_t* pSad8x8, int32_t* pSum16x16, int32_t* pSumOfSquare16x16,
                 int32_t* pSsd16x16) {
  VaaWalk<true, true, false>(pCur, pRef, iWidth, iHeight, iStride, pFrameSad, pSad8x8, pSum16x16, pSumOfSquare16x16,
                             pSsd16x16, nullptr, nullptr);
}

void VaaIntraSad16x16(const SVaaIntraFuncs& kFuncs, const uint8_t* pCur, int32_t iWidth, int32_t iHeight,
                      int32_t iStride, int32_t* pIntraSad16x16) {
  if (iWidth < 16 || iHeight < 16) return;
  const int32_t kiMbWidth = iWidth >> 4;
  const int32_t kiMbHeight = iHeight >> 4;
  // Aligned to 16 bytes for the SSE2 kernels that may write and read it; the rows are packed,
  // hence the stride of 16 in the SAD calls.
  alignas(16) uint8_t uiPred[16 * 16];
  int32_t m = 0;
  for (int32_t iMbY = 0; iMbY < kiMbHeight; ++iMbY) {
    const uint8_t* pRow = pCur + static_cast<int64_t>(iMbY) * 16 * iStride;
    for (int32_t iMbX = 0; iMbX < kiMbWidth; ++iMbX, ++m) {
      // Row 0 has no row above inside the picture: no prediction at all.
      if (iMbY == 0) {
        pIntraSad16x16[m] = 0;
        continue;
      }
      const uint8_t* pMb = pRow + 16 * iMbX;
      // The predictor gets a pointer to the block and finds its neighbours through the stride.
      // They are samples of the current source picture, as no reconstruction exists at this stage.
      kFuncs.pfIntraPred16x16V(uiPred, pMb, iStride);
      int32_t iCost = kFuncs.pfSad16x16(pMb, iStride, uiPred, 16);
      if (iMbX > 0) {
        // Overwrites the vertical prediction, so the vertical SAD has to be taken before this
        // call.
        kFuncs.pfIntraPred16x16Plane(uiPred, pMb, iStride);
        const int32_t kiPlane = kFuncs.pfSad16x16(pMb, iStride, uiPred, 16);
        if (kiPlane < iCost) iCost = kiPlane;
      }
      pIntraSad16x16[m] = iCost;
    }
  }
}

void VaaIntraSad8x8(const SVaaIntraFuncs& kFuncs, const uint8_t* pCur, int32_t iWidth, int32_t iHeight,
                    int32_t iStride, int32_t* pIntraSad8x8) {
  if (iWidth < 16 || iHeight < 16) return;
  const int32_t kiMbWidth = iWidth >> 4;
  const int32_t kiMbHeight = iHeight >> 4;
  const int64_t kiStride8 = static_cast<int64_t>(iStride) * 8;
  alignas(16) uint8_t uiPred[8 * 8];
  int32_t m = 0;
  for (int32_t iMbY = 0; iMbY < kiMbHeight; ++iMbY) {
    const uint8_t* pRow = pCur + static_cast<int64_t>(iMbY) * 16 * iStride;
    for (int32_t iMbX = 0; iMbX < kiMbWidth; ++iMbX, ++m) {
      for (int32_t k = 0; k < 4; ++k) {
        // The test is on the macroblock row, not the block row: the lower two blocks of row 0 also
        // get 0, although the samples above them lie inside the picture.
        if (iMbY == 0) {
          pIntraSad8x8[4 * m + k] = 0;
          continue;
        }
        const uint8_t* pBlock = pRow + 16 * iMbX + (k & 1) * 8 + (k >> 1) * kiStride8;
        kFuncs.pfIntraPred8x8V(uiPred, pBlock, iStride);
        int32_t iCost = kFuncs.pfSad8x8(pBlock, iStride, uiPred, 8);
        // Again decided per macroblock, so in column 0 the right-hand blocks are limited to the
        // vertical prediction as well.
        if (iMbX > 0) {
          kFuncs.pfIntraPred8x8Plane(uiPred, pBlock, iStride);
          const int32_t kiPlane = kFuncs.pfSad8x8(pBlock, iStride, uiPred, 8);
          if (kiPlane < iCost) iCost = kiPlane;
        }
        pIntraSad8x8[4 * m + k] = iCost;
      }
    }
  }
}

// The zeroed record leaves pResult null, which is how Process() recognises that Set() has not
// succeeded yet. Both tables start with the portable forms, so they are complete even when the
// feature word is 0.
CVAACalculation::CVAACalculation(uint32_t uiCpuFlag)
    : IStrategy(VP_METHOD_VAA), m_uiCpuFlag(uiCpuFlag), m_sCalcParam{} {
  m_sVaaFuncs.pfVaaSadBackground = VaaSadBackground_c;
  m_sVaaFuncs.pfVaaSadSsdBackground = VaaSadSsdBackground_c;
  m_sVaaFuncs.pfVaaSad = VaaSad_c;
  m_sVaaFuncs.pfVaaSadVar = VaaSadVar_c;
  m_sVaaFuncs.pfVaaSadSsd = VaaSadSsd_c;
#if !defined(LUMEN_H264_PORTABLE_ONLY)
  // AVX2 wins over SSE2 when both are present.
  if (uiCpuFlag & CPU_FLAG_SSE2) {
    m_sVaaFuncs.pfVaaSadBackground = VaaSadBackground_sse2;
    m_sVaaFuncs.pfVaaSadSsdBackground = VaaSadSsdBackground_sse2;
    m_sVaaFuncs.pfVaaSad = VaaSad_sse2;
    m_sVaaFuncs.pfVaaSadVar = VaaSadVar_sse2;
    m_sVaaFuncs.pfVaaSadSsd = VaaSadSsd_sse2;
  }
  if (uiCpuFlag & CPU_FLAG_AVX2) {
    m_sVaaFuncs.pfVaaSadBackground = VaaSadBackground_avx2;
    m_sVaaFuncs.pfVaaSadSsdBackground = VaaSadSsdBackground_avx2;
    m_sVaaFuncs.pfVaaSad = VaaSad_avx2;
    m_sVaaFuncs.pfVaaSadVar = VaaSadVar_avx2;
    m_sVaaFuncs.pfVaaSadSsd = VaaSadSsd_avx2;
  }
#endif
  m_sIntraFuncs.pfSad16x16 = SampleSad16x16_c;
  m_sIntraFuncs.pfSad8x8 = SampleSad8x8_c;
  m_sIntraFuncs.pfIntraPred16x16V = IntraPred16x16Ver_c;
  m_sIntraFuncs.pfIntraPred16x16Plane = IntraPred16x16Plane_c;
  m_sIntraFuncs.pfIntraPred8x8V = IntraPred8x8Ver_c;
  m_sIntraFuncs.pfIntraPred8x8Plane = IntraPred8x8Plane_c;
#if !defined(LUMEN_H264_PORTABLE_ONLY)
  // The intra kernels have no AVX2 branch: with both flags set, the statistics run as AVX2 while
  // these stay at SSE2.
  if (uiCpuFlag & CPU_FLAG_SSE2) {
    m_sIntraFuncs.pfSad16x16 = SampleSad16x16_sse2;
    m_sIntraFuncs.pfSad8x8 = SampleSad8x8_sse2;
    m_sIntraFuncs.pfIntraPred16x16V = IntraPred16x16Ver_sse2;
    m_sIntraFuncs.pfIntraPred16x16Plane = IntraPred16x16Plane_sse2;
    m_sIntraFuncs.pfIntraPred8x8V = IntraPred8x8Ver_sse2;
    m_sIntraFuncs.pfIntraPred8x8Plane = IntraPred8x8Plane_sse2;
  }
#endif
}

// The record is copied, so the caller may discard it, but the result it points to must live until
// the last Process(). A refused record leaves the earlier one in force.
EVpResult CVAACalculation::Set(int32_t, void* pParam) {
  const SVaaCalcParam* kpParam = static_cast<const SVaaCalcParam*>(pParam);
  if (kpParam == nullptr || kpParam->pResult == nullptr) return VP_RESULT_INVALID_PARAM;
  m_sCalcParam = *kpParam;
  return VP_RESULT_SUCCESS;
}

// The size and stride come from pSrc and are applied to both planes, so the reference must share
// its stride and cover at least the same area. The null checks come before the first write, so a
// refused call leaves the result unchanged.
EVpResult CVAACalculation::Process(int32_t, SPixelMap* pSrc, SPixelMap* pRef) {
  uint8_t* pCurY = pSrc->pPlane[0];
  uint8_t* pRefY = pRef->pPlane[0];
  SVaaCalcResult* pResult = m_sCalcParam.pResult;
  if (pCurY == nullptr || pRefY == nullptr || pResult == nullptr) return VP_RESULT_INVALID_PARAM;
  const int32_t kiWidth = pSrc->iRectWidth;
  const int32_t kiHeight = pSrc->iRectHeight;
  const int32_t kiStride = pSrc->iStride[0];
  pResult->pCurY = pCurY;
  pResult->pRefY = pRefY;
  int32_t* pFrameSad = &pResult->iFrameSad;
  // Background is tested first, then SSD, then variance. Variance needs no test of its own beside
  // SSD, because both SSD forms fill the sums.
  if (m_sCalcParam.iCalcBackground) {
    if (m_sCalcParam.iCalcSsd) {
      m_sVaaFuncs.pfVaaSadSsdBackground(pCurY, pRefY, kiWidth, kiHeight, kiStride, pFrameSad, pResult->pSad8x8,
                                        pResult->pSum16x16, pResult->pSumOfSquare16x16, pResult->pSsd16x16,
                                        pResult->pSumOfDiff8x8, pResult->pMad8x8);
    } else {
      m_sVaaFuncs.pfVaaSadBackground(pCurY, pRefY, kiWidth, kiHeight, kiStride, pFrameSad, pResult->pSad8x8,
                                     pResult->pSumOfDiff8x8, pResult->pMad8x8);
      // No single form combines background and variance without SSD, so a second pass adds the
      // sums. It writes the same SADs and frame SAD over the first ones.
      if (m_sCalcParam.iCalcVariance) {
        m_sVaaFuncs.pfVaaSadVar(pCurY, pRefY, kiWidth, kiHeight, kiStride, pFrameSad, pResult->pSad8x8,
                                pResult->pSum16x16, pResult->pSumOfSquare16x16);
      }
    }
  } else if (m_sCalcParam.iCalcSsd) {
    m_sVaaFuncs.pfVaaSadSsd(pCurY, pRefY, kiWidth, kiHeight, kiStride, pFrameSad, pResult->pSad8x8,
                            pResult->pSum16x16, pResult->pSumOfSquare16x16, pResult->pSsd16x16);
  } else if (m_sCalcParam.iCalcVariance) {
    m_sVaaFuncs.pfVaaSadVar(pCurY, pRefY, kiWidth, kiHeight, kiStride, pFrameSad, pResult->pSad8x8,
                            pResult->pSum16x16, pResult->pSumOfSquare16x16);
  } else {
    m_sVaaFuncs.pfVaaSad(pCurY, pRefY, kiWidth, kiHeight, kiStride, pFrameSad, pResult->pSad8x8);
  }
  // The intra request is read from the result structure rather than the stored record, so it can
  // change between calls without another Set(). A block size other than 16 selects the 8x8
  // estimate.
  if (pResult->iIntraEstimate) {
    if (pResult->iIntraBlockSize == 16) {
      VaaIntraSad16x16(m_sIntraFuncs, pCurY, kiWidth, kiHeight, kiStride, pResult->pIntraSad16x16);
    } else {
      VaaIntraSad8x8(m_sIntraFuncs, pCurY, kiWidth, kiHeight, kiStride, pResult->pIntraSad8x8);
    }
  }
  return VP_RESULT_SUCCESS;
}

}  // namespace VaroVP
