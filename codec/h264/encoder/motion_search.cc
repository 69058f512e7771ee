/*
 * Finds the motion vector of one block: the start is the cheapest of the predictor, the slice's
 * candidates and, with quarter-sample starts, zero; an integer search and a sub-sample or SATD
 * stage follow. All stages share SBlockMe, where sMv, pRefMb and the costs must stay in step. The
 * integer searches leave sMv in whole samples and VaroMeSearch then multiplies it by 4, since the
 * SATD and refinement stages expect quarter samples. The setup functions at the end choose which
 * searches and cost hooks the function table holds, so they must run before a search.
 */
#include "codec/h264/encoder/motion_search.h"

#include <algorithm>

#include "codec/h264/common/dispatch_registry.h"
#include "codec/h264/encoder/feature_search.h"
#include "codec/h264/encoder/md.h"
#include "codec/h264/encoder/screen_search.h"
#include "codec/h264/encoder/slice.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/sub_pel_refine.h"

namespace VaroEnc {

// The values double every six entries: entry 0 is 10, entry 6 is 20, entry 12 is 40.
const uint32_t g_kiQpToQstep16[52] = {
    10,  11,  13,  14,  16,  18,  20,  22,  26,  28,  32,  36,  40,   44,   52,   56,   64,   72,
    80,  88,  104, 112, 128, 144, 160, 176, 208, 224, 256, 288, 320,  352,  416,  448,  512,  576,
    640, 704, 832, 896, 1024, 1152, 1280, 1408, 1664, 1792, 2048, 2304, 2560, 2816, 3328, 3584,
};

namespace {

// Indexed by uiBlockSize. 4x4 sits at index 4, before 8x4 and 4x8, and kShift in
// VaroInitMeThresholds relies on the same order.
constexpr int32_t kBlockW[7] = {16, 16, 8, 8, 4, 8, 4};
constexpr int32_t kBlockH[7] = {16, 8, 16, 8, 4, 4, 8};

// The table is indexed by the signed difference from the predictor in quarter samples, so
// pMvdCostTable must point at the zero-difference entry with valid entries on both sides. With a
// predictor x of 6, a vector x of 4 reads entry -2.
inline uint32_t MvCostQ(const SBlockMe* pMe, int32_t iMvX, int32_t iMvY) {
  return static_cast<uint32_t>(pMe->pMvdCostTable[iMvX - pMe->sMvp.iMvX]) +
         pMe->pMvdCostTable[iMvY - pMe->sMvp.iMvY];
}
inline uint32_t MvCostI(const SBlockMe* pMe, int32_t x, int32_t y) { return MvCostQ(pMe, 4 * x, 4 * y); }

// Block copy means that the reference is the picture being reconstructed, hence the comparison of
// the two macroblock pointers.
inline bool UsesBlockCopy(const SBlockMe* pMe, const SSlice* pSlice) {
  return pSlice->bEnableIBC && pSlice->sMbCache.pRefMb[0] == pSlice->sMbCache.pDecMb[0] && pMe->bIbcRef;
}

// A displacement usable for intra block copy: wholly above, or left and not below.
inline bool IbcValid(int32_t dx, int32_t dy) { return dy <= -16 || (dx <= -16 && dy <= 0); }

// The maximum is exclusive here although the start vectors are clamped to it inclusively, so a
// search whose centre lies on the maximum stops there.
inline bool InsideHalfOpen(int32_t x, int32_t y, SMVUnitXY kMin, SMVUnitXY kMax) {
  return x >= kMin.iMvX && x < kMax.iMvX && y >= kMin.iMvY && y < kMax.iMvY;
}

// The limits are in whole samples; quarter-sample code multiplies them by 4.
void Window(const SBlockMe* pMe, const SSlice* pSlice, SMVUnitXY* pMin, SMVUnitXY* pMax) {
  if (UsesBlockCopy(pMe, pSlice)) {
    *pMin = pSlice->sIbcMvMin;
    *pMax = pSlice->sIbcMvMax;
  } else {
    *pMin = pSlice->sMvMin;
    *pMax = pSlice->sMvMax;
  }
}

// x is in the low half and y in the high half, both signed: 0xFFFC0008 gives (8, -4).
inline SMVUnitXY Unpack(uint32_t v) {
  return SMVUnitXY{static_cast<int16_t>(v & 0xFFFF), static_cast<int16_t>(v >> 16)};
}

int32_t RefStrideOf(const SDqLayer* pLayer) {
  return pLayer->pRefPic != nullptr ? pLayer->pRefPic->iLineSize[0] : pLayer->iCsStride[0];
}

}  // namespace

void VaroMeSearch(sVaroEncCtx* pCtx, SVaroFuncPtrList* f, SDqLayer* pCurLayer, SBlockMe* pMe, SSlice* pSlice) {
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  const int32_t L = kpParam->iSubPelRefine;
  const bool kbSubPel = L >= 2 && pMe->bSubPelAllowed;
  const bool kbIbc = UsesBlockCopy(pMe, pSlice);
  SMVUnitXY sMin, sMax;
  Window(pMe, pSlice, &sMin, &sMax);
  const int32_t S = pCurLayer->iEncStride[0];
  const int32_t R = RefStrideOf(pCurLayer);
  const int32_t b = pMe->uiBlockSize;
  PSampleSadSatdCostFunc F = f->pfSampleSad[b];
  int32_t n = pSlice->uiMvCandidateNum;
  // With early stop disabled, at most the first four candidates are tried.
  if (kpParam->bMeDisableEarlyStop) n = std::min(n, 4);

  // Cost of a whole-sample position: SAD plus vector cost. The row offset is computed in 64 bits
  // because y can be negative and is multiplied by the stride.
  auto WholeCost = [&](int32_t x, int32_t y) {
    return static_cast<uint32_t>(F(pMe->pEncMb, S, pMe->pRefMbAtZero + y * static_cast<int64_t>(R) + x, R)) +
           MvCostI(pMe, x, y);
  };

  uint32_t iCost = kMeInfiniteCost;
  uint32_t qCost = kMeInfiniteCost;
  SMVUnitXY qBest{0, 0};
  int32_t ix = 0, iy = 0;
  // Starts are compared at quarter-sample precision if the refinement level is 3 or more and the
  // reference has its planes. Block copy takes the whole-sample branch, where IbcValid is applied.
  if (!kbIbc && L >= 3 && pMe->pRefMbPlanes[0] != nullptr) {
    // Room for the largest block, 16x16. The block is read through the returned pointer and
    // stride, not from this buffer directly.
    alignas(16) uint8_t uiScratch[256];
    auto QuarterCost = [&](SMVUnitXY q) {
      int32_t iStride = 0;
      uint8_t* p = VaroFetchRefBlock(f, pMe, R, q.iMvX, q.iMvY, kBlockW[b], kBlockH[b], uiScratch, &iStride);
      return static_cast<uint32_t>(F(pMe->pEncMb, S, p, iStride)) + MvCostQ(pMe, q.iMvX, q.iMvY);
    };
    auto ClampQ = [&](SMVUnitXY v) {
      return SMVUnitXY{static_cast<int16_t>(std::clamp<int32_t>(v.iMvX, 4 * sMin.iMvX, 4 * sMax.iMvX)),
                       static_cast<int16_t>(std::clamp<int32_t>(v.iMvY, 4 * sMin.iMvY, 4 * sMax.iMvY))};
    };
    const SMVUnitXY q0 = ClampQ(pMe->sMvp);
    const uint32_t c0 = QuarterCost(q0);
    qBest = q0;
    qCost = c0;
    for (int32_t i = 0; i < n; ++i) {
      const SMVUnitXY c = Unpack(pSlice->sMvCandidate[i]);
      // The predictor has been costed already, and zero is dealt with after the loop, so neither
      // is repeated here.
      if ((c.iMvX == q0.iMvX && c.iMvY == q0.iMvY) || (c.iMvX == 0 && c.iMvY == 0)) continue;
      const SMVUnitXY q = ClampQ(c);
      const uint32_t kuiCost = QuarterCost(q);
      if (kuiCost < qCost) {
        qCost = kuiCost;
        qBest = q;
      }
    }
    // Rounds to the nearest whole sample, halves upwards: 6 becomes 2 and -6 becomes -1.
    ix = (qBest.iMvX + 2) >> 2;
    iy = (qBest.iMvY + 2) >> 2;
    // If both components are multiples of 4, the best vector is itself a whole-sample position and
    // its cost is reused.
    iCost = ((qBest.iMvX | qBest.iMvY) & 3) == 0 ? qCost : WholeCost(ix, iy);
    // A zero predictor means c0 is already the cost of the zero vector. Otherwise zero is costed
    // now, unless rounding has just landed on it.
    if (q0.iMvX == 0 && q0.iMvY == 0) {
      if (c0 < iCost) {
        ix = iy = 0;
        iCost = c0;
      }
    } else if (ix != 0 || iy != 0) {
      const uint32_t kuiZero = WholeCost(0, 0);
      if (kuiZero < iCost) {
        ix = iy = 0;
        iCost = kuiZero;
      }
    }
  } else {
    const int32_t kiX0 = std::clamp<int32_t>((pMe->sMvp.iMvX + 2) >> 2, sMin.iMvX, sMax.iMvX);
    const int32_t kiY0 = std::clamp<int32_t>((pMe->sMvp.iMvY + 2) >> 2, sMin.iMvY, sMax.iMvY);
    // An unusable block copy start gets the infinite cost, so that a valid candidate can replace
    // it. If none does, pRefMb becomes null below.
    iCost = kbIbc && !IbcValid(kiX0, kiY0) ? kMeInfiniteCost : WholeCost(kiX0, kiY0);
    ix = kiX0;
    iy = kiY0;
    for (int32_t i = 0; i < n; ++i) {
      const SMVUnitXY c = Unpack(pSlice->sMvCandidate[i]);
      const int32_t x = std::clamp<int32_t>((c.iMvX + 2) >> 2, sMin.iMvX, sMax.iMvX);
      const int32_t y = std::clamp<int32_t>((c.iMvY + 2) >> 2, sMin.iMvY, sMax.iMvY);
      if ((kbIbc && !IbcValid(x, y)) || (x == kiX0 && y == kiY0)) continue;
      const uint32_t kuiCost = WholeCost(x, y);
      if (kuiCost < iCost) {
        iCost = kuiCost;
        ix = x;
        iy = y;
      }
    }
  }

  pMe->uiSadCost = iCost;
  if (!pMe->bSearchLimitFlag && f->pfCheckCandidateMv != nullptr) {
    // The cast to 16 bits comes first, or the sign bits of a negative x would overwrite the y
    // half.
    const uint32_t kuiMin = static_cast<uint16_t>(sMin.iMvX) | (static_cast<uint32_t>(static_cast<uint16_t>(sMin.iMvY)) << 16);
    const uint32_t kuiMax = static_cast<uint16_t>(sMax.iMvX) | (static_cast<uint32_t>(static_cast<uint16_t>(sMax.iMvY)) << 16);
    int32_t iCandCost = 0;
    if (f->pfCheckCandidateMv(F, pMe, kuiMin, kuiMax, S, R, &iCandCost) && static_cast<uint32_t>(iCandCost) < iCost) {
      ix = pMe->sCandidateMv.iMvX;
      iy = pMe->sCandidateMv.iMvY;
      iCost = static_cast<uint32_t>(iCandCost);
    }
  }
  pMe->pRefMb = iCost == kMeInfiniteCost ? nullptr : pMe->pRefMbAtZero + iy * static_cast<int64_t>(R) + ix;
  pMe->sMv = SMVUnitXY{static_cast<int16_t>(ix), static_cast<int16_t>(iy)};
  pMe->uiSadCost = iCost;

  // The comparison is signed: a uiSadPred of 0xFFFFFFFF reads as -1, which no non-negative cost
  // can undercut, so the integer search then runs.
  if (!kpParam->bMeDisableEarlyStop && static_cast<int32_t>(iCost) < static_cast<int32_t>(pMe->uiSadPred)) {
    pMe->sMv.iMvX = static_cast<int16_t>(pMe->sMv.iMvX * 4);
    pMe->sMv.iMvY = static_cast<int16_t>(pMe->sMv.iMvY * 4);
  } else {
    f->pfIntegerSearch[b](f, pMe, pSlice, S, R);
    pMe->sMv.iMvX = static_cast<int16_t>(pMe->sMv.iMvX * 4);
    pMe->sMv.iMvY = static_cast<int16_t>(pMe->sMv.iMvY * 4);
    iCost = pMe->uiSadCost;
  }
  // Set before the SATD hook, because VaroMeSadOnlyCost leaves it as it is and the SAD cost then
  // stands as the final cost.
  pMe->uiSatdCost = iCost;

  if (!kbSubPel || kbIbc) {
    if (pMe->pRefMb == nullptr) {
      pMe->uiSatdCost = pMe->uiSadPred = kMeInfiniteCost;
      return;
    }
    f->pfMeSatdCost(f->pfSampleSatd[b], pMe, S, R);
    return;
  }
  // The integer search may end worse than the best quarter-sample start, in which case refinement
  // begins from that start. Without quarter-sample starts qCost is still infinite and this does
  // not apply.
  if (qCost < iCost) {
    pMe->sMv = qBest;
    pMe->uiSadCost = pMe->uiSatdCost = qCost;
  }
  MeRefineFracPixelExt(pSlice, f, pCurLayer, pMe, nullptr, nullptr, kBlockW[b], kBlockH[b],
                       g_kuiSubPelRefineLevels[L][2], g_kuiSubPelRefineLevels[L][3], false);
  // The shift rounds down, so pRefMb is the whole sample at or before the vector: -3 gives -1,
  // with a fraction of 1/4 left over.
  pMe->pRefMb = pMe->pRefMbAtZero + (pMe->sMv.iMvY >> 2) * static_cast<int64_t>(R) + (pMe->sMv.iMvX >> 2);
}

// pRefMb is read as it stands, so the caller must have it at zero displacement.
void VaroMeZeroMvSearch(sVaroEncCtx*, SVaroFuncPtrList* f, SDqLayer* pCurLayer, SBlockMe* pMe, SSlice*) {
  const int32_t S = pCurLayer->iEncStride[0];
  const int32_t R = RefStrideOf(pCurLayer);
  const int32_t b = pMe->uiBlockSize;
  pMe->sMv = SMVUnitXY{0, 0};
  pMe->uiSadCost = pMe->uiSatdCost =
      static_cast<uint32_t>(f->pfSampleSad[b](pMe->pEncMb, S, pMe->pRefMb, R)) + MvCostQ(pMe, 0, 0);
  f->pfMeSatdCost(f->pfSampleSatd[b], pMe, S, R);
}

// sCandidateMv is in whole samples. sMv has to be scaled before the SATD hook, which charges the
// vector in quarter samples.
void VaroMeCandidateMvSearch(sVaroEncCtx*, SVaroFuncPtrList* f, SDqLayer* pCurLayer, SBlockMe* pMe, SSlice*) {
  const int32_t S = pCurLayer->iEncStride[0];
  const int32_t R = RefStrideOf(pCurLayer);
  const int32_t b = pMe->uiBlockSize;
  const int32_t x = pMe->sCandidateMv.iMvX, y = pMe->sCandidateMv.iMvY;
  pMe->sMv = pMe->sCandidateMv;
  pMe->pRefMb = pMe->pRefMbAtZero + y * static_cast<int64_t>(R) + x;
  pMe->uiSadCost = static_cast<uint32_t>(f->pfSampleSad[b](pMe->pEncMb, S, pMe->pRefMb, R)) + MvCostI(pMe, x, y);
  pMe->sMv.iMvX = static_cast<int16_t>(4 * x);
  pMe->sMv.iMvY = static_cast<int16_t>(4 * y);
  pMe->uiSatdCost = pMe->uiSadCost;
  f->pfMeSatdCost(f->pfSampleSatd[b], pMe, S, R);
}

// Moves one sample at a time to the cheapest of the four neighbours, for at most 16 moves, and
// stops when none beats the centre. A null pRefMb means there is no usable start.
void VaroMeDiamondSearch(SVaroFuncPtrList* f, SBlockMe* pMe, SSlice* pSlice, int32_t iEncStride, int32_t iRefStride) {
  if (pMe->pRefMb == nullptr) return;
  const bool kbIbc = UsesBlockCopy(pMe, pSlice);
  SMVUnitXY sMin, sMax;
  Window(pMe, pSlice, &sMin, &sMax);
  const int32_t b = pMe->uiBlockSize;
  int32_t x = pMe->sMv.iMvX, y = pMe->sMv.iMvY;
  uint32_t uiBest = pMe->uiSadCost;
  uint8_t* p = pMe->pRefMb;
  // The order must match that in which the cross kernel fills iSad: up, down, left, right.
  static constexpr int32_t kD[4][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};
  for (int32_t it = 0; it < 16; ++it) {
    if (!InsideHalfOpen(x, y, sMin, sMax)) break;
    int32_t iSad[4];
    f->pfSampleSadCross[b](pMe->pEncMb, iEncStride, p, iRefStride, iSad);
    if (kbIbc) {
      // From a valid position, moving up or left remains valid by IbcValid, so that test is needed
      // for down and right, while up is checked against the window. The replacement value is large
      // but leaves room to add the vector cost without wrapping.
      if (!IbcValid(x, y + 1)) iSad[1] = 0x3FFFFFFF;
      if (!IbcValid(x + 1, y)) iSad[3] = 0x3FFFFFFF;
      if (y - 1 < sMin.iMvY) iSad[0] = 0x3FFFFFFF;
    }
    int32_t iWin = -1;
    for (int32_t k = 0; k < 4; ++k) {
      const uint32_t kuiCost = static_cast<uint32_t>(iSad[k]) + MvCostI(pMe, x + kD[k][0], y + kD[k][1]);
      if (kuiCost < uiBest) {
        uiBest = kuiCost;
        iWin = k;
      }
    }
    if (iWin < 0) break;
    x += kD[iWin][0];
    y += kD[iWin][1];
    p += kD[iWin][1] * static_cast<int64_t>(iRefStride) + kD[iWin][0];
  }
  pMe->sMv = SMVUnitXY{static_cast<int16_t>(x), static_cast<int16_t>(y)};
  pMe->uiSadCost = pMe->uiSatdCost = uiBest;
  pMe->pRefMb = p;
}

// Walks a six-point hexagon towards lower cost, then checks the eight direct neighbours of the
// best point. cx, cy is the moving centre and bx, by the best point so far.
void VaroMeHexagonSearch(SVaroFuncPtrList* f, SBlockMe* pMe, SSlice* pSlice, int32_t iEncStride, int32_t iRefStride) {
  if (pMe->pRefMb == nullptr && pSlice->bEnableIBC) return;
  if (pMe->pRefMb == nullptr) return;
  const bool kbIbc = UsesBlockCopy(pMe, pSlice);
  SMVUnitXY sMin, sMax;
  Window(pMe, pSlice, &sMin, &sMax);
  const int32_t b = pMe->uiBlockSize;
  PSampleSadSatdCostFunc F = f->pfSampleSad[b];
  // Neighbouring entries are neighbouring points of the hexagon, which lets the step loop look
  // ahead with iDir - 1, iDir and iDir + 1.
  static constexpr int32_t kH[8][2] = {{-1, -2}, {-2, 0}, {-1, 2}, {1, 2}, {2, 0}, {1, -2}, {-1, -2}, {-2, 0}};
  auto H = [](int32_t k) { return kH[k + 1]; };  // H[-1] .. H[6]
  auto Cost = [&](int32_t x, int32_t y, uint32_t uiUnusable) {
    if (kbIbc && !IbcValid(x, y)) return uiUnusable;
    return static_cast<uint32_t>(F(pMe->pEncMb, iEncStride, pMe->pRefMbAtZero + y * static_cast<int64_t>(iRefStride) + x,
                                   iRefStride)) +
           MvCostI(pMe, x, y);
  };
  int32_t cx = pMe->sMv.iMvX, cy = pMe->sMv.iMvY;
  int32_t bx = cx, by = cy;
  uint32_t uiBest = pMe->uiSadCost;

  // First stage: the six points around the start.
  uint64_t uiWin = static_cast<uint64_t>(uiBest) * 8;
  int32_t iDir = -1;
  uint32_t uiCosts[6];
  for (int32_t k = 0; k < 6; ++k) {
    uiCosts[k] = Cost(cx + H(k)[0], cy + H(k)[1], 0x0FFFFFFE);
    // The low three bits carry the direction, so one comparison settles cost and ties. With a
    // centre cost of 50 (400), an equal cost in direction 0 gives 402 and loses, while 49 in
    // direction 5 gives 399 and wins.
    const uint64_t kuiPacked = static_cast<uint64_t>(uiCosts[k]) * 8 + k + 2;
    if (kuiPacked < uiWin) {
      uiWin = kuiPacked;
      iDir = k;
    }
  }
  if (iDir >= 0) {
    cx += H(iDir)[0];
    cy += H(iDir)[1];
    bx = cx;
    by = cy;
    uiBest = uiCosts[iDir];
    int32_t iIdle = 0;
    for (int32_t step = 0; step < 15; ++step) {
      if (!InsideHalfOpen(bx, by, sMin, sMax)) break;
      uint64_t uiStepWin = static_cast<uint64_t>(uiBest) * 8;
      int32_t j = -1;
      uint32_t uiJCost = 0;
      for (int32_t i = 0; i < 3; ++i) {
        // After a winning move in direction iDir, the other three points around the new centre are
        // the old centre and two points already costed, so three new ones suffice. For iDir 0 they
        // are 5, 0 and 1.
        const int32_t k = (iDir + i - 1 + 6) % 6;
        const uint32_t kuiCost = Cost(cx + H(k)[0], cy + H(k)[1], 0x0FFFFFFE);
        const uint64_t kuiPacked = static_cast<uint64_t>(kuiCost) * 8 + i + 1;
        if (kuiPacked < uiStepWin) {
          uiStepWin = kuiPacked;
          j = i;
          uiJCost = kuiCost;
        }
      }
      if (j >= 0) {
        const int32_t k = (iDir + j - 1 + 6) % 6;
        cx += H(k)[0];
        cy += H(k)[1];
        bx = cx;
        by = cy;
        uiBest = uiJCost;
        iDir = k;
        iIdle = 0;
      } else {
        // Without an improvement the centre runs on in the same direction to get past a local
        // minimum, while bx, by stays put. The sixth failure in a row ends the walk.
        if (iIdle == 5) break;
        cx += H(iDir)[0];
        cy += H(iDir)[1];
        ++iIdle;
      }
    }
  }
  // Final stage: the eight neighbours of the best point.
  static constexpr int32_t kFinal[9][2] = {{0, 0},  {0, -1}, {0, 1}, {-1, 0}, {1, 0},
                                           {-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
  // Nine positions need four low bits, hence 16. The centre has tag 0 and keeps ties.
  uint64_t uiFinal = static_cast<uint64_t>(uiBest) * 16;
  int32_t iFinal = 0;
  uint32_t uiFinalCost = uiBest;
  for (int32_t i = 1; i < 9; ++i) {
    const uint32_t kuiCost = Cost(bx + kFinal[i][0], by + kFinal[i][1], 0x07FFFFFF);
    const uint64_t kuiPacked = static_cast<uint64_t>(kuiCost) * 16 + i;
    if (kuiPacked < uiFinal) {
      uiFinal = kuiPacked;
      iFinal = i;
      uiFinalCost = kuiCost;
    }
  }
  bx += kFinal[iFinal][0];
  by += kFinal[iFinal][1];
  pMe->sMv = SMVUnitXY{static_cast<int16_t>(bx), static_cast<int16_t>(by)};
  pMe->uiSadCost = pMe->uiSatdCost = uiFinalCost;
  pMe->pRefMb = pMe->pRefMbAtZero + by * static_cast<int64_t>(iRefStride) + bx;
}

// The output cost is left unwritten, which is fine because VaroMeSearch reads it after a true
// result.
bool VaroMeCheckCandidateMvOff(PSampleSadSatdCostFunc, SBlockMe*, uint32_t, uint32_t, int32_t, int32_t, int32_t*) {
  return false;
}

// uiSadPred receives the SATD without the vector cost, uiSatdCost the sum. sMv must already be in
// quarter samples.
void VaroMeSatdCost(PSampleSadSatdCostFunc pfSatd, SBlockMe* pMe, int32_t iEncStride, int32_t iRefStride) {
  pMe->uiSadPred = static_cast<uint32_t>(pfSatd(pMe->pEncMb, iEncStride, pMe->pRefMb, iRefStride));
  pMe->uiSatdCost = pMe->uiSadPred + MvCostQ(pMe, pMe->sMv.iMvX, pMe->sMv.iMvY);
}

void VaroMeSadOnlyCost(PSampleSadSatdCostFunc, SBlockMe*, int32_t, int32_t) {}

// The threshold grows with the quantiser step and halves with the block area. At QP 26, t is 30 *
// 208 + 4800 = 11040, giving 1380 for 16x16, 345 for 8x8 and 86 for 4x4.
void VaroInitMeThresholds(int32_t iPicQp, uint32_t* pEarlyStopCost) {
  const int32_t q = std::clamp(iPicQp, 0, 51);
  const uint32_t t = 30 * g_kiQpToQstep16[q] + 4800;
  static constexpr int32_t kShift[7] = {3, 4, 4, 5, 7, 6, 6};
  for (int32_t b = 0; b < 7; ++b) pEarlyStopCost[b] = t >> kShift[b];
}

// All ones is the largest unsigned value but reads as -1 in a signed comparison such as the one in
// VaroMeSearch.
void VaroResetMeThresholds(uint32_t* pEarlyStopCost) {
  for (int32_t b = 0; b < 7; ++b) pEarlyStopCost[b] = 0xFFFFFFFF;
}

void VaroSetupFrameSearchFuncs(sVaroEncCtx* pCtx) {
  SVaroFuncPtrList* f = pCtx->pFuncList;
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  // Recorded under the slot names so the dispatch dump shows a P picture's
  // choice.
  static const char* const kpSearchSlots[3] = {"pfMeSearch[0]", "pfMeSearch[1]", "pfMeSearch[2]"};
  static const char* const kpIntegerSlots[7] = {"pfIntegerSearch[0]", "pfIntegerSearch[1]", "pfIntegerSearch[2]",
                                                 "pfIntegerSearch[3]", "pfIntegerSearch[4]", "pfIntegerSearch[5]",
                                                 "pfIntegerSearch[6]"};
  for (int32_t i = 0; i < 3; ++i) VARO_INSTALL(f->pfMeSearch[i], kpSearchSlots[i], VaroMeSearch);
  for (int32_t i = 0; i < 7; ++i) {
    // Method 8 selects the hexagon search; other values fall back to the diamond.
    if (kpParam->iMeMethod == 8) {
      VARO_INSTALL(f->pfIntegerSearch[i], kpIntegerSlots[i], VaroMeHexagonSearch);
    } else {
      VARO_INSTALL(f->pfIntegerSearch[i], kpIntegerSlots[i], VaroMeDiamondSearch);
    }
  }
  if (kpParam->iComplexityMode != LOW_COMPLEXITY) {
    VARO_INSTALL(f->pfMeSatdCost, "pfMeSatdCost", VaroMeSatdCost);
  } else {
    VARO_INSTALL(f->pfMeSatdCost, "pfMeSatdCost", VaroMeSadOnlyCost);
  }
  // Runs last, so that nothing installed above overwrites its choices.
  if (kpParam->iUsageType == SCREEN_CONTENT_REAL_TIME) VaroSetupScreenFrameSearch(pCtx);
}

void VaroInitMeFunc(SVaroFuncPtrList* pFuncList, uint32_t uiCpuFlags, bool bScreenContent) {
  VARO_INSTALL(pFuncList->pfMeFrameEndHook, "pfMeFrameEndHook", nullptr);
  // Camera content: the candidate check never takes the candidate.
  VARO_INSTALL(pFuncList->pfCheckCandidateMv, "pfCheckCandidateMv", VaroMeCheckCandidateMvOff);
  // Camera content: no search installed uses the line-search and feature
  // kernels, so they stay empty; screen content gets them with its search.
  VARO_INSTALL(pFuncList->pfLineSearch[0], "pfLineSearch[0]", nullptr);
  VARO_INSTALL(pFuncList->pfLineSearch[1], "pfLineSearch[1]", nullptr);
  VARO_INSTALL(pFuncList->pfLineSadOf8Positions[0], "pfLineSadOf8Positions[0]", nullptr);
  VARO_INSTALL(pFuncList->pfLineSadOf8Positions[1], "pfLineSadOf8Positions[1]", nullptr);
  // Called after the slots are cleared, so that kernels installed from here on are kept.
  VaroInitFeatureSearchFuncs(pFuncList, uiCpuFlags, bScreenContent);
  if (bScreenContent) VaroInitScreenMeFuncs(pFuncList, uiCpuFlags);
}

}  // namespace VaroEnc
