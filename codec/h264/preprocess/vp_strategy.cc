/*
 * Turns a method id into a newly allocated pre-processing object, handed back through the common
 * base so that callers need no concrete class. No state is kept between calls, and the caller owns
 * each result.
 */
#include "codec/h264/preprocess/vp_strategy.h"

#include <new>

#include "codec/h264/preprocess/adaptive_quant.h"
#include "codec/h264/preprocess/background_detection.h"
#include "codec/h264/preprocess/complexity_analysis.h"
#include "codec/h264/preprocess/denoise.h"
#include "codec/h264/preprocess/downsample.h"
#include "codec/h264/preprocess/image_rotate.h"
#include "codec/h264/preprocess/scene_change.h"
#include "codec/h264/preprocess/vaa_calculation.h"

namespace VaroVP {

IStrategy* MakeStrategy(int32_t iMethodId, uint32_t uiCpuFlag) {
  // The whole value is compared, so the id must already be cut to the low 8 bits of a type word:
  // 0x0106 would match no case, while 6 does.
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
    // Both scene-change ids share one class; the flag, true for screen content, tells them apart.
    case VP_METHOD_SCENE_CHANGE_VIDEO:
      return new (std::nothrow) CSceneChangeDetection(uiCpuFlag, false);
    case VP_METHOD_SCENE_CHANGE_SCREEN:
      return new (std::nothrow) CSceneChangeDetection(uiCpuFlag, true);
    case VP_METHOD_SCROLL:
      return new (std::nothrow) CScrollDetection(uiCpuFlag);
    default:
      // Same answer as a failed nothrow allocation, so null alone does not tell the caller which
      // happened.
      return nullptr;
  }
}

}  // namespace VaroVP
