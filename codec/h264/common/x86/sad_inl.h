#pragma once
// Helpers of the SAD kernels, compiled with the flags of the including unit
// (internal linkage). Partial sums go to 32-bit lanes, so nothing can wrap.
#include <emmintrin.h>
#if defined(__SSE3__)
#include <pmmintrin.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

inline __m128i Load4(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}
inline __m128i Load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Loads of one row group of a w-wide block: 16-wide one row, 8-wide rows r
// and r + 1 in the two halves, 4-wide rows r and r + 1 in the low half.
template <int32_t kWidth, bool kLddqu = false>
inline __m128i LoadRows(const uint8_t* p, std::ptrdiff_t s) {
  if constexpr (kWidth == 16) {
#if defined(__SSE3__)
    if constexpr (kLddqu) return _mm_lddqu_si128(reinterpret_cast<const __m128i*>(p));
#endif
    return Load16(p);
  } else if constexpr (kWidth == 8) {
    return _mm_unpacklo_epi64(Load8(p), Load8(p + s));
  } else {
    return _mm_unpacklo_epi32(Load4(p), Load4(p + s));
  }
}
template <int32_t kWidth>
constexpr int32_t RowsPerLoad() {
  return kWidth == 16 ? 1 : 2;
}

// Total of a vector of two 64-bit partial sums (as _mm_sad_epu8 leaves).
inline int32_t FoldSad(__m128i v) { return _mm_cvtsi128_si32(_mm_add_epi32(v, _mm_unpackhi_epi64(v, v))); }

template <int32_t kWidth, int32_t kHeight, bool kLddqu = false>
inline int32_t SadBlock(const uint8_t* a, std::ptrdiff_t sa, const uint8_t* b, std::ptrdiff_t sb) {
  constexpr int32_t kStep = RowsPerLoad<kWidth>();
  __m128i acc = _mm_setzero_si128();
#pragma GCC unroll 16
  for (int32_t y = 0; y < kHeight; y += kStep)
    acc = _mm_add_epi32(acc, _mm_sad_epu8(LoadRows<kWidth>(a + y * sa, sa), LoadRows<kWidth, kLddqu>(b + y * sb, sb)));
  return FoldSad(acc);
}

// SADs of a packed source (stride 16) against kRefs references.
template <int32_t kWidth, int32_t kHeight, int32_t kRefs, bool kLddqu = false>
inline void SadRefs(const uint8_t* src, const uint8_t* const* refs, std::ptrdiff_t s, __m128i* acc) {
  constexpr int32_t kStep = RowsPerLoad<kWidth>();
  for (int32_t k = 0; k < kRefs; ++k) acc[k] = _mm_setzero_si128();
#pragma GCC unroll 16
  for (int32_t y = 0; y < kHeight; y += kStep) {
    const __m128i vSrc = LoadRows<kWidth>(src + 16 * y, 16);
#pragma GCC unroll 4
    for (int32_t k = 0; k < kRefs; ++k)
      acc[k] = _mm_add_epi32(acc[k], _mm_sad_epu8(vSrc, LoadRows<kWidth, kLddqu>(refs[k] + y * s, s)));
  }
}

// Entries 0..kRefs-1 of the outputs, each folded.
template <int32_t kRefs>
inline void StoreEach(const __m128i* acc, int32_t* pOut) {
  for (int32_t k = 0; k < kRefs; ++k) pOut[k] = FoldSad(acc[k]);
}

// Four folded totals in one 16-byte store (unaligned).
inline void StoreFour(__m128i a0, __m128i a1, __m128i a2, __m128i a3, int32_t* pOut) {
  // Lanes 0 and 2 of each accumulator hold its partial sums.
  const __m128i lo01 = _mm_unpacklo_epi32(a0, a1), hi01 = _mm_unpackhi_epi32(a0, a1);
  const __m128i lo23 = _mm_unpacklo_epi32(a2, a3), hi23 = _mm_unpackhi_epi32(a2, a3);
  const __m128i s01 = _mm_add_epi32(lo01, hi01);  // a0, a1 in lanes 0, 1
  const __m128i s23 = _mm_add_epi32(lo23, hi23);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut), _mm_unpacklo_epi64(s01, s23));
}

// The 8 samples of a row that starts m (1..7) bytes past the 8-byte word
// at p, from the two words at p and p + 8.
inline __m128i RealignRow8(const uint8_t* p, __m128i vShiftRight, __m128i vShiftLeft) {
  return _mm_or_si128(_mm_srl_epi64(Load8(p), vShiftRight), _mm_sll_epi64(Load8(p + 8), vShiftLeft));
}

// SAD of an 8-wide block whose second block starts m bytes past `base`,
// every row rebuilt from two 8-byte words.
template <int32_t kHeight>
inline int32_t SadRealigned8(const uint8_t* a, std::ptrdiff_t sa, const uint8_t* base, std::ptrdiff_t sb,
                             int32_t m) {
  const __m128i vR = _mm_cvtsi32_si128(8 * m), vL = _mm_cvtsi32_si128(64 - 8 * m);
  __m128i acc = _mm_setzero_si128();
#pragma GCC unroll 16
  for (int32_t y = 0; y < kHeight; y += 2) {
    const __m128i b = _mm_unpacklo_epi64(RealignRow8(base + y * sb, vR, vL), RealignRow8(base + (y + 1) * sb, vR, vL));
    acc = _mm_add_epi32(acc, _mm_sad_epu8(LoadRows<8>(a + y * sa, sa), b));
  }
  return FoldSad(acc);
}

}  // namespace
