// SSE4.1 quarter and third reductions: the SSSE3 gathers with streaming
// loads of aligned source groups.
#include "codec/h264/preprocess/x86/downsample_kernels.h"
#include "codec/h264/preprocess/x86/downsample_ssse3_inl.h"

namespace VaroVP {

void QuarterDownsample_sse41(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride,
                             int32_t iSrcWidth, int32_t iSrcHeight) {
  Quarter(pDst, iDstStride, pSrc, iSrcStride, iSrcWidth, iSrcHeight);
}
void OneThirdDownsample_sse41(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride,
                              int32_t iSrcWidth, int32_t iDstHeight) {
  OneThird(pDst, iDstStride, pSrc, iSrcStride, iSrcWidth, iDstHeight);
}

}  // namespace VaroVP
