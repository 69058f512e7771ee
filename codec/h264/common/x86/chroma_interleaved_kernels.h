#pragma once
// Chroma prediction at eighth-sample precision from an interleaved plane (U
// at even, V at odd bytes), writing separate U and V blocks; and row
// prefetch hints. No dispatch selects them.
#include <cstdint>

// (U dst, V dst, dst stride, src at the block's position, src stride, mvx,
// mvy, width 2/4/8, even height). Reads rows 0..height of the moved source,
// bytes 0..15 (widths 2 and 4) or 0..23 (width 8) of each; width 2 stores 4
// bytes per destination row. All members give identical blocks.
typedef void (*PMcChromaInterleavedFunc)(uint8_t* pDstU, uint8_t* pDstV, intptr_t iDstStride, const uint8_t* pSrc,
                                         intptr_t iSrcStride, int32_t iMvx, int32_t iMvy, int32_t iWidth,
                                         int32_t iHeight);
#define LUMEN_MC_CHROMA_INTERLEAVED(name)                                                                     \
  void name(uint8_t* pDstU, uint8_t* pDstV, intptr_t iDstStride, const uint8_t* pSrc, intptr_t iSrcStride, \
            int32_t iMvx, int32_t iMvy, int32_t iWidth, int32_t iHeight)
LUMEN_MC_CHROMA_INTERLEAVED(McChromaInterleaved_mmx);  // also odd heights
LUMEN_MC_CHROMA_INTERLEAVED(McChromaInterleaved_sse2);
LUMEN_MC_CHROMA_INTERLEAVED(McChromaInterleaved_ssse3);
// Loads from the moved source rounded down to 8 bytes (up to 6 bytes
// before it); the moved source must be even.
LUMEN_MC_CHROMA_INTERLEAVED(McChromaInterleavedAlignedLoads_ssse3);
LUMEN_MC_CHROMA_INTERLEAVED(McChromaInterleaved_avx);
LUMEN_MC_CHROMA_INTERLEAVED(McChromaInterleaved_avx2);

// Prefetch hints 64 bytes right of rows (q = index & 3): luma rows 4q..4q+3,
// interleaved chroma rows 2q..2q+1 (4:2:0) or 2q..2q+3 (4:2:2). Hints never
// fault and change no memory.
void PrefetchSourceMb420_mmx(const uint8_t* pLuma, intptr_t iLumaStride, const uint8_t* pChroma,
                             intptr_t iChromaStride, int32_t iMbIndex);
void PrefetchSourceMb422_mmx(const uint8_t* pLuma, intptr_t iLumaStride, const uint8_t* pChroma,
                             intptr_t iChromaStride, int32_t iMbIndex);
// Eight rows from row 0 (half 1) or row 8 (half 0).
void PrefetchReferenceRows_mmx(const uint8_t* pPlane, intptr_t iStride, int32_t iHalf);
