#pragma once
// Method 6: per-block statistics of the current luma plane against a
// reference luma plane (SADs, sums, SSDs, differences) and the intra-cost
// estimates of the current picture.
#include <cstdint>

#include "codec/h264/common/intra_pred.h"
#include "codec/h264/common/sample_distortion.h"
#include "codec/h264/preprocess/vp_strategy.h"

namespace VaroVP {

// (current, reference, width, height, stride, frame SAD, output arrays...):
// every statistics function walks the whole macroblocks of the picture.
typedef void (*PVaaSadBackgroundFunc)(const uint8_t* pCur, const uint8_t* pRef, int32_t iWidth, int32_t iHeight,
                                      int32_t iStride, int32_t* pFrameSad, int32_t* pSad8x8, int32_t* pSumOfDiff8x8,
                                      uint8_t* pMad8x8);
typedef void (*PVaaSadSsdBackgroundFunc)(const uint8_t* pCur, const uint8_t* pRef, int32_t iWidth, int32_t iHeight,
                                         int32_t iStride, int32_t* pFrameSad, int32_t* pSad8x8, int32_t* pSum16x16,
                                         int32_t* pSumOfSquare16x16, int32_t* pSsd16x16, int32_t* pSumOfDiff8x8,
                                         uint8_t* pMad8x8);
typedef void (*PVaaSadFunc)(const uint8_t* pCur, const uint8_t* pRef, int32_t iWidth, int32_t iHeight,
                            int32_t iStride, int32_t* pFrameSad, int32_t* pSad8x8);
typedef void (*PVaaSadVarFunc)(const uint8_t* pCur, const uint8_t* pRef, int32_t iWidth, int32_t iHeight,
                               int32_t iStride, int32_t* pFrameSad, int32_t* pSad8x8, int32_t* pSum16x16,
                               int32_t* pSumOfSquare16x16);
typedef void (*PVaaSadSsdFunc)(const uint8_t* pCur, const uint8_t* pRef, int32_t iWidth, int32_t iHeight,
                               int32_t iStride, int32_t* pFrameSad, int32_t* pSad8x8, int32_t* pSum16x16,
                               int32_t* pSumOfSquare16x16, int32_t* pSsd16x16);

void VaaSadBackground_c(const uint8_t* pCur, const uint8_t* pRef, int32_t iWidth, int32_t iHeight, int32_t iStride,
                        int32_t* pFrameSad, int32_t* pSad8x8, int32_t* pSumOfDiff8x8, uint8_t* pMad8x8);
void VaaSadSsdBackground_c(const uint8_t* pCur, const uint8_t* pRef, int32_t iWidth, int32_t iHeight,
                           int32_t iStride, int32_t* pFrameSad, int32_t* pSad8x8, int32_t* pSum16x16,
                           int32_t* pSumOfSquare16x16, int32_t* pSsd16x16, int32_t* pSumOfDiff8x8, uint8_t* pMad8x8);
void VaaSad_c(const uint8_t* pCur, const uint8_t* pRef, int32_t iWidth, int32_t iHeight, int32_t iStride,
              int32_t* pFrameSad, int32_t* pSad8x8);
void VaaSadVar_c(const uint8_t* pCur, const uint8_t* pRef, int32_t iWidth, int32_t iHeight, int32_t iStride,
                 int32_t* pFrameSad, int32_t* pSad8x8, int32_t* pSum16x16, int32_t* pSumOfSquare16x16);
void VaaSadSsd_c(const uint8_t* pCur, const uint8_t* pRef, int32_t iWidth, int32_t iHeight, int32_t iStride,
                 int32_t* pFrameSad, int32_t* pSad8x8, int32_t* pSum16x16, int32_t* pSumOfSquare16x16,
                 int32_t* pSsd16x16);

struct SVaaFuncs {
  PVaaSadBackgroundFunc pfVaaSadBackground;
  PVaaSadSsdBackgroundFunc pfVaaSadSsdBackground;
  PVaaSadFunc pfVaaSad;
  PVaaSadVarFunc pfVaaSadVar;
  PVaaSadSsdFunc pfVaaSadSsd;
};

// The intra-cost kernels of the estimates.
struct SVaaIntraFuncs {
  PSampleSadSatdCostFunc pfSad16x16;
  PSampleSadSatdCostFunc pfSad8x8;
  PfIntraPredictor pfIntraPred16x16V;
  PfIntraPredictor pfIntraPred16x16Plane;
  PfIntraPredictor pfIntraPred8x8V;
  PfIntraPredictor pfIntraPred8x8Plane;
};

// Intra-cost estimates from the current picture alone. Only predictions
// whose neighbours lie inside the picture compete: vertical needs the row
// above the macroblock, plane also the column left of it. A block with no
// available prediction gets 0, so nothing outside the picture is read.
void VaaIntraSad16x16(const SVaaIntraFuncs& kFuncs, const uint8_t* pCur, int32_t iWidth, int32_t iHeight,
                      int32_t iStride, int32_t* pIntraSad16x16);
void VaaIntraSad8x8(const SVaaIntraFuncs& kFuncs, const uint8_t* pCur, int32_t iWidth, int32_t iHeight,
                    int32_t iStride, int32_t* pIntraSad8x8);

class CVAACalculation : public IStrategy {
 public:
  explicit CVAACalculation(uint32_t uiCpuFlag);
  ~CVAACalculation() override {}

  // Set with an SVaaCalcParam; -2 for a null record or result pointer.
  EVpResult Set(int32_t iType, void* pParam) override;
  // Reads the two luma planes, the current record's size and luma stride.
  EVpResult Process(int32_t iType, SPixelMap* pSrc, SPixelMap* pRef) override;
  // The statistics forms chosen for the feature word.
  const SVaaFuncs& VaaFuncs() const { return m_sVaaFuncs; }
  const SVaaIntraFuncs& IntraFuncs() const { return m_sIntraFuncs; }

 private:
  SVaaFuncs m_sVaaFuncs;
  uint32_t m_uiCpuFlag;
  SVaaCalcParam m_sCalcParam;
  SVaaIntraFuncs m_sIntraFuncs;
};

}  // namespace VaroVP
