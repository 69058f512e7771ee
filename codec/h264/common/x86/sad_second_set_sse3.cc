// SSE3 16-wide single-block SADs: the second block read with the load meant
// for rows that straddle cache lines. Selected by no dispatch.
#include <pmmintrin.h>

#include <cstddef>

#include "codec/h264/common/x86/sad_second_set_kernels.h"

namespace {

template <int32_t kHeight>
int32_t SadWide16Lddqu(const uint8_t* a, std::ptrdiff_t sa, const uint8_t* b, std::ptrdiff_t sb) {
  __m128i acc = _mm_setzero_si128();
  for (int32_t y = 0; y < kHeight; ++y) {
    const __m128i kA = _mm_load_si128(reinterpret_cast<const __m128i*>(a + y * sa));
    const __m128i kB = _mm_lddqu_si128(reinterpret_cast<const __m128i*>(b + y * sb));
    acc = _mm_add_epi16(acc, _mm_sad_epu8(kA, kB));
  }
  return _mm_cvtsi128_si32(_mm_add_epi32(acc, _mm_unpackhi_epi64(acc, acc)));
}

}  // namespace

LUMEN_SAD_COST(PixelSad16x16_sse3) { return SadWide16Lddqu<16>(pSrc, iSrcStride, pRef, iRefStride); }
LUMEN_SAD_COST(PixelSad16x8_sse3) { return SadWide16Lddqu<8>(pSrc, iSrcStride, pRef, iRefStride); }
