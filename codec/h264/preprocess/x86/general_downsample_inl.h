/*
 * Resamples a plane to a smaller size by stepping through the source in fixed point. A wrapper
 * made by one of the macros checks the sizes and derives the steps, then GeneralKernel walks the
 * output rows. For each eight outputs Gather fills an SGathered, and FastGroup or AccurateGroup
 * turns it into bytes. The two forms share this path and the Q15 vertical position, and differ in
 * the horizontal precision and in when they round.
 */
#pragma once
// Bilinear downsampling on 128-bit registers (internal linkage; the
// including unit's flags pick the encoding). Eight outputs per step: their
// sample pairs are gathered, the weights and sums computed exactly as the
// reference computes them; the last column and the last row take the
// nearest sample. Exactly the reference's samples are read and only the
// destination rectangle is written.
#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "codec/h264/preprocess/downsample.h"

namespace VaroVP {
namespace {

// Samples are widened to 16 bits for the multiply-add steps. p00 and p01 come from the upper row,
// p10 and p11 from the lower one, and u is the horizontal fraction. The alignment is required by
// the aligned loads in L.
struct SGathered {
  alignas(16) uint16_t p00[8], p01[8], p10[8], p11[8], u[8];
};

// Pairs (c, c + 1) of both rows for outputs at x, x + step, ..
inline void Gather(const uint8_t* kpRow, const uint8_t* kpNext, uint32_t x, uint32_t uiStep, int32_t iShift,
                   uint32_t uiMask, uint32_t uiLastX, SGathered* g) {
  for (int32_t k = 0; k < 8; ++k, x += uiStep) {
    // Both clamps keep reads inside the row. At the right edge c and c1 are both uiLastX, so the
    // pair blends the last sample with itself.
    const uint32_t c = std::min(x >> iShift, uiLastX);
    const uint32_t c1 = std::min(c + 1, uiLastX);
    g->p00[k] = kpRow[c];
    g->p01[k] = kpRow[c1];
    g->p10[k] = kpNext[c];
    g->p11[k] = kpNext[c1];
    g->u[k] = static_cast<uint16_t>(x & uiMask);
  }
}

inline __m128i L(const uint16_t* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }

// Fast form: weights ((65535 - u) (32767 - v)) >> 16 and so on, in Q16 x Q15.
inline __m128i FastGroup(const SGathered& g, uint32_t v) {
  const __m128i u = L(g.u);
  const __m128i nu = _mm_sub_epi16(_mm_set1_epi16(-1), u);  // 65535 - u
  const __m128i vv = _mm_set1_epi16(static_cast<int16_t>(v)), nv = _mm_set1_epi16(static_cast<int16_t>(32767 - v));
  const __m128i w00 = _mm_mulhi_epu16(nu, nv), w01 = _mm_mulhi_epu16(u, nv);
  const __m128i w10 = _mm_mulhi_epu16(nu, vv), w11 = _mm_mulhi_epu16(u, vv);
  const __m128i p00 = L(g.p00), p01 = L(g.p01), p10 = L(g.p10), p11 = L(g.p11);
  // Weights stay below 32768, so the signed pair products are exact.
  __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(w00, w01), _mm_unpacklo_epi16(p00, p01)),
                             _mm_madd_epi16(_mm_unpacklo_epi16(w10, w11), _mm_unpacklo_epi16(p10, p11)));
  __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(w00, w01), _mm_unpackhi_epi16(p00, p01)),
                             _mm_madd_epi16(_mm_unpackhi_epi16(w10, w11), _mm_unpackhi_epi16(p10, p11)));
  const __m128i one = _mm_set1_epi32(1);
  // Adding one between the two shifts rounds to nearest. Four samples of 100 with weights summing
  // to 32765 make 3276500; shifted by 14 this is 199, then 200, then 100, where a plain shift by
  // 15 would give 99.
  lo = _mm_srli_epi32(_mm_add_epi32(_mm_srli_epi32(lo, 14), one), 1);
  hi = _mm_srli_epi32(_mm_add_epi32(_mm_srli_epi32(hi, 14), one), 1);
  // The weights sum to at most 32766, so results never pass 255 and the packs only narrow them.
  // Low and high halves come back in output order.
  const __m128i w = _mm_packs_epi32(lo, hi);
  return _mm_packus_epi16(w, w);  // min(255, .)
}

// (h0 (32767 - v) + h1 v + 2^29) >> 30 of four 32-bit pairs, in 64 bits.
inline __m128i AccurateFour(__m128i h0, __m128i h1, __m128i nv, __m128i vv) {
  const __m128i round = _mm_set1_epi64x(int64_t{1} << 29);
  const __m128i even = _mm_srli_epi64(
      _mm_add_epi64(_mm_add_epi64(_mm_mul_epu32(h0, nv), _mm_mul_epu32(h1, vv)), round), 30);
  const __m128i odd = _mm_srli_epi64(
      _mm_add_epi64(_mm_add_epi64(_mm_mul_epu32(_mm_srli_epi64(h0, 32), nv), _mm_mul_epu32(_mm_srli_epi64(h1, 32), vv)),
                    round),
      30);
  // Each result is at most 255, so the upper half of every 64-bit lane is zero and can take the
  // odd results.
  return _mm_or_si128(even, _mm_slli_epi64(odd, 32));
}

// Accurate form: Q15 both ways, sums in 64 bits.
inline __m128i AccurateGroup(const SGathered& g, uint32_t v) {
  const __m128i u = L(g.u);
  // Here u must be masked to 15 bits, so that u and 32767 - u both fit the signed 16-bit factors
  // of _mm_madd_epi16. The sums stay unshifted until the vertical step, which leaves a single
  // rounding.
  const __m128i nu = _mm_sub_epi16(_mm_set1_epi16(32767), u);
  const __m128i p00 = L(g.p00), p01 = L(g.p01), p10 = L(g.p10), p11 = L(g.p11);
  const __m128i wl = _mm_unpacklo_epi16(nu, u), wh = _mm_unpackhi_epi16(nu, u);
  const __m128i h0lo = _mm_madd_epi16(wl, _mm_unpacklo_epi16(p00, p01));
  const __m128i h0hi = _mm_madd_epi16(wh, _mm_unpackhi_epi16(p00, p01));
  const __m128i h1lo = _mm_madd_epi16(wl, _mm_unpacklo_epi16(p10, p11));
  const __m128i h1hi = _mm_madd_epi16(wh, _mm_unpackhi_epi16(p10, p11));
  const __m128i nv = _mm_set1_epi32(static_cast<int32_t>(32767 - v)), vv = _mm_set1_epi32(static_cast<int32_t>(v));
  const __m128i lo = AccurateFour(h0lo, h1lo, nv, vv), hi = AccurateFour(h0hi, h1hi, nv, vv);
  const __m128i w = _mm_packs_epi32(lo, hi);
  return _mm_packus_epi16(w, w);
}

// The kernel of both forms: kAccurate picks the horizontal fraction (Q15 or
// Q16) and the arithmetic.
template <bool kAccurate>
void GeneralKernel(uint8_t* pDst, int32_t iDstStride, int32_t iDstWidth, int32_t iDstHeight, const uint8_t* pSrc,
                   int32_t iSrcStride, uint32_t uiScaleX, uint32_t uiScaleY, int32_t iSrcWidth, int32_t iSrcHeight) {
  const int32_t kiShift = kAccurate ? 15 : 16;
  const uint32_t kuiMask = kAccurate ? 32767u : 65535u;
  // Both starts are one half in their own format, so shifting a position down gives the nearest
  // sample to i * uiScaleX.
  const uint32_t kuiStartX = kAccurate ? 16384u : 32768u;
  const uint32_t kuiLastX = static_cast<uint32_t>(iSrcWidth - 1);
  const uint32_t kuiLastY = static_cast<uint32_t>(iSrcHeight - 1);
  uint32_t y = 16384;
  SGathered g;
  for (int32_t j = 0; j < iDstHeight - 1; ++j) {
    // With uiScaleY 65536, row 1 has y = 81920, which gives r = 2 and v = 16384: source rows 2 and
    // 3 blended about evenly.
    const uint32_t r = std::min(y >> 15, kuiLastY);
    const uint32_t v = y & 32767;
    const uint8_t* kpRow = pSrc + static_cast<std::ptrdiff_t>(r) * iSrcStride;
    // Below the last source row there is nothing to blend with, so that row is used twice.
    const uint8_t* kpNext = pSrc + static_cast<std::ptrdiff_t>(std::min(r + 1, kuiLastY)) * iSrcStride;
    uint8_t* pOut = pDst + static_cast<std::ptrdiff_t>(j) * iDstStride;
    uint32_t x = kuiStartX;
    int32_t i = 0;
    // The last column is left out of the groups. A width of 20 takes two groups, then three
    // outputs from the tail, then column 19 by itself.
    for (; i + 8 <= iDstWidth - 1; i += 8, x += 8 * uiScaleX) {
      Gather(kpRow, kpNext, x, uiScaleX, kiShift, kuiMask, kuiLastX, &g);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(pOut + i), kAccurate ? AccurateGroup(g, v) : FastGroup(g, v));
    }
    if (i < iDstWidth - 1) {
      Gather(kpRow, kpNext, x, uiScaleX, kiShift, kuiMask, kuiLastX, &g);
      // The group yields eight bytes but fewer are wanted, so it goes through a buffer to keep the
      // store inside the destination row.
      alignas(16) uint8_t tail[16];
      _mm_storel_epi64(reinterpret_cast<__m128i*>(tail), kAccurate ? AccurateGroup(g, v) : FastGroup(g, v));
      for (int32_t k = 0; i < iDstWidth - 1; ++i, ++k, x += uiScaleX) pOut[i] = tail[k];
    }
    // x has advanced once per output written, so it now stands at the last column. With iDstWidth
    // 1 it is still kuiStartX.
    pOut[iDstWidth - 1] = kpRow[std::min(x >> kiShift, kuiLastX)];
    y += uiScaleY;
  }
  // The loop leaves y at the last output row, also when iDstHeight is 1 and the loop never ran.
  const uint8_t* kpRow = pSrc + static_cast<std::ptrdiff_t>(std::min(y >> 15, kuiLastY)) * iSrcStride;
  uint8_t* pOut = pDst + static_cast<std::ptrdiff_t>(iDstHeight - 1) * iDstStride;
  uint32_t x = kuiStartX;
  for (int32_t i = 0; i < iDstWidth; ++i, x += uiScaleX) pOut[i] = kpRow[std::min(x >> kiShift, kuiLastX)];
}

// Must pass before GeneralKernel runs: the kernel writes the last row and column unconditionally,
// and a source size of zero would turn iSrcWidth - 1 into a huge unsigned clamp limit.
inline bool GeneralSizesValid(int32_t iDstWidth, int32_t iDstHeight, int32_t iSrcWidth, int32_t iSrcHeight) {
  return iDstWidth >= 1 && iDstHeight >= 1 && iSrcWidth >= 1 && iSrcHeight >= 1;
}

}  // namespace
}  // namespace VaroVP

// The wrappers of one level: the reference's scale factors, then the kernel.
#define LUMEN_GENERAL_DOWNSAMPLE_FAST(Suffix)                                                                       \
  void GeneralDownsampleFastWrap##Suffix(uint8_t* pDst, int32_t iDstStride, int32_t iDstWidth, int32_t iDstHeight, \
                                         const uint8_t* pSrc, int32_t iSrcStride, int32_t iSrcWidth,               \
                                         int32_t iSrcHeight) {                                                     \
    if (!GeneralSizesValid(iDstWidth, iDstHeight, iSrcWidth, iSrcHeight)) return;                                  \
    GeneralKernel<false>(pDst, iDstStride, iDstWidth, iDstHeight, pSrc, iSrcStride,                                \
                         static_cast<uint32_t>(DownsampleScaleFactor(iSrcWidth, iDstWidth, 16)),                   \
                         static_cast<uint32_t>(DownsampleScaleFactor(iSrcHeight, iDstHeight, 15)), iSrcWidth,      \
                         iSrcHeight);                                                                              \
  }
// The 15 passed for the width must agree with kiShift in GeneralKernel<true>, just as the fast
// wrapper's 16 agrees with GeneralKernel<false>. The height uses 15 in both. Expand it inside
// namespace VaroVP, since the helpers are named without qualification.
#define LUMEN_GENERAL_DOWNSAMPLE_ACCURATE(Suffix)                                                                   \
  void GeneralDownsampleAccurateWrap##Suffix(uint8_t* pDst, int32_t iDstStride, int32_t iDstWidth,                 \
                                             int32_t iDstHeight, const uint8_t* pSrc, int32_t iSrcStride,          \
                                             int32_t iSrcWidth, int32_t iSrcHeight) {                              \
    if (!GeneralSizesValid(iDstWidth, iDstHeight, iSrcWidth, iSrcHeight)) return;                                  \
    GeneralKernel<true>(pDst, iDstStride, iDstWidth, iDstHeight, pSrc, iSrcStride,                                 \
                        static_cast<uint32_t>(DownsampleScaleFactor(iSrcWidth, iDstWidth, 15)),                    \
                        static_cast<uint32_t>(DownsampleScaleFactor(iSrcHeight, iDstHeight, 15)), iSrcWidth,       \
                        iSrcHeight);                                                                               \
  }
