#include "codec/h264/preprocess/vp_strategy.h"

#include <new>

#include "codec/h264/preprocess/adaptive_quant.h"
#include "codec/h264/preprocess/background_detection.h"
#include "codec/h264/preprocess/complexity_analysis.h"
#include "codec/h264/preprocess/denoise.h"
#include "codec/h264/preprocess/downsample.h"
#include "codec/h264/preprocess/image_rotate.h"
#include "codec/h264/preprocess/vaa_calculation.h"

namespace VaroVP {

IStrategy* MakeStrategy(int32_t iMethodId, uint32_t uiCpuFlag) {
  switch (iMethodId) {
    case VP_METHOD_DENOISE:
      return new (std::nothrow) CDenoiser(uiCpuFlag);
    case VP_METHOD_DOWNSAMPLE:
      return new (std::nothrow) CDownsampling(uiCpuFlag);
    case VP_METHOD_BACKGROUND:
      return new (std::nothrow) CBackgroundDetection(uiCpuFlag);
    case VP_METHOD_ADAPTIVE_QUANT:
      return new (std::nothrow) CAdaptiveQuantization(uiCpuFlag);
    case VP_METHOD_IMAGE_ROTATE:
      return new (std::nothrow) CImageRotating(uiCpuFlag);
    case VP_METHOD_VAA:
      return new (std::nothrow) CVAACalculation(uiCpuFlag);
    case VP_METHOD_COMPLEXITY:
      return new (std::nothrow) CComplexityAnalysis(uiCpuFlag);
    case VP_METHOD_COMPLEXITY_SCREEN:
      return new (std::nothrow) CComplexityAnalysisScreen(uiCpuFlag);
    // Scene change and scroll detection join here as they are built; their
    // slots stay empty (Process answers -4) until then.
    default:
      return nullptr;
  }
}

}  // namespace VaroVP
