// Interleaved chroma prediction in 16-bit lanes ("_mmx" on 8-byte halves,
// SSE2), and the row prefetch hints.
#include <emmintrin.h>
#include <xmmintrin.h>

#include "codec/h264/common/x86/chroma_interleaved_inl.h"
#include "codec/h264/common/x86/chroma_interleaved_kernels.h"

namespace {

using chroma_interleaved::Store4;

inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Horizontal sums (8 - dx)*A + dx*B of positions 0..3 (U and V lanes
// interleaved) from 16 bytes starting at position 0.
inline __m128i Horizontal(__m128i row, __m128i wa, __m128i wb) {
  const __m128i z = _mm_setzero_si128();
  return _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(row, z), wa),
                       _mm_mullo_epi16(_mm_unpacklo_epi8(_mm_srli_si128(row, 2), z), wb));
}

// One row per pass; each row's horizontal sums are kept for the next.
void LanesForm(uint8_t* du, uint8_t* dv, intptr_t ds, const uint8_t* src, intptr_t ss, int32_t mvx, int32_t mvy,
               int32_t width, int32_t height) {
  int dx, dy;
  const uint8_t* p = chroma_interleaved::Position(src, ss, mvx, mvy, &dx, &dy);
  const __m128i wa = _mm_set1_epi16(static_cast<int16_t>(8 - dx)), wb = _mm_set1_epi16(static_cast<int16_t>(dx));
  const __m128i wt = _mm_set1_epi16(static_cast<int16_t>(8 - dy)), wl = _mm_set1_epi16(static_cast<int16_t>(dy));
  const __m128i k32 = _mm_set1_epi16(32);
  const int halves = width == 8 ? 2 : 1;
  __m128i upper[2];
  for (int h = 0; h < halves; ++h) upper[h] = Horizontal(Load16(p + 8 * h), wa, wb);
  for (int y = 0; y < height; ++y) {
    const uint8_t* below = p + static_cast<intptr_t>(y + 1) * ss;
    for (int h = 0; h < halves; ++h) {
      const __m128i lower = Horizontal(Load16(below + 8 * h), wa, wb);
      const __m128i v = _mm_srli_epi16(
          _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(upper[h], wt), _mm_mullo_epi16(lower, wl)), k32), 6);
      // Lanes U0 V0 U1 V1 ...: U in the low and V in the high word of each
      // 32-bit lane.
      const __m128i u = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(v, 16), 16), v);
      const __m128i w = _mm_packs_epi32(_mm_srai_epi32(v, 16), v);
      const intptr_t at = static_cast<intptr_t>(y) * ds + 4 * h;
      Store4(du + at, static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(u, u))));
      Store4(dv + at, static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(w, w))));
      upper[h] = lower;
    }
  }
}

inline void Hint(uintptr_t address) { _mm_prefetch(reinterpret_cast<const char*>(address), _MM_HINT_T0); }

// Row r of a plane, 64 bytes right; the product is formed in 32 bits.
inline uintptr_t RowAddress(const uint8_t* base, intptr_t stride, int32_t row) {
  const int32_t off = static_cast<int32_t>(static_cast<uint32_t>(row) * static_cast<uint32_t>(stride));
  return reinterpret_cast<uintptr_t>(base) + static_cast<uintptr_t>(static_cast<intptr_t>(off)) + 64;
}

void PrefetchSource(const uint8_t* luma, intptr_t ls, const uint8_t* chroma, intptr_t cs, int32_t index,
                    int chromaRows) {
  const int32_t q = index & 3;
  for (int k = 0; k < 4; ++k) Hint(RowAddress(luma, ls, 4 * q + k));
  for (int k = 0; k < chromaRows; ++k) Hint(RowAddress(chroma, cs, 2 * q + k));
}

}  // namespace

LUMEN_MC_CHROMA_INTERLEAVED(McChromaInterleaved_mmx) {
  LanesForm(pDstU, pDstV, iDstStride, pSrc, iSrcStride, iMvx, iMvy, iWidth, iHeight);
}
LUMEN_MC_CHROMA_INTERLEAVED(McChromaInterleaved_sse2) {
  LanesForm(pDstU, pDstV, iDstStride, pSrc, iSrcStride, iMvx, iMvy, iWidth, iHeight);
}

void PrefetchSourceMb420_mmx(const uint8_t* pLuma, intptr_t iLumaStride, const uint8_t* pChroma,
                             intptr_t iChromaStride, int32_t iMbIndex) {
  PrefetchSource(pLuma, iLumaStride, pChroma, iChromaStride, iMbIndex, 2);
}
void PrefetchSourceMb422_mmx(const uint8_t* pLuma, intptr_t iLumaStride, const uint8_t* pChroma,
                             intptr_t iChromaStride, int32_t iMbIndex) {
  PrefetchSource(pLuma, iLumaStride, pChroma, iChromaStride, iMbIndex, 4);
}
void PrefetchReferenceRows_mmx(const uint8_t* pPlane, intptr_t iStride, int32_t iHalf) {
  // Half 1 starts at row 0, half 0 at row 8: 8 * ((half - 1) & stride).
  const int32_t first = static_cast<int32_t>(static_cast<uint32_t>(iHalf - 1) & static_cast<uint32_t>(iStride));
  const uintptr_t start = reinterpret_cast<uintptr_t>(pPlane) + 64 +
                          static_cast<uintptr_t>(8 * static_cast<intptr_t>(first));
  for (int k = 0; k < 8; ++k) Hint(start + static_cast<uintptr_t>(k * iStride));
}
