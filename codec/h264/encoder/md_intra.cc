// Intra mode decision: Intra16x16, Intra4x4 and chroma prediction by
// distortion plus lambda-weighted mode bits, and intra inside inter slices.
#include <algorithm>
#include <climits>
#include <cstddef>

#include "codec/h264/encoder/bit_writer.h"
#include "codec/h264/encoder/encode_mb.h"
#include "codec/h264/encoder/md.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/md_helpers.h"

namespace VaroEnc {
namespace {

// Settles a macroblock's intra coding in a fixed order: Intra16x16 first, then an optional
// Intra4x4 trial, then chroma. The 16x16 cost goes into pMd->iCostLuma, which the 4x4 trial uses
// as its limit and gives up on reaching. Intra4x4 is coded block by block during its own search,
// since later blocks predict from earlier ones, while Intra16x16 luma and the chroma wait for
// CodeIntraMb. The 16x16 search also places the chroma buffer in SMbCache, so it has to come
// before the chroma decision. The checks for inter slices run the same steps once intra looks
// cheap enough against the inter cost.
constexpr int32_t kNoMode = -1;

// 16x16 luma and chroma candidates by left (1), top (2), top-left (4).
constexpr int8_t kI16Candidates[8][5] = {{6, kNoMode}, {4, 1, kNoMode}, {5, 0, kNoMode}, {0, 1, 2, kNoMode},
                                         {6, kNoMode}, {4, 1, kNoMode}, {5, 0, kNoMode}, {0, 1, 2, 3, kNoMode}};
constexpr int8_t kChromaCandidates[8][5] = {{6, kNoMode}, {4, 1, kNoMode}, {5, 2, kNoMode}, {2, 1, 0, kNoMode},
                                            {6, kNoMode}, {4, 1, kNoMode}, {5, 2, kNoMode}, {2, 1, 0, 3, kNoMode}};
// Syntax modes of the predictor indexes.
constexpr uint8_t kI16Syntax[7] = {0, 1, 2, 3, 2, 2, 2};
// Indexes 4 to 6 are the DC predictors for absent neighbours; they are signalled as plain DC,
// which is 0 for chroma but 2 for Intra16x16.
constexpr uint8_t kChromaSyntax[7] = {0, 1, 2, 3, 0, 0, 0};
constexpr uint8_t kI4Syntax[14] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 2, 2, 2, 3, 7};

// Block class (1 left, 2 top, 4 top-left, 8 top-right) by the macroblock's
// availability a (same bits) for a = 0..7; a = 8..15 differ only in block 5.
constexpr uint8_t kBlockClass[8][16] = {{0, 1, 10, 7, 1, 1, 15, 7, 10, 15, 10, 7, 15, 7, 15, 7},
                                        {1, 1, 15, 7, 1, 1, 15, 7, 15, 15, 15, 7, 15, 7, 15, 7},
                                        {10, 15, 10, 7, 15, 7, 15, 7, 10, 15, 10, 7, 15, 7, 15, 7},
                                        {11, 15, 15, 7, 15, 7, 15, 7, 15, 15, 15, 7, 15, 7, 15, 7},
                                        {4, 1, 10, 7, 1, 1, 15, 7, 10, 15, 10, 7, 15, 7, 15, 7},
                                        {5, 1, 15, 7, 1, 1, 15, 7, 15, 15, 15, 7, 15, 7, 15, 7},
                                        {14, 15, 10, 7, 15, 7, 15, 7, 10, 15, 10, 7, 15, 7, 15, 7},
                                        {15, 15, 15, 7, 15, 7, 15, 7, 15, 15, 15, 7, 15, 7, 15, 7}};
// Block 5 sits at (12, 0), the macroblock's top-right corner, so it alone depends on the top-right
// macroblock. With availability 7 its class is 7, with 15 it is 15.
constexpr uint8_t kBlock5WithTopRight[8] = {9, 9, 15, 15, 9, 9, 15, 15};

// 4x4 candidates by class, -1 terminated.
constexpr int8_t kI4Candidates[16][10] = {
    {11, kNoMode},                         // 0
    {9, 1, 8, kNoMode},                    // 1
    {10, kNoMode},                         // 2
    {2, 1, 0, 8, kNoMode},                 // 3
    {11, kNoMode},                         // 4
    {9, 1, 8, kNoMode},                    // 5
    {10, kNoMode},                         // 6
    {2, 1, 0, 8, 4, 5, 6, kNoMode},        // 7
    {11, kNoMode},                         // 8
    {9, 1, 8, kNoMode},                    // 9
    {10, 0, 3, 7, kNoMode},                // 10
    {2, 1, 0, 8, 3, 7, kNoMode},           // 11
    {11, kNoMode},                         // 12
    {9, 1, 8, kNoMode},                    // 13
    {10, 0, 3, 7, kNoMode},                // 14
    {2, 1, 0, 8, 3, 7, 4, 5, 6, kNoMode},  // 15
};

// Sample offsets in coding order, one 8x8 quadrant after another: block 6 lies at (8, 4).
constexpr uint8_t kBlockX[16] = {0, 4, 0, 4, 8, 12, 8, 12, 0, 4, 0, 4, 8, 12, 8, 12};
constexpr uint8_t kBlockY[16] = {0, 0, 4, 4, 0, 0, 4, 4, 8, 8, 12, 12, 8, 8, 12, 12};

// Exp-Golomb code lengths: 1 bit for 0, 3 bits for 1 and 2, 5 bits for 3.
inline int32_t UeBits(uint32_t v) { return static_cast<int32_t>(g_kuiCavlcBitsUe[v]); }

// Valid only while the cache is the first thing inside an SSlice; a free-standing SMbCache must
// not be passed to the functions that end in CodeIntraMb.
inline SSlice* SliceOfCache(SMbCache* pMbCache) { return reinterpret_cast<SSlice*>(pMbCache); }

// The running state of one 4x4 block's search: two prediction buffers used
// alternately, the best cost and mode so far.
struct SBlock4x4Search {
  SVaroFuncPtrList* f;
  PSampleSadSatdCostFunc pfCost;
  const uint8_t* kpSrc;
  int32_t iSrcStride;
  const uint8_t* kpRef;
  int32_t iRefStride;
  uint8_t* pBuf;  // two 16-byte halves
  // The half the next candidate is written to; once a candidate has won, the other half holds the
  // best prediction.
  int32_t iCur = 0;
  int32_t iLambda;
  int32_t iPredMode;
  int32_t iBestCost = INT_MAX;
  int32_t iBestMode = kNoMode;

  // Predicts with one mode and charges one lambda when it equals the predicted mode (flag only) or
  // four otherwise (flag plus three bits). Only a strictly lower cost wins, so on a tie the mode
  // tried first stays. The buffers swap only on a win, so a losing prediction is simply
  // overwritten. The cost is returned even for a loser, because the fast search steers by it.
  int32_t Cost(int32_t iMode) {
    uint8_t* pPred = pBuf + 16 * iCur;
    f->pfLumaI4x4Pred[iMode](pPred, kpRef, iRefStride);
    const int32_t kiBits = kI4Syntax[iMode] == iPredMode ? iLambda : 4 * iLambda;
    const int32_t kiCost = pfCost(kpSrc, iSrcStride, pPred, 4) + kiBits;
    if (kiCost < iBestCost) {
      iBestCost = kiCost;
      iBestMode = iMode;
      iCur ^= 1;
    }
    return kiCost;
  }
  // Meaningful only after at least one candidate has been costed.
  uint8_t* BestPred() const { return pBuf + 16 * (iCur ^ 1); }
};

// Mode signalling, the mode grid and the block's coding after its decision.
void FinishI4x4Block(sVaroEncCtx* pCtx, SVaroMD* pMd, SMB* pCurMb, SMbCache* pMbCache, int32_t b, int32_t iMode,
                     int32_t iPredMode) {
  const int32_t kiSyntax = kI4Syntax[iMode];
  if (kiSyntax == iPredMode) {
    pMbCache->pPrevIntra4x4PredModeFlag[b] = 1;
  } else {
    pMbCache->pPrevIntra4x4PredModeFlag[b] = 0;
    // The predicted mode cannot occur here, so the modes above it move down by one and eight
    // values fit three bits: with prediction 2, mode 1 is sent as 1 and mode 5 as 4.
    pMbCache->pRemIntra4x4PredModeFlag[b] = static_cast<int8_t>(kiSyntax < iPredMode ? kiSyntax : kiSyntax - 1);
  }
  // Must be in the grid before the next block is decided, as PredictedMode reads it as a top or
  // left neighbour.
  pMbCache->iIntraPredMode[g_kuiCache48CountScan4Idx[b]] = static_cast<int8_t>(kiSyntax);
  VaroEncRecI4x4Y(pCtx, pMd, pCurMb, pMbCache, b);
}

// The modes the neighbours of a macroblock will read.
void StoreI4x4Modes(SMB* pCurMb, const SMbCache* pMbCache) {
  const int8_t* m = pMbCache->iIntraPredMode;
  int8_t* pOut = pCurMb->pIntra4x4PredMode;
  // The grid is eight entries wide: 33 to 36 are the bottom row, and 12, 20 and 28 the right
  // column above the corner, which is already in pOut[3].
  for (int32_t i = 0; i < 4; ++i) pOut[i] = m[33 + i];
  pOut[4] = m[12];
  pOut[5] = m[20];
  pOut[6] = m[28];
}

// The smaller of the top and left modes, or DC (2) when either is -1: top 5 and left 1 give 1, top
// -1 and left 1 give 2.
int32_t PredictedMode(const SMbCache* pMbCache, int32_t b) {
  const int32_t kiPos = g_kuiCache48CountScan4Idx[b];
  const int32_t kiTop = pMbCache->iIntraPredMode[kiPos - 8];
  const int32_t kiLeft = pMbCache->iIntraPredMode[kiPos - 1];
  return (kiTop != -1 && kiLeft != -1) ? std::min(kiTop, kiLeft) : 2;
}

// Returns a cost that callers compare with pMd->iCostLuma, which must be set beforehand. The full
// search measures SATD over all candidates of the block's class; the fast one uses the configured
// mode cost and, where left, top and top-left exist, follows a decision tree of at most six modes.
template <bool kbFast>
int32_t MdI4x4(sVaroEncCtx* pCtx, SVaroMD* pMd, SMB* pCurMb, SMbCache* pMbCache) {
  SVaroFuncPtrList* f = pCtx->pFuncList;
  const SDqLayer* kpLayer = pCtx->pCurDqLayer;
  const int32_t kiLambda = pMd->iLambda;
  const int32_t kiSrcStride = kpLayer->iEncStride[0];
  const int32_t kiRefStride = kpLayer->iCsStride[0];
  const uint8_t kuiAvail = pMbCache->uiNeighborAvailIntra & 15;
  PSampleSadSatdCostFunc pfCost = kbFast ? f->pfMdCost[BLOCK_4x4] : f->pfSampleSatd[BLOCK_4x4];
  __builtin_prefetch(kI4Syntax, 0, 0);
  __builtin_prefetch(f->pfLumaI4x4Pred, 0, 0);
  int32_t iTotal = 0;
  for (int32_t b = 0; b < 16; ++b) {
    const int32_t kiClass = VaroIntra4x4BlockClass(kuiAvail, b);
    SBlock4x4Search s;
    s.f = f;
    s.pfCost = pfCost;
    s.kpSrc = pMbCache->pEncMb[0] + kBlockY[b] * kiSrcStride + kBlockX[b];
    s.iSrcStride = kiSrcStride;
    s.kpRef = pMbCache->pCsMb[0] + kBlockY[b] * kiRefStride + kBlockX[b];
    s.iRefStride = kiRefStride;
    s.pBuf = pMbCache->pMemPredBlk4;
    s.iLambda = kiLambda;
    s.iPredMode = PredictedMode(pMbCache, b);
    const int8_t* kpModes = kI4Candidates[kiClass];
    // Classes 7 and 15 have left, top and top-left samples; only 15 has top-right too, which modes
    // 3 and 7 need.
    const bool kbTree = kiClass == 7 || kiClass == 15;
    if (kbFast && kbTree) {
      const int32_t kiDc = s.Cost(2);
      (void)kiDc;
      const int32_t kiH = s.Cost(1);
      const int32_t kiV = s.Cost(0);
      if (kiV < kiH) {
        if (kiClass == 15) {
          const int32_t kiVr = s.Cost(5);
          const int32_t kiVl = s.Cost(7);
          // Vertical leads, so its two slanted neighbours are tried. The diagonal on the better
          // side follows only if one of them improved on plain vertical.
          if (kiVr < kiV || kiVl < kiV) s.Cost(kiVr < kiVl ? 4 : 3);
        } else {
          s.Cost(4);
          s.Cost(5);
        }
      } else {
        const int32_t kiHd = s.Cost(6);
        const int32_t kiHu = s.Cost(8);
        // The same refinement around horizontal, which also takes ties with vertical. Down-left
        // (3) is left out when there is no top-right.
        if (kiHd < kiH || kiHu < kiH) {
          if (kiHd < kiHu) {
            s.Cost(4);
          } else if (kiClass == 15) {
            s.Cost(3);
          }
        }
      }
    } else if (!kbFast && (kbTree || kiClass == 11) && f->pfIntraBestOfThree4x4 != nullptr) {
      int32_t iMode = 2;
      // The helper compares DC, horizontal and vertical itself, so it gets the same mode charges
      // that Cost would add.
      const int32_t kiCostDc = s.iPredMode == 2 ? kiLambda : 4 * kiLambda;
      const int32_t kiCostH = s.iPredMode == 1 ? kiLambda : 4 * kiLambda;
      const int32_t kiCostV = s.iPredMode == 0 ? kiLambda : 4 * kiLambda;
      s.iBestCost = f->pfIntraBestOfThree4x4(const_cast<uint8_t*>(s.kpRef), kiRefStride, s.kpSrc, kiSrcStride, s.pBuf,
                                             &iMode, kiCostDc, kiCostH, kiCostV);
      s.iBestMode = iMode;
      // The helper's winning prediction counts as being in half 0, so the next candidate goes to
      // half 1.
      s.iCur = 1;
      // Skips the three modes the helper covered; the lists of classes 7, 11 and 15 must therefore
      // keep starting with 2, 1, 0.
      for (const int8_t* p = kpModes + 3; *p != kNoMode; ++p) s.Cost(*p);
    } else {
      for (const int8_t* p = kpModes; *p != kNoMode; ++p) s.Cost(*p);
    }
    iTotal += s.iBestCost;
    pMbCache->pBestPredI4x4Blk4 = s.BestPred();
    // The sum can only grow, so 4x4 has already lost. Blocks before this one are coded by now, and
    // the caller has to discard their traces such as the coded block pattern.
    if (iTotal >= pMd->iCostLuma) break;
    FinishI4x4Block(pCtx, pMd, pCurMb, pMbCache, b, s.iBestMode, s.iPredMode);
  }
  StoreI4x4Modes(pCurMb, pMbCache);
  // A fixed surcharge for 4x4: with lambda 4, a block sum of 950 returns 1046 and loses to a 16x16
  // cost of 1000.
  return iTotal + 24 * kiLambda;
}

// Codes the luma of an Intra16x16 decision and the chroma of any intra one.
void CodeIntraMb(sVaroEncCtx* pCtx, SVaroMD* pMd, SMB* pCurMb, SMbCache* pMbCache) {
  SVaroFuncPtrList* f = pCtx->pFuncList;
  // Intra4x4 luma needs nothing here, having been coded during its search.
  if (pCurMb->uiMbType == MB_TYPE_INTRA16x16) {
    // Drops pattern bits left by a 4x4 trial that lost.
    pCurMb->uiCbp = 0;
    VaroEncRecI16x16Y(pCtx, pCurMb, pMbCache);
  }
  pMd->iCostChroma = VaroMdIntraChroma(f, pCtx->pCurDqLayer, pMbCache, pMd->iLambda);
  VaroEncRecIntraChroma(pCtx, pCurMb, SliceOfCache(pMbCache));
  pCurMb->uiChromaPredMode = pMbCache->uiChmaI8x8Mode;
  *pCurMb->pSadCost = 0;
}

}  // namespace

// Indexed by QP 0 to 51: 2^((QP - 12) / 6) rounded, at least 1, so it doubles every six steps, as
// from 8 at QP 30 to 16 at QP 36.
const uint32_t g_kuiLambdaByQp[52] = {1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  2,  2,
                                      2,  2,  3,  3,  3,  4,  4,  4,  5,  6,  6,  7,  8,  9,  10, 11, 13, 14,
                                      16, 18, 20, 23, 25, 29, 32, 36, 40, 45, 51, 57, 64, 72, 81, 91};

int32_t VaroIntra4x4BlockClass(uint8_t uiAvail, int32_t iBlock) {
  const uint8_t a = uiAvail & 15;
  if (a >= 8 && iBlock == 5) return kBlock5WithTopRight[a - 8];
  return kBlockClass[a & 7][iBlock];
}

const int8_t* VaroIntra4x4CandidateModes(int32_t iClass) { return kI4Candidates[iClass & 15]; }

// Needs 512 bytes at pMemPredMb. The winning luma prediction stays in one 256-byte half and the
// other is handed to the chroma decision through pMemPredChroma, so neither overwrites the other.
int32_t VaroMdI16x16(SVaroFuncPtrList* pFunc, SDqLayer* pCurLayer, SMbCache* pMbCache, int32_t iLambda) {
  const int32_t kiAvail = pMbCache->uiNeighborAvailIntra & 7;
  const uint8_t* kpSrc = pMbCache->pEncMb[0];
  const int32_t kiSrcStride = pCurLayer->iEncStride[0];
  const uint8_t* kpRef = pMbCache->pCsMb[0];
  const int32_t kiRefStride = pCurLayer->iCsStride[0];
  uint8_t* pBuf = pMbCache->pMemPredMb;
  PSampleSadSatdCostFunc pfCost = pFunc->pfMdCost[BLOCK_16x16];

  if (kiAvail == 7 && pFunc->pfIntraBestOfThree16x16 != nullptr) {
    int32_t iMode = 0;
    int32_t iCost = pFunc->pfIntraBestOfThree16x16(const_cast<uint8_t*>(kpRef), kiRefStride, kpSrc, kiSrcStride, &iMode,
                                                   iLambda, pBuf + 256);
    pFunc->pfLumaI16x16Pred[3](pBuf, kpRef, kiRefStride);
    // One lambda short of the five bits of mode 3, like the helper's costs; the return adds it
    // back, which makes the result comparable with the loop below.
    const int32_t kiPlane = pfCost(kpSrc, kiSrcStride, pBuf, 16) + 4 * iLambda;
    if (kiPlane < iCost) {
      iCost = kiPlane;
      iMode = 3;
    } else {
      // The plane trial has overwritten pBuf, so the winner is predicted again.
      pFunc->pfLumaI16x16Pred[iMode](pBuf, kpRef, kiRefStride);
    }
    pMbCache->uiLumaI16x16Mode = static_cast<uint8_t>(iMode);
    pMbCache->pMemPredLuma = pBuf;
    pMbCache->pMemPredChroma = pBuf + 256;
    return iCost + iLambda;
  }

  int32_t iBestCost = INT_MAX, iBestMode = 0, iCur = 0;
  for (const int8_t* p = kI16Candidates[kiAvail]; *p != kNoMode; ++p) {
    uint8_t* pPred = pBuf + 256 * iCur;
    pFunc->pfLumaI16x16Pred[*p](pPred, kpRef, kiRefStride);
    const int32_t kiCost = pfCost(kpSrc, kiSrcStride, pPred, 16) + iLambda * UeBits(kI16Syntax[*p]);
    if (kiCost < iBestCost) {
      iBestCost = kiCost;
      iBestMode = *p;
      iCur ^= 1;
    }
  }
  // The predictor index is stored, so a DC variant stays 4 to 6 here.
  pMbCache->uiLumaI16x16Mode = static_cast<uint8_t>(iBestMode);
  pMbCache->pMemPredLuma = pBuf + 256 * (iCur ^ 1);
  pMbCache->pMemPredChroma = pBuf + 256 * iCur;
  return iBestCost;
}

// Costs Cb and Cr together, as they share one mode. It works in the half left free by
// VaroMdI16x16, which must have run for this macroblock.
int32_t VaroMdIntraChroma(SVaroFuncPtrList* pFunc, SDqLayer* pCurLayer, SMbCache* pMbCache, int32_t iLambda) {
  const int32_t kiAvail = pMbCache->uiNeighborAvailIntra & 7;
  const int32_t kiSrcStride = pCurLayer->iEncStride[1];
  const int32_t kiRefStride = pCurLayer->iCsStride[1];
  uint8_t* pBuf = pMbCache->pMemPredChroma;  // two halves of Cb (64) and Cr (64)
  PSampleSadSatdCostFunc pfCost = pFunc->pfMdCost[BLOCK_8x8];
  const uint8_t* kpSrcCb = pMbCache->pEncMb[1];
  const uint8_t* kpSrcCr = pMbCache->pEncMb[2];
  const uint8_t* kpRefCb = pMbCache->pCsMb[1];
  const uint8_t* kpRefCr = pMbCache->pCsMb[2];

  if (kiAvail == 7 && pFunc->pfIntraChromaBestOfThree8x8 != nullptr) {
    int32_t iMode = 0;
    int32_t iCost =
        pFunc->pfIntraChromaBestOfThree8x8(const_cast<uint8_t*>(kpRefCb), kiRefStride, kpSrcCb, kiSrcStride, &iMode,
                                           iLambda, pBuf + 128, const_cast<uint8_t*>(kpRefCr), kpSrcCr);
    pFunc->pfChromaPred[3](pBuf, kpRefCb, kiRefStride);
    pFunc->pfChromaPred[3](pBuf + 64, kpRefCr, kiRefStride);
    const int32_t kiPlane =
        pfCost(kpSrcCb, kiSrcStride, pBuf, 8) + pfCost(kpSrcCr, kiSrcStride, pBuf + 64, 8) + 4 * iLambda;
    if (kiPlane < iCost) {
      iCost = kiPlane;
      iMode = 3;
    } else {
      pFunc->pfChromaPred[iMode](pBuf, kpRefCb, kiRefStride);
      pFunc->pfChromaPred[iMode](pBuf + 64, kpRefCr, kiRefStride);
    }
    pMbCache->uiChmaI8x8Mode = static_cast<uint8_t>(iMode);
    pMbCache->pBestPredIntraChroma = pBuf;
    return iCost + iLambda;
  }

  int32_t iBestCost = INT_MAX, iBestMode = 0, iCur = 0;
  for (const int8_t* p = kChromaCandidates[kiAvail]; *p != kNoMode; ++p) {
    uint8_t* pPred = pBuf + 128 * iCur;
    pFunc->pfChromaPred[*p](pPred, kpRefCb, kiRefStride);
    pFunc->pfChromaPred[*p](pPred + 64, kpRefCr, kiRefStride);
    const int32_t kiCost = pfCost(kpSrcCb, kiSrcStride, pPred, 8) + pfCost(kpSrcCr, kiSrcStride, pPred + 64, 8) +
                           iLambda * UeBits(kChromaSyntax[*p]);
    if (kiCost < iBestCost) {
      iBestCost = kiCost;
      iBestMode = *p;
      iCur ^= 1;
    }
  }
  pMbCache->uiChmaI8x8Mode = static_cast<uint8_t>(iBestMode);
  pMbCache->pBestPredIntraChroma = pBuf + 128 * (iCur ^ 1);
  return iBestCost;
}

int32_t VaroMdI4x4(sVaroEncCtx* pCtx, SVaroMD* pMd, SMB* pCurMb, SMbCache* pMbCache) {
  return MdI4x4<false>(pCtx, pMd, pCurMb, pMbCache);
}

int32_t VaroMdI4x4Fast(sVaroEncCtx* pCtx, SVaroMD* pMd, SMB* pCurMb, SMbCache* pMbCache) {
  return MdI4x4<true>(pCtx, pMd, pCurMb, pMbCache);
}

// Expects the Intra16x16 type and cost to be in place; they stay unless 4x4 is strictly cheaper.
int32_t VaroMdIntraFinePartition(sVaroEncCtx* pCtx, SVaroMD* pMd, SMB* pCurMb, SMbCache* pMbCache) {
  const int32_t kiCost4x4 = VaroMdI4x4(pCtx, pMd, pCurMb, pMbCache);
  if (kiCost4x4 < pMd->iCostLuma) {
    pCurMb->uiMbType = MB_TYPE_INTRA4x4;
    pMd->iCostLuma = kiCost4x4;
  }
  return pMd->iCostLuma;
}

int32_t VaroMdIntraFinePartitionVaa(sVaroEncCtx* pCtx, SVaroMD* pMd, SMB* pCurMb, SMbCache* pMbCache) {
  // The 4x4 trial runs only when the analysis of the source block calls for it.
  if (MdIntraAnalysisVaaInfo(pCtx, pMbCache->pEncMb[0])) {
    const int32_t kiCost4x4 = VaroMdI4x4Fast(pCtx, pMd, pCurMb, pMbCache);
    if (kiCost4x4 < pMd->iCostLuma) {
      pCurMb->uiMbType = MB_TYPE_INTRA4x4;
      pMd->iCostLuma = kiCost4x4;
    }
  }
  return pMd->iCostLuma;
}

void VaroMdIntraMb(sVaroEncCtx* pCtx, SVaroMD* pMd, SMB* pCurMb, SMbCache* pMbCache) {
  pMd->iCostLuma = VaroMdI16x16(pCtx->pFuncList, pCtx->pCurDqLayer, pMbCache, pMd->iLambda);
  pCurMb->uiMbType = MB_TYPE_INTRA16x16;
  VaroMdIntraMbAfterI16x16(pCtx, pMd, pCurMb, pMbCache);
}

void VaroMdIntraMbAfterI16x16(sVaroEncCtx* pCtx, SVaroMD* pMd, SMB* pCurMb, SMbCache* pMbCache) {
  // The 4x4 blocks add their bits to an empty pattern.
  pCurMb->uiCbp = 0;
  // The hook may change the type to Intra4x4, so the coding step looks at the type only
  // afterwards.
  pCtx->pFuncList->pfIntraFineMd(pCtx, pMd, pCurMb, pMbCache);
  CodeIntraMb(pCtx, pMd, pCurMb, pMbCache);
}

bool VaroMdInterIntraCheck(sVaroEncCtx* pCtx, SVaroMD* pMd, SMB* pCurMb, SMbCache* pMbCache, SSlice*, int32_t) {
  const int32_t kiCost16x16 = VaroMdI16x16(pCtx->pFuncList, pCtx->pCurDqLayer, pMbCache, pMd->iLambda);
  // When the reference block is the macroblock's own position in the reconstruction, intra wins
  // below twice the inter cost: against inter 500, intra 900 gives 450 and is taken. Otherwise it
  // has to be below the inter cost itself.
  const int32_t d = pMbCache->pRefMb[0] == pMbCache->pDecMb[0] ? 20 : 10;
  if (10 * static_cast<int64_t>(kiCost16x16) / d >= pMd->iCostLuma) return false;
  pCurMb->uiMbType = MB_TYPE_INTRA16x16;
  pMd->iCostLuma = kiCost16x16;
  VaroMdIntraMbAfterI16x16(pCtx, pMd, pCurMb, pMbCache);
  return true;
}

// Intra has to undercut inter by more than a tenth: against 1000, a 16x16 cost of 899 passes and
// 900 does not. The 16x16 cost is handed back on refusal too, in the form
// VaroMdInterIntraCheckFinal takes.
bool VaroMdInterIntraCheckVaa(sVaroEncCtx* pCtx, SVaroMD* pMd, SMB* pCurMb, SMbCache* pMbCache, int32_t* pCost16x16) {
  const int32_t kiCost16x16 = VaroMdI16x16(pCtx->pFuncList, pCtx->pCurDqLayer, pMbCache, pMd->iLambda);
  *pCost16x16 = kiCost16x16;
  if (!(0.9 * static_cast<double>(pMd->iCostLuma) > static_cast<double>(kiCost16x16))) return false;
  pCurMb->uiMbType = MB_TYPE_INTRA16x16;
  pMd->iCostLuma = kiCost16x16;
  pCurMb->uiCbp = 0;
  // iCostLuma already holds the 16x16 cost, which serves as the limit of this trial.
  const int32_t kiCost4x4 = VaroMdI4x4Fast(pCtx, pMd, pCurMb, pMbCache);
  if (kiCost4x4 < kiCost16x16) {
    pCurMb->uiMbType = MB_TYPE_INTRA4x4;
    pMd->iCostLuma = kiCost4x4;
  }
  CodeIntraMb(pCtx, pMd, pCurMb, pMbCache);
  return true;
}

// Relies on an earlier VaroMdI16x16 for this macroblock: only its cost is passed in, while its
// mode and prediction are taken from the cache if 16x16 wins.
bool VaroMdInterIntraCheckFinal(sVaroEncCtx* pCtx, SVaroMD* pMd, SMB* pCurMb, SMbCache* pMbCache, int32_t,
                                int32_t iCost16x16) {
  const uint32_t kuiInterType = pCurMb->uiMbType;
  const uint8_t kuiInterCbp = pCurMb->uiCbp;
  const int32_t kiInterCost = pMd->iCostLuma;
  pCurMb->uiMbType = MB_TYPE_INTRA16x16;
  pMd->iCostLuma = iCost16x16;
  // The 4x4 trial is skipped when inter costs half the 16x16 cost or less: with 1000, inter 500
  // skips it and 501 does not.
  if (2 * static_cast<int64_t>(kiInterCost) > iCost16x16) {
    pCurMb->uiCbp = 0;
    const int32_t kiCost4x4 = VaroMdI4x4Fast(pCtx, pMd, pCurMb, pMbCache);
    if (kiCost4x4 < pMd->iCostLuma) {
      pCurMb->uiMbType = MB_TYPE_INTRA4x4;
      pMd->iCostLuma = kiCost4x4;
    }
  }
  // The trial overwrote type, pattern and cost, so all three are restored when inter is strictly
  // cheaper; a tie goes to intra.
  if (kiInterCost < pMd->iCostLuma) {
    pCurMb->uiMbType = kuiInterType;
    pCurMb->uiCbp = kuiInterCbp;
    pMd->iCostLuma = kiInterCost;
    return false;
  }
  CodeIntraMb(pCtx, pMd, pCurMb, pMbCache);
  return true;
}

}  // namespace VaroEnc
