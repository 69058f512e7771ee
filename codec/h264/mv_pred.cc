/*
 * Predicts motion vectors and SADs of a macroblock from its neighbours and records the motion
 * chosen for it. Everything meets in a motion cache of 5 rows of 6 cells: row 0 holds the
 * neighbours above, column 0 those to the left, and the macroblock's own blocks start at cell 7.
 * The fill has to run first, since the predictors read nothing but the cache. Partitions are then
 * predicted and stored in coding order, because a later partition predicts from the cells an
 * earlier one wrote.
 */
#include "codec/h264/mv_pred.h"

#include <algorithm>
#include <cstring>

#include "codec/h264/common/dispatch_registry.h"
#include "codec/h264/encoder/slice.h"
#include "codec/h264/encoder_context.h"

namespace VaroEnc {

// Blocks are numbered quadrant by quadrant, so block 4 opens the top-right quadrant and maps to
// raster index 2.
const uint8_t g_kuiMbScan4ToRaster[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
// The position is 7 + column + 6 x row: block 3 lies in column 1 of row 1, hence 14. The cell to
// the left is then at -1 and the cell above at -6, for border and inner blocks alike.
const uint8_t g_kuiCache30ScanIdx[16] = {7, 8, 13, 14, 9, 10, 15, 16, 19, 20, 25, 26, 21, 22, 27, 28};

namespace {

constexpr SMVUnitXY kZeroMv{0, 0};
constexpr SMVUnitXY kIbcOtherRefMv{-64, -64};

inline bool SameMv(SMVUnitXY a, SMVUnitXY b) { return a.iMvX == b.iMvX && a.iMvY == b.iMvY; }
// Both components go through uint16_t first, otherwise the sign bits of a negative x would spill
// into y. (-64, -64) packs to 0xFFC0FFC0.
inline uint32_t PackMv(SMVUnitXY v) {
  return static_cast<uint16_t>(v.iMvX) | (static_cast<uint32_t>(static_cast<uint16_t>(v.iMvY)) << 16);
}
// Removing the smallest and the largest from the sum leaves the middle one: 4, -8 and 20 sum to
// 16, and 16 + 8 - 20 = 4.
inline int32_t Median3(int32_t a, int32_t b, int32_t c) {
  return a + b + c - std::min(a, std::min(b, c)) - std::max(a, std::max(b, c));
}

// Index of the neighbour's facts in iSadCostCache and the skip arrays.
enum { kTopLeft = 0, kTop = 1, kTopRight = 2, kLeft = 3 };

// The offset also indexes the per-macroblock arrays, whose pointers stand at the current
// macroblock, so it is negative for every neighbour used here.
struct SNeighbour {
  const SMB* pMb;  // null when not available
  int32_t iOffset;  // from the current macroblock
};

// Skip facts of one neighbour into the cache.
void FillSkip(SMbCache* c, int32_t k, const SNeighbour& n, const int8_t* pBgd) {
  // The null test must come first, as it guards both the type and the flag access. A null pBgd
  // switches the background condition off.
  const bool kbSkip =
      n.pMb != nullptr && n.pMb->uiMbType == MB_TYPE_SKIP && (pBgd == nullptr || pBgd[n.iOffset] == 0);
  c->bNeighbourSkip[k] = kbSkip ? 1 : 0;
  c->iSkipSadCache[k] = kbSkip && c->pMbSkipSadRef != nullptr ? static_cast<uint32_t>(c->pMbSkipSadRef[n.iOffset]) : 0;
}

void FillInter(SMbCache* pMbCache, SMB* pCurMb, int32_t iMbWidth, const int8_t* pBgd) {
  // In this mask 4 is top-right and 8 is top-left, the reverse of the intra availability bits, so
  // the two masks are not interchangeable. A neighbour's address is formed only when its bit is
  // set.
  const uint8_t kuiAvail = pCurMb->uiNeighborAvail;
  const SNeighbour kLeftN{(kuiAvail & 1) ? pCurMb - 1 : nullptr, -1};
  const SNeighbour kTopN{(kuiAvail & 2) ? pCurMb - iMbWidth : nullptr, -iMbWidth};
  const SNeighbour kTopRightN{(kuiAvail & 4) ? pCurMb - iMbWidth + 1 : nullptr, -iMbWidth + 1};
  const SNeighbour kTopLeftN{(kuiAvail & 8) ? pCurMb - iMbWidth - 1 : nullptr, -iMbWidth - 1};
  SMVUnitXY* mv = pMbCache->sMotionVectorCache;
  int8_t* ref = pMbCache->iRefIndexCache;

  // Fallback reference of a neighbour that is not inter.
  auto NotInter = [](const SMB* p) { return p != nullptr ? kRefIntraNeighbour : kRefNotAvailable; };
  // Intra and missing neighbours both fail this test and get zero vectors, but they keep different
  // references. An intra one (-1) still counts as available in the predictors, while a missing one
  // (-2) triggers their fallbacks.
  auto IsInter = [](const SMB* p) { return p != nullptr && !IS_INTRA(p->uiMbType); };

  if (IsInter(kLeftN.pMb)) {
    const SMB* p = kLeftN.pMb;
    // The left neighbour's right column, raster 3, 7, 11 and 15, lands in column 0 of cache rows 1
    // to 4.
    mv[6] = p->sMv[3];
    mv[12] = p->sMv[7];
    mv[18] = p->sMv[11];
    mv[24] = p->sMv[15];
    // There is one reference per 8x8 quadrant, so quadrant 1 serves the upper two rows and
    // quadrant 3 the lower two.
    ref[6] = ref[12] = p->pRefIndex[1];
    ref[18] = ref[24] = p->pRefIndex[3];
    pMbCache->iSadCostCache[kLeft] = *p->pSadCost;
    FillSkip(pMbCache, kLeft, kLeftN, pBgd);
  } else {
    mv[6] = mv[12] = mv[18] = mv[24] = kZeroMv;
    ref[6] = ref[12] = ref[18] = ref[24] = NotInter(kLeftN.pMb);
    pMbCache->iSadCostCache[kLeft] = 0;
    // A null neighbour clears the skip flag and its SAD, so nothing remains from the macroblock
    // cached before.
    FillSkip(pMbCache, kLeft, SNeighbour{nullptr, 0}, pBgd);
  }

  if (IsInter(kTopN.pMb)) {
    const SMB* p = kTopN.pMb;
    for (int32_t i = 0; i < 4; ++i) mv[1 + i] = p->sMv[12 + i];
    ref[1] = ref[2] = p->pRefIndex[2];
    ref[3] = ref[4] = p->pRefIndex[3];
    pMbCache->iSadCostCache[kTop] = *p->pSadCost;
    FillSkip(pMbCache, kTop, kTopN, pBgd);
  } else {
    mv[1] = mv[2] = mv[3] = mv[4] = kZeroMv;
    ref[1] = ref[2] = ref[3] = ref[4] = NotInter(kTopN.pMb);
    pMbCache->iSadCostCache[kTop] = 0;
    FillSkip(pMbCache, kTop, SNeighbour{nullptr, 0}, pBgd);
  }

  if (IsInter(kTopLeftN.pMb)) {
    const SMB* p = kTopLeftN.pMb;
    // Only the corner touching the current macroblock matters: block 15 in quadrant 3 here, and
    // block 12 in quadrant 2 for the top-right neighbour.
    mv[0] = p->sMv[15];
    ref[0] = p->pRefIndex[3];
    pMbCache->iSadCostCache[kTopLeft] = *p->pSadCost;
    FillSkip(pMbCache, kTopLeft, kTopLeftN, pBgd);
  } else {
    mv[0] = kZeroMv;
    ref[0] = NotInter(kTopLeftN.pMb);
    pMbCache->iSadCostCache[kTopLeft] = 0;
    FillSkip(pMbCache, kTopLeft, SNeighbour{nullptr, 0}, pBgd);
  }

  if (IsInter(kTopRightN.pMb)) {
    const SMB* p = kTopRightN.pMb;
    mv[5] = p->sMv[12];
    ref[5] = p->pRefIndex[2];
    pMbCache->iSadCostCache[kTopRight] = *p->pSadCost;
    FillSkip(pMbCache, kTopRight, kTopRightN, pBgd);
  } else {
    mv[5] = kZeroMv;
    ref[5] = NotInter(kTopRightN.pMb);
    pMbCache->iSadCostCache[kTopRight] = 0;
    FillSkip(pMbCache, kTopRight, SNeighbour{nullptr, 0}, pBgd);
  }

  // Top-right neighbours of blocks whose top-right comes later in coding
  // order: a prediction reaching them falls back to the top-left.
  for (const int32_t kiPos : {9, 11, 17, 21, 23}) {
    // Cells 9 and 21 belong to blocks 4 and 12 and become valid once those are stored. Cells 11,
    // 17 and 23 lie right of the macroblock, where the stores below do not write. Without this
    // reset, block 3 at cell 14 would take cell 9 from the previous macroblock as its top-right.
    mv[kiPos] = kZeroMv;
    ref[kiPos] = kRefNotAvailable;
  }
}

// Appends to a list whose length is kept in bytes. Without a cache, without the collect flag or
// with a full list, the vector is dropped silently.
inline void Collect(SMbCache* pMbCache, SMVUnitXY v) {
  if (pMbCache == nullptr || !pMbCache->bCollectMvp) return;
  const uint32_t kuiIdx = pMbCache->uiMvpCollectedBytes / sizeof(uint32_t);
  if (kuiIdx >= sizeof(pMbCache->uiMvpCollected) / sizeof(uint32_t)) return;
  pMbCache->uiMvpCollected[kuiIdx] = PackMv(v);
  pMbCache->uiMvpCollectedBytes = static_cast<uint8_t>(pMbCache->uiMvpCollectedBytes + sizeof(uint32_t));
}

void StoreRefAndMv(SMbCache* c, int32_t iPos, int8_t iRef, SMVUnitXY v) {
  c->iRefIndexCache[iPos] = iRef;
  c->sMotionVectorCache[iPos] = v;
}

}  // namespace

void FillNeighborCacheInterWithoutBgd(SMbCache* pMbCache, SMB* pCurMb, int32_t iMbWidth, int8_t*) {
  FillInter(pMbCache, pCurMb, iMbWidth, nullptr);
}

void FillNeighborCacheInterWithBgd(SMbCache* pMbCache, SMB* pCurMb, int32_t iMbWidth, int8_t* pVaaBgMbFlag) {
  FillInter(pMbCache, pCurMb, iMbWidth, pVaaBgMbFlag);
}

// Both forms share one signature, so callers go through the table pointer whatever the setting. It
// has to be called again when background detection changes.
void InitFillNeighborCacheInterFunc(SVaroFuncPtrList* pFuncList, bool bEnableBackgroundDetection) {
  if (bEnableBackgroundDetection) {
    VARO_INSTALL(pFuncList->pfFillNeighborCacheInter, "pfFillNeighborCacheInter", FillNeighborCacheInterWithBgd);
  } else {
    VARO_INSTALL(pFuncList->pfFillNeighborCacheInter, "pfFillNeighborCacheInter", FillNeighborCacheInterWithoutBgd);
  }
}

uint8_t MdInterAnalysisVaaInfo_c(int32_t* pSad8x8) {
  const int32_t s = pSad8x8[0] + pSad8x8[1] + pSad8x8[2] + pSad8x8[3];
  const int32_t kiMean = s >> 2;
  // This is the mean divided by 64, the same scale as the SADs in the loop. SADs of 0, 0, 0, 320
  // give deviations -1, -1, -1, 4 and a sum of 19, which counts as alike; with 384 the last
  // deviation is 5, the sum 28, and the result is 1.
  const int32_t kiMeanHigh = s >> 8;
  int32_t iVariance = 0;
  for (int32_t i = 0; i < 4; ++i) {
    const int32_t d = (pSad8x8[i] >> 6) - kiMeanHigh;
    iVariance += d * d;
  }
  if (iVariance < 20) return 15;
  // The comparison uses the unscaled mean and is strict, so a block exactly at the mean sets no
  // bit.
  return static_cast<uint8_t>((pSad8x8[0] > kiMean ? 8 : 0) | (pSad8x8[1] > kiMean ? 4 : 0) |
                              (pSad8x8[2] > kiMean ? 2 : 0) | (pSad8x8[3] > kiMean ? 1 : 0));
}

void UpdateMbMv_c(uint32_t* pMvBuffer, const uint32_t kuiMv) {
  for (int32_t i = 0; i < 16; ++i) pMvBuffer[i] = kuiMv;
}

// A is the cell to the left, B the one above and C the one above and just past the right edge of
// the partition. The cells must already hold the border and all partitions coded earlier.
void PredMv(const SMbCache* pMvComp, int8_t iPartIdx, int8_t iPartW, int32_t iRef, SMVUnitXY* sMvp,
            SMbCache* pMbCache) {
  const int8_t* ref = pMvComp->iRefIndexCache;
  const SMVUnitXY* mv = pMvComp->sMotionVectorCache;
  const int32_t kiPos = g_kuiCache30ScanIdx[iPartIdx];
  const int32_t kiA = kiPos - 1, kiB = kiPos - 6;
  int32_t iC = kiPos - 6 + iPartW;
  // The top-left cell replaces C only when C is missing. An intra C stays and enters the median
  // with its zero vector.
  if (ref[iC] == kRefNotAvailable) iC = kiB - 1;
  const int32_t kiRefA = ref[kiA], kiRefB = ref[kiB], kiRefC = ref[iC];
  SMVUnitXY a = mv[kiA], b = mv[kiB], c = mv[iC];

  // The reference being the picture under reconstruction marks block copy. The substitution
  // changes the local copies, not the cache, and comes before collecting, so the list and the
  // median see the same vectors.
  if (pMbCache != nullptr && pMbCache->pRefMb[0] == pMbCache->pDecMb[0]) {
    if (kiRefA != iRef) a = kIbcOtherRefMv;
    if (kiRefB != iRef) b = kIbcOtherRefMv;
    if (kiRefC != iRef) c = kIbcOtherRefMv;
  }
  Collect(pMbCache, a);
  Collect(pMbCache, b);
  Collect(pMbCache, c);

  // With A alone available its vector is taken whatever its reference, so this test must precede
  // the reference match.
  if (kiRefA != kRefNotAvailable && kiRefB == kRefNotAvailable && kiRefC == kRefNotAvailable) {
    *sMvp = a;
    return;
  }
  // One bit per neighbour with the wanted reference. References 1, 0, 1 for A, B, C and iRef 0
  // give 2, so B wins; no match or several matches go on to the median.
  const int32_t kiMatch = (kiRefA == iRef ? 1 : 0) | (kiRefB == iRef ? 2 : 0) | (kiRefC == iRef ? 4 : 0);
  switch (kiMatch) {
    case 1: *sMvp = a; return;
    case 2: *sMvp = b; return;
    case 4: *sMvp = c; return;
    default: break;
  }
  sMvp->iMvX = static_cast<int16_t>(Median3(a.iMvX, b.iMvX, c.iMvX));
  sMvp->iMvY = static_cast<int16_t>(Median3(a.iMvY, b.iMvY, c.iMvY));
  // The early returns hand out a vector that is already in the list, so only a median adds a new
  // one.
  Collect(pMbCache, *sMvp);
}

void PredInter16x8Mv(const SMbCache* pMvComp, int32_t iPartIdx, int8_t iRef, SMVUnitXY* sMvp, SMbCache* pMbCache) {
  // Partitions are named by their first 4x4 block, 0 or 8. Cell 1 is above block 0, and cell 18 is
  // left of block 8 at cell 19.
  const int32_t kiPos = iPartIdx == 0 ? 1 : 18;  // top for the upper, left for the lower partition
  if (pMvComp->iRefIndexCache[kiPos] == iRef) {
    *sMvp = pMvComp->sMotionVectorCache[kiPos];
    return;
  }
  // For the lower partition, C would be cell 17, which the fill marks missing, so the median uses
  // cell 12 instead.
  PredMv(pMvComp, static_cast<int8_t>(iPartIdx), 4, iRef, sMvp, pMbCache);
}

void PredInter8x16Mv(const SMbCache* pMvComp, int32_t iPartIdx, int8_t iRef, SMVUnitXY* sMvp, SMbCache* pMbCache) {
  int32_t iPos = 6;  // left for the left partition
  // The right partition starts at cell 9, so its top-right is cell 5 and its top-left cell 2, the
  // same choice PredMv makes for C.
  if (iPartIdx != 0) iPos = pMvComp->iRefIndexCache[5] == kRefNotAvailable ? 2 : 5;
  if (pMvComp->iRefIndexCache[iPos] == iRef) {
    *sMvp = pMvComp->sMotionVectorCache[iPos];
    return;
  }
  PredMv(pMvComp, static_cast<int8_t>(iPartIdx), 2, iRef, sMvp, pMbCache);
}

void PredSkipMv(const SMbCache* pMbCache, SMVUnitXY* sMvp) {
  const int8_t* ref = pMbCache->iRefIndexCache;
  const SMVUnitXY* mv = pMbCache->sMotionVectorCache;
  // A missing left or top neighbour, or one at rest on reference 0, forces the zero vector. An
  // intra neighbour does neither, since its reference is -1.
  if (ref[6] == kRefNotAvailable || ref[1] == kRefNotAvailable || (ref[6] == 0 && SameMv(mv[6], kZeroMv)) ||
      (ref[1] == 0 && SameMv(mv[1], kZeroMv))) {
    *sMvp = kZeroMv;
    return;
  }
  // Passing no cache turns off both the block-copy substitution and the collecting.
  PredMv(pMbCache, 0, 4, 0, sMvp, nullptr);
}

// Applies the neighbour rules of a 16x16 vector prediction to SAD costs, with cells 6, 1 and 5, or
// 0 in place of 5. The cost has to switch together with the reference, as the two arrays are
// indexed differently.
void PredictSad(const int8_t* pRefIndexCache, const int32_t* pSadCostCache, int32_t iRef, int32_t* pSadPred) {
  const int32_t kiRefA = pRefIndexCache[6], kiRefB = pRefIndexCache[1];
  int32_t iRefC = pRefIndexCache[5];
  int32_t iCostC = pSadCostCache[kTopRight];
  if (iRefC == kRefNotAvailable) {
    iRefC = pRefIndexCache[0];
    iCostC = pSadCostCache[kTopLeft];
  }
  const int32_t kiCostA = pSadCostCache[kLeft], kiCostB = pSadCostCache[kTop];
  int32_t v;
  if (kiRefA != kRefNotAvailable && kiRefB == kRefNotAvailable && iRefC == kRefNotAvailable) {
    v = kiCostA;
  } else {
    const int32_t kiMatch = (kiRefA == iRef ? 1 : 0) | (kiRefB == iRef ? 2 : 0) | (iRefC == iRef ? 4 : 0);
    switch (kiMatch) {
      case 1: v = kiCostA; break;
      case 2: v = kiCostB; break;
      case 4: v = iCostC; break;
      // Intra and missing neighbours take part with the cost of 0 the fill gave them, which pulls
      // the median down. The final scaling truncates after adding 32: a cost of 200 becomes 181.
      default: v = Median3(kiCostA, kiCostB, iCostC); break;
    }
  }
  *pSadPred = (v * 58 + 32) >> 6;
}

void PredictSadSkip(const int8_t* pRefIndexCache, const uint8_t* pSkipFlags, const uint32_t* pSkipSadCache,
                    int32_t iRef, bool bMaxOfThree, int32_t* iSadPredSkip) {
  const int32_t kiRefA = pRefIndexCache[6], kiRefB = pRefIndexCache[1];
  int32_t iRefC = pRefIndexCache[5];
  int32_t iC = kTopRight;
  if (iRefC == kRefNotAvailable) {
    iRefC = pRefIndexCache[0];
    iC = kTopLeft;
  }
  // A neighbour that was not skipped contributes 0, even if its reference matches.
  auto Value = [&](int32_t k) { return pSkipFlags[k] ? static_cast<int32_t>(pSkipSadCache[k]) : 0; };
  const int32_t a = Value(kLeft), b = Value(kTop), c = Value(iC);
  if (kiRefA != kRefNotAvailable && kiRefB == kRefNotAvailable && iRefC == kRefNotAvailable) {
    *iSadPredSkip = a;
    return;
  }
  // Unlike in PredictSad, a match also needs the skip flag. With values 70, 50 and 90 all
  // matching, the median gives 70 and the maximum 90.
  const int32_t kiMatch = (kiRefA == iRef && pSkipFlags[kLeft] ? 1 : 0) | (kiRefB == iRef && pSkipFlags[kTop] ? 2 : 0) |
                          (iRefC == iRef && pSkipFlags[iC] ? 4 : 0);
  switch (kiMatch) {
    case 1: *iSadPredSkip = a; return;
    case 2: *iSadPredSkip = b; return;
    case 4: *iSadPredSkip = c; return;
    default: break;
  }
  *iSadPredSkip = bMaxOfThree ? std::max(a, std::max(b, c)) : Median3(a, b, c);
}

void PredictSadSkip(sVaroEncCtx* pCtx, const int8_t* pRefIndexCache, const uint8_t* pSkipFlags,
                    const uint32_t* pSkipSadCache, int32_t iRef, int32_t* iSadPredSkip) {
  // The inter-decision tool switch rides on bMeDisableEarlyStop, which the
  // presets set alike.
  PredictSadSkip(pRefIndexCache, pSkipFlags, pSkipSadCache, iRef, pCtx->pSvcParam->bMeDisableEarlyStop,
                 iSadPredSkip);
}

// ---- motion information ----

void UpdateP16x16MotionInfo(SMbCache* pMbCache, SMB* pCurMb, const int8_t kiRef, SMVUnitXY* pMv) {
  // Fills all four quadrant references and all 16 vectors, so a smaller partition stored
  // afterwards overrides just its own part.
  for (int32_t i = 0; i < 4; ++i) pCurMb->pRefIndex[i] = kiRef;
  for (int32_t i = 0; i < 16; ++i) {
    pCurMb->sMv[i] = *pMv;
    StoreRefAndMv(pMbCache, g_kuiCache30ScanIdx[i], kiRef, *pMv);
  }
}

void UpdateP16x8Motion2Cache(SMbCache* pMbCache, int32_t iPartIdx, int8_t iRef, SMVUnitXY* pMv) {
  const int32_t p = g_kuiCache30ScanIdx[iPartIdx];
  // Two rows of four cells, 6 apart. The start must be block 0 or 8, or the run would leave the
  // macroblock's columns.
  for (const int32_t d : {0, 1, 2, 3, 6, 7, 8, 9}) StoreRefAndMv(pMbCache, p + d, iRef, *pMv);
}

void UpdateP8x16Motion2Cache(SMbCache* pMbCache, int32_t iPartIdx, int8_t iRef, SMVUnitXY* pMv) {
  const int32_t p = g_kuiCache30ScanIdx[iPartIdx];
  // Four rows of two cells, so the start must be block 0 or 4.
  for (const int32_t d : {0, 1, 6, 7, 12, 13, 18, 19}) StoreRefAndMv(pMbCache, p + d, iRef, *pMv);
}

void UpdateP8x8Motion2Cache(SMbCache* pMbCache, int32_t iPartIdx, int8_t iRef, SMVUnitXY* pMv) {
  const int32_t p = g_kuiCache30ScanIdx[iPartIdx];
  for (const int32_t d : {0, 1, 6, 7}) StoreRefAndMv(pMbCache, p + d, iRef, *pMv);
}

void UpdateP4x4Motion2Cache(SMbCache* pMbCache, int32_t iPartIdx, int8_t iRef, SMVUnitXY* pMv) {
  StoreRefAndMv(pMbCache, g_kuiCache30ScanIdx[iPartIdx], iRef, *pMv);
}

void UpdateP8x4Motion2Cache(SMbCache* pMbCache, int32_t iPartIdx, int8_t iRef, SMVUnitXY* pMv) {
  const int32_t p = g_kuiCache30ScanIdx[iPartIdx];
  StoreRefAndMv(pMbCache, p, iRef, *pMv);
  StoreRefAndMv(pMbCache, p + 1, iRef, *pMv);
}

void UpdateP4x8Motion2Cache(SMbCache* pMbCache, int32_t iPartIdx, int8_t iRef, SMVUnitXY* pMv) {
  const int32_t p = g_kuiCache30ScanIdx[iPartIdx];
  StoreRefAndMv(pMbCache, p, iRef, *pMv);
  StoreRefAndMv(pMbCache, p + 6, iRef, *pMv);
}

void UpdateP16x8MotionInfo(SMbCache* pMbCache, SMB* pCurMb, const int32_t kiPartIdx, const int8_t kiRef,
                           SMVUnitXY* pMv) {
  // The block number divided by 4 is the quadrant: block 8 gives quadrants 2 and 3, and raster
  // indices 8 to 15.
  const int32_t q = kiPartIdx >> 2;
  pCurMb->pRefIndex[q] = pCurMb->pRefIndex[q + 1] = kiRef;
  const int32_t r = g_kuiMbScan4ToRaster[kiPartIdx];
  for (int32_t i = 0; i < 8; ++i) pCurMb->sMv[r + i] = *pMv;
  UpdateP16x8Motion2Cache(pMbCache, kiPartIdx, kiRef, pMv);
}

void UpdateP8x16MotionInfo(SMbCache* pMbCache, SMB* pCurMb, const int32_t kiPartIdx, const int8_t kiRef,
                           SMVUnitXY* pMv) {
  const int32_t q = kiPartIdx >> 2;
  // Block 4 gives quadrants 1 and 3, one above the other, and raster column 2.
  pCurMb->pRefIndex[q] = pCurMb->pRefIndex[q + 2] = kiRef;
  const int32_t r = g_kuiMbScan4ToRaster[kiPartIdx];
  for (const int32_t d : {0, 1, 4, 5, 8, 9, 12, 13}) pCurMb->sMv[r + d] = *pMv;
  UpdateP8x16Motion2Cache(pMbCache, kiPartIdx, kiRef, pMv);
}

// From 8x8 downwards the reference goes into the cache alone. pCurMb->pRefIndex keeps its old
// value in these stores, so a caller that needs it there must set it.
void UpdateP8x8MotionInfo(SMbCache* pMbCache, SMB* pCurMb, const int32_t kiPartIdx, const int8_t kiRef,
                          SMVUnitXY* pMv) {
  const int32_t r = g_kuiMbScan4ToRaster[kiPartIdx];
  for (const int32_t d : {0, 1, 4, 5}) pCurMb->sMv[r + d] = *pMv;
  UpdateP8x8Motion2Cache(pMbCache, kiPartIdx, kiRef, pMv);
}

void UpdateP4x4MotionInfo(SMbCache* pMbCache, SMB* pCurMb, const int32_t kiPartIdx, const int8_t kiRef,
                          SMVUnitXY* pMv) {
  pCurMb->sMv[g_kuiMbScan4ToRaster[kiPartIdx]] = *pMv;
  UpdateP4x4Motion2Cache(pMbCache, kiPartIdx, kiRef, pMv);
}

void UpdateP8x4MotionInfo(SMbCache* pMbCache, SMB* pCurMb, const int32_t kiPartIdx, const int8_t kiRef,
                          SMVUnitXY* pMv) {
  const int32_t r = g_kuiMbScan4ToRaster[kiPartIdx];
  pCurMb->sMv[r] = pCurMb->sMv[r + 1] = *pMv;
  UpdateP8x4Motion2Cache(pMbCache, kiPartIdx, kiRef, pMv);
}

void UpdateP4x8MotionInfo(SMbCache* pMbCache, SMB* pCurMb, const int32_t kiPartIdx, const int8_t kiRef,
                          SMVUnitXY* pMv) {
  const int32_t r = g_kuiMbScan4ToRaster[kiPartIdx];
  // The block below is 4 further in the raster record but 6 further in the cache: block 13 writes
  // vectors 11 and 15, and cells 22 and 28.
  pCurMb->sMv[r] = pCurMb->sMv[r + 4] = *pMv;
  UpdateP4x8Motion2Cache(pMbCache, kiPartIdx, kiRef, pMv);
}

}  // namespace VaroEnc
