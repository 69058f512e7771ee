// Scans selected by no dispatch, byte shuffles compiled for the XOP level.
#include <immintrin.h>

#include "codec/h264/common/x86/recon_kernels.h"
#include "codec/h264/common/x86/scan_shuffle_inl.h"

void VaroScan8x8_xop(int16_t* pLevel, const int16_t* pDct) { Scan<8>(pLevel, pDct, kShufZigzag8x8); }
void VaroScan8x8Field_xop(int16_t* pLevel, const int16_t* pDct) { Scan<8>(pLevel, pDct, kShufField8x8); }
void VaroScan4x4Frame_xop(int16_t* pLevel, const int16_t* pDct) { Scan<2>(pLevel, pDct, kShufFrame4x4); }
