// Averages and copies over the sample planes on 8-byte words: the plain
// two-row averages, the split-line forms that rebuild a row crossing a
// 64-byte line from aligned words, and the narrow copies. Written with the
// low halves of the vector registers, so no MMX state is left behind.
#include <emmintrin.h>

#include <cstddef>
#include <cstring>

#include "codec/h264/common/x86/plane_kernels.h"

namespace {

inline __m128i Load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline __m128i Load4(const uint8_t* p) {
  int32_t k;
  memcpy(&k, p, 4);
  return _mm_cvtsi32_si128(k);
}
inline void Store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
inline void Store4(uint8_t* p, __m128i v) {
  const int32_t k = _mm_cvtsi128_si32(v);
  memcpy(p, &k, 4);
}

// 8-byte pieces at byte offsets j of both sources, averaged into pDst + j;
// pieces of 4 bytes where the width ends. The first source is read 8 bytes
// at a time (so 4 past a width of 12 or 20).
template <int W>
inline void AvgRow(uint8_t* pDst, const uint8_t* p1, const uint8_t* p2) {
  int j = 0;
  for (; j + 8 <= W; j += 8) Store8(pDst + j, _mm_avg_epu8(Load8(p1 + j), Load8(p2 + j)));
  if (j < W) Store4(pDst + j, _mm_avg_epu8(Load8(p1 + j), Load4(p2 + j)));
}

template <int W>
void Avg2Rows(uint8_t* pDst, intptr_t iDstStride, const uint8_t* pSrc1, intptr_t iSrcStride, const uint8_t* pSrc2,
              int32_t iHeight) {
  do {
    AvgRow<W>(pDst, pSrc1, pSrc2);
    AvgRow<W>(pDst + iDstStride, pSrc1 + iSrcStride, pSrc2 + iSrcStride);
    pDst += 2 * iDstStride;
    pSrc1 += 2 * iSrcStride;
    pSrc2 += 2 * iSrcStride;
    iHeight -= 2;
  } while (iHeight > 0);
}

// The 8 bytes at a + s/8 from the aligned words at a and a + 8 (s in bits;
// a shift of 64 gives 0).
inline __m128i Joined(const uint8_t* a, __m128i kRight, __m128i kLeft) {
  return _mm_or_si128(_mm_srl_epi64(Load8(a), kRight), _mm_sll_epi64(Load8(a + 8), kLeft));
}

// Split path: one row per step, pieces of 8 bytes at 0 .. kPieces-1, the
// last one stored as 4 bytes when kLastHalf.
template <int kPieces, bool kLastHalf>
void AvgSplitRows(uint8_t* pDst, intptr_t iDstStride, const uint8_t* pSrc1, intptr_t iSrcStride,
                  const uint8_t* pSrc2, int32_t iHeight) {
  const uintptr_t k1 = reinterpret_cast<uintptr_t>(pSrc1), k2 = reinterpret_cast<uintptr_t>(pSrc2);
  const uint8_t* a1 = pSrc1 - (k1 & 7);
  const uint8_t* a2 = pSrc2 - (k2 & 7);
  const __m128i kR1 = _mm_cvtsi32_si128(static_cast<int>(8 * (k1 & 7)));
  const __m128i kL1 = _mm_cvtsi32_si128(static_cast<int>(64 - 8 * (k1 & 7)));
  const __m128i kR2 = _mm_cvtsi32_si128(static_cast<int>(8 * (k2 & 7)));
  const __m128i kL2 = _mm_cvtsi32_si128(static_cast<int>(64 - 8 * (k2 & 7)));
  do {
    #pragma GCC unroll 3
    for (int j = 0; j < kPieces; ++j) {
      const __m128i v = _mm_avg_epu8(Joined(a1 + 8 * j, kR1, kL1), Joined(a2 + 8 * j, kR2, kL2));
      if (kLastHalf && j == kPieces - 1)
        Store4(pDst + 8 * j, v);
      else
        Store8(pDst + 8 * j, v);
    }
    a1 += iSrcStride;
    a2 += iSrcStride;
    pDst += iDstStride;
  } while (--iHeight > 0);
}

inline bool BothWordAligned(const uint8_t* p1, const uint8_t* p2) {
  return ((reinterpret_cast<uintptr_t>(p1) | reinterpret_cast<uintptr_t>(p2)) & 7) == 0;
}
inline uintptr_t LineOffset(const uint8_t* p) { return reinterpret_cast<uintptr_t>(p) & 63; }

}  // namespace

LUMEN_PIXEL_AVG2(PixelAvg2Width4_mmxext) {
  do {
    Store4(pDst, _mm_avg_epu8(Load4(pSrc1), Load8(pSrc2)));
    Store4(pDst + iDstStride, _mm_avg_epu8(Load4(pSrc1 + iSrcStride), Load8(pSrc2 + iSrcStride)));
    pDst += 2 * iDstStride;
    pSrc1 += 2 * iSrcStride;
    pSrc2 += 2 * iSrcStride;
    iHeight -= 2;
  } while (iHeight > 0);
}

LUMEN_PIXEL_AVG2(PixelAvg2Width8_mmxext) { Avg2Rows<8>(pDst, iDstStride, pSrc1, iSrcStride, pSrc2, iHeight); }
LUMEN_PIXEL_AVG2(PixelAvg2Width12_mmxext) { Avg2Rows<12>(pDst, iDstStride, pSrc1, iSrcStride, pSrc2, iHeight); }
LUMEN_PIXEL_AVG2(PixelAvg2Width16_mmxext) { Avg2Rows<16>(pDst, iDstStride, pSrc1, iSrcStride, pSrc2, iHeight); }
LUMEN_PIXEL_AVG2(PixelAvg2Width20_mmxext) { Avg2Rows<20>(pDst, iDstStride, pSrc1, iSrcStride, pSrc2, iHeight); }

// The split paths read the aligned words around each row (up to 7 bytes
// before it and 15 after), inside the plane borders but outside the row:
// within the plane's allocation, so they stay visible to address checking.
LUMEN_PIXEL_AVG2(PixelAvg2Width8Cache64_mmxext) {
  if (LineOffset(pSrc1) < 56 || BothWordAligned(pSrc1, pSrc2)) {
    PixelAvg2Width8_mmxext(pDst, iDstStride, pSrc1, iSrcStride, pSrc2, iHeight);
    return;
  }
  AvgSplitRows<1, false>(pDst, iDstStride, pSrc1, iSrcStride, pSrc2, iHeight);
}

LUMEN_PIXEL_AVG2(PixelAvg2Width12Cache64_mmxext) {
  if (LineOffset(pSrc1) <= 48 || BothWordAligned(pSrc1, pSrc2)) {
    PixelAvg2Width12_mmxext(pDst, iDstStride, pSrc1, iSrcStride, pSrc2, iHeight);
    return;
  }
  AvgSplitRows<2, false>(pDst, iDstStride, pSrc1, iSrcStride, pSrc2, iHeight);
}

LUMEN_PIXEL_AVG2(PixelAvg2Width16Cache64_mmxext) {
  if (LineOffset(pSrc1) < 48 || BothWordAligned(pSrc1, pSrc2)) {
    PixelAvg2Width16_sse2(pDst, iDstStride, pSrc1, iSrcStride, pSrc2, iHeight);
    return;
  }
  AvgSplitRows<2, false>(pDst, iDstStride, pSrc1, iSrcStride, pSrc2, iHeight);
}

LUMEN_PIXEL_AVG2(PixelAvg2Width20Cache64_mmxext) {
  if (LineOffset(pSrc1) <= 40 || BothWordAligned(pSrc1, pSrc2)) {
    PixelAvg2Width20_sse2(pDst, iDstStride, pSrc1, iSrcStride, pSrc2, iHeight);
    return;
  }
  AvgSplitRows<3, true>(pDst, iDstStride, pSrc1, iSrcStride, pSrc2, iHeight);
}

LUMEN_PIXEL_COPY(PixelCopyWidth4_mmx) {
  const int32_t kRows = iHeight == 4 ? 4 : 8;
  for (int32_t y = 0; y < kRows; ++y) Store4(pDst + y * iDstStride, Load4(pSrc + y * iSrcStride));
}

LUMEN_PIXEL_COPY(PixelCopyWidth8_mmx) {
  do {
    #pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) Store8(pDst + i * iDstStride, Load8(pSrc + i * iSrcStride));
    pDst += 4 * iDstStride;
    pSrc += 4 * iSrcStride;
    iHeight -= 4;
  } while (iHeight > 0);
}

LUMEN_PIXEL_COPY(PixelCopyWidth16_mmx) {
  do {
    #pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      Store8(pDst + i * iDstStride, Load8(pSrc + i * iSrcStride));
      Store8(pDst + i * iDstStride + 8, Load8(pSrc + i * iSrcStride + 8));
    }
    pDst += 4 * iDstStride;
    pSrc += 4 * iSrcStride;
    iHeight -= 4;
  } while (iHeight > 0);
}
