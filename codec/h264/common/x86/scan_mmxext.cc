// Scans selected by no dispatch, on 64-bit halves: word gathers.
#include <emmintrin.h>

#include "codec/h264/common/scan_order.h"
#include "codec/h264/common/x86/recon_kernels.h"
#include "codec/h264/common/x86/scan_inl.h"

// Permutes words by single inserts: GatherScan fills and stores one 8-word register before it
// gathers the next, so the output of an 8x8 scan must not overlap its input.
void VaroScan8x8_mmxext(int16_t* pLevel, const int16_t* pDct) { GatherScan<8>(pLevel, pDct, kVaroZigzag8x8); }
void VaroScan8x8Field_mmxext(int16_t* pLevel, const int16_t* pDct) { GatherScan<8>(pLevel, pDct, kScanField8x8); }
void VaroScan4x4Frame_mmx(int16_t* pLevel, const int16_t* pDct) { GatherScan<2>(pLevel, pDct, kScanFrame4x4Hv); }
void VaroScan4x4Field_mmxext(int16_t* pLevel, const int16_t* pDct) { GatherScan<2>(pLevel, pDct, kScanField4x4Hv); }

void VaroInterleave8x8Cavlc_mmx(int16_t* pBlocks, const int16_t* pScanned, uint8_t* pNz) {
  // Entry 1 of block 1, pBlocks[17], takes pScanned[5].
  GatherScan<8>(pBlocks, pScanned, kCavlcInterleave.data());
  StoreCavlcFlags(pNz, pBlocks);
}
