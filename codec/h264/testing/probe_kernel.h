#pragma once
// A trivial kernel with portable and vector forms that exercises dispatch,
// the per-instruction-set build and the level fixture.
#include <cstdint>

#include "codec/h264/common/cpu.h"

namespace h264test {

// dst = (a + b + 1) >> 1 over 16 columns and `height` rows.
typedef void (*PProbeAverage16)(uint8_t* pDst, int32_t iDstStride, const uint8_t* pA, int32_t iAStride,
                                const uint8_t* pB, int32_t iBStride, int32_t iHeight);

struct SProbeFuncList {
  PProbeAverage16 pfProbeAverage16;
};

void ProbeAverage16_c(uint8_t* pDst, int32_t iDstStride, const uint8_t* pA, int32_t iAStride, const uint8_t* pB,
                      int32_t iBStride, int32_t iHeight);
void ProbeAverage16_sse2(uint8_t* pDst, int32_t iDstStride, const uint8_t* pA, int32_t iAStride, const uint8_t* pB,
                         int32_t iBStride, int32_t iHeight);
void ProbeAverage16_avx2(uint8_t* pDst, int32_t iDstStride, const uint8_t* pA, int32_t iAStride, const uint8_t* pB,
                         int32_t iBStride, int32_t iHeight);

void InitProbeFuncs(SProbeFuncList* pFuncList, VaroCpuFlags uiCpuFlags);

}  // namespace h264test
