// Intra three-mode SADs, SSSE3: the left neighbour is repeated by a byte
// shuffle with a zero index vector.
#include <tmmintrin.h>

#include "codec/h264/common/x86/intra_three_sad_inl.h"
#include "codec/h264/common/x86/intra_three_sad_kernels.h"

namespace {

inline __m128i SplatShuffle(uint8_t v) { return _mm_shuffle_epi8(_mm_cvtsi32_si128(v), _mm_setzero_si128()); }

}  // namespace

void IntraChromaSadThreeModes8x8_ssse3(const uint8_t* pSrc, const uint8_t* pRec, int32_t* pSad) {
  intra_three_sad::Chroma(pSrc, pRec, pSad, SplatShuffle);
}
void IntraSadThreeModes16x16_ssse3(const uint8_t* pSrc, const uint8_t* pRec, int32_t* pSad) {
  intra_three_sad::Luma<16>(pSrc, pRec, pSad, SplatShuffle);
}
