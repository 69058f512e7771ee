// Texture hint: column sums of each 4x4 block by two horizontal pair
// additions.
#include <tmmintrin.h>

#include "codec/h264/common/x86/vaa_intra_inl.h"
#include "codec/h264/common/x86/vaa_intra_kernels.h"

namespace {

// Column pairs of one row of blocks: lanes 0..7 hold pairs (0,1)..(14,15).
inline __m128i PairsOfBlockRow(const uint8_t* p, int32_t iStride) {
  __m128i lo, hi;
  AddFourRows(p, iStride, &lo, &hi);
  return _mm_hadd_epi16(lo, hi);
}

}  // namespace

int32_t AnalysisVaaInfoIntra_ssse3(uint8_t* pSampleY, const int32_t kiLineSize) {
  const intptr_t kiRows4 = static_cast<intptr_t>(kiLineSize) * 4;
  const __m128i p0 = PairsOfBlockRow(pSampleY, kiLineSize);
  const __m128i p1 = PairsOfBlockRow(pSampleY + kiRows4, kiLineSize);
  const __m128i p2 = PairsOfBlockRow(pSampleY + 2 * kiRows4, kiLineSize);
  const __m128i p3 = PairsOfBlockRow(pSampleY + 3 * kiRows4, kiLineSize);
  // Block sums (at most 4080) of two rows of blocks per register.
  const __m128i vMeans01 = _mm_srli_epi16(_mm_hadd_epi16(p0, p1), 4);
  const __m128i vMeans23 = _mm_srli_epi16(_mm_hadd_epi16(p2, p3), 4);
  return VarianceOfMeans(vMeans01, vMeans23);
}
