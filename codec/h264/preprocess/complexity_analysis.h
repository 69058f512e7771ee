#pragma once
// Methods 9 and 10: how expensive a picture is to code, per group of
// macroblocks (GOM) and in total, for the rate control. Method 9 works on the
// statistics of method 6 and the background map of method 7 (camera video);
// method 10 measures its own block costs from the pictures (screen content).
#include <cstdint>

#include "codec/h264/common/intra_pred.h"
#include "codec/h264/common/sample_distortion.h"
#include "codec/h264/preprocess/vp_strategy.h"

namespace VaroVP {

// Method 9. Cost modes: 0 background-aware picture SAD, -1 SAD per GOM of
// consecutive macroblocks, -2 variance per GOM (intra pictures).
class CComplexityAnalysis : public IStrategy {
 public:
  explicit CComplexityAnalysis(uint32_t uiCpuFlag);
  ~CComplexityAnalysis() override {}

  // Reads the picture's size only; -2 for an unknown mode or a missing
  // statistics record (or array the mode reads).
  EVpResult Process(int32_t iType, SPixelMap* pSrc, SPixelMap* pRef) override;
  // Set copies the whole SVpComplexityParam, Get copies back the picture cost.
  EVpResult Set(int32_t iType, void* pParam) override;
  EVpResult Get(int32_t iType, void* pParam) override;

 private:
  SVpComplexityParam m_sParam;
};

// Method 10. GOMs are bands of iGomRows macroblock rows.
class CComplexityAnalysisScreen : public IStrategy {
 public:
  explicit CComplexityAnalysisScreen(uint32_t uiCpuFlag);
  ~CComplexityAnalysisScreen() override {}

  // -2 when iGomRows is below 1, the GOM array is missing, or an inter
  // analysis has no reference picture.
  EVpResult Process(int32_t iType, SPixelMap* pSrc, SPixelMap* pRef) override;
  EVpResult Set(int32_t iType, void* pParam) override;
  EVpResult Get(int32_t iType, void* pParam) override;

 private:
  SVpComplexityScreenParam m_sParam;
  PSampleSadSatdCostFunc m_pfSad16x16;
  PfIntraPredictor m_pfPredV;
  PfIntraPredictor m_pfPredH;
};

}  // namespace VaroVP
