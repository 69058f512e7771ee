// AVX2 three- and four-reference SADs of the 16-wide sizes: two rows per
// 256-bit register (the packed source's rows r and r + 1 are 32 consecutive
// bytes).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "codec/h264/common/x86/distortion_kernels.h"
#include "codec/h264/common/x86/sad_inl.h"

namespace {

template <int32_t kHeight, int32_t kRefs>
inline void RefsAvx2(const uint8_t* pSrc, const uint8_t* const* refs, std::ptrdiff_t s, int32_t* pOut) {
  __m256i acc[kRefs];
  for (int32_t k = 0; k < kRefs; ++k) acc[k] = _mm256_setzero_si256();
#pragma GCC unroll 8
  for (int32_t y = 0; y < kHeight; y += 2) {
    const __m256i vSrc = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pSrc + 16 * y));
#pragma GCC unroll 4
    for (int32_t k = 0; k < kRefs; ++k) {
      const uint8_t* p = refs[k] + y * s;
      const __m256i vRef = _mm256_inserti128_si256(_mm256_castsi128_si256(Load16(p)), Load16(p + s), 1);
      acc[k] = _mm256_add_epi32(acc[k], _mm256_sad_epu8(vSrc, vRef));
    }
  }
  __m128i half[4];
  for (int32_t k = 0; k < kRefs; ++k)
    half[k] = _mm_add_epi32(_mm256_castsi256_si128(acc[k]), _mm256_extracti128_si256(acc[k], 1));
  StoreFour(half[0], half[1], half[2], half[kRefs - 1], pOut);
}

}  // namespace

#define LUMEN_SAD_REFS(W, H)                                     \
  LUMEN_SAD_THREE(SampleSadThreeRefs##W##x##H##_avx2) {          \
    const uint8_t* const refs[3] = {pRef0, pRef1, pRef2};        \
    RefsAvx2<H, 3>(pSrcPacked, refs, iRefStride, pOut);          \
  }                                                              \
  LUMEN_SAD_FOUR(SampleSadFourRefs##W##x##H##_avx2) {            \
    const uint8_t* const refs[4] = {pRef0, pRef1, pRef2, pRef3}; \
    RefsAvx2<H, 4>(pSrcPacked, refs, iRefStride, pOut);          \
  }
LUMEN_SAD_REFS(16, 16)
LUMEN_SAD_REFS(16, 8)
#undef LUMEN_SAD_REFS

// Sixteen 4x4 SSDs of a 16x16 area (16-byte aligned rows), quadrant by
// quadrant; selected by no dispatch.
LUMEN_SAD_GROUP(SampleSsd4x4Blocks16x16_avx2) {
  __m256i band[4];  // per 4-row band: lanes 2k, 2k + 1 hold block column k
  for (int32_t b = 0; b < 4; ++b) {
    band[b] = _mm256_setzero_si256();
    for (int32_t y = 4 * b; y < 4 * b + 4; ++y) {
      const __m256i s = _mm256_cvtepu8_epi16(
          _mm_load_si128(reinterpret_cast<const __m128i*>(pSrc + y * static_cast<std::ptrdiff_t>(iSrcStride))));
      const __m256i r = _mm256_cvtepu8_epi16(
          _mm_load_si128(reinterpret_cast<const __m128i*>(pRef + y * static_cast<std::ptrdiff_t>(iRefStride))));
      const __m256i d = _mm256_sub_epi16(s, r);
      band[b] = _mm256_add_epi32(band[b], _mm256_madd_epi16(d, d));
    }
  }
  // Within each 128-bit half, hadd of bands 2j and 2j + 1 gives one
  // quadrant's blocks in raster order: the low half the left quadrant.
  const __m256i top = _mm256_hadd_epi32(band[0], band[1]);
  const __m256i bottom = _mm256_hadd_epi32(band[2], band[3]);
  __m128i* out = reinterpret_cast<__m128i*>(pOut);
  _mm_storeu_si128(out, _mm256_castsi256_si128(top));
  _mm_storeu_si128(out + 1, _mm256_extracti128_si256(top, 1));
  _mm_storeu_si128(out + 2, _mm256_castsi256_si128(bottom));
  _mm_storeu_si128(out + 3, _mm256_extracti128_si256(bottom, 1));
  _mm256_zeroupper();
}
