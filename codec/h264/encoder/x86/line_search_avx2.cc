// Line searches that skip positions by a lower bound. The sums of the lines
// across the search direction (the rows of a vertical search, the columns
// of a horizontal one) bound each block SAD from below:
//   SAD(m) >= sum over k of |source line k - reference line m + k|.
// Per run of at most 1024 positions the bound plus the vector cost is
// formed for every position; the position with the lowest bound is summed
// first, then in order every position whose bound does not exceed the best
// cost found. Ties keep the first position, so the result is exactly that
// of VaroMeLineSearch. Every block the bound reads lies inside the blocks
// that routine reads.
#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "codec/h264/encoder/md.h"
#include "codec/h264/encoder/screen_search.h"
#include "codec/h264/encoder/x86/line_search_kernels.h"

namespace VaroEnc {

namespace {

constexpr int32_t kRun = kLineStripMaxPositions;

inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i Load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline __m256i Two16(const uint8_t* a, const uint8_t* b) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(Load16(a)), Load16(b), 1);
}
inline __m128i Two8(const uint8_t* a, const uint8_t* b) {
  return _mm_castpd_si128(_mm_loadh_pd(_mm_castsi128_pd(Load8(a)), reinterpret_cast<const double*>(b)));
}

// The source block of n x n samples, held for whole-block SADs that read
// exactly n samples of each of n reference rows.
template <int32_t n>
struct SLineBlock;

// A 16x16 source block: two rows per register.
template <>
struct SLineBlock<16> {
  __m256i v[8];
  SLineBlock(const uint8_t* p, std::ptrdiff_t s) {
    for (int32_t j = 0; j < 8; ++j) v[j] = Two16(p + 2 * j * s, p + (2 * j + 1) * s);
  }
  uint32_t Sad(const uint8_t* p, std::ptrdiff_t s) const {
    __m256i a = _mm256_sad_epu8(v[0], Two16(p, p + s));
    __m256i b = _mm256_sad_epu8(v[1], Two16(p + 2 * s, p + 3 * s));
#pragma GCC unroll 4
    for (int32_t j = 2; j < 8; j += 2) {
      a = _mm256_add_epi32(a, _mm256_sad_epu8(v[j], Two16(p + 2 * j * s, p + (2 * j + 1) * s)));
      b = _mm256_add_epi32(b, _mm256_sad_epu8(v[j + 1], Two16(p + (2 * j + 2) * s, p + (2 * j + 3) * s)));
    }
    a = _mm256_add_epi32(a, b);
    const __m128i c = _mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(c) + _mm_extract_epi32(c, 2));
  }
};

// An 8x8 source block: two rows per register.
template <>
struct SLineBlock<8> {
  __m128i v[4];
  SLineBlock(const uint8_t* p, std::ptrdiff_t s) {
    for (int32_t j = 0; j < 4; ++j) v[j] = Two8(p + 2 * j * s, p + (2 * j + 1) * s);
  }
  uint32_t Sad(const uint8_t* p, std::ptrdiff_t s) const {
    const __m128i a = _mm_add_epi32(_mm_sad_epu8(v[0], Two8(p, p + s)), _mm_sad_epu8(v[1], Two8(p + 2 * s, p + 3 * s)));
    const __m128i b =
        _mm_add_epi32(_mm_sad_epu8(v[2], Two8(p + 4 * s, p + 5 * s)), _mm_sad_epu8(v[3], Two8(p + 6 * s, p + 7 * s)));
    const __m128i c = _mm_add_epi32(a, b);
    return static_cast<uint32_t>(_mm_cvtsi128_si32(c) + _mm_extract_epi32(c, 2));
  }
};

// Sum of the first n samples of a row.
template <int32_t n>
inline uint16_t RowSum(const uint8_t* p) {
  const __m128i s = _mm_sad_epu8(n == 16 ? Load16(p) : Load8(p), _mm_setzero_si128());
  return static_cast<uint16_t>(_mm_cvtsi128_si32(_mm_add_epi32(s, _mm_srli_si128(s, 8))));
}

// pOut[i] = sum of the first n samples of row i, for iRows rows.
template <int32_t n>
void RowSums(const uint8_t* p, std::ptrdiff_t s, int32_t iRows, uint16_t* pOut) {
  const __m256i z = _mm256_setzero_si256();
  int32_t i = 0;
  for (; i + 8 <= iRows; i += 8, p += 8 * s) {
    __m256i r;
    if constexpr (n == 16) {
      // Lane 0 rows 0..3, lane 1 rows 4..7; each row gives two partial sums.
      const __m256i a = _mm256_sad_epu8(Two16(p, p + 4 * s), z);
      const __m256i b = _mm256_sad_epu8(Two16(p + s, p + 5 * s), z);
      const __m256i c = _mm256_sad_epu8(Two16(p + 2 * s, p + 6 * s), z);
      const __m256i d = _mm256_sad_epu8(Two16(p + 3 * s, p + 7 * s), z);
      const __m256i ab = _mm256_or_si256(a, _mm256_slli_epi64(b, 32));
      const __m256i cd = _mm256_or_si256(c, _mm256_slli_epi64(d, 32));
      r = _mm256_add_epi32(_mm256_unpacklo_epi64(ab, cd), _mm256_unpackhi_epi64(ab, cd));
    } else {
      const __m256i a = _mm256_sad_epu8(
          _mm256_inserti128_si256(_mm256_castsi128_si256(Two8(p, p + s)), Two8(p + 4 * s, p + 5 * s), 1), z);
      const __m256i b = _mm256_sad_epu8(
          _mm256_inserti128_si256(_mm256_castsi128_si256(Two8(p + 2 * s, p + 3 * s)), Two8(p + 6 * s, p + 7 * s), 1),
          z);
      r = _mm256_unpacklo_epi64(_mm256_shuffle_epi32(a, 0x08), _mm256_shuffle_epi32(b, 0x08));
    }
    const __m256i w = _mm256_permute4x64_epi64(_mm256_packus_epi32(r, r), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + i), _mm256_castsi256_si128(w));
  }
  for (; i < iRows; ++i, p += s) pOut[i] = RowSum<n>(p);
}

// pOut[i] = sum of column i over n rows, for iCols columns.
template <int32_t n>
void ColumnSums(const uint8_t* p, std::ptrdiff_t s, int32_t iCols, uint16_t* pOut) {
  int32_t i = 0;
  for (; i + 16 <= iCols; i += 16) {
    __m256i acc = _mm256_setzero_si256();
#pragma GCC unroll 16
    for (int32_t r = 0; r < n; ++r) acc = _mm256_add_epi16(acc, _mm256_cvtepu8_epi16(Load16(p + r * s + i)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pOut + i), acc);
  }
  for (; i < iCols; ++i) {
    uint32_t v = 0;
    for (int32_t r = 0; r < n; ++r) v += p[r * s + i];
    pOut[i] = static_cast<uint16_t>(v);
  }
}

struct SLineBest {
  uint32_t uiCost = 0xFFFFFFFFu;
  int32_t iPos = 0;
};

// One run of iCount <= kRun positions from m0. pLines holds the iCount + n - 1
// reference line sums from the first position on (zero or stale entries
// after them up to kRun + 96), pSrcLines the n source line sums; blockAt(m)
// is the block of position m. Positions whose cost cannot fall below uiLimit
// are skipped, as they cannot change the record.
template <int32_t n, typename BlockAt>
void SearchRun(const SLineBlock<n>& kSrc, std::ptrdiff_t R, const uint16_t* pLines, const uint16_t* pSrcLines,
               const uint16_t* pMvdTable, uint32_t uiFixedCost, int32_t iLinePred, int32_t m0, int32_t iCount,
               uint32_t uiLimit, BlockAt blockAt, SLineBest* pBest) {
  if (uiLimit == 0) return;
  // The bounds of 16 positions at a time in 16-bit lanes (at most
  // n x 255 x n).
  alignas(32) uint16_t uiBound[kRun + 16];
  alignas(32) int16_t iSrc[n][16];
  for (int32_t k = 0; k < n; ++k)
    _mm256_store_si256(reinterpret_cast<__m256i*>(iSrc[k]), _mm256_set1_epi16(static_cast<int16_t>(pSrcLines[k])));
  const __m256i kLane = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  __m256i vMin = _mm256_set1_epi16(-1);
  for (int32_t i = 0; i < iCount; i += 16) {
    __m256i b = _mm256_setzero_si256();
#pragma GCC unroll 16
    for (int32_t k = 0; k < n; ++k) {
      const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pLines + i + k));
      b = _mm256_add_epi16(
          b, _mm256_abs_epi16(_mm256_sub_epi16(l, _mm256_load_si256(reinterpret_cast<const __m256i*>(iSrc[k])))));
    }
    // Lanes past the run never win the seed.
    b = _mm256_or_si256(b, _mm256_cmpgt_epi16(kLane, _mm256_set1_epi16(static_cast<int16_t>(iCount - i - 1))));
    _mm256_store_si256(reinterpret_cast<__m256i*>(uiBound + i), b);
    vMin = _mm256_min_epu16(vMin, b);
  }
  __m128i m8 = _mm_min_epu16(_mm256_castsi256_si128(vMin), _mm256_extracti128_si256(vMin, 1));
  m8 = _mm_minpos_epu16(m8);
  const uint16_t kuiMinBound = static_cast<uint16_t>(_mm_cvtsi128_si32(m8));
  auto positionCost = [&](int32_t i) { return uiFixedCost + pMvdTable[4 * (m0 + i) - iLinePred]; };
  uint32_t uiCut = std::min(pBest->uiCost, uiLimit - 1);
  if (kuiMinBound > uiCut) return;
  // The best so far in registers.
  uint32_t uiBest = pBest->uiCost;
  int32_t iBest = pBest->iPos;
  // The position of the lowest SAD bound first (on the tight bound, mostly
  // the best one).
  int32_t iSeed = 0;
  const __m256i kMinV = _mm256_set1_epi16(static_cast<int16_t>(kuiMinBound));
  for (;; iSeed += 16) {
    const uint32_t kuiEq = static_cast<uint32_t>(_mm256_movemask_epi8(
        _mm256_cmpeq_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(uiBound + iSeed)), kMinV)));
    if (kuiEq != 0) {
      iSeed += __builtin_ctz(kuiEq) / 2;
      break;
    }
  }
  auto evaluate = [&](int32_t i) {
    const uint32_t c = kSrc.Sad(blockAt(m0 + i), R) + positionCost(i);
    // First position wins on ties.
    if (c < uiBest || (c == uiBest && m0 + i < iBest)) {
      uiBest = c;
      iBest = m0 + i;
      uiCut = std::min(c, uiCut);
    }
  };
  evaluate(iSeed);
  for (int32_t i = 0; i < iCount; i += 16) {
    const __m256i b = _mm256_load_si256(reinterpret_cast<const __m256i*>(uiBound + i));
    const __m256i kCut = _mm256_set1_epi16(static_cast<int16_t>(std::min<uint32_t>(uiCut, 0xFFFF)));
    uint32_t uiMask =
        static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(_mm256_min_epu16(b, kCut), b))) & 0x55555555u;
    if (iCount - i < 16) uiMask &= (1u << (2 * (iCount - i))) - 1;
    while (uiMask != 0) {
      const int32_t t = i + __builtin_ctz(uiMask) / 2;
      uiMask &= uiMask - 1;
      if (t == iSeed || uiBound[t] + positionCost(t) > uiCut) continue;
      evaluate(t);
    }
  }
  pBest->uiCost = uiBest;
  pBest->iPos = iBest;
}

bool Accelerated(const SVaroFuncPtrList* f, const SBlockMe* pMe) {
  const uint8_t b = pMe->uiBlockSize;
  return (b == BLOCK_16x16 || b == BLOCK_8x8) && f->pfSampleSad[b] != nullptr;
}

template <int32_t n, bool kbVertical>
void Search(SBlockMe* pMe, const uint16_t* pMvdTable, int32_t S, int32_t R, int32_t iMinPos, int32_t iMaxPos) {
  const SLineBlock<n> kSrc(pMe->pEncMb, S);
  uint16_t uiSrcLines[n];
  if constexpr (kbVertical) {
    for (int32_t k = 0; k < n; ++k) uiSrcLines[k] = RowSum<n>(pMe->pEncMb + static_cast<std::ptrdiff_t>(k) * S);
  } else {
    for (int32_t k = 0; k < n; ++k) {
      uint32_t v = 0;
      for (int32_t r = 0; r < n; ++r) v += pMe->pEncMb[static_cast<std::ptrdiff_t>(r) * S + k];
      uiSrcLines[k] = static_cast<uint16_t>(v);
    }
  }
  const uint32_t kuiFixedCost = pMvdTable[-(kbVertical ? pMe->sMvp.iMvX : pMe->sMvp.iMvY)];
  const int32_t kiLinePred = kbVertical ? pMe->sMvp.iMvY : pMe->sMvp.iMvX;
  uint8_t* const pRef0 = pMe->pRefMbAtZero;
  auto blockAt = [pRef0, R](int32_t m) {
    return pRef0 + (kbVertical ? static_cast<std::ptrdiff_t>(m) * R : static_cast<std::ptrdiff_t>(m));
  };
  alignas(32) uint16_t uiLines[kRun + 96] = {};
  SLineBest best;
  for (int32_t m0 = iMinPos; m0 < iMaxPos; m0 += kRun) {
    const int32_t kiCount = std::min(iMaxPos - m0, kRun);
    if constexpr (kbVertical) {
      RowSums<n>(blockAt(m0), R, kiCount + n - 1, uiLines);
    } else {
      ColumnSums<n>(blockAt(m0), R, kiCount + n - 1, uiLines);
    }
    SearchRun<n>(kSrc, R, uiLines, uiSrcLines, pMvdTable, kuiFixedCost, kiLinePred, m0, kiCount, pMe->uiSadCost,
                 blockAt, &best);
  }
  if (best.uiCost >= pMe->uiSadCost) return;
  const int32_t m = best.iPos;
  pMe->sMv = kbVertical ? SMVUnitXY{0, static_cast<int16_t>(m)} : SMVUnitXY{static_cast<int16_t>(m), 0};
  pMe->pRefMb = blockAt(m);
  pMe->uiSadCost = best.uiCost;
}

template <bool kbVertical>
void LineSearchAvx2(SVaroFuncPtrList* f, SBlockMe* pMe, uint16_t* pMvdTable, int32_t S, int32_t R, int32_t iMinPos,
                    int16_t iMaxPos, bool bVerticalSearch) {
  if (!Accelerated(f, pMe)) {
    VaroMeLineSearch(f, pMe, pMvdTable, S, R, iMinPos, iMaxPos, bVerticalSearch);
    return;
  }
  if (iMinPos >= iMaxPos) return;
  if (pMe->uiBlockSize == BLOCK_16x16) {
    Search<16, kbVertical>(pMe, pMvdTable, S, R, iMinPos, iMaxPos);
  } else {
    Search<8, kbVertical>(pMe, pMvdTable, S, R, iMinPos, iMaxPos);
  }
}

}  // namespace

void VaroMeLineSearchVerticalAvx2(SVaroFuncPtrList* f, SBlockMe* pMe, uint16_t* pMvdTable, int32_t S, int32_t R,
                                  int32_t iMinPos, int16_t iMaxPos, bool bVerticalSearch) {
  LineSearchAvx2<true>(f, pMe, pMvdTable, S, R, iMinPos, iMaxPos, bVerticalSearch);
}

void VaroMeLineSearchHorizontalAvx2(SVaroFuncPtrList* f, SBlockMe* pMe, uint16_t* pMvdTable, int32_t S, int32_t R,
                                    int32_t iMinPos, int16_t iMaxPos, bool bVerticalSearch) {
  LineSearchAvx2<false>(f, pMe, pMvdTable, S, R, iMinPos, iMaxPos, bVerticalSearch);
}

}  // namespace VaroEnc
