// SADs on 8-byte row groups: the 4x4 slot kernel, the single-block set with
// its 8-wide cache-line forms, and the three- and four-reference kernels.
#include <cstddef>
#include <cstdint>

#include "codec/h264/common/x86/distortion_kernels.h"
#include "codec/h264/common/x86/sad_inl.h"

#if defined(LUMEN_SAD_REALIGN_COUNTS)
// Computes block differences for sizes from 4x4 to 16x16, one reference at a time or three to four
// together, using 128-bit vectors whatever the function names suggest. Single-block calls go
// straight to SadBlock, while multi-reference calls fill one accumulator per reference and then
// store the folded totals. The cache-line forms look at the reference address first and rebuild
// rows from neighbouring words only when the first row would straddle a 64-byte line. The counters
// returned here are per thread and start at zero, so one thread never sees another's counts.
SSadRealignCounts& SadRealignCounts() {
  static thread_local SSadRealignCounts counts{};
  return counts;
}
#endif

LUMEN_SAD_COST(SampleSad4x4_mmxext) { return SadBlock<4, 4>(pSrc, iSrcStride, pRef, iRefStride); }

#define LUMEN_PIXEL_SAD(W, H) \
  LUMEN_SAD_COST(PixelSad##W##x##H##_mmxext) { return SadBlock<W, H>(pSrc, iSrcStride, pRef, iRefStride); }
LUMEN_PIXEL_SAD(16, 16)
LUMEN_PIXEL_SAD(16, 8)
LUMEN_PIXEL_SAD(8, 16)
LUMEN_PIXEL_SAD(8, 8)
LUMEN_PIXEL_SAD(8, 4)
LUMEN_PIXEL_SAD(4, 16)
LUMEN_PIXEL_SAD(4, 8)
LUMEN_PIXEL_SAD(4, 4)
#undef LUMEN_PIXEL_SAD

namespace {

// Rows are rebuilt from aligned words around them, which reads up to 7
// bytes outside the row (inside the reference border by contract).
template <int32_t kHeight>
int32_t PixelSad8Cacheline64(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef, int32_t iRefStride) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(pRef);
  // An 8-byte row starting at offset 56 ends at byte 63 and still fits its line; from offset 57 on
  // it spills over. Only the first row is tested, which decides the path for the whole block, and
  // both paths give the same sum.
  if ((a & 63) <= 56) return SadBlock<8, kHeight>(pSrc, iSrcStride, pRef, iRefStride);
  // Offsets 57 to 63 give m from 1 to 7, never 0, which keeps both shift counts in SadRealigned8
  // between 8 and 56 bits.
  const int32_t m = static_cast<int32_t>(a & 7);
  LUMEN_COUNT_SAD_REALIGN(8, m);
  // For offset 61, m is 5 and the base moves back to offset 56. Each row is then the word at the
  // base shifted right by 40 bits, joined with the next word shifted left by 24.
  return SadRealigned8<kHeight>(pSrc, iSrcStride, pRef - m, iRefStride, m);
}

// Writes exactly kRefs entries, so a three-reference call leaves pOut[3] untouched, unlike kernels
// that store four totals at once.
template <int32_t kW, int32_t kH, int32_t kRefs>
inline void RefsKernel(const uint8_t* pSrc, const uint8_t* const* refs, int32_t iRefStride, int32_t* pOut) {
  __m128i acc[kRefs];
  SadRefs<kW, kH, kRefs>(pSrc, refs, iRefStride, acc);
  StoreEach<kRefs>(acc, pOut);
}

}  // namespace

LUMEN_SAD_COST(PixelSad8x16_mmxext_cacheline64) { return PixelSad8Cacheline64<16>(pSrc, iSrcStride, pRef, iRefStride); }
LUMEN_SAD_COST(PixelSad8x8_mmxext_cacheline64) { return PixelSad8Cacheline64<8>(pSrc, iSrcStride, pRef, iRefStride); }
LUMEN_SAD_COST(PixelSad8x4_mmxext_cacheline64) { return PixelSad8Cacheline64<4>(pSrc, iSrcStride, pRef, iRefStride); }

#define LUMEN_SAD_REFS(W, H)                                                          \
  LUMEN_SAD_THREE(SampleSadThreeRefs##W##x##H##_mmxext) {                             \
    const uint8_t* const refs[3] = {pRef0, pRef1, pRef2};                             \
    RefsKernel<W, H, 3>(pSrcPacked, refs, iRefStride, pOut);                          \
  }                                                                                   \
  LUMEN_SAD_FOUR(SampleSadFourRefs##W##x##H##_mmxext) {                               \
    const uint8_t* const refs[4] = {pRef0, pRef1, pRef2, pRef3};                      \
    RefsKernel<W, H, 4>(pSrcPacked, refs, iRefStride, pOut);                          \
  }
LUMEN_SAD_REFS(16, 16)
LUMEN_SAD_REFS(16, 8)
LUMEN_SAD_REFS(8, 16)
LUMEN_SAD_REFS(8, 8)
LUMEN_SAD_REFS(4, 4)
LUMEN_SAD_REFS(8, 4)
LUMEN_SAD_REFS(4, 8)
#undef LUMEN_SAD_REFS

namespace {

// Uses the same limit as PixelSad8Cacheline64, so a reference flagged here is one that the
// single-block kernel will realign.
inline bool Crosses8(const uint8_t* p) { return (reinterpret_cast<uintptr_t>(p) & 63) > 56; }

}  // namespace

// With a 64-byte line: the plain kernel unless a reference's first row would
// cross its line; then one cache-line SAD per reference.
#define LUMEN_SAD_REFS_CL64(W, H)                                                                       \
  LUMEN_SAD_THREE(SampleSadThreeRefs##W##x##H##_mmxext_cacheline64) {                                   \
    if (!Crosses8(pRef0) && !Crosses8(pRef1) && !Crosses8(pRef2))                                       \
      return SampleSadThreeRefs##W##x##H##_mmxext(pSrcPacked, pRef0, pRef1, pRef2, iRefStride, pOut);   \
    pOut[0] = PixelSad##W##x##H##_mmxext_cacheline64(pSrcPacked, 16, pRef0, iRefStride);                \
    pOut[1] = PixelSad##W##x##H##_mmxext_cacheline64(pSrcPacked, 16, pRef1, iRefStride);                \
    pOut[2] = PixelSad##W##x##H##_mmxext_cacheline64(pSrcPacked, 16, pRef2, iRefStride);                \
  }                                                                                                     \
  LUMEN_SAD_FOUR(SampleSadFourRefs##W##x##H##_mmxext_cacheline64) {                                     \
    if (!Crosses8(pRef0) && !Crosses8(pRef1) && !Crosses8(pRef2) && !Crosses8(pRef3))                   \
      return SampleSadFourRefs##W##x##H##_mmxext(pSrcPacked, pRef0, pRef1, pRef2, pRef3, iRefStride, pOut); \
    pOut[0] = PixelSad##W##x##H##_mmxext_cacheline64(pSrcPacked, 16, pRef0, iRefStride);                \
    pOut[1] = PixelSad##W##x##H##_mmxext_cacheline64(pSrcPacked, 16, pRef1, iRefStride);                \
    pOut[2] = PixelSad##W##x##H##_mmxext_cacheline64(pSrcPacked, 16, pRef2, iRefStride);                \
    pOut[3] = PixelSad##W##x##H##_mmxext_cacheline64(pSrcPacked, 16, pRef3, iRefStride);                \
  }
// The choice is made for the group, then again per reference: with offsets 8, 60 and 16, the group
// leaves the plain kernel, yet only the second reference is realigned, with m equal to 4.
LUMEN_SAD_REFS_CL64(8, 16)
LUMEN_SAD_REFS_CL64(8, 8)
#undef LUMEN_SAD_REFS_CL64

// Plain SADs and the single 4x4 SSD, selected by no dispatch.
LUMEN_SAD_COST(SampleSad4x8_mmxext) { return SadBlock<4, 8>(pSrc, iSrcStride, pRef, iRefStride); }
LUMEN_SAD_COST(SampleSad8x4_mmxext) { return SadBlock<8, 4>(pSrc, iSrcStride, pRef, iRefStride); }
LUMEN_SAD_COST(SampleSad8x8_mmxext) { return SadBlock<8, 8>(pSrc, iSrcStride, pRef, iRefStride); }

LUMEN_SAD_COST(SampleSsd4x4_mmx) {
  const __m128i kZero = _mm_setzero_si128();
  const std::ptrdiff_t sa = iSrcStride, sb = iRefStride;
  __m128i acc = kZero;
  for (int32_t y = 0; y < 4; y += 2) {
    const __m128i a = _mm_unpacklo_epi8(LoadRows<4>(pSrc + y * sa, sa), kZero);
    const __m128i b = _mm_unpacklo_epi8(LoadRows<4>(pRef + y * sb, sb), kZero);
    // Widening to 16 bits first lets the difference keep its sign, from -255 to 255.
    const __m128i d = _mm_sub_epi16(a, b);
    // Squares are summed in adjacent pairs into 32-bit lanes, at most 2 x 65025 = 130050 per pair,
    // so the 4x4 total of at most 1040400 fits easily.
    acc = _mm_add_epi32(acc, _mm_madd_epi16(d, d));
  }
  acc = _mm_add_epi32(acc, _mm_unpackhi_epi64(acc, acc));
  // The line above left two partial sums in lanes 0 and 1; the shuffle brings lane 1 down so that
  // lane 0 holds the full total.
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x01));
  return _mm_cvtsi128_si32(acc);
}
