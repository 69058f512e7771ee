// Interleaved chroma prediction by byte shuffles and multiply-adds (SSSE3).
#include "codec/h264/common/x86/chroma_interleaved_inl.h"
#include "codec/h264/common/x86/chroma_interleaved_kernels.h"

// Both entries share one algorithm; the flag only changes where loads start.
LUMEN_MC_CHROMA_INTERLEAVED(McChromaInterleaved_ssse3) {
  chroma_interleaved::ShuffleForm<false>(pDstU, pDstV, iDstStride, pSrc, iSrcStride, iMvx, iMvy, iWidth, iHeight);
}
// With 6 bytes of rounding the highest shuffle index is 15, the last byte loaded.
LUMEN_MC_CHROMA_INTERLEAVED(McChromaInterleavedAlignedLoads_ssse3) {
  chroma_interleaved::ShuffleForm<true>(pDstU, pDstV, iDstStride, pSrc, iSrcStride, iMvx, iMvy, iWidth, iHeight);
}
