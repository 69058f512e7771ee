// 4x4 transforms with AVX2: the single-block forms in VEX encoding, the
// four-block forms with all four blocks in one pass (top pair in the low
// 128-bit lane, bottom pair in the high one).
#include <immintrin.h>

#include "codec/h264/common/x86/recon_kernels.h"
#include "codec/h264/common/x86/transform_inl.h"

namespace {

// Transposes four word blocks at once, two per lane. The 256-bit unpacks work inside each 128-bit
// lane, so the top and bottom pairs never mix. Within a lane, a and b gather the left block and c
// and d the right one; the last step puts column k of both side by side in r[k].
inline void Transpose4x4Quads(__m256i r[4]) {
  const __m256i a = _mm256_unpacklo_epi16(r[0], r[1]);
  const __m256i b = _mm256_unpacklo_epi16(r[2], r[3]);
  const __m256i c = _mm256_unpackhi_epi16(r[0], r[1]);
  const __m256i d = _mm256_unpackhi_epi16(r[2], r[3]);
  const __m256i l01 = _mm256_unpacklo_epi32(a, b), l23 = _mm256_unpackhi_epi32(a, b);
  const __m256i h01 = _mm256_unpacklo_epi32(c, d), h23 = _mm256_unpackhi_epi32(c, d);
  r[0] = _mm256_unpacklo_epi64(l01, h01);
  r[1] = _mm256_unpackhi_epi64(l01, h01);
  r[2] = _mm256_unpacklo_epi64(l23, h23);
  r[3] = _mm256_unpackhi_epi64(l23, h23);
}

// One forward pass across the registers, with doubling done by addition. Inputs 1, 2, 3, 4 give
// 10, -7, 0, -1. A pass grows values at most sixfold, so residuals within 255 reach at most 9180
// after two passes and fit 16 bits.
inline void ForwardButterfly(__m256i r[4]) {
  const __m256i s03 = _mm256_add_epi16(r[0], r[3]), d03 = _mm256_sub_epi16(r[0], r[3]);
  const __m256i s12 = _mm256_add_epi16(r[1], r[2]), d12 = _mm256_sub_epi16(r[1], r[2]);
  r[0] = _mm256_add_epi16(s03, s12);
  r[1] = _mm256_add_epi16(_mm256_add_epi16(d03, d03), d12);
  r[2] = _mm256_sub_epi16(s03, s12);
  r[3] = _mm256_sub_epi16(d03, _mm256_add_epi16(d12, d12));
}

// One inverse pass. The odd inputs are halved with an arithmetic shift, which rounds down: -1
// stays -1. An input of 64 in r[1] alone gives 64, 32, -32, -64.
inline void InverseButterfly(__m256i r[4]) {
  const __m256i e0 = _mm256_add_epi16(r[0], r[2]), e1 = _mm256_sub_epi16(r[0], r[2]);
  const __m256i e2 = _mm256_sub_epi16(_mm256_srai_epi16(r[1], 1), r[3]);
  const __m256i e3 = _mm256_add_epi16(r[1], _mm256_srai_epi16(r[3], 1));
  r[0] = _mm256_add_epi16(e0, e3);
  r[1] = _mm256_add_epi16(e1, e2);
  r[2] = _mm256_sub_epi16(e1, e2);
  r[3] = _mm256_sub_epi16(e0, e3);
}

// Widens eight bytes from each pointer to words, the top row in the low lane and the bottom row in
// the high one. It reads exactly 8 bytes per row.
inline __m256i Load8Pair(const uint8_t* pTop, const uint8_t* pBottom) {
  const __m128i t = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pTop));
  const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pBottom));
  return _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(t, b));
}

}  // namespace

// Runs the shared 128-bit code, built here with this unit's flags. It reads 4 bytes per row and
// stores 16 coefficients.
void VaroDctT4_avx2(int16_t* pDct, const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pPred,
                    int32_t iPredStride) {
  DctT4(pDct, pSrc, iSrcStride, pPred, iPredStride);
}

// The shared code computes the block in both register halves and stores only the left four bytes
// of each row.
void VaroIDctT4Rec_avx2(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred, int32_t iPredStride,
                        const int16_t* pDct) {
  IDctT4Rec(pRec, iRecStride, pPred, iPredStride, pDct);
}

// Transforms an 8x8 area as four blocks, stored 16 coefficients apiece: top left, top right,
// bottom left, bottom right.
void VaroDctFourT4_avx2(int16_t* pDct, const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pPred,
                        int32_t iPredStride) {
  const std::ptrdiff_t ss = iSrcStride, ps = iPredStride;
  __m256i r[4];
  for (int i = 0; i < 4; ++i) {
    // Row i of the top pair travels with row i + 4, the same row of the bottom pair.
    r[i] = _mm256_sub_epi16(Load8Pair(pSrc + i * ss, pSrc + (i + 4) * ss),
                            Load8Pair(pPred + i * ps, pPred + (i + 4) * ps));
  }
  // The butterfly works across registers, so the first call is the vertical pass; the transposes
  // turn rows into columns for the horizontal pass and then restore row order.
  ForwardButterfly(r);
  Transpose4x4Quads(r);
  ForwardButterfly(r);
  Transpose4x4Quads(r);
  // r[k]: row k of blocks 0 | 1 (low lane) and 2 | 3 (high lane).
  const __m256i b01 = _mm256_unpacklo_epi64(r[0], r[1]), b23 = _mm256_unpacklo_epi64(r[2], r[3]);
  // The upper half of each lane belongs to the right-hand blocks, 1 and 3; the lower halves above
  // belong to 0 and 2.
  const __m256i c01 = _mm256_unpackhi_epi64(r[0], r[1]), c23 = _mm256_unpackhi_epi64(r[2], r[3]);
  // Blocks 0 and 1 from the low lanes, 2 and 3 from the high lanes.
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(pDct), _mm256_permute2x128_si256(b01, b23, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(pDct + 16), _mm256_permute2x128_si256(c01, c23, 0x20));
  // Selector 0x31 joins the two high lanes, where 0x20 joined the low ones.
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(pDct + 32), _mm256_permute2x128_si256(b01, b23, 0x31));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(pDct + 48), _mm256_permute2x128_si256(c01, c23, 0x31));
  // Clears the upper register halves so that legacy SSE code run afterwards pays no transition
  // penalty.
  _mm256_zeroupper();
}

void VaroIDctFourT4Rec_avx2(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred, int32_t iPredStride,
                            const int16_t* pDct) {
  __m256i r[4];
  for (int i = 0; i < 4; ++i) {
    // Row i of blocks 0 | 1 in the low lane, of blocks 2 | 3 in the high one.
    const __m128i top = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pDct + 4 * i)),
                                           _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pDct + 16 + 4 * i)));
    const __m128i bottom = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pDct + 32 + 4 * i)),
                                              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pDct + 48 + 4 * i)));
    // The cast leaves the high lane undefined until the insert fills it.
    r[i] = _mm256_inserti128_si256(_mm256_castsi128_si256(top), bottom, 1);
  }
  // Horizontal pass first, then vertical. The halving shifts drop bits, so swapping the passes
  // could change results.
  Transpose4x4Quads(r);
  InverseButterfly(r);
  Transpose4x4Quads(r);
  InverseButterfly(r);
  const std::ptrdiff_t rs = iRecStride, ps = iPredStride;
  const __m256i k32 = _mm256_set1_epi16(32);
  for (int i = 0; i < 4; ++i) {
    // Rounds and divides by 64: a lone DC of 64 gives (64 + 32) >> 6 = 1 at each pixel.
    const __m256i res = _mm256_srai_epi16(_mm256_add_epi16(r[i], k32), 6);
    const __m256i sum = _mm256_adds_epi16(Load8Pair(pPred + i * ps, pPred + (i + 4) * ps), res);
    // Clamps to 0..255, so 250 + 10 stores 255. The low eight bytes are row i, the high eight row
    // i + 4.
    const __m128i packed = _mm_packus_epi16(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pRec + i * rs), packed);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pRec + (i + 4) * rs), _mm_unpackhi_epi64(packed, packed));
  }
  _mm256_zeroupper();
}

extern "C" void IdctResAddPred_avx2(uint8_t* pPred, int32_t iStride, int16_t* pDct) {
  IDctT4Rec(pPred, iStride, pPred, iStride, pDct);
}

// Works in place because each pass of the output loop loads its two prediction rows before storing
// to them.
extern "C" void IdctFourResAddPred_avx2(uint8_t* pPred, int32_t iStride, int16_t* pDct) {
  VaroIDctFourT4Rec_avx2(pPred, iStride, pPred, iStride, pDct);
}
