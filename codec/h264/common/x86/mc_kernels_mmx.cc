// Motion-compensation kernels on 8-byte (4- and 8-sample) rows: the 8-wide
// copy, the 4-wide chroma interpolation and the 4-wide horizontal half
// sample. Written with the low halves of the vector registers, so they leave
// no MMX state behind.
#include <emmintrin.h>

#include <cstddef>

#include "codec/h264/common/x86/mc_kernels.h"

namespace {

// The memcpy accepts any alignment and touches exactly 4 bytes, so a read window ends at p + 3.
inline __m128i Load4(const uint8_t* p) {  // 4 samples widened to 16 bits
  int32_t k;
  __builtin_memcpy(&k, p, 4);
  return _mm_unpacklo_epi8(_mm_cvtsi32_si128(k), _mm_setzero_si128());
}
inline void Store4(uint8_t* p, __m128i v) {
  const int32_t k = _mm_cvtsi128_si32(v);
  __builtin_memcpy(p, &k, 4);
}

}  // namespace

// Rows go four at a time and the test follows the copy, so iHeight must be a positive multiple of
// 4; a height of 6 would write 8 rows.
void McCopyWidthEq8_mmx(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                        int32_t iHeight) {
  const std::ptrdiff_t kSrc = iSrcStride, kDst = iDstStride;
  do {
    __m128i r[4];
    #pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) r[i] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pSrc + i * kSrc));
    #pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) _mm_storel_epi64(reinterpret_cast<__m128i*>(pDst + i * kDst), r[i]);
    pSrc += 4 * kSrc;
    pDst += 4 * kDst;
    iHeight -= 4;
  } while (iHeight > 0);
}

// Each output is (A*top0 + B*top1 + C*bot0 + D*bot1 + 32) >> 6. With weights that sum to 64 the
// total peaks at 255 * 64 + 32 = 16352, which fits 16 bits. Reads 5 columns and iHeight + 1 rows.
void McChromaWidthEq4_mmx(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                          const uint8_t* pWeights, int32_t iHeight) {
  const __m128i kA = _mm_set1_epi16(pWeights[0]), kB = _mm_set1_epi16(pWeights[1]);
  const __m128i kC = _mm_set1_epi16(pWeights[2]), kD = _mm_set1_epi16(pWeights[3]);
  const __m128i k32 = _mm_set1_epi16(32);
  __m128i top0 = Load4(pSrc), top1 = Load4(pSrc + 1);
  do {
    pSrc += iSrcStride;
    const __m128i kBot0 = Load4(pSrc), kBot1 = Load4(pSrc + 1);
    __m128i v = _mm_add_epi16(_mm_mullo_epi16(top0, kA), _mm_mullo_epi16(top1, kB));
    v = _mm_add_epi16(v, _mm_add_epi16(_mm_mullo_epi16(kBot0, kC), _mm_mullo_epi16(kBot1, kD)));
    v = _mm_srli_epi16(_mm_add_epi16(v, k32), 6);
    Store4(pDst, _mm_packus_epi16(v, v));
    // The lower row becomes the next upper row, so each source row is loaded once.
    top0 = kBot0;
    top1 = kBot1;
    pDst += iDstStride;
  } while (--iHeight > 0);
}

void McHorSixTapWidthEq4_mmx(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                             int32_t iHeight) {
  const __m128i k16 = _mm_set1_epi16(16);
  do {
    const __m128i kP = _mm_add_epi16(Load4(pSrc - 2), Load4(pSrc + 3));
    const __m128i kQ = _mm_add_epi16(Load4(pSrc - 1), Load4(pSrc + 2));
    const __m128i kR = _mm_add_epi16(Load4(pSrc), Load4(pSrc + 1));
    // P - 5Q + 20R is formed as P + 5(4R - Q). On flat samples of 100, P = Q = R = 200, T = 600
    // and the sum is 3200, which rounds back to 100.
    const __m128i kT = _mm_sub_epi16(_mm_slli_epi16(kR, 2), kQ);
    const __m128i kSum = _mm_add_epi16(kP, _mm_add_epi16(_mm_slli_epi16(kT, 2), kT));
    // The sum can be negative, so the shift is arithmetic; the unsigned pack then clamps to
    // 0..255.
    const __m128i v = _mm_srai_epi16(_mm_add_epi16(kSum, k16), 5);
    Store4(pDst, _mm_packus_epi16(v, v));
    pSrc += iSrcStride;
    pDst += iDstStride;
  } while (--iHeight > 0);
}
