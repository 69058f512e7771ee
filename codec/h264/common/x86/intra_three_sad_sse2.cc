// Intra three-mode SADs, MMX-ext (on 8-byte halves) and SSE2 forms: the left
// neighbour is repeated by byte unpacking and word shuffles.
#include <emmintrin.h>

#include "codec/h264/common/x86/intra_three_sad_inl.h"
#include "codec/h264/common/x86/intra_three_sad_kernels.h"

namespace {

// Doubles the byte into a word, copies that word across the low four, then duplicates the low
// half. The shared bodies take this as their splat, since SSE2 has no byte shuffle.
inline __m128i SplatUnpack(uint8_t v) {
  __m128i x = _mm_cvtsi32_si128(v);
  x = _mm_unpacklo_epi8(x, x);
  x = _mm_shufflelo_epi16(x, 0);
  return _mm_unpacklo_epi64(x, x);
}

}  // namespace

void IntraSadThreeModes4x4_mmxext(const uint8_t* pSrc, const uint8_t* pRec, int32_t* pSad) {
  intra_three_sad::Luma<4>(pSrc, pRec, pSad, SplatUnpack);
}
// Takes no stride: both neighbour sets come from pEdge, with the left column stored bottom to top.
void IntraSadThreeModes8x8_mmxext(const uint8_t* pSrc, const uint8_t* pEdge, int32_t* pSad) {
  intra_three_sad::Edge8x8(pSrc, pEdge, pSad, SplatUnpack);
}
// The shared body writes its vertical and DC totals in swapped places compared with the luma
// forms.
void IntraChromaSadThreeModes8x8_mmxext(const uint8_t* pSrc, const uint8_t* pRec, int32_t* pSad) {
  intra_three_sad::Chroma(pSrc, pRec, pSad, SplatUnpack);
}
void IntraSadThreeModes16x16_mmxext(const uint8_t* pSrc, const uint8_t* pRec, int32_t* pSad) {
  intra_three_sad::Luma<16>(pSrc, pRec, pSad, SplatUnpack);
}
// Runs the same template and splat as the MMX-ext form, so the two give identical results.
void IntraSadThreeModes16x16_sse2(const uint8_t* pSrc, const uint8_t* pRec, int32_t* pSad) {
  intra_three_sad::Luma<16>(pSrc, pRec, pSad, SplatUnpack);
}
