// SSSE3 three- and four-reference SADs, and the 16-wide cache-line forms
// that rebuild straddling rows from aligned 16-byte blocks.
#include <tmmintrin.h>

#include <cstddef>
#include <cstdint>

#include "codec/h264/common/x86/distortion_kernels.h"
#include "codec/h264/common/x86/sad_inl.h"

// Measures 16-wide blocks against one, three or four references. The plain forms accumulate all
// references together through SadRefs; with three, the last total is passed to StoreFour twice to
// fill its fourth argument. The cache-line forms test the reference addresses first and use the
// ordinary SSE2 path when none is flagged as crossing. Otherwise each reference goes alone through
// the single-block form, which picks a row-rebuilding routine from a table by the address's low
// four bits.
#define LUMEN_SAD_REFS(W, H, Suffix)                             \
  LUMEN_SAD_THREE(SampleSadThreeRefs##W##x##H##Suffix) {         \
    const uint8_t* const refs[3] = {pRef0, pRef1, pRef2};        \
    __m128i acc[3];                                              \
    SadRefs<W, H, 3>(pSrcPacked, refs, iRefStride, acc);         \
    StoreFour(acc[0], acc[1], acc[2], acc[2], pOut);             \
  }                                                              \
  LUMEN_SAD_FOUR(SampleSadFourRefs##W##x##H##Suffix) {           \
    const uint8_t* const refs[4] = {pRef0, pRef1, pRef2, pRef3}; \
    __m128i acc[4];                                              \
    SadRefs<W, H, 4>(pSrcPacked, refs, iRefStride, acc);         \
    StoreFour(acc[0], acc[1], acc[2], acc[3], pOut);             \
  }
LUMEN_SAD_REFS(16, 16, _ssse3)
LUMEN_SAD_REFS(16, 8, _ssse3)
#undef LUMEN_SAD_REFS

namespace {

// Rows of the second block start K bytes past pAligned + row * stride; each
// is formed from the 16-byte blocks there and 16 bytes on (exact for any
// stride; the loads are aligned when the stride is a multiple of 16).
template <int K>
int32_t RealignedRows16(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pAligned, int32_t iRefStride,
                        int32_t iPairs) {
  const std::ptrdiff_t s = iSrcStride, r = iRefStride;
  __m128i acc = _mm_setzero_si128();
  // The body runs before the count is tested, so iPairs must be at least 1; a count of 0 would
  // still process two rows. The callers here pass 8 or 4.
  do {
    // With K = 5 the result is bytes 5 to 15 of the first block followed by bytes 0 to 4 of the
    // second, which are the 16 pixels starting at pAligned + 5.
    const __m128i b0 = _mm_alignr_epi8(Load16(pAligned + 16), Load16(pAligned), K);
    const __m128i b1 = _mm_alignr_epi8(Load16(pAligned + r + 16), Load16(pAligned + r), K);
    // Each 64-bit half gains at most 8 * 255 = 2040 per row, so 16 rows reach 32640 and the 32-bit
    // additions cannot overflow.
    acc = _mm_add_epi32(acc, _mm_sad_epu8(Load16(pSrc), b0));
    acc = _mm_add_epi32(acc, _mm_sad_epu8(Load16(pSrc + s), b1));
    pSrc += 2 * s;
    pAligned += 2 * r;
  } while (--iPairs > 0);
  return FoldSad(acc);
}

// Offsets 49..55 and 57..63 of a 64-byte line (56 passes as not crossing).
inline bool Crosses16(const uint8_t* p) { return (reinterpret_cast<uintptr_t>(p) & 0x37) > 0x30; }

// Both paths give the same sum; the address of the first row only chooses how the reference is
// loaded.
template <int32_t kHeight>
int32_t PixelSad16Cacheline64(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef, int32_t iRefStride) {
  // Offset 51 is 0x33, and masking with 0x37 leaves 0x33, above 0x30, so the rows are rebuilt.
  // Offset 35 is 0x23 and stays on the plain path.
  if (!Crosses16(pRef)) return SadBlock<16, kHeight>(pSrc, iSrcStride, pRef, iRefStride);
  // The flagged offsets give 1 to 7 or 9 to 15, so the null entry at index 0 is not reached from
  // here.
  const int32_t k = static_cast<int32_t>(reinterpret_cast<uintptr_t>(pRef) & 15);
  LUMEN_COUNT_SAD_REALIGN(16, k);
  // At offset 51, k is 3 and the base moves back to 48, so a row is built from bytes 48 to 63 and
  // 64 to 79. Those extra bytes on both sides of the row must be readable. The height is halved
  // because the routine counts pairs of rows.
  return PixelSadRealignedRows16_ssse3[k](pSrc, iSrcStride, pRef - k, iRefStride, kHeight / 2);
}

}  // namespace

// The byte shift of _mm_alignr_epi8 must be a compile-time constant, so each misalignment needs
// its own instantiation, indexed by K. Entry 0 is null: a caller must send 16-byte aligned
// references elsewhere.
const PSadRealignedRowsFunc PixelSadRealignedRows16_ssse3[16] = {
    nullptr,             RealignedRows16<1>,  RealignedRows16<2>,  RealignedRows16<3>,
    RealignedRows16<4>,  RealignedRows16<5>,  RealignedRows16<6>,  RealignedRows16<7>,
    RealignedRows16<8>,  RealignedRows16<9>,  RealignedRows16<10>, RealignedRows16<11>,
    RealignedRows16<12>, RealignedRows16<13>, RealignedRows16<14>, RealignedRows16<15>};

LUMEN_SAD_COST(PixelSad16x16_ssse3_cacheline64) {
  return PixelSad16Cacheline64<16>(pSrc, iSrcStride, pRef, iRefStride);
}
LUMEN_SAD_COST(PixelSad16x8_ssse3_cacheline64) { return PixelSad16Cacheline64<8>(pSrc, iSrcStride, pRef, iRefStride); }

// One crossing reference is enough to send the whole set through the single-block form, which
// tests each address again and rebuilds only those that cross. The literal 16 is the packed
// source's stride.
#define LUMEN_SAD_REFS_CL64(W, H)                                                                        \
  LUMEN_SAD_THREE(SampleSadThreeRefs##W##x##H##_ssse3_cacheline64) {                                     \
    if (!Crosses16(pRef0) && !Crosses16(pRef1) && !Crosses16(pRef2))                                     \
      return SampleSadThreeRefs##W##x##H##_sse2(pSrcPacked, pRef0, pRef1, pRef2, iRefStride, pOut);      \
    pOut[0] = PixelSad##W##x##H##_ssse3_cacheline64(pSrcPacked, 16, pRef0, iRefStride);                  \
    pOut[1] = PixelSad##W##x##H##_ssse3_cacheline64(pSrcPacked, 16, pRef1, iRefStride);                  \
    pOut[2] = PixelSad##W##x##H##_ssse3_cacheline64(pSrcPacked, 16, pRef2, iRefStride);                  \
  }                                                                                                      \
  LUMEN_SAD_FOUR(SampleSadFourRefs##W##x##H##_ssse3_cacheline64) {                                       \
    if (!Crosses16(pRef0) && !Crosses16(pRef1) && !Crosses16(pRef2) && !Crosses16(pRef3))                \
      return SampleSadFourRefs##W##x##H##_sse2(pSrcPacked, pRef0, pRef1, pRef2, pRef3, iRefStride, pOut); \
    pOut[0] = PixelSad##W##x##H##_ssse3_cacheline64(pSrcPacked, 16, pRef0, iRefStride);                  \
    pOut[1] = PixelSad##W##x##H##_ssse3_cacheline64(pSrcPacked, 16, pRef1, iRefStride);                  \
    pOut[2] = PixelSad##W##x##H##_ssse3_cacheline64(pSrcPacked, 16, pRef2, iRefStride);                  \
    pOut[3] = PixelSad##W##x##H##_ssse3_cacheline64(pSrcPacked, 16, pRef3, iRefStride);                  \
  }
LUMEN_SAD_REFS_CL64(16, 16)
LUMEN_SAD_REFS_CL64(16, 8)
#undef LUMEN_SAD_REFS_CL64
