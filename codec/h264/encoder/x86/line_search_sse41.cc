// Line searches. The horizontal search runs the eight-position kernel along
// the reference row; positions the kernel does not cover, and runs whose
// costs do not fit 16 bits, are evaluated one by one, in order, so ties keep
// the first position as in the portable routine. The vertical search sums
// each position's block with one whole-row SAD instruction per row (two rows
// per instruction for 8x8 blocks), the source rows held in registers: no
// transposition, and no more instructions than the eight-position kernel
// over transposed blocks would take.
#include <smmintrin.h>

#include <cstddef>
#include <cstring>

#include "codec/h264/common/sample_distortion.h"
#include "codec/h264/encoder/md.h"
#include "codec/h264/encoder/screen_search.h"
#include "codec/h264/encoder/x86/line_search_kernels.h"

namespace VaroEnc {

namespace {

struct SLineScan {
  PSampleSadSatdCostFunc pfSad;
  PLineSadOf8PositionsFunc pfLine;
  const uint16_t* pMvdTable;
  uint32_t uiFixedCost;
  int32_t iLinePred;
  uint32_t uiBest = 0xFFFFFFFFu;
  int32_t iBestPos = 0;

  uint32_t PositionCost(int32_t m) const { return uiFixedCost + pMvdTable[4 * m - iLinePred]; }
  // The eight position costs from m; false when one exceeds 16 bits.
  bool RunCosts(int32_t m, uint16_t c[8]) const {
    for (int32_t i = 0; i < 8; ++i) {
      const uint32_t v = PositionCost(m + i);
      if (v > 0xFFFFu) return false;
      c[i] = static_cast<uint16_t>(v);
    }
    return true;
  }
  void Offer(uint32_t uiCost, int32_t m) {
    if (uiCost < uiBest) {
      uiBest = uiCost;
      iBestPos = m;
    }
  }
  void One(uint8_t* pEnc, int32_t S, uint8_t* pRef, int32_t R, int32_t m) {
    Offer(static_cast<uint32_t>(pfSad(pEnc, S, pRef, R)) + PositionCost(m), m);
  }
  // Eight positions m..m+7 by the kernel at (pEnc, pRef); one by one at
  // (pEncOne, pRefOne(i)) when the costs do not fit.
  template <typename RefAt>
  void Run(uint8_t* pEnc, int32_t iEncStride, uint8_t* pRef, int32_t iRefStride, int32_t m, uint8_t* pEncOne,
           int32_t S, int32_t R, RefAt refOne) {
    alignas(16) uint16_t c[8];
    if (!RunCosts(m, c)) {
      for (int32_t i = 0; i < 8; ++i) One(pEncOne, S, refOne(m + i), R, m + i);
      return;
    }
    int32_t iIndex = 0;
    const uint32_t kuiMin = static_cast<uint32_t>(pfLine(pEnc, iEncStride, pRef, iRefStride, c, &iIndex));
    Offer(kuiMin, m + iIndex);
  }
};

// The source block's rows: sixteen rows of 16 samples, or four pairs of
// 8-sample rows.
template <int32_t n>
struct SBlockRows {
  __m128i v[n == 16 ? 16 : 4];
  SBlockRows(const uint8_t* p, std::ptrdiff_t s) {
    if constexpr (n == 16) {
      for (int32_t r = 0; r < 16; ++r) v[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + r * s));
    } else {
      for (int32_t j = 0; j < 4; ++j) v[j] = Pair(p + 2 * j * s, s);
    }
  }
  static __m128i Pair(const uint8_t* p, std::ptrdiff_t s) {
    return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + s)));
  }
  // SAD against the block at p: reads n samples of each of its n rows.
  uint32_t Sad(const uint8_t* p, std::ptrdiff_t s) const {
    __m128i a = _mm_setzero_si128(), b = _mm_setzero_si128();
    if constexpr (n == 16) {
#pragma GCC unroll 8
      for (int32_t r = 0; r < 16; r += 2, p += 2 * s) {
        a = _mm_add_epi32(a, _mm_sad_epu8(v[r], _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
        b = _mm_add_epi32(b, _mm_sad_epu8(v[r + 1], _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + s))));
      }
    } else {
      a = _mm_add_epi32(_mm_sad_epu8(v[0], Pair(p, s)), _mm_sad_epu8(v[1], Pair(p + 2 * s, s)));
      b = _mm_add_epi32(_mm_sad_epu8(v[2], Pair(p + 4 * s, s)), _mm_sad_epu8(v[3], Pair(p + 6 * s, s)));
    }
    a = _mm_add_epi32(a, b);
    return static_cast<uint32_t>(_mm_cvtsi128_si32(a) + _mm_extract_epi32(a, 2));
  }
};

// Every position of [iMinPos, iMaxPos) by its block SAD; refAt(m) is the
// block of position m.
template <int32_t n, typename RefAt>
void ScanByRows(SLineScan& s, const uint8_t* pEnc, int32_t S, int32_t R, int32_t iMinPos, int32_t iMaxPos,
                RefAt refAt) {
  const SBlockRows<n> kSrc(pEnc, S);
  for (int32_t m = iMinPos; m < iMaxPos; ++m) s.Offer(kSrc.Sad(refAt(m), R) + s.PositionCost(m), m);
}

// The kernel form applies: a 16x16 or 8x8 block with both kernels present.
bool Accelerated(const SVaroFuncPtrList* f, const SBlockMe* pMe) {
  const uint8_t b = pMe->uiBlockSize;
  if (b != BLOCK_16x16 && b != BLOCK_8x8) return false;
  return f->pfSampleSad[b] != nullptr && f->pfLineSadOf8Positions[b == BLOCK_16x16 ? 1 : 0] != nullptr;
}

SLineScan MakeScan(const SVaroFuncPtrList* f, const SBlockMe* pMe, const uint16_t* pMvdTable, bool bVertical) {
  SLineScan s;
  s.pfSad = f->pfSampleSad[pMe->uiBlockSize];
  s.pfLine = f->pfLineSadOf8Positions[pMe->uiBlockSize == BLOCK_16x16 ? 1 : 0];
  s.pMvdTable = pMvdTable;
  s.uiFixedCost = pMvdTable[-(bVertical ? pMe->sMvp.iMvX : pMe->sMvp.iMvY)];
  s.iLinePred = bVertical ? pMe->sMvp.iMvY : pMe->sMvp.iMvX;
  return s;
}

void Finish(SBlockMe* pMe, const SLineScan& s, bool bVertical, int32_t iRefStride) {
  if (s.uiBest >= pMe->uiSadCost) return;
  const int32_t m = s.iBestPos;
  pMe->sMv = bVertical ? SMVUnitXY{0, static_cast<int16_t>(m)} : SMVUnitXY{static_cast<int16_t>(m), 0};
  pMe->pRefMb = pMe->pRefMbAtZero + (bVertical ? static_cast<std::ptrdiff_t>(m) * iRefStride : m);
  pMe->uiSadCost = s.uiBest;
}

}  // namespace

void VaroMeLineSearchHorizontalSse41(SVaroFuncPtrList* f, SBlockMe* pMe, uint16_t* pMvdTable, int32_t S, int32_t R,
                                     int32_t iMinPos, int16_t iMaxPos, bool bVerticalSearch) {
  if (!Accelerated(f, pMe)) {
    VaroMeLineSearch(f, pMe, pMvdTable, S, R, iMinPos, iMaxPos, bVerticalSearch);
    return;
  }
  if (iMinPos >= iMaxPos) return;
  SLineScan s = MakeScan(f, pMe, pMvdTable, false);
  uint8_t* const pRef0 = pMe->pRefMbAtZero;
  auto refAt = [pRef0](int32_t m) { return pRef0 + m; };
  // The kernel reads one sample past its eighth position's block, so a run
  // is taken only when one more position follows it: nothing is read that
  // the portable routine does not read.
  int32_t m = iMinPos;
  for (; m + 8 < iMaxPos; m += 8) s.Run(pMe->pEncMb, S, pRef0 + m, R, m, pMe->pEncMb, S, R, refAt);
  for (; m < iMaxPos; ++m) s.One(pMe->pEncMb, S, refAt(m), R, m);
  Finish(pMe, s, false, R);
}

void VaroMeLineSearchVerticalSse41(SVaroFuncPtrList* f, SBlockMe* pMe, uint16_t* pMvdTable, int32_t S, int32_t R,
                                   int32_t iMinPos, int16_t iMaxPos, bool bVerticalSearch) {
  const int32_t n = pMe->uiBlockSize == BLOCK_16x16 ? 16 : 8;
  if (!Accelerated(f, pMe) || !VaroLineStripFits(iMinPos, iMaxPos, n)) {
    VaroMeLineSearch(f, pMe, pMvdTable, S, R, iMinPos, iMaxPos, bVerticalSearch);
    return;
  }
  if (iMinPos >= iMaxPos) return;
  SLineScan s = MakeScan(f, pMe, pMvdTable, true);
  uint8_t* const pRef0 = pMe->pRefMbAtZero;
  auto refAt = [pRef0, R](int32_t m) { return pRef0 + static_cast<std::ptrdiff_t>(m) * R; };
  if (n == 16) {
    ScanByRows<16>(s, pMe->pEncMb, S, R, iMinPos, iMaxPos, refAt);
  } else {
    ScanByRows<8>(s, pMe->pEncMb, S, R, iMinPos, iMaxPos, refAt);
  }
  Finish(pMe, s, true, R);
}

}  // namespace VaroEnc
