// SSSE3 bilinear downsampling, fast form.
#include "codec/h264/preprocess/x86/downsample_kernels.h"
#include "codec/h264/preprocess/x86/general_downsample_inl.h"

namespace VaroVP {
LUMEN_GENERAL_DOWNSAMPLE_FAST(_ssse3)
}  // namespace VaroVP
