// SSE4.1 bilinear downsampling, accurate form.
#include "codec/h264/preprocess/x86/downsample_kernels.h"
#include "codec/h264/preprocess/x86/general_downsample_inl.h"

namespace VaroVP {
LUMEN_GENERAL_DOWNSAMPLE_ACCURATE(_sse41)
}  // namespace VaroVP
