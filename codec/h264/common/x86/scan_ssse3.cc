// Zigzag scans with byte shuffles: each output register ORs the shuffled
// words of the input registers that feed it.
#include <tmmintrin.h>

#include "codec/h264/common/scan_order.h"
#include "codec/h264/common/x86/recon_kernels.h"
#include "codec/h264/common/x86/scan_inl.h"
#include "codec/h264/common/x86/scan_shuffle_inl.h"

namespace {

constexpr ShuffleMasks<2> kMasks4x4 = MakeShuffleMasks<2>(kVaroZigzag4x4);
constexpr ShuffleMasks<8> kMasks8x8 = MakeShuffleMasks<8>(kVaroZigzag8x8);

}  // namespace

void VaroScan4x4DcAc_ssse3(int16_t* pLevel, const int16_t* pDct) { Scan<2>(pLevel, pDct, kMasks4x4); }

void VaroScan8x8_ssse3(int16_t* pLevel, const int16_t* pDct) { Scan<8>(pLevel, pDct, kMasks8x8); }

// Selected by no dispatch.
LUMEN_SHUFFLE_SCANS_4X4(ssse3)
