#include "codec/h264/preprocess/vp_strategy.h"

#include <new>

#include "codec/h264/preprocess/vaa_calculation.h"

namespace VaroVP {

IStrategy* MakeStrategy(int32_t iMethodId, uint32_t uiCpuFlag) {
  switch (iMethodId) {
    case VP_METHOD_VAA:
      return new (std::nothrow) CVAACalculation(uiCpuFlag);
    // Denoising, scene change, downsampling, background, adaptive
    // quantisation, complexity, rotation and scroll detection join here as
    // they are built; their slots stay empty (Process answers -4) until then.
    default:
      return nullptr;
  }
}

}  // namespace VaroVP
