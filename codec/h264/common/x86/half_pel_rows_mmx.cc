// Row filters of the half-sample planes, 8 columns per step, with
// non-temporal 8-byte stores of the plane rows. Written with the low halves
// of the vector registers and 64-bit streaming stores, so no MMX state is
// involved; the caller fences after its last row.
#include <emmintrin.h>

#include <cstddef>

#include "codec/h264/common/x86/mc_kernels.h"

namespace {

inline __m128i Load8(const uint8_t* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}
inline __m128i LoadSums(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

inline void Stream8(uint8_t* p, __m128i v) {
  _mm_stream_si64(reinterpret_cast<long long*>(p), _mm_cvtsi128_si64(_mm_packus_epi16(v, v)));
}

// p1 - 5 p2 + 20 p3 for sums of 8-bit samples.
inline __m128i Taps(__m128i kP1, __m128i kP2, __m128i kP3) {
  const __m128i kT = _mm_sub_epi16(_mm_slli_epi16(kP3, 2), kP2);
  return _mm_add_epi16(kP1, _mm_add_epi16(_mm_slli_epi16(kT, 2), kT));
}

}  // namespace

void HalfPelVerticalRow_mmx(uint8_t* pDst, const uint8_t* pSrc, int16_t* pSum, intptr_t iStride, intptr_t iWidth) {
  const __m128i k16 = _mm_set1_epi16(16);
  do {
    const __m128i kP1 = _mm_add_epi16(Load8(pSrc - 2 * iStride), Load8(pSrc + 3 * iStride));
    const __m128i kP2 = _mm_add_epi16(Load8(pSrc - iStride), Load8(pSrc + 2 * iStride));
    const __m128i kP3 = _mm_add_epi16(Load8(pSrc), Load8(pSrc + iStride));
    const __m128i kV = Taps(kP1, kP2, kP3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pSum), kV);
    Stream8(pDst, _mm_srai_epi16(_mm_add_epi16(kV, k16), 5));
    pDst += 8;
    pSrc += 8;
    pSum += 8;
    iWidth -= 8;
  } while (iWidth > 0);
}

void HalfPelCentreRow_mmx(uint8_t* pDst, const int16_t* pSum, intptr_t iWidth) {
  const __m128i kThree = _mm_set1_epi16(3);
  const __m128i k32 = _mm_set1_epi16(32);
  do {
    const __m128i kP1 = _mm_add_epi16(LoadSums(pSum - 2), LoadSums(pSum + 3));
    const __m128i kP2 = _mm_add_epi16(LoadSums(pSum - 1), LoadSums(pSum + 2));
    const __m128i kP3 = _mm_add_epi16(LoadSums(pSum), LoadSums(pSum + 1));
    // t1 - p2 + p3 can leave 16 bits: its quarter is formed from the
    // quarters and low bits of (t1 - p2) and p3.
    const __m128i kA = _mm_sub_epi16(_mm_srai_epi16(_mm_sub_epi16(kP1, kP2), 2), kP2);
    const __m128i kLow = _mm_srai_epi16(_mm_add_epi16(_mm_and_si128(kA, kThree), _mm_and_si128(kP3, kThree)), 2);
    const __m128i kT2 = _mm_add_epi16(_mm_add_epi16(_mm_srai_epi16(kA, 2), _mm_srai_epi16(kP3, 2)), kLow);
    const __m128i kT3 = _mm_add_epi16(kT2, kP3);
    Stream8(pDst, _mm_srai_epi16(_mm_add_epi16(kT3, k32), 6));
    pDst += 8;
    pSum += 8;
    iWidth -= 8;
  } while (iWidth > 0);
}

void HalfPelHorizontalRow_mmx(uint8_t* pDst, const uint8_t* pSrc, intptr_t iWidth) {
  const __m128i k16 = _mm_set1_epi16(16);
  do {
    const __m128i kP1 = _mm_add_epi16(Load8(pSrc - 2), Load8(pSrc + 3));
    const __m128i kP2 = _mm_add_epi16(Load8(pSrc - 1), Load8(pSrc + 2));
    const __m128i kP3 = _mm_add_epi16(Load8(pSrc), Load8(pSrc + 1));
    Stream8(pDst, _mm_srai_epi16(_mm_add_epi16(Taps(kP1, kP2, kP3), k16), 5));
    pDst += 8;
    pSrc += 8;
    iWidth -= 8;
  } while (iWidth > 0);
}
