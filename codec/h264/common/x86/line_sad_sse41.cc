// Eight-position line SADs on the multiple-SAD instruction.
#include <smmintrin.h>

#include <cstddef>
#include <cstring>

#include "codec/h264/common/x86/line_sad_kernels.h"

namespace {

// Finds the cheapest of eight neighbouring reference positions for a block. EightSads sums
// absolute differences for the eight offsets side by side in 16-bit lanes, LineSad widens these,
// adds the costs and reduces them to a minimum and its index, and the exported functions only fix
// the block size. The loaders accept unaligned addresses and read just 16, 8 or 4 bytes.
inline __m128i L16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i L8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline __m128i L4(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}

// Eight SADs in 16-bit lanes (at most 64 x 1020, no wrap).
template <int32_t kW, int32_t kH>
inline __m128i EightSads(const uint8_t* pEnc, std::ptrdiff_t se, const uint8_t* pRef, std::ptrdiff_t sr) {
  __m128i acc = _mm_setzero_si128();
#pragma GCC unroll 16
  for (int32_t y = 0; y < kH; ++y, pEnc += se, pRef += sr) {
    const __m128i r0 = L16(pRef);
    if constexpr (kW == 4) {
      acc = _mm_add_epi16(acc, _mm_mpsadbw_epu8(r0, L4(pEnc), 0));
    } else if constexpr (kW == 8) {
      const __m128i s = L8(pEnc);
      // In the selector, bits 0-1 pick a 4-byte group of the source and bit 2 starts the reference
      // 4 bytes later. Selector 5 therefore pairs source bytes 4..7 with reference offsets 4..11.
      acc = _mm_add_epi16(acc, _mm_mpsadbw_epu8(r0, s, 0));
      acc = _mm_add_epi16(acc, _mm_mpsadbw_epu8(r0, s, 5));
    } else {
      const __m128i s = L16(pEnc);
      // The right half needs reference bytes up to 22, beyond r0, so it works from a second load
      // at +8: selectors 2 and 7 pair source groups 2 and 3 with reference bytes 8 and 12 onward.
      const __m128i r8 = L16(pRef + 8);
      acc = _mm_add_epi16(acc, _mm_mpsadbw_epu8(r0, s, 0));
      acc = _mm_add_epi16(acc, _mm_mpsadbw_epu8(r0, s, 5));
      acc = _mm_add_epi16(acc, _mm_mpsadbw_epu8(r8, s, 2));
      acc = _mm_add_epi16(acc, _mm_mpsadbw_epu8(r8, s, 7));
    }
  }
  return acc;
}

template <int32_t kW, int32_t kH>
int32_t LineSad(uint8_t* pEnc, int32_t iEncStride, uint8_t* pRef, int32_t iRefStride, uint16_t* pCost,
                int32_t* pIndexMin) {
  const __m128i sads = EightSads<kW, kH>(pEnc, iEncStride, pRef, iRefStride);
  const __m128i costs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pCost));
  const __m128i zero = _mm_setzero_si128();
  // Widened before adding, since 65280 + 65535 = 130815 does not fit 16 bits.
  const __m128i lo = _mm_add_epi32(_mm_unpacklo_epi16(sads, zero), _mm_unpacklo_epi16(costs, zero));
  const __m128i hi = _mm_add_epi32(_mm_unpackhi_epi16(sads, zero), _mm_unpackhi_epi16(costs, zero));
  __m128i m = _mm_min_epu32(lo, hi);
  // Swapping halves, then neighbours, leaves the minimum in all four lanes, which the comparisons
  // below need.
  m = _mm_min_epu32(m, _mm_shuffle_epi32(m, 0x4E));
  m = _mm_min_epu32(m, _mm_shuffle_epi32(m, 0xB1));
  // Bit i is set where offset i equals the minimum. At least one lane matches, so the mask is
  // nonzero as the bit scan requires, and its lowest set bit is the first offset: a mask of 0b1010
  // gives 1.
  const uint32_t kuiMask = static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(lo, m)))) |
                           static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(hi, m)))) << 4;
  *pIndexMin = __builtin_ctz(kuiMask);
  return _mm_cvtsi128_si32(m);
}

}  // namespace

LUMEN_LINE_SAD(LineSad16x16_sse41) { return LineSad<16, 16>(pEnc, iEncStride, pRef, iRefStride, pCost, pIndexMin); }
LUMEN_LINE_SAD(LineSad8x8_sse41) { return LineSad<8, 8>(pEnc, iEncStride, pRef, iRefStride, pCost, pIndexMin); }
LUMEN_LINE_SAD(LineSad8x4_sse41) { return LineSad<8, 4>(pEnc, iEncStride, pRef, iRefStride, pCost, pIndexMin); }
LUMEN_LINE_SAD(LineSad4x8_sse41) { return LineSad<4, 8>(pEnc, iEncStride, pRef, iRefStride, pCost, pIndexMin); }
LUMEN_LINE_SAD(LineSad4x4_sse41) { return LineSad<4, 4>(pEnc, iEncStride, pRef, iRefStride, pCost, pIndexMin); }
