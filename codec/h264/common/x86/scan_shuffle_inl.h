/*
 * Turns the scan orders into byte-shuffle masks at compile time and supplies macros that define
 * the kernels for one instruction set suffix. A unit expands the macros outside the unnamed
 * namespace, which gives the kernels external linkage. The kernels pass their mask table to Scan,
 * directly or through SubScan4x4, so the unit must be compiled with SSSE3 or higher.
 */
#pragma once
// Byte-shuffle bodies of the scans selected by no dispatch, compiled with the
// flags of the including unit (SSSE3 or a VEX level).
#include "codec/h264/common/scan_order.h"
#include "codec/h264/common/x86/scan_inl.h"

namespace {

constexpr ShuffleMasks<8> kShufZigzag8x8 = MakeShuffleMasks<8>(kVaroZigzag8x8);
constexpr ShuffleMasks<8> kShufField8x8 = MakeShuffleMasks<8>(kScanField8x8);
constexpr ShuffleMasks<2> kShufFrame4x4 = MakeShuffleMasks<2>(kScanFrame4x4Hv);
// Raster tables serve differences stored row by row, unlike coefficients at 4h + v. Frame entry 1
// is coefficient 4, (h, v) = (1, 0), which is raster position 1.
constexpr ShuffleMasks<2> kShufFrame4x4Raster = MakeShuffleMasks<2>(kScanFrame4x4Raster.data());
constexpr ShuffleMasks<2> kShufField4x4Raster = MakeShuffleMasks<2>(kScanField4x4Raster.data());
// An output register takes two words from each of four inputs: register 0 needs values 0, 4, ...,
// 28 from inputs 0..3, and the used flags skip the other four.
constexpr ShuffleMasks<8> kShufCavlc = MakeShuffleMasks<8>(kCavlcInterleave.data());

}  // namespace

// A null pDc leaves the first value in pLevel. The Dc forms move it out before the non-zero test,
// so a block whose first value alone is non-zero returns 0 there and 1 in the plain forms.
#define LUMEN_SHUFFLE_SCANS_4X4(isa)                                                                             \
  void VaroScan4x4Frame_##isa(int16_t* pLevel, const int16_t* pDct) { Scan<2>(pLevel, pDct, kShufFrame4x4); } \
  int32_t VaroSubScan4x4Frame_##isa(int16_t* pLevel, const uint8_t* pSrc, uint8_t* pRec) {                     \
    return SubScan4x4(pLevel, pSrc, pRec, nullptr, kShufFrame4x4Raster);                                       \
  }                                                                                                            \
  int32_t VaroSubScan4x4Field_##isa(int16_t* pLevel, const uint8_t* pSrc, uint8_t* pRec) {                     \
    return SubScan4x4(pLevel, pSrc, pRec, nullptr, kShufField4x4Raster);                                       \
  }                                                                                                            \
  int32_t VaroSubScan4x4FrameDc_##isa(int16_t* pLevel, const uint8_t* pSrc, uint8_t* pRec, int16_t* pDc) {     \
    return SubScan4x4(pLevel, pSrc, pRec, pDc, kShufFrame4x4Raster);                                           \
  }                                                                                                            \
  int32_t VaroSubScan4x4FieldDc_##isa(int16_t* pLevel, const uint8_t* pSrc, uint8_t* pRec, int16_t* pDc) {     \
    return SubScan4x4(pLevel, pSrc, pRec, pDc, kShufField4x4Raster);                                           \
  }

// Scan loads its whole input before the first store, so pBlocks may be pScanned. The flags are
// read from pBlocks and must come after it.
#define LUMEN_SHUFFLE_CAVLC(isa)                                                               \
  void VaroInterleave8x8Cavlc_##isa(int16_t* pBlocks, const int16_t* pScanned, uint8_t* pNz) { \
    Scan<8>(pBlocks, pScanned, kShufCavlc);                                                    \
    StoreCavlcFlags(pNz, pBlocks);                                                             \
  }
