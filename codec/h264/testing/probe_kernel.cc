/*
 * Provides a portable 16-column rounding average and installs the fastest form the CPU flags
 * allow.
 */
#include "codec/h264/testing/probe_kernel.h"

#include "codec/h264/common/dispatch_registry.h"

namespace h264test {

void ProbeAverage16_c(uint8_t* pDst, int32_t iDstStride, const uint8_t* pA, int32_t iAStride, const uint8_t* pB,
                      int32_t iBStride, int32_t iHeight) {
  for (int32_t y = 0; y < iHeight; ++y) {
    // The sum is formed in int, so 255 + 255 + 1 does not wrap; 1 and 2 average to 2.
    for (int32_t x = 0; x < 16; ++x) pDst[x] = static_cast<uint8_t>((pA[x] + pB[x] + 1) >> 1);
    pDst += iDstStride;
    pA += iAStride;
    pB += iBStride;
  }
}

void InitProbeFuncs(SProbeFuncList* pFuncList, VaroCpuFlags uiCpuFlags) {
  VARO_INSTALL(pFuncList->pfProbeAverage16, "pfProbeAverage16", ProbeAverage16_c);
#if !defined(LUMEN_H264_PORTABLE_ONLY)
  if (uiCpuFlags & CPU_FLAG_SSE2) VARO_INSTALL(pFuncList->pfProbeAverage16, "pfProbeAverage16", ProbeAverage16_sse2);
  // Tested last so that AVX2 replaces SSE2 when both flags are set.
  if (uiCpuFlags & CPU_FLAG_AVX2) VARO_INSTALL(pFuncList->pfProbeAverage16, "pfProbeAverage16", ProbeAverage16_avx2);
#else
  (void)uiCpuFlags;
#endif
}

}  // namespace h264test
