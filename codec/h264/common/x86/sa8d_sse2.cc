// SSE2 8x8-Hadamard cost of a 16x16 block.
#include "codec/h264/common/x86/distortion_kernels.h"
#include "codec/h264/common/x86/sa8d_inl.h"

LUMEN_SAD_COST(SampleSa8d16x16_sse2) { return Sa8d16x16(pSrc, iSrcStride, pRef, iRefStride); }
