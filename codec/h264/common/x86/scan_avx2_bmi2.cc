// 8x8 statistics with AVX2, 32 levels per register. Uses LZCNT and BMI2.
#include <immintrin.h>

#include "codec/h264/common/x86/recon_kernels.h"

namespace {

// Finds the last non-zero level and a run score of a 64-level block from a 64-bit map, bit i set
// when level i is non-zero. Both kernels pack the levels to bytes and build the map from two
// registers. The finder takes its highest set bit; the score walks the set bits upwards and adds
// this table's weight for the zeros before each one.
constexpr uint8_t kRunWeight8[64] = {3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                     1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// 32 levels as bytes in level order (signed saturation keeps non-zero
// levels non-zero; the lane order is restored).
inline __m256i PackLevels(const int16_t* p) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 16));
  // The pack works per 128-bit half and leaves levels 0..7, 16..23, 8..15, 24..31; swapping the
  // middle quadwords puts them in order.
  return _mm256_permute4x64_epi64(_mm256_packs_epi16(a, b), _MM_SHUFFLE(3, 1, 2, 0));
}

inline uint64_t NonZeroMask64(__m256i lo, __m256i hi) {
  const __m256i zero = _mm256_setzero_si256();
  const uint32_t z0 = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, zero)));
  const uint32_t z1 = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, zero)));
  return ~(static_cast<uint64_t>(z1) << 32 | z0);
}

}  // namespace

int32_t VaroGetLastNonZero64_avx2(const int16_t* pLevel) {
  const uint64_t m = NonZeroMask64(PackLevels(pLevel), PackLevels(pLevel + 32));
  _mm256_zeroupper();
  // LZCNT gives 64 for an empty map, so an all-zero block returns -1.
  return 63 - static_cast<int32_t>(_lzcnt_u64(m));
}

int32_t VaroDecimateScore64_avx2(const int16_t* pLevel) {
  // Any magnitude above 1 (tested before packing, so -32768 counts too).
  const __m256i one = _mm256_set1_epi16(1), minus_one = _mm256_set1_epi16(-1);
  __m256i big = _mm256_setzero_si256();
  for (int i = 0; i < 64; i += 16) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pLevel + i));
    big = _mm256_or_si256(big, _mm256_or_si256(_mm256_cmpgt_epi16(c, one), _mm256_cmpgt_epi16(minus_one, c)));
  }
  const bool kbBig = !_mm256_testz_si256(big, big);
  uint64_t m = kbBig ? 0 : NonZeroMask64(PackLevels(pLevel), PackLevels(pLevel + 32));
  _mm256_zeroupper();
  if (kbBig) return 9;
  int32_t iScore = 0;
  while (m != 0) {
    const uint64_t run = static_cast<uint64_t>(__builtin_ctzll(m));
    iScore += kRunWeight8[run];
    // Weights are never negative, so the result is settled here: levels 0 and 2 give 3 + 3 = 6 and
    // return 9, levels 0 and 5 give 3 + 2 = 5.
    if (iScore >= 6) return 9;
    // Two shifts because run is 63 when level 63 stands alone, and one shift by 64 is undefined.
    m = (m >> run) >> 1;  // SHRX with BMI2
  }
  return iScore;
}
