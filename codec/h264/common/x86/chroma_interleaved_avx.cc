// Interleaved chroma prediction, the shuffle form in VEX encoding (AVX).
#include "codec/h264/common/x86/chroma_interleaved_inl.h"
#include "codec/h264/common/x86/chroma_interleaved_kernels.h"

LUMEN_MC_CHROMA_INTERLEAVED(McChromaInterleaved_avx) {
  chroma_interleaved::ShuffleForm<false>(pDstU, pDstV, iDstStride, pSrc, iSrcStride, iMvx, iMvy, iWidth, iHeight);
}
