// SSE2 single-block SADs selected by no dispatch, and the vertical SAD.
#include <emmintrin.h>

#include <cstddef>

#include "codec/h264/common/x86/sad_inl.h"
#include "codec/h264/common/x86/sad_second_set_kernels.h"

namespace {

// Four rows per step, the first block's rows aligned; accumulation in 16-bit
// lanes (at most 16 x 8 x 255 per lane).
template <int32_t kHeight, bool kAlignedRef>
int32_t SadWide16(const uint8_t* a, std::ptrdiff_t sa, const uint8_t* b, std::ptrdiff_t sb) {
  __m128i acc = _mm_setzero_si128();
  for (int32_t y = 0; y < kHeight; ++y) {
    const __m128i kA = _mm_load_si128(reinterpret_cast<const __m128i*>(a + y * sa));
    // The aligned form requires every reference row to sit on a multiple of 16, so both the
    // pointer and the stride must satisfy that.
    const __m128i kB = kAlignedRef ? _mm_load_si128(reinterpret_cast<const __m128i*>(b + y * sb))
                                   : _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + y * sb));
    acc = _mm_add_epi16(acc, _mm_sad_epu8(kA, kB));
  }
  // Each 64-bit half holds its total in the low 16 bits with zeros above, so it can be read as a
  // 32-bit value. For 16 rows the two halves reach at most 32640 each, 65280 together.
  return _mm_cvtsi128_si32(_mm_add_epi32(acc, _mm_unpackhi_epi64(acc, acc)));
}

}  // namespace

LUMEN_SAD_COST(PixelSad16x16_aligned_sse2) { return SadWide16<16, true>(pSrc, iSrcStride, pRef, iRefStride); }
LUMEN_SAD_COST(PixelSad16x8_aligned_sse2) { return SadWide16<8, true>(pSrc, iSrcStride, pRef, iRefStride); }
LUMEN_SAD_COST(PixelSad8x16_sse2) { return SadBlock<8, 16>(pSrc, iSrcStride, pRef, iRefStride); }

// Each row is loaded once and used in two differences, as the lower row of one pair and the upper
// row of the next. Height 32 gives 31 pairs, at most 31 x 2040 = 63240 per half, which fits an
// unsigned 16-bit lane; 33 pairs could reach 67320 and wrap.
int32_t PixelVerticalSad16_sse2(const uint8_t* pSrc, int32_t iStride, int32_t iHeight) {
  const std::ptrdiff_t s = iStride;
  __m128i kUpper = _mm_load_si128(reinterpret_cast<const __m128i*>(pSrc));
  __m128i kLower = _mm_load_si128(reinterpret_cast<const __m128i*>(pSrc + s));
  __m128i acc = _mm_sad_epu8(kUpper, kLower);
  // The first pair is already summed, so height 2 skips the loop and returns that single SAD.
  int32_t iCount = iHeight - 2;
  const uint8_t* p = pSrc + 2 * s;
  while (iCount > 0) {
    kUpper = _mm_load_si128(reinterpret_cast<const __m128i*>(p));
    // kLower still holds the last row of the previous step, so this pair must be summed before
    // kLower is reloaded.
    acc = _mm_add_epi16(acc, _mm_sad_epu8(kLower, kUpper));
    kLower = _mm_load_si128(reinterpret_cast<const __m128i*>(p + s));
    acc = _mm_add_epi16(acc, _mm_sad_epu8(kUpper, kLower));
    p += 2 * s;
    iCount -= 2;
  }
  // The two 16-bit lane totals added as 32-bit values.
  return _mm_extract_epi16(acc, 0) + _mm_extract_epi16(acc, 4);
}

namespace {

// Offset 56 is the last at which an 8-byte row stays within its line; one reference beyond it is
// enough to switch the whole group.
bool AnyCrossesLine(const uint8_t* const* refs, int n) {
  for (int k = 0; k < n; ++k)
    if ((reinterpret_cast<uintptr_t>(refs[k]) & 63) > 56) return true;
  return false;
}

}  // namespace

LUMEN_SAD_THREE(SampleSadThreeRefs8x16_sse2_cacheline64) {
  const uint8_t* const refs[3] = {pRef0, pRef1, pRef2};
  if (!AnyCrossesLine(refs, 3)) return SampleSadThreeRefs8x16_sse2(pSrcPacked, pRef0, pRef1, pRef2, iRefStride, pOut);
  // The source stride is 16 because the block is packed, and just three entries are written on
  // this path.
  for (int k = 0; k < 3; ++k) pOut[k] = PixelSad8x16_mmxext_cacheline64(pSrcPacked, 16, refs[k], iRefStride);
}

LUMEN_SAD_FOUR(SampleSadFourRefs8x16_sse2_cacheline64) {
  const uint8_t* const refs[4] = {pRef0, pRef1, pRef2, pRef3};
  if (!AnyCrossesLine(refs, 4))
    return SampleSadFourRefs8x16_sse2(pSrcPacked, pRef0, pRef1, pRef2, pRef3, iRefStride, pOut);
  for (int k = 0; k < 4; ++k) pOut[k] = PixelSad8x16_mmxext_cacheline64(pSrcPacked, 16, refs[k], iRefStride);
}
