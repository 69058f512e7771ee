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

namespace {

inline __m128i RefPair(const uint8_t* a, const uint8_t* b) {
  return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a)),
                            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b)));
}

// Each source row duplicated into both halves; references 0 and 1 share one
// vector, 2 and 3 another.
template <int32_t kHeight>
void FourRefs8Wide(const uint8_t* src, const uint8_t* r0, const uint8_t* r1, const uint8_t* r2, const uint8_t* r3,
                   std::ptrdiff_t s, int32_t* pOut) {
  __m128i acc01 = _mm_setzero_si128(), acc23 = _mm_setzero_si128();
  for (int32_t y = 0; y < kHeight; ++y) {
    const __m128i kSrc = _mm_castpd_si128(_mm_loaddup_pd(reinterpret_cast<const double*>(src + 16 * y)));
    acc01 = _mm_add_epi32(acc01, _mm_sad_epu8(kSrc, RefPair(r0 + y * s, r1 + y * s)));
    acc23 = _mm_add_epi32(acc23, _mm_sad_epu8(kSrc, RefPair(r2 + y * s, r3 + y * s)));
  }
  // Totals below 32768: the signed narrowing leaves four 32-bit entries.
  _mm_store_si128(reinterpret_cast<__m128i*>(pOut), _mm_packs_epi32(acc01, acc23));
}

}  // namespace

LUMEN_SAD_FOUR(SampleSadFourRefs8x16_sse3) { FourRefs8Wide<16>(pSrcPacked, pRef0, pRef1, pRef2, pRef3, iRefStride, pOut); }
LUMEN_SAD_FOUR(SampleSadFourRefs8x8_sse3) { FourRefs8Wide<8>(pSrcPacked, pRef0, pRef1, pRef2, pRef3, iRefStride, pOut); }
LUMEN_SAD_FOUR(SampleSadFourRefs8x4_sse3) { FourRefs8Wide<4>(pSrcPacked, pRef0, pRef1, pRef2, pRef3, iRefStride, pOut); }
