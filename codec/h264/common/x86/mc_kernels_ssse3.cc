// The two motion-compensation kernels of the SSSE3 level: the 16-wide copy
// to an aligned destination and the 8-wide chroma interpolation with
// byte-pair multiply-adds.
#include <pmmintrin.h>
#include <tmmintrin.h>

#include <cstddef>

#include "codec/h264/common/x86/mc_kernels.h"

// The source may have any alignment, but the stores fault unless pDst and iDstStride are multiples
// of 16. Rows go in fours, so iHeight must be a positive multiple of 4.
void McCopyWidthEq16_sse3(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                          int32_t iHeight) {
  const std::ptrdiff_t kSrc = iSrcStride, kDst = iDstStride;
  do {
    __m128i r[4];
    #pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) r[i] = _mm_lddqu_si128(reinterpret_cast<const __m128i*>(pSrc + i * kSrc));
    #pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) _mm_store_si128(reinterpret_cast<__m128i*>(pDst + i * kDst), r[i]);
    pSrc += 4 * kSrc;
    pDst += 4 * kDst;
    iHeight -= 4;
  } while (iHeight > 0);
}

namespace {

// (s[x], s[x+1]) byte pairs of columns 0..7 of a 16-byte row.
inline __m128i Pairs(const uint8_t* p) {
  // Loads 16 bytes though only 9 are used, so the source must be readable up to column 15.
  const __m128i kRow = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm_unpacklo_epi8(kRow, _mm_srli_si128(kRow, 1));
}

}  // namespace

// Makes two rows per pass, so iHeight must be even and positive; an odd height would write one row
// more. Reads iHeight + 1 rows.
void McChromaWidthEq8_ssse3(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                            const uint8_t* pWeights, int32_t iHeight) {
  const std::ptrdiff_t kSrc = iSrcStride, kDst = iDstStride;
  // A sits in the low byte and B in the high byte, matching the order s[x], s[x+1] from Pairs.
  const __m128i kAB = _mm_set1_epi16(static_cast<int16_t>(pWeights[0] | (pWeights[1] << 8)));
  const __m128i kCD = _mm_set1_epi16(static_cast<int16_t>(pWeights[2] | (pWeights[3] << 8)));
  const __m128i k32 = _mm_set1_epi16(32);
  __m128i top = Pairs(pSrc);
  do {
    const __m128i kMid = Pairs(pSrc + kSrc);
    const __m128i kBot = Pairs(pSrc + 2 * kSrc);
    // The multiply-add takes its first operand as unsigned and its second as signed, so samples
    // must come first and weights must stay below 128.
    __m128i v0 = _mm_add_epi16(_mm_maddubs_epi16(top, kAB), _mm_maddubs_epi16(kMid, kCD));
    __m128i v1 = _mm_add_epi16(_mm_maddubs_epi16(kMid, kAB), _mm_maddubs_epi16(kBot, kCD));
    v0 = _mm_srli_epi16(_mm_add_epi16(v0, k32), 6);
    v1 = _mm_srli_epi16(_mm_add_epi16(v1, k32), 6);
    const __m128i kOut = _mm_packus_epi16(v0, v1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pDst), kOut);
    // The pack left the second row in the upper 8 bytes.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pDst + kDst), _mm_srli_si128(kOut, 8));
    top = kBot;
    pSrc += 2 * kSrc;
    pDst += 2 * kDst;
    iHeight -= 2;
  } while (iHeight > 0);
}
