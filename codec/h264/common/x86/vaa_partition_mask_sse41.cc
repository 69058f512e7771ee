#include <smmintrin.h>

#include "codec/h264/common/x86/vaa_partition_mask_inl.h"
#include "codec/h264/common/x86/vaa_partition_mask_kernels.h"

// Squares by a 32-bit multiply keeping the low 32 bits.
uint8_t MdInterAnalysisVaaInfo_sse41(int32_t* pSad8x8) {
  return PartitionMask(pSad8x8, [](__m128i d) { return _mm_mullo_epi32(d, d); });
}
