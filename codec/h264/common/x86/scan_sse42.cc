// Non-zero count with the population-count instruction.
#include <nmmintrin.h>

#include "codec/h264/common/x86/recon_kernels.h"
#include "codec/h264/common/x86/scan_inl.h"

int32_t VaroGetNoneZeroCount_sse42(const int16_t* pLevel) { return _mm_popcnt_u32(NonZeroMask16(pLevel)); }
