#pragma once
// The partition mask on one vector of four SADs; `Square` keeps the low 32
// bits of each lane's square. Compiled with the including unit's flags.
#include <emmintrin.h>

#include <cstdint>

namespace {

template <class Square>
inline uint8_t PartitionMask(const int32_t* pSad8x8, Square square) {
  const __m128i kSad = _mm_load_si128(reinterpret_cast<const __m128i*>(pSad8x8));
  // T in every lane by two shuffle-and-add steps.
  __m128i t = _mm_add_epi32(kSad, _mm_shuffle_epi32(kSad, 0x4E));
  t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0xB1));
  const __m128i kMean = _mm_srai_epi32(t, 2);
  const __m128i kDiff = _mm_sub_epi32(_mm_srai_epi32(kSad, 6), _mm_srai_epi32(kMean, 6));
  __m128i v = square(kDiff);
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
  if (static_cast<uint32_t>(_mm_cvtsi128_si32(v)) < 20u) return 15;
  // Lanes in reverse order: s0 gives bit 3.
  const __m128i kAbove = _mm_cmpgt_epi32(_mm_shuffle_epi32(kSad, 0x1B), kMean);
  return static_cast<uint8_t>(_mm_movemask_ps(_mm_castsi128_ps(kAbove)));
}

}  // namespace
