// Byte-block transposes by repeated interleaving: four rounds of pairing
// row i with row i + 8 transpose a 16x16 block (three rounds of row i with
// row i + 4 an 8x8 one). The look-ahead is a prefetch hint, which never
// faults.
#include <emmintrin.h>
#include <xmmintrin.h>

#include <cstddef>

#include "codec/h264/common/x86/transpose_kernels.h"

namespace {

// Each round rotates the 8-bit index (row, column) left by one bit: the byte at row i + 8b, column
// c moves to row 2i + (c >> 3), column 2(c & 7) + b. Four rounds swap the two nibbles. Row 9,
// column 2 passes through (2, 5), (4, 10) and (9, 4) and ends at row 2, column 9.
inline void Transpose16(__m128i r[16]) {
  for (int round = 0; round < 4; ++round) {
    // A second array is needed: writing row 1 in place at i = 0 would destroy an input of i = 1.
    __m128i t[16];
    for (int i = 0; i < 8; ++i) {
      t[2 * i] = _mm_unpacklo_epi8(r[i], r[i + 8]);
      t[2 * i + 1] = _mm_unpackhi_epi8(r[i], r[i + 8]);
    }
    for (int i = 0; i < 16; ++i) r[i] = t[i];
  }
}

inline void Block16(uint8_t* pDst, std::ptrdiff_t iDstStride, const uint8_t* pSrc, std::ptrdiff_t iSrcStride) {
  __m128i r[16];
  // All sixteen rows are loaded before the first store, so overlapping source and destination
  // blocks still transpose correctly.
  for (int y = 0; y < 16; ++y) r[y] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pSrc + y * iSrcStride));
  Transpose16(r);
  for (int x = 0; x < 16; ++x) _mm_storeu_si128(reinterpret_cast<__m128i*>(pDst + x * iDstStride), r[x]);
}

// Eight rows of 8 bytes: interleaving row i with row i + 4 three times.
inline void Block8(uint8_t* pDst, std::ptrdiff_t iDstStride, const uint8_t* pSrc, std::ptrdiff_t iSrcStride) {
  __m128i r[8];
  for (int y = 0; y < 8; ++y) r[y] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pSrc + y * iSrcStride));
  for (int round = 0; round < 3; ++round) {
    __m128i t[8];
    for (int i = 0; i < 4; ++i) {
      const __m128i m = _mm_unpacklo_epi8(r[i], r[i + 4]);
      t[2 * i] = m;
      // The interleave fills 16 bytes but a row is 8, so the upper half becomes the next row. What
      // stays in the upper half of t[2 * i] is ignored by the next low interleave and by the
      // 8-byte store.
      t[2 * i + 1] = _mm_srli_si128(m, 8);
    }
    for (int i = 0; i < 8; ++i) r[i] = t[i];
  }
  for (int x = 0; x < 8; ++x) _mm_storel_epi64(reinterpret_cast<__m128i*>(pDst + x * iDstStride), r[x]);
}

}  // namespace

void VaroTransposeBlock16x16_sse2(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride) {
  Block16(pDst, iDstStride, pSrc, iSrcStride);
}

void VaroTransposeStrip16x16_sse2(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride,
                                  int32_t iBlocks) {
  const std::ptrdiff_t s = iSrcStride;
  for (int32_t k = 0; k < iBlocks; ++k) {
    const uint8_t* pBlock = pSrc + 16 * k * s;
    // Rows 8 to 23 counted from this block are its own lower half and the upper half of the next
    // block; on the last block the hints run past the strip.
    for (int y = 8; y < 24; ++y) _mm_prefetch(reinterpret_cast<const char*>(pBlock + y * s), _MM_HINT_T0);
    Block16(pDst + 16 * k, iDstStride, pBlock, s);
  }
}

// Despite the suffix the work is done in 128-bit registers, so no _mm_empty is needed afterwards.
void VaroTransposeBlock8x8_mmx(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride) {
  Block8(pDst, iDstStride, pSrc, iSrcStride);
}

void VaroTransposeStrip8x8_mmx(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride,
                               int32_t iBlocks) {
  const std::ptrdiff_t s = iSrcStride;
  for (int32_t k = 0; k < iBlocks; ++k) {
    const uint8_t* pBlock = pSrc + 8 * k * s;
    // Rows 8 to 15 from here are exactly the next block of the strip.
    for (int y = 8; y < 16; ++y) _mm_prefetch(reinterpret_cast<const char*>(pBlock + y * s), _MM_HINT_T0);
    Block8(pDst + 8 * k, iDstStride, pBlock, s);
  }
}

void VaroPrefetchNta(const void* p) { _mm_prefetch(static_cast<const char*>(p), _MM_HINT_NTA); }
