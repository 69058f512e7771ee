// Last non-zero level by leading-zero count; runs only where LZCNT exists
// (on older processors the instruction decodes as a bit scan).
#include <immintrin.h>

#include "codec/h264/common/x86/recon_kernels.h"
#include "codec/h264/common/x86/scan_inl.h"

int32_t VaroGetLastNonZero16_sse42(const int16_t* pLevel) {
  return 31 - static_cast<int32_t>(_lzcnt_u32(NonZeroMask16(pLevel)));
}

int32_t VaroGetLastNonZero64_sse42(const int16_t* pLevel) {
  return 63 - static_cast<int32_t>(_lzcnt_u64(NonZeroMask64(pLevel)));
}
