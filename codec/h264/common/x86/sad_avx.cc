// AVX (VEX-encoded) three- and four-reference SADs of the 16-wide sizes.
#include <cstdint>

#include "codec/h264/common/x86/distortion_kernels.h"
#include "codec/h264/common/x86/sad_inl.h"

// Measures one packed 16-wide block against three or four references in a single pass. SadRefs
// keeps one accumulator per reference, and StoreFour folds them into pOut with one 16-byte store.
// The three-reference form passes acc[2] twice, so pOut needs room for four entries and the last
// repeats the third.
#define LUMEN_SAD_REFS(W, H)                                     \
  LUMEN_SAD_THREE(SampleSadThreeRefs##W##x##H##_avx) {           \
    const uint8_t* const refs[3] = {pRef0, pRef1, pRef2};        \
    __m128i acc[3];                                              \
    SadRefs<W, H, 3>(pSrcPacked, refs, iRefStride, acc);         \
    StoreFour(acc[0], acc[1], acc[2], acc[2], pOut);             \
  }                                                              \
  LUMEN_SAD_FOUR(SampleSadFourRefs##W##x##H##_avx) {             \
    const uint8_t* const refs[4] = {pRef0, pRef1, pRef2, pRef3}; \
    __m128i acc[4];                                              \
    SadRefs<W, H, 4>(pSrcPacked, refs, iRefStride, acc);         \
    StoreFour(acc[0], acc[1], acc[2], acc[3], pOut);             \
  }
LUMEN_SAD_REFS(16, 16)
LUMEN_SAD_REFS(16, 8)
#undef LUMEN_SAD_REFS
