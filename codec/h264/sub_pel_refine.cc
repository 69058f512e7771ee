/*
 * Refines a block's motion vector from whole samples to half and quarter samples by comparing
 * distortion plus vector cost at neighbouring positions. Both refiners get each candidate block
 * through VaroFetchRefBlock and price its vector with MvCost. MeRefineFracPixel makes one fixed
 * pass and keeps the winning block in a buffer, while MeRefineFracPixelExt walks step by step for
 * a given number of iterations and fetches the winner again at the end. Vectors are in
 * quarter-sample units throughout, and the results go back into the SBlockMe record.
 */
#include "codec/h264/sub_pel_refine.h"

#include <algorithm>

#include "codec/h264/encoder/md.h"
#include "codec/h264/encoder/slice.h"
#include "codec/h264/encoder_context.h"

namespace VaroEnc {

// Row 4, for example, gives mode decision no half and two quarter iterations, and motion search
// one of each. The last four rows are equal, so levels 8 to 11 refine alike.
const uint8_t g_kuiSubPelRefineLevels[12][4] = {
    {0, 0, 0, 0}, {1, 1, 0, 0}, {0, 1, 1, 0}, {0, 3, 1, 0}, {0, 2, 1, 1},  {0, 2, 1, 2},
    {0, 0, 2, 2}, {0, 0, 2, 2}, {0, 0, 4, 10}, {0, 0, 4, 10}, {0, 0, 4, 10}, {0, 0, 4, 10},
};

namespace {

// The differences from the predicted vector can be negative, so pMvdCostTable must point at the
// zero entry inside its table, with valid entries on both sides.
inline uint32_t MvCost(const SBlockMe* pMe, int32_t iMvX, int32_t iMvY) {
  return static_cast<uint32_t>(pMe->pMvdCostTable[iMvX - pMe->sMvp.iMvX]) +
         pMe->pMvdCostTable[iMvY - pMe->sMvp.iMvY];
}

// Without a reference picture the stride of the layer's own iCsStride is used instead.
int32_t RefStride(const SDqLayer* pLayer) {
  return pLayer->pRefPic != nullptr ? pLayer->pRefPic->iLineSize[0] : pLayer->iCsStride[0];
}

}  // namespace

void InitMeRefinePointer(SMeRefinePointer* pRefine, SMbCache* pMbCache, int32_t iOffset) {
  uint8_t* pBase = pMbCache->pBufferInterPredMe + iOffset;
  pRefine->pHalfPixH = pBase;
  pRefine->pHalfPixV = pBase + 640;
  pRefine->pHalfPixHV = pBase + 640;
  pRefine->pQuarPixBest = pBase + 1280;
  pRefine->pQuarPixTmp = pBase + 1920;
}

uint8_t* VaroFetchRefBlock(SVaroFuncPtrList* pFunc, const SBlockMe* pMe, int32_t iRefStride, int32_t iMvX,
                           int32_t iMvY, int32_t iWidth, int32_t iHeight, uint8_t* pScratch, int32_t* pStride) {
  if (pMe->pRefMbPlanes[0] != nullptr) {
    // Starts as the scratch stride and is passed by address, so the callee can report a plane's
    // stride when it returns a block in place.
    int64_t iStride = 16;
    uint8_t* p = pFunc->sMcFuncList.pfLumaRefFromPlanes(pScratch, &iStride, const_cast<uint8_t* const*>(pMe->pRefMbPlanes),
                                                        iRefStride, iMvX, iMvY, iWidth, iHeight);
    *pStride = static_cast<int32_t>(iStride);
    return p;
  }
  // The shift rounds down, which keeps the fraction positive: -3 gives row -1 and fraction 1,
  // since -4 + 1 is -3.
  uint8_t* pSrc = pMe->pRefMbAtZero + (iMvY >> 2) * static_cast<int64_t>(iRefStride) + (iMvX >> 2);
  if (((iMvX | iMvY) & 3) == 0) {
    *pStride = iRefStride;
    return pSrc;
  }
  pFunc->sMcFuncList.pfLumaMc(pSrc, iRefStride, pScratch, 16, iMvX, iMvY, iWidth, iHeight);
  *pStride = 16;
  return pScratch;
}

void MeRefineFracPixel(sVaroEncCtx* pCtx, uint8_t* pMemPred, SBlockMe* pMe, SMeRefinePointer* pMeRefine,
                       int32_t iWidth, int32_t iHeight) {
  SVaroFuncPtrList* f = pCtx->pFuncList;
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  const int32_t kiEncStride = pLayer->iEncStride[0];
  const int32_t kiRefStride = RefStride(pLayer);
  const int32_t b = pMe->uiBlockSize;
  PSampleSadSatdCostFunc pfCost = f->pfMdCost[b];
  // When the mode-decision table is the SATD table, uiSadPred is taken as the starting distortion
  // without measuring again. It must therefore already hold the distortion of the block at sMv
  // without vector cost.
  const bool kbSatd = f->pfMdCost == f->pfSampleSatd;
  const int32_t x = pMe->sMv.iMvX, y = pMe->sMv.iMvY;

  uint32_t uiBest = (kbSatd ? pMe->uiSadPred
                            : static_cast<uint32_t>(pfCost(pMe->pEncMb, kiEncStride, pMe->pRefMb, kiRefStride))) +
                    MvCost(pMe, x, y);
  int32_t iBestX = x, iBestY = y;
  // A block copied from the current picture keeps its whole-sample vector, so no fractional
  // candidate is tried.
  const bool kbCopy = pCtx->pSvcParam->bEnableIBC && pMe->bIbcRef;
  // Candidates are measured in the quarter buffers, swapped on a win.
  uint8_t* pBestBuf = nullptr;
  int32_t iBestStride = 0;
  if (!kbCopy) {
    uint8_t* pTmp = pMeRefine->pQuarPixTmp;
    uint8_t* pKeep = pMeRefine->pQuarPixBest;
    auto Try = [&](int32_t iMvX, int32_t iMvY) {
      int32_t iStride = 0;
      uint8_t* p = VaroFetchRefBlock(f, pMe, kiRefStride, iMvX, iMvY, iWidth, iHeight, pTmp, &iStride);
      const uint32_t kuiCost =
          static_cast<uint32_t>(pfCost(pMe->pEncMb, kiEncStride, p, iStride)) + MvCost(pMe, iMvX, iMvY);
      // The strict comparison lets the earlier candidate win a tie, and the starting vector wins
      // over all of them.
      if (kuiCost < uiBest) {
        uiBest = kuiCost;
        iBestX = iMvX;
        iBestY = iMvY;
        // A winner in the scratch buffer is protected by swapping, so the next candidate
        // overwrites the other buffer. A block returned in place needs no swap, because later
        // fetches do not write there.
        if (p == pTmp) {
          std::swap(pTmp, pKeep);
          pBestBuf = pKeep;
          iBestStride = 16;
        } else {
          pBestBuf = p;
          iBestStride = iStride;
        }
      }
    };
    // Half samples: up, down, left, right; then quarter samples around the best.
    Try(x, y - 2);
    Try(x, y + 2);
    Try(x - 2, y);
    Try(x + 2, y);
    // The centre is fixed here because Try changes iBestX and iBestY. From (8,4), if (10,4) wins
    // the half step, the quarter candidates are (10,3), (10,5), (9,4) and (11,4).
    const int32_t kiHalfX = iBestX, kiHalfY = iBestY;
    Try(kiHalfX, kiHalfY - 1);
    Try(kiHalfX, kiHalfY + 1);
    Try(kiHalfX - 1, kiHalfY);
    Try(kiHalfX + 1, kiHalfY);
  }
  pMe->sMv.iMvX = static_cast<int16_t>(iBestX);
  pMe->sMv.iMvY = static_cast<int16_t>(iBestY);
  pMe->uiSatdCost = uiBest;
  if (pMemPred == nullptr) return;
  // If no candidate won, the prediction is the whole-sample block at pRefMb.
  const uint8_t* kpSrc = pBestBuf != nullptr ? pBestBuf : pMe->pRefMb;
  const int32_t kiSrcStride = pBestBuf != nullptr ? iBestStride : kiRefStride;
  for (int32_t r = 0; r < iHeight; ++r) {
    std::copy(kpSrc + static_cast<int64_t>(r) * kiSrcStride, kpSrc + static_cast<int64_t>(r) * kiSrcStride + iWidth,
              pMemPred + 16 * r);
  }
}

void MeRefineFracPixelExt(SSlice* pSlice, SVaroFuncPtrList* pFunc, SDqLayer* pCurLayer, SBlockMe* pMe,
                          uint8_t* pMemPred, SMeRefinePointer* pMeRefine, int32_t iWidth, int32_t iHeight,
                          int32_t iHalfIterations, int32_t iQuarterIterations, bool bQuarterSatd) {
  const int32_t b = pMe->uiBlockSize;
  const int32_t kiEncStride = pCurLayer->iEncStride[0];
  const int32_t kiRefStride = RefStride(pCurLayer);
  // With no half steps and SATD asked for, the search continues from the total in uiSatdCost, so
  // an earlier pass must have set it.
  const bool kbSatdOnly = iHalfIterations == 0 && bQuarterSatd;
  PSampleSadSatdCostFunc pfHalf = kbSatdOnly ? pFunc->pfSampleSatd[b] : pFunc->pfSampleSad[b];
  PSampleSadSatdCostFunc pfQuarter = pFunc->pfSampleSatd[b];
  // Holds one 16x16 block at stride 16, the largest size that may be passed in.
  alignas(16) uint8_t uiScratch[256];
  int32_t bx = pMe->sMv.iMvX, by = pMe->sMv.iMvY;
  uint32_t c = kbSatdOnly ? pMe->uiSatdCost : pMe->uiSadCost;

  auto Cost = [&](PSampleSadSatdCostFunc pf, int32_t iMvX, int32_t iMvY) {
    int32_t iStride = 0;
    uint8_t* p = VaroFetchRefBlock(pFunc, pMe, kiRefStride, iMvX, iMvY, iWidth, iHeight, uiScratch, &iStride);
    return static_cast<uint32_t>(pf(pMe->pEncMb, kiEncStride, p, iStride)) + MvCost(pMe, iMvX, iMvY);
  };

  if (iHalfIterations > 0) {
    // Below level 3 the predicted vector is tried as another starting point. The slice limits are
    // whole samples, hence the factor 4: with a maximum of 16, a component of 70 is clamped to 64.
    if (pMe->pSvcParam != nullptr && pMe->pSvcParam->iSubPelRefine < 3) {
      const int32_t kiPx = std::clamp<int32_t>(pMe->sMvp.iMvX, 4 * pSlice->sMvMin.iMvX, 4 * pSlice->sMvMax.iMvX);
      const int32_t kiPy = std::clamp<int32_t>(pMe->sMvp.iMvY, 4 * pSlice->sMvMin.iMvY, 4 * pSlice->sMvMax.iMvY);
      if (kiPx != bx || kiPy != by) {
        const uint32_t kuiCost = Cost(pfHalf, kiPx, kiPy);
        if (kuiCost < c) {
          c = kuiCost;
          bx = kiPx;
          by = kiPy;
        }
      }
    }
    // The third column is a tie-break below 64, packed under the cost. With a centre cost of 100
    // (6400), a candidate also costing 100 packs to at least 6402 and loses. At cost 99, up gives
    // 6338 and beats left with 6352.
    static constexpr int32_t kStep[4][3] = {{0, -2, 2}, {0, 2, 6}, {-2, 0, 16}, {2, 0, 48}};
    for (int32_t it = 0; it < iHalfIterations; ++it) {
      uint64_t uiBest = static_cast<uint64_t>(c) * 64;
      int32_t iWin = -1;
      uint32_t uiWinCost = c;
      for (int32_t k = 0; k < 4; ++k) {
        const uint32_t kuiCost = Cost(pfHalf, bx + kStep[k][0], by + kStep[k][1]);
        const uint64_t kuiPacked = static_cast<uint64_t>(kuiCost) * 64 + kStep[k][2];
        if (kuiPacked < uiBest) {
          uiBest = kuiPacked;
          iWin = k;
          uiWinCost = kuiCost;
        }
      }
      // If no neighbour is better, another round would test the same four positions, so the loop
      // ends.
      if (iWin < 0) break;
      bx += kStep[iWin][0];
      by += kStep[iWin][1];
      c = uiWinCost;
    }
  }
  // The cost so far is a SAD total, so the chosen block is measured again with pfMdCost before the
  // quarter steps compare against it.
  if (!kbSatdOnly) {
    int32_t iStride = 0;
    uint8_t* p = VaroFetchRefBlock(pFunc, pMe, kiRefStride, bx, by, iWidth, iHeight, uiScratch, &iStride);
    pMe->uiSadPred = static_cast<uint32_t>(pFunc->pfMdCost[b](pMe->pEncMb, kiEncStride, p, iStride));
    c = pMe->uiSadPred + MvCost(pMe, bx, by);
    pMe->uiSatdCost = c;
  }
  if (iQuarterIterations > 0) {
    static constexpr int32_t kQ[4][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};
    static constexpr int32_t kOpposite[4] = {1, 0, 3, 2};
    int32_t iLastMove = -1;
    for (int32_t it = 0; it < iQuarterIterations; ++it) {
      int32_t iWin = -1;
      for (int32_t k = 0; k < 4; ++k) {
        // Skips the position the last move came from, which has already lost to the current one.
        // After a move down (1), up (0) is left out.
        if (iLastMove >= 0 && k == kOpposite[iLastMove]) continue;
        const uint32_t kuiCost = Cost(pfQuarter, bx + kQ[k][0], by + kQ[k][1]);
        if (kuiCost < c) {
          c = kuiCost;
          iWin = k;
        }
      }
      if (iWin < 0) break;
      bx += kQ[iWin][0];
      by += kQ[iWin][1];
      iLastMove = iWin;
    }
  }
  pMe->uiSatdCost = c;
  // Taking the vector cost off the total leaves the distortion alone, the form MeRefineFracPixel
  // can start from.
  pMe->uiSadPred = c - MvCost(pMe, bx, by);
  pMe->sMv.iMvX = static_cast<int16_t>(bx);
  pMe->sMv.iMvY = static_cast<int16_t>(by);
  pMe->pRefMb = pMe->pRefMbAtZero + (by >> 2) * static_cast<int64_t>(kiRefStride) + (bx >> 2);
  if (pMemPred != nullptr && pMeRefine != nullptr && pMeRefine->pfCopyBlockByMode != nullptr) {
    int32_t iStride = 0;
    // The scratch buffer holds the last candidate measured, not necessarily the winner, so the
    // block is fetched again.
    uint8_t* p = VaroFetchRefBlock(pFunc, pMe, kiRefStride, bx, by, iWidth, iHeight, uiScratch, &iStride);
    pMeRefine->pfCopyBlockByMode(pMemPred, 16, p, iStride);
  }
}

}  // namespace VaroEnc
