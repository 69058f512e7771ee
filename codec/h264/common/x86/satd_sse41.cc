// SSE4.1 SATD kernels (byte widening and 16-bit absolute values).
#include "codec/h264/common/x86/distortion_kernels.h"
#include "codec/h264/common/x86/satd_inl.h"

LUMEN_SAD_COST(SampleSatd4x4_sse41) { return SatdBlock<4, 4>(pSrc, iSrcStride, pRef, iRefStride); }
LUMEN_SAD_COST(SampleSatd8x8_sse41) { return SatdBlock<8, 8>(pSrc, iSrcStride, pRef, iRefStride); }
LUMEN_SAD_COST(SampleSatd8x16_sse41) { return SatdBlock<8, 16>(pSrc, iSrcStride, pRef, iRefStride); }
LUMEN_SAD_COST(SampleSatd16x8_sse41) { return SatdBlock<16, 8>(pSrc, iSrcStride, pRef, iRefStride); }
LUMEN_SAD_COST(SampleSatd16x16_sse41) { return SatdBlock<16, 16>(pSrc, iSrcStride, pRef, iRefStride); }
