// AVX-512 single-block SADs selected by no dispatch.
// The compiler's 512-bit narrowing intrinsics start from an undefined vector,
// which its flow analysis reports as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstddef>
#include <cstring>

#include "codec/h264/common/x86/sad_second_set_kernels.h"

namespace {

inline int32_t Load32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline long long Load64(const uint8_t* p) {
  long long v;
  std::memcpy(&v, p, 8);
  return v;
}

// Every lane but the lowest: the all-ones mask added to itself.
inline __mmask8 UpperLanes() { return static_cast<__mmask8>(0xFF + 0xFF); }

// 4-wide: row r in the lowest dword, row r + 1 broadcast to the others; the
// low 8 bytes then hold both rows.
template <int32_t kHeight>
int32_t Sad4Wide(const uint8_t* a, std::ptrdiff_t sa, const uint8_t* b, std::ptrdiff_t sb) {
  __m128i acc = _mm_setzero_si128();
  for (int32_t y = 0; y < kHeight; y += 2) {
    const __m128i kA = _mm_mask_set1_epi32(_mm_cvtsi32_si128(Load32(a + y * sa)), UpperLanes(), Load32(a + (y + 1) * sa));
    const __m128i kB = _mm_mask_set1_epi32(_mm_cvtsi32_si128(Load32(b + y * sb)), UpperLanes(), Load32(b + (y + 1) * sb));
    acc = _mm_add_epi32(acc, _mm_sad_epu8(kA, kB));
  }
  return _mm_cvtsi128_si32(acc);
}

// 8-wide: rows r and r + 1 in the two halves.
template <int32_t kHeight>
int32_t Sad8Wide(const uint8_t* a, std::ptrdiff_t sa, const uint8_t* b, std::ptrdiff_t sb) {
  __m128i acc = _mm_setzero_si128();
  for (int32_t y = 0; y < kHeight; y += 2) {
    const __m128i kA = _mm_mask_set1_epi64(_mm_cvtsi64_si128(Load64(a + y * sa)), UpperLanes(), Load64(a + (y + 1) * sa));
    const __m128i kB = _mm_mask_set1_epi64(_mm_cvtsi64_si128(Load64(b + y * sb)), UpperLanes(), Load64(b + (y + 1) * sb));
    acc = _mm_add_epi32(acc, _mm_sad_epu8(kA, kB));
  }
  return _mm_cvtsi128_si32(_mm_add_epi32(acc, _mm_unpackhi_epi64(acc, acc)));
}

inline __m128i Row16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

}  // namespace

LUMEN_SAD_COST(PixelSad4x4_avx512) { return Sad4Wide<4>(pSrc, iSrcStride, pRef, iRefStride); }
LUMEN_SAD_COST(PixelSad4x8_avx512) { return Sad4Wide<8>(pSrc, iSrcStride, pRef, iRefStride); }
LUMEN_SAD_COST(PixelSad4x16_avx512) { return Sad4Wide<16>(pSrc, iSrcStride, pRef, iRefStride); }
LUMEN_SAD_COST(PixelSad8x4_avx512) { return Sad8Wide<4>(pSrc, iSrcStride, pRef, iRefStride); }
LUMEN_SAD_COST(PixelSad8x8_avx512) { return Sad8Wide<8>(pSrc, iSrcStride, pRef, iRefStride); }
LUMEN_SAD_COST(PixelSad8x16_avx512) { return Sad8Wide<16>(pSrc, iSrcStride, pRef, iRefStride); }

LUMEN_SAD_COST(PixelSad16x8_avx512) {
  if (iSrcStride != 16) return PixelSad16x8_sse2(pSrc, iSrcStride, pRef, iRefStride);
  const std::ptrdiff_t s = iRefStride;
  __m256i acc = _mm256_setzero_si256();
  for (int32_t y = 0; y < 8; y += 2) {
    const __m256i kA = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pSrc + 16 * y));
    const __m256i kB = _mm256_inserti32x4(_mm256_zextsi128_si256(Row16(pRef + y * s)), Row16(pRef + (y + 1) * s), 1);
    acc = _mm256_add_epi32(acc, _mm256_sad_epu8(kA, kB));
  }
  const __m128i kSum = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti32x4_epi32(acc, 1));
  return _mm_cvtsi128_si32(_mm_add_epi32(kSum, _mm_unpackhi_epi64(kSum, kSum)));
}

LUMEN_SAD_COST(PixelSad16x16_avx512) {
  if (iSrcStride != 16) return PixelSad16x16_sse2(pSrc, iSrcStride, pRef, iRefStride);
  const std::ptrdiff_t s = iRefStride;
  __m512i acc = _mm512_setzero_si512();
  for (int32_t y = 0; y < 16; y += 4) {
    const __m512i kA = _mm512_loadu_si512(pSrc + 16 * y);
    __m512i kB = _mm512_zextsi128_si512(Row16(pRef + y * s));
    kB = _mm512_inserti32x4(kB, Row16(pRef + (y + 1) * s), 1);
    kB = _mm512_inserti32x4(kB, Row16(pRef + (y + 2) * s), 2);
    kB = _mm512_inserti32x4(kB, Row16(pRef + (y + 3) * s), 3);
    acc = _mm512_add_epi32(acc, _mm512_sad_epu8(kA, kB));
  }
  const __m256i kHalf = _mm256_add_epi64(_mm512_castsi512_si256(acc), _mm512_maskz_extracti64x4_epi64(0xF, acc, 1));
  const __m128i kSum = _mm_add_epi64(_mm256_castsi256_si128(kHalf), _mm256_extracti128_si256(kHalf, 1));
  return _mm_cvtsi128_si32(_mm_add_epi64(kSum, _mm_unpackhi_epi64(kSum, kSum)));
}
