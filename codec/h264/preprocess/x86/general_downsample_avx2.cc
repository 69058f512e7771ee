// AVX2 (VEX-encoded) bilinear downsampling, both forms.
#include "codec/h264/preprocess/x86/downsample_kernels.h"
#include "codec/h264/preprocess/x86/general_downsample_inl.h"

namespace VaroVP {
LUMEN_GENERAL_DOWNSAMPLE_FAST(_avx2)
LUMEN_GENERAL_DOWNSAMPLE_ACCURATE(_avx2)
}  // namespace VaroVP
