// SSE2 SADs: the slot kernels with the 8x8 line-split path, cross SADs, the
// 8x4 SSD pair, the 16-wide single-block pair and the three- and
// four-reference kernels.
#include <cstddef>
#include <cstdint>

#include "codec/h264/common/x86/distortion_kernels.h"
#include "codec/h264/common/x86/sad_inl.h"

// Computes SADs and SSDs of 8-bit pixel blocks with SSE2. The plain SADs instantiate SadBlock, and
// the multi-reference kernels let SadRefs fill one accumulator per reference before storing the
// totals. Around these, the code decides how the reference is read or shifted: 8x8 chooses a path
// by address, the four-quadrant group calls that 8x8 kernel for each quadrant, and the cross form
// moves the reference by one pixel in four directions. The SSD groups do their own arithmetic,
// widening pixels to 16 bits and summing squared differences. Nothing is kept between calls.
LUMEN_SAD_COST(SampleSad16x16_sse2) { return SadBlock<16, 16>(pSrc, iSrcStride, pRef, iRefStride); }
LUMEN_SAD_COST(SampleSad16x8_sse2) { return SadBlock<16, 8>(pSrc, iSrcStride, pRef, iRefStride); }
LUMEN_SAD_COST(SampleSad8x16_sse2) { return SadBlock<8, 16>(pSrc, iSrcStride, pRef, iRefStride); }

// A reference whose first row starts at 57..63 of a 64-byte line is read as
// aligned word pairs (7 bytes around each row, inside the border).
LUMEN_SAD_COST(SampleSad8x8_sse2) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(pRef);
  // Eight bytes from offset 56 end at byte 63 and still fit the line; from 57 the last byte falls
  // in the next one. Only the first row's address is tested, and it decides for the whole block.
  if ((a & 63) <= 56) return SadBlock<8, 8>(pSrc, iSrcStride, pRef, iRefStride);
  // Offsets 57 to 63 leave m between 1 and 7, never 0. At offset 61, m is 5 and pRef - m lands on
  // the aligned offset 56.
  const int32_t m = static_cast<int32_t>(a & 7);
  LUMEN_COUNT_SAD_REALIGN(8, m);
  return SadRealigned8<8>(pSrc, iSrcStride, pRef - m, iRefStride, m);
}

// Writes the quadrants in raster order. Each call tests its own address: with pRef at line offset
// 52 the left blocks' first one takes the plain path, while its right neighbour at 60 is
// realigned.
LUMEN_SAD_GROUP(SampleSad8x8Blocks16x16_sse2) {
  const std::ptrdiff_t s = iSrcStride, r = iRefStride;
  pOut[0] = SampleSad8x8_sse2(pSrc, iSrcStride, pRef, iRefStride);
  pOut[1] = SampleSad8x8_sse2(pSrc + 8, iSrcStride, pRef + 8, iRefStride);
  pOut[2] = SampleSad8x8_sse2(pSrc + 8 * s, iSrcStride, pRef + 8 * r, iRefStride);
  pOut[3] = SampleSad8x8_sse2(pSrc + 8 * s + 8, iSrcStride, pRef + 8 * r + 8, iRefStride);
}

namespace {

// Scores the block against the reference moved one row up, one row down, one pixel left and one
// pixel right, in that output order. The reference therefore needs a readable border of one pixel
// on each side.
template <int32_t kW, int32_t kH>
inline void Cross(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef, int32_t iRefStride, int32_t* pOut) {
  const std::ptrdiff_t r = iRefStride;
  const __m128i up = _mm_cvtsi32_si128(SadBlock<kW, kH>(pSrc, iSrcStride, pRef - r, r));
  const __m128i down = _mm_cvtsi32_si128(SadBlock<kW, kH>(pSrc, iSrcStride, pRef + r, r));
  const __m128i left = _mm_cvtsi32_si128(SadBlock<kW, kH>(pSrc, iSrcStride, pRef - 1, r));
  const __m128i right = _mm_cvtsi32_si128(SadBlock<kW, kH>(pSrc, iSrcStride, pRef + 1, r));
  // The inner unpacks form (up, down) and (left, right) in the low halves and the outer one joins
  // them. The store is unaligned, so pOut needs no 16-byte alignment here.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut),
                   _mm_unpacklo_epi64(_mm_unpacklo_epi32(up, down), _mm_unpacklo_epi32(left, right)));
}

template <int32_t kW, int32_t kH, int32_t kRefs>
inline void RefsKernel(const uint8_t* pSrc, const uint8_t* const* refs, int32_t iRefStride, int32_t* pOut) {
  __m128i acc[kRefs];
  SadRefs<kW, kH, kRefs>(pSrc, refs, iRefStride, acc);
  StoreEach<kRefs>(acc, pOut);
}

}  // namespace

LUMEN_SAD_GROUP(SampleSadCross16x16_sse2) { Cross<16, 16>(pSrc, iSrcStride, pRef, iRefStride, pOut); }
LUMEN_SAD_GROUP(SampleSadCross16x8_sse2) { Cross<16, 8>(pSrc, iSrcStride, pRef, iRefStride, pOut); }
LUMEN_SAD_GROUP(SampleSadCross8x16_sse2) { Cross<8, 16>(pSrc, iSrcStride, pRef, iRefStride, pOut); }
LUMEN_SAD_GROUP(SampleSadCross8x8_sse2) { Cross<8, 8>(pSrc, iSrcStride, pRef, iRefStride, pOut); }
LUMEN_SAD_GROUP(SampleSadCross4x4_sse2) { Cross<4, 4>(pSrc, iSrcStride, pRef, iRefStride, pOut); }

// Gives two SSDs, for the left and the right 4x4 block of an 8x4 area.
LUMEN_SAD_GROUP(SampleSsd4x4Blocks8x4_sse2) {
  const __m128i kZero = _mm_setzero_si128();
  __m128i acc = kZero;
  for (int32_t y = 0; y < 4; ++y) {
    const __m128i a = _mm_unpacklo_epi8(Load8(pSrc + y * static_cast<std::ptrdiff_t>(iSrcStride)), kZero);
    const __m128i b = _mm_unpacklo_epi8(Load8(pRef + y * static_cast<std::ptrdiff_t>(iRefStride)), kZero);
    const __m128i d = _mm_sub_epi16(a, b);
    // Differences lie within -255 to 255 and fit 16 bits. Squaring and adding neighbours gives at
    // most 2 * 65025 = 130050 per lane and row, so four rows stay far inside 32 bits.
    acc = _mm_add_epi32(acc, _mm_madd_epi16(d, d));
  }
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0xB1));  // lanes 0 and 2: left, right
  pOut[0] = _mm_cvtsi128_si32(acc);
  pOut[1] = _mm_cvtsi128_si32(_mm_unpackhi_epi64(acc, acc));
}

LUMEN_SAD_COST(PixelSad16x16_sse2) { return SadBlock<16, 16>(pSrc, iSrcStride, pRef, iRefStride); }
LUMEN_SAD_COST(PixelSad16x8_sse2) { return SadBlock<16, 8>(pSrc, iSrcStride, pRef, iRefStride); }

// The reference pointers are gathered into an array for SadRefs. The three-reference form stores
// through StoreEach with a count of 3, the four-reference form through StoreFour.
#define LUMEN_SAD_REFS(W, H)                                     \
  LUMEN_SAD_THREE(SampleSadThreeRefs##W##x##H##_sse2) {          \
    const uint8_t* const refs[3] = {pRef0, pRef1, pRef2};        \
    RefsKernel<W, H, 3>(pSrcPacked, refs, iRefStride, pOut);     \
  }                                                              \
  LUMEN_SAD_FOUR(SampleSadFourRefs##W##x##H##_sse2) {            \
    const uint8_t* const refs[4] = {pRef0, pRef1, pRef2, pRef3}; \
    __m128i acc[4];                                              \
    SadRefs<W, H, 4>(pSrcPacked, refs, iRefStride, acc);         \
    StoreFour(acc[0], acc[1], acc[2], acc[3], pOut);             \
  }
LUMEN_SAD_REFS(16, 16)
LUMEN_SAD_REFS(16, 8)
LUMEN_SAD_REFS(8, 16)
LUMEN_SAD_REFS(8, 8)
LUMEN_SAD_REFS(8, 4)
#undef LUMEN_SAD_REFS

// Plain SADs and the four-block SSD group, selected by no dispatch.
LUMEN_SAD_COST(SampleSad8x8NoSplit_sse2) { return SadBlock<8, 8>(pSrc, iSrcStride, pRef, iRefStride); }
LUMEN_SAD_COST(SampleSad8x4_sse2) { return SadBlock<8, 4>(pSrc, iSrcStride, pRef, iRefStride); }

LUMEN_SAD_GROUP(SampleSsd4x4Blocks8x8_sse2) {
  const __m128i kZero = _mm_setzero_si128();
  __m128i acc[2] = {kZero, kZero};  // top and bottom blocks; lanes 0-1 left, 2-3 right
  for (int32_t y = 0; y < 8; ++y) {
    const __m128i a = _mm_unpacklo_epi8(Load8(pSrc + y * static_cast<std::ptrdiff_t>(iSrcStride)), kZero);
    const __m128i b = _mm_unpacklo_epi8(Load8(pRef + y * static_cast<std::ptrdiff_t>(iRefStride)), kZero);
    const __m128i d = _mm_sub_epi16(a, b);
    // y >> 2 is 0 for rows 0 to 3 and 1 for rows 4 to 7, which splits the sums into upper and
    // lower blocks.
    acc[y >> 2] = _mm_add_epi32(acc[y >> 2], _mm_madd_epi16(d, d));
  }
  // Pair sums land in lanes 0 and 2 of each half.
  const __m128i top = _mm_add_epi32(acc[0], _mm_shuffle_epi32(acc[0], 0xB1));
  const __m128i bottom = _mm_add_epi32(acc[1], _mm_shuffle_epi32(acc[1], 0xB1));
  // Shuffle 0x08 brings lanes 0 and 2 together, so the output order is top left, top right, bottom
  // left, bottom right. This store is aligned: pOut must sit on a 16-byte boundary.
  _mm_store_si128(reinterpret_cast<__m128i*>(pOut),
                  _mm_unpacklo_epi64(_mm_shuffle_epi32(top, 0x08), _mm_shuffle_epi32(bottom, 0x08)));
}
