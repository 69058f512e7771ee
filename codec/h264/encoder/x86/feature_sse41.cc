// Frame-wide block sums with the multiple-SAD instruction against zero:
// eight consecutive 4-sample sums per instruction.
#include <smmintrin.h>

#include "codec/h264/encoder/x86/feature_inl.h"
#include "codec/h264/encoder/x86/feature_kernels.h"

namespace VaroEnc {
namespace {

inline __m128i RowSums8Of8(const uint8_t* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i zero = _mm_setzero_si128();
  // Bit 2 of the immediate starts the windows 4 bytes further into v, so lane i adds p[i..i+3] to
  // p[i+4..i+7]; lane 7 ends at p[14], though the load also reads p[15].
  return _mm_add_epi16(_mm_mpsadbw_epu8(v, zero, 0), _mm_mpsadbw_epu8(v, zero, 4));
}

// Lane i covers p[i..i+15], at most 16 x 255 = 4080, and the second load reaches p[23].
inline __m128i RowSums8Of16(const uint8_t* p) { return _mm_add_epi16(RowSums8Of8(p), RowSums8Of8(p + 8)); }

}  // namespace

void SumOf8x8BlockOfFrame_sse4(uint8_t* pRef, int32_t iWidth, int32_t iHeight, int32_t iRefStride,
                               uint16_t* pFeatureOfBlock, uint32_t pTimesOfFeatureValue[]) {
  feature_detail::SumOfBlockOfFrame<8, RowSums8Of8>(pRef, iWidth, iHeight, iRefStride, pFeatureOfBlock,
                                                    pTimesOfFeatureValue);
}

void SumOf16x16BlockOfFrame_sse4(uint8_t* pRef, int32_t iWidth, int32_t iHeight, int32_t iRefStride,
                                 uint16_t* pFeatureOfBlock, uint32_t pTimesOfFeatureValue[]) {
  // A block of all 255 gives 256 x 255 = 65280, which still fits the unsigned 16-bit feature.
  feature_detail::SumOfBlockOfFrame<16, RowSums8Of16>(pRef, iWidth, iHeight, iRefStride, pFeatureOfBlock,
                                                      pTimesOfFeatureValue);
}

}  // namespace VaroEnc
