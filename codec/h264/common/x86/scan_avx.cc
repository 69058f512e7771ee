// Scans selected by no dispatch, byte shuffles in VEX encoding.
#include <immintrin.h>

#include "codec/h264/common/x86/recon_kernels.h"
#include "codec/h264/common/x86/scan_shuffle_inl.h"

LUMEN_SHUFFLE_SCANS_4X4(avx)
LUMEN_SHUFFLE_CAVLC(avx)
