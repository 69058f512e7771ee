#pragma once
// Frame-wide block sums, eight positions per step, over a row-sum kernel
// supplied by the instruction-set file. Row y of features is the row above
// plus the n-sample sums of the entering row minus those of the leaving row;
// 16-bit lanes wrap, which is exact since every feature fits 16 bits.
#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

namespace VaroEnc {
// Internal linkage: each instruction-set file keeps its own copy.
namespace {
namespace feature_detail {

// Stores eight features and adds them to their counters; eight equal ones
// (flat areas) take one addition instead of a chain of eight. The counter
// indices come from the register in two 64-bit halves, not reloaded from
// the features just stored.
inline void CountEight(__m128i f, uint16_t* pOut, uint32_t* pTimes) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut), f);
  const __m128i kFirst = _mm_shuffle_epi32(_mm_shufflelo_epi16(f, 0), 0);
  const uint64_t kuiLow = static_cast<uint64_t>(_mm_cvtsi128_si64(f));
  if (_mm_movemask_epi8(_mm_cmpeq_epi16(f, kFirst)) == 0xFFFF) {
    pTimes[kuiLow & 0xFFFF] += 8;
    return;
  }
  const uint64_t kuiHigh = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(f, f)));
  ++pTimes[kuiLow & 0xFFFF];
  ++pTimes[(kuiLow >> 16) & 0xFFFF];
  ++pTimes[(kuiLow >> 32) & 0xFFFF];
  ++pTimes[kuiLow >> 48];
  ++pTimes[kuiHigh & 0xFFFF];
  ++pTimes[(kuiHigh >> 16) & 0xFFFF];
  ++pTimes[(kuiHigh >> 32) & 0xFFFF];
  ++pTimes[kuiHigh >> 48];
}

template <int32_t n>
inline uint32_t ScalarRowSum(const uint8_t* p) {
  uint32_t s = 0;
  for (int32_t k = 0; k < n; ++k) s += p[k];
  return s;
}

// RowSums8(p) gives in 16-bit lanes the sums of p[i .. i + n - 1], i = 0..7,
// reading p[0 .. n + 7] and nothing further.
template <int32_t n, __m128i (*RowSums8)(const uint8_t*)>
void SumOfBlockOfFrame(const uint8_t* pRef, int32_t iWidth, int32_t iHeight, int32_t iStride, uint16_t* pFeature,
                       uint32_t* pTimes) {
  if (iWidth <= 0 || iHeight <= 0) return;
  const int32_t kiVec = iWidth & ~7;
  const std::ptrdiff_t kiStride = iStride;
  // First row: n row sums per position.
  for (int32_t x = 0; x < kiVec; x += 8) {
    __m128i f = _mm_setzero_si128();
    for (int32_t k = 0; k < n; ++k) f = _mm_add_epi16(f, RowSums8(pRef + k * kiStride + x));
    CountEight(f, pFeature + x, pTimes);
  }
  for (int32_t x = kiVec; x < iWidth; ++x) {
    uint32_t f = 0;
    for (int32_t k = 0; k < n; ++k) f += ScalarRowSum<n>(pRef + k * kiStride + x);
    pFeature[x] = static_cast<uint16_t>(f);
    ++pTimes[f];
  }
  for (int32_t y = 1; y < iHeight; ++y) {
    const uint8_t* kpOld = pRef + (y - 1) * kiStride;
    const uint8_t* kpNew = pRef + (y + n - 1) * kiStride;
    const uint16_t* kpAbove = pFeature + static_cast<std::ptrdiff_t>(y - 1) * iWidth;
    uint16_t* pRow = pFeature + static_cast<std::ptrdiff_t>(y) * iWidth;
    for (int32_t x = 0; x < kiVec; x += 8) {
      const __m128i above = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kpAbove + x));
      const __m128i f = _mm_sub_epi16(_mm_add_epi16(above, RowSums8(kpNew + x)), RowSums8(kpOld + x));
      CountEight(f, pRow + x, pTimes);
    }
    for (int32_t x = kiVec; x < iWidth; ++x) {
      const uint32_t f = kpAbove[x] + ScalarRowSum<n>(kpNew + x) - ScalarRowSum<n>(kpOld + x);
      pRow[x] = static_cast<uint16_t>(f);
      ++pTimes[static_cast<uint16_t>(f)];
    }
  }
}

}  // namespace feature_detail
}  // namespace
}  // namespace VaroEnc
