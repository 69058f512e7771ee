/*
 * Reduces a plane to a quarter or a third in each direction by averaging the top left 2x2 samples
 * of every 4x4 or 3x3 cell. Quarter and OneThird walk the rows, call GatherQuarter or GatherThird
 * on the two source rows of a cell, and pass the four gathered sets to CellAverage. Internal
 * linkage gives each including file its own copy, so the choice LoadGroup makes from that file's
 * build flags stays local to it.
 */
#pragma once
// SSSE3 and SSE4.1 reductions (internal linkage): byte gathers by shuffle.
#include <tmmintrin.h>
#if defined(__SSE4_1__)
#include <smmintrin.h>
#endif

#include "codec/h264/preprocess/x86/downsample_inl.h"

namespace VaroVP {
namespace {

// Source loads: streaming loads in the SSE4.1 forms when aligned.
inline __m128i LoadGroup(const uint8_t* p) {
#if defined(__SSE4_1__)
  // The streaming load requires a 16-byte aligned address and would fault on another one, so other
  // addresses take the unaligned load.
  if ((reinterpret_cast<uintptr_t>(p) & 15) == 0)
    return _mm_stream_load_si128(reinterpret_cast<__m128i*>(const_cast<uint8_t*>(p)));
#endif
  return LoadU(p);
}

// Bytes 4i and 4i + 1 of 32 bytes, in the low 8 bytes.
inline void GatherQuarter(const uint8_t* p, __m128i* pA, __m128i* pB) {
  // An index of -1 yields a zero byte. The two shuffles of each set fill different positions, 0 to
  // 3 and 4 to 7, so an OR joins them.
  const __m128i kA = _mm_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i kA1 = _mm_setr_epi8(-1, -1, -1, -1, 0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i kB = _mm_setr_epi8(1, 5, 9, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i kB1 = _mm_setr_epi8(-1, -1, -1, -1, 1, 5, 9, 13, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i v0 = LoadGroup(p), v1 = LoadGroup(p + 16);
  *pA = _mm_or_si128(_mm_shuffle_epi8(v0, kA), _mm_shuffle_epi8(v1, kA1));
  *pB = _mm_or_si128(_mm_shuffle_epi8(v0, kB), _mm_shuffle_epi8(v1, kB1));
}

// Bytes 3i and 3i + 1 of 48 bytes.
inline void GatherThird(const uint8_t* p, __m128i* pA, __m128i* pB) {
  const __m128i v0 = LoadGroup(p), v1 = LoadGroup(p + 16), v2 = LoadGroup(p + 32);
  const __m128i kA0 = _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  // The indices carry on the count across registers: the first multiple of 3 from byte 16 on is
  // 18, index 2 here, and from byte 32 on it is 33, index 1 in the third register.
  const __m128i kA1 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1);
  const __m128i kA2 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13);
  const __m128i kB0 = _mm_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i kB1 = _mm_setr_epi8(-1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1);
  const __m128i kB2 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14);
  *pA = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(v0, kA0), _mm_shuffle_epi8(v1, kA1)), _mm_shuffle_epi8(v2, kA2));
  *pB = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(v0, kB0), _mm_shuffle_epi8(v1, kB1)), _mm_shuffle_epi8(v2, kB2));
}

inline void Quarter(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride, int32_t iSrcWidth,
                    int32_t iSrcHeight) {
  if (iSrcWidth < 4 || iSrcHeight < 4) return;
  const int32_t kiRows = iSrcHeight >> 2;
  // Each row's last store can pass its outputs by up to 8 bytes. The next row overwrites such a
  // spill, but nothing follows the last row, so the guard gets the 8 bytes after it.
  RowEndGuard guard(pDst + static_cast<std::ptrdiff_t>(kiRows) * iDstStride, 8);
  for (int32_t j = 0; j < kiRows; ++j) {
    const uint8_t* t = pSrc + static_cast<std::ptrdiff_t>(4 * j) * iSrcStride;
    uint8_t* d = pDst + static_cast<std::ptrdiff_t>(j) * iDstStride;
    // Whole groups are read even at the end of a row, so source rows must be readable up to the
    // next multiple of 32 columns.
    for (int32_t x = 0; x < iSrcWidth; x += 32, d += 8) {
      __m128i a, b, c, e;
      GatherQuarter(t + x, &a, &b);
      GatherQuarter(t + iSrcStride + x, &c, &e);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(d), CellAverage(a, b, c, e));
    }
  }
}

inline void OneThird(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride, int32_t iSrcWidth,
                     int32_t iDstHeight) {
  if (iDstHeight <= 0 || iSrcWidth < 3) return;
  // The spill here is at most 16 bytes: a width of 49 has 16 outputs but two steps store 32.
  RowEndGuard guard(pDst + static_cast<std::ptrdiff_t>(iDstHeight) * iDstStride, 16);
  for (int32_t j = 0; j < iDstHeight; ++j) {
    // Row 3j + 2 is never read, so the source needs 3 * (iDstHeight - 1) + 2 rows.
    const uint8_t* t = pSrc + static_cast<std::ptrdiff_t>(3 * j) * iSrcStride;
    uint8_t* d = pDst + static_cast<std::ptrdiff_t>(j) * iDstStride;
    for (int32_t x = 0; x < iSrcWidth; x += 48, d += 16) {
      __m128i a, b, c, e;
      GatherThird(t + x, &a, &b);
      GatherThird(t + iSrcStride + x, &c, &e);
      StoreU(d, CellAverage(a, b, c, e));
    }
  }
}

}  // namespace
}  // namespace VaroVP
