// Texture hint: column sums of each 4x4 block by pairwise multiply-adds.
#include "codec/h264/common/x86/vaa_intra_inl.h"
#include "codec/h264/common/x86/vaa_intra_kernels.h"

namespace {

// The four 4x4 means of one row of blocks, in 32-bit lanes.
inline __m128i MeansOfBlockRow(const uint8_t* p, int32_t iStride) {
  const __m128i kOnes = _mm_set1_epi16(1);
  __m128i lo, hi;
  AddFourRows(p, iStride, &lo, &hi);
  // Column pairs, then pairs of pairs: block sums of at most 4080.
  const __m128i vPairs = _mm_packs_epi32(_mm_madd_epi16(lo, kOnes), _mm_madd_epi16(hi, kOnes));
  return _mm_srli_epi32(_mm_madd_epi16(vPairs, kOnes), 4);
}

}  // namespace

int32_t AnalysisVaaInfoIntra_sse2(uint8_t* pSampleY, const int32_t kiLineSize) {
  const intptr_t kiRows4 = static_cast<intptr_t>(kiLineSize) * 4;
  const __m128i m0 = MeansOfBlockRow(pSampleY, kiLineSize);
  const __m128i m1 = MeansOfBlockRow(pSampleY + kiRows4, kiLineSize);
  const __m128i m2 = MeansOfBlockRow(pSampleY + 2 * kiRows4, kiLineSize);
  const __m128i m3 = MeansOfBlockRow(pSampleY + 3 * kiRows4, kiLineSize);
  return VarianceOfMeans(_mm_packs_epi32(m0, m1), _mm_packs_epi32(m2, m3));
}
