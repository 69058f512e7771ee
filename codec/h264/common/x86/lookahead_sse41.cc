// Horizontal integral passes with the multiple sum of absolute differences.
#define LUMEN_LOOKAHEAD_NS lookahead_sse41
#include "codec/h264/common/x86/lookahead_inl.h"
#include "codec/h264/common/x86/lookahead_kernels.h"

void IntegralAccumulateRow4_sse41(uint16_t* pRow, const uint8_t* pPlane, intptr_t iStride) {
  lookahead_sse41::AccumulateRow16<false>(pRow, pPlane, iStride);
}

void IntegralAccumulateRow8_sse41(uint16_t* pRow, const uint8_t* pPlane, intptr_t iStride) {
  lookahead_sse41::AccumulateRow16<true>(pRow, pPlane, iStride);
}
