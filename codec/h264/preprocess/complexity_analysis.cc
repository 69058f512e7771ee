/*
 * Turns macroblock measurements into a cost for each group of macroblocks and a total for the
 * picture. Both classes run in the order Set, Process, Get: Set copies the caller's record,
 * Process leaves the total in that copy, and Get hands it back. Group costs go straight into
 * arrays the caller owns, reached through pointers in the copied record, so those arrays must stay
 * alive through Process. The first class adds up statistics gathered beforehand, while the second
 * reads the samples and weighs each 16x16 block against its neighbours and a reference picture.
 */
#include "codec/h264/preprocess/complexity_analysis.h"

#include <algorithm>

#include "codec/h264/common/cpu.h"
#if !defined(LUMEN_H264_PORTABLE_ONLY)
#include "codec/h264/common/x86/distortion_kernels.h"
#endif

namespace VaroVP {

namespace {

// The largest int32_t, so std::min drops a prediction direction that does not exist.
constexpr int32_t kUnavailableCost = 2147483647;

// The four 8x8 SADs of a macroblock lie next to each other: macroblock 3 adds entries 12 to 15.
inline int32_t MbSad(const int32_t* pSad8x8, int32_t m) {
  const int32_t* p = pSad8x8 + 4 * m;
  return p[0] + p[1] + p[2] + p[3];
}

}  // namespace

// ---- method 9 ----

CComplexityAnalysis::CComplexityAnalysis(uint32_t) : IStrategy(VP_METHOD_COMPLEXITY), m_sParam{} {}

EVpResult CComplexityAnalysis::Set(int32_t, void* pParam) {
  if (pParam == nullptr) return VP_RESULT_INVALID_PARAM;
  m_sParam = *static_cast<const SVpComplexityParam*>(pParam);
  return VP_RESULT_SUCCESS;
}

// Writes the cost field alone; the rest of the caller's record stays as it was.
EVpResult CComplexityAnalysis::Get(int32_t, void* pParam) {
  if (pParam == nullptr) return VP_RESULT_INVALID_PARAM;
  static_cast<SVpComplexityParam*>(pParam)->iPictureCost = m_sParam.iPictureCost;
  return VP_RESULT_SUCCESS;
}

EVpResult CComplexityAnalysis::Process(int32_t, SPixelMap* pSrc, SPixelMap*) {
  SVpComplexityParam& p = m_sParam;
  const int32_t kiMode = p.iCostMode;
  if (kiMode != 0 && kiMode != -1 && kiMode != -2) return VP_RESULT_INVALID_PARAM;
  if (pSrc == nullptr || p.pVaaInfo == nullptr || p.iGomSizeMbs < 1) return VP_RESULT_INVALID_PARAM;
  const SVaaCalcResult* kpVaa = p.pVaaInfo;
  // Mode 0 without background skipping returns the ready frame SAD, so it needs neither the
  // counters nor the 8x8 SADs.
  const bool kbCountsGoms = kiMode != 0 || p.bSkipBackground != 0;
  if (kbCountsGoms && p.pGomCountedMbs == nullptr && kiMode != -2) return VP_RESULT_INVALID_PARAM;
  if (kiMode != 0 && p.pGomCost == nullptr) return VP_RESULT_INVALID_PARAM;
  if (kiMode == -2 ? (kpVaa->pSum16x16 == nullptr || kpVaa->pSumOfSquare16x16 == nullptr)
                   : (kbCountsGoms && kpVaa->pSad8x8 == nullptr)) {
    return VP_RESULT_INVALID_PARAM;
  }

  // Partial macroblocks at the right and bottom edges are dropped.
  const int32_t kiMbW = pSrc->iRectWidth >> 4;
  const int32_t kiMbH = pSrc->iRectHeight >> 4;
  const int32_t kiMbs = kiMbW > 0 && kiMbH > 0 ? kiMbW * kiMbH : 0;
  const int32_t kiGomSize = p.iGomSizeMbs;
  // Rounds up so that a short last GOM is kept: 40 macroblocks in GOMs of 16 give 55 / 16 = 3. The
  // 64-bit sum leaves room for a very large GOM size.
  const int32_t kiGoms = static_cast<int32_t>((static_cast<int64_t>(kiMbs) + kiGomSize - 1) / kiGomSize);

  if (kiMode == 0) {
    p.iPictureCost = kpVaa->iFrameSad;
    if (p.bSkipBackground == 0) return VP_RESULT_SUCCESS;
  }
  if (kiGoms < 1) {
    p.iPictureCost = 0;
    return VP_RESULT_SUCCESS;
  }
  // Background and not intra-coded in the reference: left out.
  auto Skipped = [&p](int32_t m) {
    if (p.bSkipBackground == 0 || p.pBackgroundMap == nullptr || p.pBackgroundMap[m] == 0) return false;
    // A background macroblock is still counted when one of the low three type bits is set: type 2
    // is kept, type 8 is skipped. Without a type map, background alone decides.
    return p.pRefTypeMap == nullptr || (p.pRefTypeMap[m] & 7u) == 0;
  };

  if (kiMode == 0) {
    int32_t iSum = 0;
    for (int32_t g = 0; g < kiGoms; ++g) {
      const int32_t kiEnd = std::min((g + 1) * kiGomSize, kiMbs);
      for (int32_t m = g * kiGomSize; m < kiEnd; ++m) {
        if (Skipped(m)) continue;
        // The counters are only added to, so the caller clears them before a new picture.
        ++p.pGomCountedMbs[g];
        // Adding as unsigned makes an overflow wrap instead of being undefined.
        iSum = static_cast<int32_t>(static_cast<uint32_t>(iSum) + static_cast<uint32_t>(MbSad(kpVaa->pSad8x8, m)));
      }
    }
    p.iPictureCost = iSum;
    return VP_RESULT_SUCCESS;
  }

  uint32_t uiPicture = 0;
  for (int32_t g = 0; g < kiGoms; ++g) {
    const int32_t kiStart = g * kiGomSize;
    const int32_t kiEnd = std::min(kiStart + kiGomSize, kiMbs);
    uint32_t uiGom = 0;
    if (kiMode == -1) {
      for (int32_t m = kiStart; m < kiEnd; ++m) {
        if (Skipped(m)) continue;
        ++p.pGomCountedMbs[g];
        uiGom += static_cast<uint32_t>(MbSad(kpVaa->pSad8x8, m));
      }
    } else {
      uint32_t s = 0, q = 0;
      for (int32_t m = kiStart; m < kiEnd; ++m) {
        s += static_cast<uint32_t>(kpVaa->pSum16x16[m]);
        q += static_cast<uint32_t>(kpVaa->pSumOfSquare16x16[m]);
      }
      // The divisor counts the macroblocks of the GOM's first row only.
      const uint32_t kuiFirstRow =
          static_cast<uint32_t>(std::min((kiStart / kiMbW + 1) * kiMbW, kiEnd) - kiStart);
      // kuiFirstRow is at least 1, because kiStart lies before both the end of its row and kiEnd.
      // With rows of 4 and GOMs of 6, the second GOM starts at macroblock 6, has 2 left in that
      // row, and divides by 512.
      uiGom = q - (s * s) / (kuiFirstRow * 256u);
    }
    p.pGomCost[g] = uiGom;
    uiPicture += uiGom;
  }
  // Widening from unsigned keeps a total above 2147483647 positive.
  p.iPictureCost = static_cast<int64_t>(uiPicture);
  return VP_RESULT_SUCCESS;
}

// ---- method 10 ----

CComplexityAnalysisScreen::CComplexityAnalysisScreen(uint32_t uiCpuFlag)
    : IStrategy(VP_METHOD_COMPLEXITY_SCREEN),
      m_sParam{},
      m_pfSad16x16(SampleSad16x16_c),
      m_pfPredV(IntraPred16x16Ver_c),
      m_pfPredH(IntraPred16x16Hor_c) {
#if !defined(LUMEN_H264_PORTABLE_ONLY)
  if (uiCpuFlag & CPU_FLAG_SSE2) m_pfSad16x16 = SampleSad16x16_sse2;
#else
  (void)uiCpuFlag;
#endif
}

EVpResult CComplexityAnalysisScreen::Set(int32_t, void* pParam) {
  if (pParam == nullptr) return VP_RESULT_INVALID_PARAM;
  m_sParam = *static_cast<const SVpComplexityScreenParam*>(pParam);
  return VP_RESULT_SUCCESS;
}

// Returns the whole record, pointers included, so the caller also receives the GOM count.
EVpResult CComplexityAnalysisScreen::Get(int32_t, void* pParam) {
  if (pParam == nullptr) return VP_RESULT_INVALID_PARAM;
  *static_cast<SVpComplexityScreenParam*>(pParam) = m_sParam;
  return VP_RESULT_SUCCESS;
}

EVpResult CComplexityAnalysisScreen::Process(int32_t, SPixelMap* pSrc, SPixelMap* pRef) {
  SVpComplexityScreenParam& p = m_sParam;
  const bool kbIntra = p.bIntraPicture != 0;
  if (p.iGomRows < 1 || p.pGomCost == nullptr || pSrc == nullptr || pSrc->pPlane[0] == nullptr) {
    return VP_RESULT_INVALID_PARAM;
  }
  if (!kbIntra && (pRef == nullptr || pRef->pPlane[0] == nullptr)) return VP_RESULT_INVALID_PARAM;
  // Cleared before the size check, so a picture under 16 samples either way reports no GOMs and a
  // cost of 0.
  p.iPictureCost = 0;
  p.iGomCount = 0;
  const int32_t kiW = pSrc->iRectWidth;
  const int32_t kiH = pSrc->iRectHeight;
  if (kiH < 16 || kiW < 16) return VP_RESULT_SUCCESS;
  const int32_t kiMbW = kiW >> 4;
  const int32_t kiMbH = kiH >> 4;
  const int32_t kiStride = pSrc->iStride[0];
  const int32_t kiRefStride = kbIntra ? 0 : pRef->iStride[0];
  // A zero displacement would only repeat the SAD at the same position, so it does not count as a
  // scroll.
  const bool kbScroll = !kbIntra && p.sScroll.bScrollFound && (p.sScroll.iScrollX != 0 || p.sScroll.iScrollY != 0);
  alignas(16) uint8_t uiPred[256];
  int64_t iGomSum = 0;
  for (int32_t r = 0; r < kiMbH; ++r) {
    for (int32_t c = 0; c < kiMbW; ++c) {
      const int32_t x = c * 16, y = r * 16;
      const uint8_t* kpCur = pSrc->pPlane[0] + static_cast<int64_t>(y) * kiStride + x;
      int32_t iV = kUnavailableCost, iH = kUnavailableCost;
      // Predictions come from the source picture itself, and the first row has nothing above it to
      // predict from.
      if (r > 0) {
        m_pfPredV(uiPred, kpCur, kiStride);
        iV = m_pfSad16x16(kpCur, kiStride, uiPred, 16);
      }
      if (c > 0) {
        m_pfPredH(uiPred, kpCur, kiStride);
        iH = m_pfSad16x16(kpCur, kiStride, uiPred, 16);
      }
      int32_t iCost = std::min(iV, iH);
      if (!kbIntra) {
        const uint8_t* kpRef = pRef->pPlane[0] + static_cast<int64_t>(y) * kiRefStride + x;
        int32_t iP = m_pfSad16x16(kpCur, kiStride, kpRef, kiRefStride);
        if (iP != 0 && kbScroll) {
          const int64_t kiX = static_cast<int64_t>(x) + p.sScroll.iScrollX;
          const int64_t kiY = static_cast<int64_t>(y) + p.sScroll.iScrollY;
          // The displaced block must lie wholly inside the picture. At height 48, a block at y =
          // 32 with a scroll of 16 lands on 48, past the limit of 32, and keeps its unmoved SAD.
          if (kiX >= 0 && kiX <= kiW - 16 && kiY >= 0 && kiY <= kiH - 16) {
            const uint8_t* kpMoved = pRef->pPlane[0] + kiY * kiRefStride + kiX;
            iP = std::min(iP, m_pfSad16x16(kpCur, kiStride, kpMoved, kiRefStride));
          }
        }
        // For the top-left macroblock both intra costs are still the maximum, so the inter SAD
        // wins here. An intra picture has no such fallback and takes the branch below.
        iCost = iP == 0 ? 0 : std::min(iCost, iP);
      } else if (r == 0 && c == 0) {
        iCost = 0;  // the top-left macroblock has no prediction
      }
      iGomSum += iCost;
    }
    // The last row closes its band even when short: 5 rows in bands of 2 close after rows 1, 3 and
    // 4. The cost array needs room for that rounded-up count.
    if ((r + 1) % p.iGomRows == 0 || r == kiMbH - 1) {
      p.pGomCost[p.iGomCount] = static_cast<int32_t>(iGomSum);
      p.iPictureCost += static_cast<int32_t>(iGomSum);
      ++p.iGomCount;
      iGomSum = 0;
    }
  }
  return VP_RESULT_SUCCESS;
}

}  // namespace VaroVP
