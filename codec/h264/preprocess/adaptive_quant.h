#pragma once
// Method 8: per-macroblock texture weights from the luma statistics of
// method 6, and the propagation QP offsets from its intra and inter costs.
#include <cstdint>

#include "codec/h264/preprocess/vp_strategy.h"

namespace VaroVP {

// The propagation offset of a block with intra cost a and inter cost b:
// 0 when a is at most 0 or b at least a, down to -fStrength for b = 0.
float PropagationQpOffset(float a, float b, float fStrength);

class CAdaptiveQuantization : public IStrategy {
 public:
  explicit CAdaptiveQuantization(uint32_t uiCpuFlag);
  ~CAdaptiveQuantization() override {}

  // Set with an SVpAqParam; -2 for a null record.
  EVpResult Set(int32_t iType, void* pParam) override;
  // Copies fAverageTextureRatio back; -2 for a null record.
  EVpResult Get(int32_t iType, void* pParam) override;
  // Reads only the source's size. -2 (outputs untouched) when no Set gave
  // the statistics or the picture holds no whole macroblock.
  EVpResult Process(int32_t iType, SPixelMap* pSrc, SPixelMap* pRef) override;

 private:
  SVpAqParam m_sParam;
};

}  // namespace VaroVP
