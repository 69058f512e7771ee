// Vertical and horizontal half-sample row filters, 16 columns per step as two
// halves of 8, with non-temporal 16-byte stores of the plane rows.
#include <emmintrin.h>

#include "codec/h264/common/x86/half_pel_rows_kernels.h"

namespace {

inline __m128i Widen8(const uint8_t* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

// p1 - 5 p2 + 20 p3 for sums of 8-bit samples.
inline __m128i SixTap(__m128i kP1, __m128i kP2, __m128i kP3) {
  // 4 p3 - p2 is multiplied by 5 with a shift and an add, as 5 (4 p3 - p2) = 20 p3 - 5 p2. Pair
  // sums lie in 0..510, so the result stays within -2550..10710 and fits a 16-bit lane.
  const __m128i kT = _mm_sub_epi16(_mm_slli_epi16(kP3, 2), kP2);
  return _mm_add_epi16(kP1, _mm_add_epi16(_mm_slli_epi16(kT, 2), kT));
}

// The arithmetic shift keeps the sign, so the callers' unsigned pack can clamp: -1275 becomes -40
// and packs to 0, 5100 becomes 159.
inline __m128i Round5(__m128i v) { return _mm_srai_epi16(_mm_add_epi16(v, _mm_set1_epi16(16)), 5); }

}  // namespace

void HalfPelVerticalRow_sse2(uint8_t* pDst, const uint8_t* pSrc, int16_t* pSum, intptr_t iStride, intptr_t iWidth) {
  const __m128i kZero = _mm_setzero_si128();
  do {
    const __m128i kM2 = _mm_load_si128(reinterpret_cast<const __m128i*>(pSrc - 2 * iStride));
    const __m128i kM1 = _mm_load_si128(reinterpret_cast<const __m128i*>(pSrc - iStride));
    const __m128i kR2 = _mm_load_si128(reinterpret_cast<const __m128i*>(pSrc + 2 * iStride));
    const __m128i kR3 = _mm_load_si128(reinterpret_cast<const __m128i*>(pSrc + 3 * iStride));
    __m128i v[2];
    for (int h = 0; h < 2; ++h) {
      auto half = [&](__m128i r) { return h == 0 ? _mm_unpacklo_epi8(r, kZero) : _mm_unpackhi_epi8(r, kZero); };
      const __m128i kP1 = _mm_add_epi16(half(kM2), half(kR3));
      const __m128i kP2 = _mm_add_epi16(half(kM1), half(kR2));
      const __m128i kP3 = _mm_add_epi16(Widen8(pSrc + 8 * h), Widen8(pSrc + iStride + 8 * h));
      v[h] = SixTap(kP1, kP2, kP3);
      // Stored before rounding and clamping, the form HalfPelCentreRow_mmx filters a second time.
      _mm_store_si128(reinterpret_cast<__m128i*>(pSum + 8 * h), v[h]);
    }
    _mm_stream_si128(reinterpret_cast<__m128i*>(pDst), _mm_packus_epi16(Round5(v[0]), Round5(v[1])));
    pDst += 16;
    pSrc += 16;
    pSum += 16;
    // The width is tested after the block is written: 17 takes two passes and fills 32 columns, 1
    // still fills 16.
    iWidth -= 16;
  } while (iWidth > 0);
}

void HalfPelHorizontalRow_sse2(uint8_t* pDst, const uint8_t* pSrc, intptr_t iWidth) {
  do {
    __m128i v[2];
    for (int h = 0; h < 2; ++h) {
      const uint8_t* s = pSrc + 8 * h;
      // For n = 16 the second half loads from column 11 to 18 here, which is n + 2 and the
      // furthest byte read.
      const __m128i kP1 = _mm_add_epi16(Widen8(s - 2), Widen8(s + 3));
      const __m128i kP2 = _mm_add_epi16(Widen8(s - 1), Widen8(s + 2));
      const __m128i kP3 = _mm_add_epi16(Widen8(s), Widen8(s + 1));
      v[h] = Round5(SixTap(kP1, kP2, kP3));
    }
    _mm_stream_si128(reinterpret_cast<__m128i*>(pDst), _mm_packus_epi16(v[0], v[1]));
    pDst += 16;
    pSrc += 16;
    iWidth -= 16;
  } while (iWidth > 0);
}
