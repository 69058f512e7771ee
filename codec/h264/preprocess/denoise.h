#pragma once
// Method 2: in-place smoothing of a 4:2:0 picture, an edge-preserving 3x3
// filter on luma and a 5x5 weighted average on chroma in groups of eight
// samples, and a 3x3 smoothing for the columns past the last group.
#include <cstdint>

#include "codec/h264/preprocess/vp_strategy.h"

namespace VaroVP {

// (first of eight samples of a row, stride): all eight outputs are computed
// from the buffer as it was and then written together.
typedef void (*PDenoiseFilter8Func)(uint8_t* pSample, int32_t iStride);
// iGroups groups of eight from pSample, left to right: the same samples as
// that many calls of the one-group filter. Null: the one-group filter runs.
typedef void (*PDenoiseFilterRowFunc)(uint8_t* pSample, int32_t iStride, int32_t iGroups);

void BilateralLumaFilter8_c(uint8_t* pSample, int32_t iStride);
void WaverageChromaFilter8_c(uint8_t* pSample, int32_t iStride);
void GaussFilter3x3(uint8_t* pSample, int32_t iStride);

struct SDenoiseFuncs {
  PDenoiseFilter8Func pfBilateralLumaFilter8;
  PDenoiseFilter8Func pfWaverageChromaFilter8;
  PDenoiseFilterRowFunc pfBilateralLumaFilterRow;
  PDenoiseFilterRowFunc pfWaverageChromaFilterRow;
};

class CDenoiser : public IStrategy {
 public:
  explicit CDenoiser(uint32_t uiCpuFlag);
  ~CDenoiser() override {}

  // Filters the source in place; the second picture is not used. -2, with
  // nothing touched, when a plane pointer is null.
  EVpResult Process(int32_t iType, SPixelMap* pSrc, SPixelMap* pDst) override;

 private:
  void FilterLuma(uint8_t* pPlane, int32_t iWidth, int32_t iHeight, int32_t iStride) const;
  void FilterChroma(uint8_t* pPlane, int32_t iWidth, int32_t iHeight, int32_t iStride) const;

  uint16_t m_uiDenoiseRadius = 1;
  uint16_t m_uiDenoisePlanes = 7;
  SDenoiseFuncs m_sDenoiseFuncs;
  uint32_t m_uiCpuFlag;
};

}  // namespace VaroVP
