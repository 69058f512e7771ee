/*
 * Smooths block edges of the reconstructed picture in place, one macroblock at a time. The picture
 * and slice drivers build one filter state from a slice header, then move its plane pointers to
 * each macroblock and call DeblockingMb. That step decides which neighbours take part and fills a
 * strength array indexed by direction, edge and segment. FilterMbEdges then turns QPs into
 * thresholds and calls the edge kernels through the function table, which DeblockingInit must have
 * filled beforehand. Macroblock order matters, because filtering a left or top edge works on
 * samples that earlier macroblocks may already have changed.
 */
#include "codec/h264/deblocking.h"

#include <cstdlib>
#include <cstring>

#include "codec/h264/common/cpu.h"
#include "codec/h264/common/dispatch_registry.h"
#include "codec/h264/common/func_list.h"
#include "codec/h264/encoder/slice_header.h"
#include "codec/h264/encoder_context.h"
#if !defined(LUMEN_H264_PORTABLE_ONLY)
#include "codec/h264/common/x86/deblocking_kernels_x86.h"
#endif

using VaroEnc::SDqLayer;
using VaroEnc::SSliceHeader;

// The first 16 entries are zero here and in the beta table, so at low indices FilterEdge finds
// both thresholds zero and calls no kernel. Entries reach 255, which needs the unsigned type.
const uint8_t g_kuiAlphaTable[52] = {0,  0,  0,  0,  0,  0,  0,  0,  0,  0,   0,   0,   0,   0,   0,   0,   4,  4,
                                     5,  6,  7,  8,  9,  10, 12, 13, 15, 17,  20,  22,  25,  28,  32,  36,  40, 45,
                                     50, 56, 63, 71, 80, 90, 101, 113, 127, 144, 162, 182, 203, 226, 255, 255};
const int8_t g_kiBetaTable[52] = {0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  0,  0,  2,  2,
                                  2, 3, 3, 3, 3, 4, 4, 4, 6,  6,  7,  7,  8,  8,  9,  9,  10, 10,
                                  11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 18, 18};
const int8_t g_kiTc0Table[52][4] = {
    {-1, 0, 0, 0},  {-1, 0, 0, 0},  {-1, 0, 0, 0},   {-1, 0, 0, 0},   {-1, 0, 0, 0},   {-1, 0, 0, 0},
    {-1, 0, 0, 0},  {-1, 0, 0, 0},  {-1, 0, 0, 0},   {-1, 0, 0, 0},   {-1, 0, 0, 0},   {-1, 0, 0, 0},
    {-1, 0, 0, 0},  {-1, 0, 0, 0},  {-1, 0, 0, 0},   {-1, 0, 0, 0},   {-1, 0, 0, 0},   {-1, 0, 0, 1},
    {-1, 0, 0, 1},  {-1, 0, 0, 1},  {-1, 0, 0, 1},   {-1, 0, 1, 1},   {-1, 0, 1, 1},   {-1, 1, 1, 1},
    {-1, 1, 1, 1},  {-1, 1, 1, 1},  {-1, 1, 1, 1},   {-1, 1, 1, 2},   {-1, 1, 1, 2},   {-1, 1, 1, 2},
    {-1, 1, 1, 2},  {-1, 1, 2, 3},  {-1, 1, 2, 3},   {-1, 2, 2, 3},   {-1, 2, 2, 4},   {-1, 2, 3, 4},
    {-1, 2, 3, 4},  {-1, 3, 3, 5},  {-1, 3, 4, 6},   {-1, 3, 4, 6},   {-1, 4, 5, 7},   {-1, 4, 5, 8},
    {-1, 4, 6, 9},  {-1, 5, 7, 10}, {-1, 6, 8, 11},  {-1, 6, 8, 13},  {-1, 7, 10, 14}, {-1, 8, 11, 16},
    {-1, 9, 12, 18}, {-1, 10, 13, 20}, {-1, 11, 15, 23}, {-1, 13, 17, 25}};

namespace {

// 8x8 partition of each 4x4 block (raster order).
constexpr uint8_t kBlock8x8Idx[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};

// A slice offset can push the QP past either end of the 52-entry tables, for example 50 + 6 = 56,
// which becomes 51.
inline int32_t ClipIndex(int32_t v) { return v < 0 ? 0 : (v > 51 ? 51 : v); }

// Vectors are in quarter samples, so a difference of 4 in either component is one whole sample. A
// difference of 3 in both still counts as equal.
inline bool MvDiffers(const SMVUnitXY& a, const SMVUnitXY& b) {
  return std::abs(a.iMvX - b.iMvX) >= 4 || std::abs(a.iMvY - b.iMvY) >= 4;
}

// Strength between two 4x4 blocks of one inter MB.
inline uint8_t InsideStrength(const SMB* pMb, const uint8_t* pNzc, int32_t a, int32_t b) {
  // Coefficients are tested first because they outrank a reference or motion difference; only zero
  // against non-zero matters, so counts and flags both work here.
  if (pNzc[a] | pNzc[b]) return 2;
  // Partitions with different references need a strength of 1 like any
  // prediction discontinuity.
  if (pMb->pRefIndex[kBlock8x8Idx[a]] != pMb->pRefIndex[kBlock8x8Idx[b]]) return 1;
  return MvDiffers(pMb->sMv[a], pMb->sMv[b]) ? 1 : 0;
}

struct EdgeThresholds {
  int32_t iIndexA;
  int32_t iAlpha;
  int32_t iBeta;
};

// The offsets move alpha and beta independently. With QP 28 and both offsets 0, the index is 28,
// alpha is 20 and beta is 7. The alpha index is kept because the tC0 lookup uses it too.
inline EdgeThresholds Thresholds(int32_t iQp, const SDeblockingFilter* pFilter) {
  EdgeThresholds t;
  t.iIndexA = ClipIndex(iQp + pFilter->iSliceAlphaC0Offset);
  t.iAlpha = g_kuiAlphaTable[t.iIndexA];
  t.iBeta = g_kiBetaTable[ClipIndex(iQp + pFilter->iSliceBetaOffset)];
  return t;
}

inline bool AnyStrength(const uint8_t* pBS) { return (pBS[0] | pBS[1] | pBS[2] | pBS[3]) != 0; }

// One luma edge (and the chroma edge at the same place when bChroma) of
// direction iDir (0 vertical, 1 horizontal) at offset iEdge (0, 4, 8, 12 luma
// samples) with the given strengths and QPs.
void FilterEdge(const SDeblockingFunc& f, SDeblockingFilter* pFilter, int32_t iDir, int32_t iEdge,
                const uint8_t* pBS, int32_t iLumaQp, int32_t iChromaQp, bool bChroma) {
  const int32_t iLumaStride = pFilter->iCsStride[0], iChromaStride = pFilter->iCsStride[1];
  // A vertical edge lies iEdge samples to the right of the macroblock origin, a horizontal one
  // iEdge rows below it.
  uint8_t* pY = pFilter->pCsData[0] + (iDir == 0 ? iEdge : iEdge * iLumaStride);
  // Chroma has half the luma resolution, so luma edge 8 falls on chroma edge 4.
  const int32_t iChromaEdge = iEdge >> 1;
  uint8_t* pU = pFilter->pCsData[1] + (iDir == 0 ? iChromaEdge : iChromaEdge * iChromaStride);
  uint8_t* pV = pFilter->pCsData[2] + (iDir == 0 ? iChromaEdge : iChromaEdge * iChromaStride);

  const EdgeThresholds l = Thresholds(iLumaQp, pFilter);
  if (l.iAlpha | l.iBeta) {
    // Testing the first segment is enough: strength 4 is set for a whole macroblock edge at once
    // and is never mixed with lower strengths.
    if (pBS[0] == 4) {
      (iDir == 0 ? f.pfLumaVerEdgeBs4 : f.pfLumaHorEdgeBs4)(pY, iLumaStride, l.iAlpha, l.iBeta);
    } else {
      int8_t tc[4];
      // Each of the four segments gets its own limit. At index 28, strengths {2, 0, 1, 3} give {1,
      // -1, 1, 2}, where -1 marks the segment with strength 0.
      for (int k = 0; k < 4; ++k) tc[k] = g_kiTc0Table[l.iIndexA][pBS[k]];
      (iDir == 0 ? f.pfLumaVerEdgeBsLt4 : f.pfLumaHorEdgeBsLt4)(pY, iLumaStride, l.iAlpha, l.iBeta, tc);
    }
  }
  if (!bChroma) return;
  const EdgeThresholds c = Thresholds(iChromaQp, pFilter);
  if (c.iAlpha | c.iBeta) {
    if (pBS[0] == 4) {
      (iDir == 0 ? f.pfChromaVerEdgeBs4 : f.pfChromaHorEdgeBs4)(pU, pV, iChromaStride, c.iAlpha, c.iBeta);
    } else {
      int8_t tc[4];
      // Chroma limits are one higher than the table value, so a strength of 0 becomes 0 here
      // instead of -1. At index 28, strengths {2, 0, 1, 3} give {2, 0, 2, 3}.
      for (int k = 0; k < 4; ++k) tc[k] = static_cast<int8_t>(g_kiTc0Table[c.iIndexA][pBS[k]] + 1);
      (iDir == 0 ? f.pfChromaVerEdgeBsLt4 : f.pfChromaHorEdgeBsLt4)(pU, pV, iChromaStride, c.iAlpha, c.iBeta, tc);
    }
  }
}

// Both directions of an MB: MB edge against the neighbour (averaged QPs),
// then the internal edges at 4, 8, 12 (chroma with the one at 8).
void FilterMbEdges(SVaroFuncPtrList* pFunc, const SMB* pCurMb, SDeblockingFilter* pFilter, uint8_t uiBS[2][4][4],
                   const SMB* pNeighbour[2]) {
  const SDeblockingFunc& f = pFunc->sDeblockingFunc;
  // Vertical edges of the macroblock are finished before horizontal ones, as H.264 requires; the
  // second pass takes the first one's output as input, so swapping them would change the picture.
  for (int32_t iDir = 0; iDir < 2; ++iDir) {
    const SMB* pN = pNeighbour[iDir];
    if (pN != nullptr && AnyStrength(uiBS[iDir][0])) {
      // The average rounds up: QPs 26 and 29 give (26 + 29 + 1) >> 1 = 28. Chroma averages the two
      // chroma QPs rather than deriving one from the luma average.
      FilterEdge(f, pFilter, iDir, 0, uiBS[iDir][0], (pCurMb->uiLumaQp + pN->uiLumaQp + 1) >> 1,
                 (pCurMb->uiChromaQp + pN->uiChromaQp + 1) >> 1, true);
    }
    for (int32_t e = 1; e < 4; ++e) {
      if (!AnyStrength(uiBS[iDir][e])) continue;
      FilterEdge(f, pFilter, iDir, 4 * e, uiBS[iDir][e], pCurMb->uiLumaQp, pCurMb->uiChromaQp, e == 2);
    }
  }
}

// OR of the four 4x4 counts of each 8x8 quadrant, written to all four.
void MergeNonZeroCount8x8(uint8_t* pNzc) {
  for (int q = 0; q < 4; ++q) {
    // First block of quadrant q in raster order. For q = 3 this is 8 + 2 = 10, so the quadrant is
    // blocks 10, 11, 14 and 15.
    const int b = 8 * (q >> 1) + 2 * (q & 1);
    const uint8_t v = (pNzc[b] | pNzc[b + 1] | pNzc[b + 4] | pNzc[b + 5]) ? 1 : 0;
    pNzc[b] = pNzc[b + 1] = pNzc[b + 4] = pNzc[b + 5] = v;
  }
}

}  // namespace

// Expects both macroblocks to be inter, since callers deal with intra before coming here. It
// applies the same order of tests as InsideStrength, but across two macroblocks.
uint32_t DeblockingBSMarginal(const SMB* pCurMb, const SMB* pNeighMb, int32_t iEdge) {
  uint32_t uiBS = 0;
  for (int32_t k = 0; k < 4; ++k) {
    const int32_t c = iEdge == 0 ? 4 * k : k;
    // The neighbour's block touching the edge: its right column for a left edge, its bottom row
    // for a top edge. For k = 1 that pairs current block 4 with 7, or current block 1 with 13.
    const int32_t n = iEdge == 0 ? 4 * k + 3 : 12 + k;
    uint32_t s;
    if (pCurMb->pNonZeroCount[c] | pNeighMb->pNonZeroCount[n]) {
      s = 2;
    } else if (pCurMb->pRefIndex[kBlock8x8Idx[c]] != pNeighMb->pRefIndex[kBlock8x8Idx[n]]) {
      s = 1;
    } else {
      s = MvDiffers(pCurMb->sMv[c], pNeighMb->sMv[n]) ? 1 : 0;
    }
    // Strengths 2, 0, 1, 2 for segments 0 to 3 pack into 0x02010002.
    uiBS |= s << (8 * k);
  }
  return uiBS;
}

// Fills edges 1 to 3 only; the entries for edge 0 belong to the caller and stay untouched.
void DeblockingBSInsideNormal(const SMB* pCurMb, uint8_t uiBS[2][4][4], const uint8_t* pNzc) {
  const bool b8x8 = pCurMb->bTransformSize8x8 != 0;
  for (int32_t e = 1; e < 4; ++e) {
    // With the 8x8 transform, edges 1 and 3 lie inside a transform block, so they are cleared and
    // only the middle edge is rated.
    if (b8x8 && e != 2) {
      std::memset(uiBS[0][e], 0, 4);
      std::memset(uiBS[1][e], 0, 4);
      continue;
    }
    for (int32_t k = 0; k < 4; ++k) {
      // For e = 2 and k = 1 the vertical edge compares blocks 5 and 6, and the horizontal edge
      // below compares blocks 5 and 9.
      uiBS[0][e][k] = InsideStrength(pCurMb, pNzc, 4 * k + e - 1, 4 * k + e);
      uiBS[1][e][k] = InsideStrength(pCurMb, pNzc, 4 * (e - 1) + k, 4 * e + k);
    }
  }
}

// Handles inter macroblocks; DeblockingMb sets the strengths of intra ones itself. All 32 entries
// get a value on every path, so the caller may pass an uninitialised array.
void DeblockingBSCalc_c(SVaroFuncPtrList* pFunc, SMB* pCurMb, uint8_t uiBS[2][4][4], uint32_t uiMbType,
                        int32_t iMbStride, bool bLeftBsValid, bool bTopBsValid) {
  const SMB* pNeigh[2] = {bLeftBsValid ? pCurMb - 1 : nullptr, bTopBsValid ? pCurMb - iMbStride : nullptr};
  for (int32_t iDir = 0; iDir < 2; ++iDir) {
    uint32_t uiEdge = 0;
    if (pNeigh[iDir] != nullptr) {
      // An intra neighbour forces strength 4 on the whole edge, even though the current macroblock
      // is inter.
      uiEdge = IS_INTRA(pNeigh[iDir]->uiMbType) ? 0x04040404u : DeblockingBSMarginal(pCurMb, pNeigh[iDir], iDir);
    }
    // Unpacks segment 0 from the low byte, matching the packing in DeblockingBSMarginal. A missing
    // neighbour leaves zeros, which switch the edge off.
    for (int k = 0; k < 4; ++k) uiBS[iDir][0][k] = static_cast<uint8_t>(uiEdge >> (8 * k));
  }
  if (uiMbType == MB_TYPE_SKIP) {
    // Edges 1 to 3 are contiguous, so 12 bytes starting at edge 1 clear all of them.
    for (int32_t iDir = 0; iDir < 2; ++iDir) std::memset(uiBS[iDir][1], 0, 12);
    return;
  }
  pFunc->pfNonZeroCountToFlag(pCurMb->pNonZeroCount);
  const uint8_t* pNzc = pCurMb->pNonZeroCount;
  // One partition covers the macroblock, so its inner blocks share a reference and vector. Only
  // coefficients can raise an inner edge, giving 2 or 0 and never 1.
  if (uiMbType == MB_TYPE_16x16) {
    const bool b8x8 = pCurMb->bTransformSize8x8 != 0;
    for (int32_t e = 1; e < 4; ++e) {
      for (int32_t k = 0; k < 4; ++k) {
        if (b8x8 && e != 2) {
          uiBS[0][e][k] = uiBS[1][e][k] = 0;
          continue;
        }
        uiBS[0][e][k] = (pNzc[4 * k + e - 1] | pNzc[4 * k + e]) ? 2 : 0;
        uiBS[1][e][k] = (pNzc[4 * (e - 1) + k] | pNzc[4 * e + k]) ? 2 : 0;
      }
    }
    return;
  }
  DeblockingBSInsideNormal(pCurMb, uiBS, pNzc);
}

// The filter's plane pointers must already be at this macroblock. Neighbours are reached by
// pointer arithmetic, so pCurMb has to be an element of the layer's raster-ordered macroblock
// list.
void DeblockingMb(SVaroFuncPtrList* pFunc, SMB* pCurMb, SDeblockingFilter* pFilter) {
  const int32_t iMbStride = pFilter->iMbStride;
  const bool bLeftExists = pCurMb->iMbX > 0, bTopExists = pCurMb->iMbY > 0;
  // The existence test comes first so that a macroblock in column 0 never reads the element before
  // it, which is in another row or outside the list.
  const bool bLeftSame = bLeftExists && (pCurMb - 1)->uiSliceIdc == pCurMb->uiSliceIdc;
  const bool bTopSame = bTopExists && (pCurMb - iMbStride)->uiSliceIdc == pCurMb->uiSliceIdc;
  const bool bLeft = pFilter->uiFilterIdc == 0 ? bLeftExists : bLeftSame;
  const bool bTop = pFilter->uiFilterIdc == 0 ? bTopExists : bTopSame;
  const SMB* pNeigh[2] = {bLeft ? pCurMb - 1 : nullptr, bTop ? pCurMb - iMbStride : nullptr};

  uint8_t uiBS[2][4][4];
  if (IS_INTRA(pCurMb->uiMbType)) {
    for (int32_t iDir = 0; iDir < 2; ++iDir) {
      // An intra macroblock needs no coefficient or motion tests: its outer edges take 4 where a
      // neighbour takes part, otherwise 0.
      std::memset(uiBS[iDir][0], pNeigh[iDir] != nullptr ? 4 : 0, 4);
      std::memset(uiBS[iDir][1], 3, 12);
    }
  } else {
    // A coefficient of an 8x8 transform affects its whole quadrant, so this must run before
    // strengths are computed. The change is made in place, so macroblocks to the right and below
    // later see the merged values as well.
    if (pCurMb->bTransformSize8x8) MergeNonZeroCount8x8(pCurMb->pNonZeroCount);
    pFunc->sDeblockingFunc.pfBoundaryStrengthCalc(pFunc, pCurMb, uiBS, pCurMb->uiMbType, iMbStride, bLeft, bTop);
  }
  FilterMbEdges(pFunc, pCurMb, pFilter, uiBS, pNeigh);
}

namespace {

// The slice header's disable idc as written to the bitstream.
uint32_t HeaderIdc(const SSliceHeader& kHeader) {
  return VaroEnc::VaroAvcDeblockingIdc(kHeader.uiDisableDeblockingFilterIdc);
}

void SetFilter(SDeblockingFilter* pFilter, const SDqLayer* pLayer, const SSliceHeader& kHeader) {
  pFilter->iCsStride[0] = pLayer->iCsStride[0];
  pFilter->iCsStride[1] = pLayer->iCsStride[1];
  // The macroblock list has no padding between rows, so its stride is the picture width in
  // macroblocks.
  pFilter->iMbStride = pLayer->iMbWidth;
  pFilter->iSliceAlphaC0Offset = kHeader.iSliceAlphaC0Offset;
  pFilter->iSliceBetaOffset = kHeader.iSliceBetaOffset;
  // Reduced to 0 or 1: an idc of 2 is stored as 1, which limits filtering to neighbours in the
  // same slice.
  pFilter->uiFilterIdc = HeaderIdc(kHeader) != 0;
}

void MovePlanes(SDeblockingFilter* pFilter, const SDqLayer* pLayer, const SMB* pMb) {
  const int32_t x = pMb->iMbX, y = pMb->iMbY;
  // Equals 16 * y rows down plus 16 * x samples across. With stride 64, x = 2 and y = 1 the offset
  // is 16 * (64 + 2) = 1056, which is row 16, column 32.
  pFilter->pCsData[0] = pLayer->pCsData[0] + 16 * (y * pLayer->iCsStride[0] + x);
  pFilter->pCsData[1] = pLayer->pCsData[1] + 8 * (y * pLayer->iCsStride[1] + x);
  pFilter->pCsData[2] = pLayer->pCsData[2] + 8 * (y * pLayer->iCsStride[1] + x);
}

}  // namespace

// Slice 0 must exist: its header supplies the offsets and mode for the whole picture. Raster order
// ensures that the left and top neighbours are done first.
void DeblockingFilterFrame(SDqLayer* pLayer, SVaroFuncPtrList* pFunc) {
  const SSliceHeader& kFirst = pLayer->ppSliceInLayer[0]->sSliceHeader;
  if (HeaderIdc(kFirst) == 1) return;
  SDeblockingFilter sFilter;
  SetFilter(&sFilter, pLayer, kFirst);
  SMB* pMb = pLayer->pMbList;
  for (int32_t y = 0; y < pLayer->iMbHeight; ++y) {
    for (int32_t x = 0; x < pLayer->iMbWidth; ++x, ++pMb) {
      MovePlanes(&sFilter, pLayer, pMb);
      DeblockingMb(pFunc, pMb, &sFilter);
    }
  }
}

void DeblockingFilterSlice(SDqLayer* pLayer, SVaroFuncPtrList* pFunc, int32_t iSliceIdx) {
  const SSliceHeader& kHeader = pLayer->ppSliceInLayer[iSliceIdx]->sSliceHeader;
  if (HeaderIdc(kHeader) == 1) return;
  SDeblockingFilter sFilter;
  SetFilter(&sFilter, pLayer, kHeader);
  const int32_t iTotal = pLayer->iMbWidth * pLayer->iMbHeight;
  int32_t iMbXY = kHeader.iFirstMbInSlice;
  // The count caps the walk at one picture's worth of macroblocks, so it ends even if the
  // successor chain loops. An index outside the picture, such as a negative one, ends it earlier.
  for (int32_t n = 0; n < iTotal && iMbXY >= 0 && iMbXY < iTotal; ++n) {
    SMB* pMb = pLayer->pMbList + iMbXY;
    MovePlanes(&sFilter, pLayer, pMb);
    DeblockingMb(pFunc, pMb, &sFilter);
    iMbXY = VaroEnc::VaroGetNextMbOfSlice(pLayer, iMbXY);
  }
}

void DeblockingNone(SDqLayer*, SVaroFuncPtrList*, int32_t) {}

// The layer's idc chooses the driver, and each driver then checks the slice header's own idc, so
// either level can turn filtering off. A value other than 0 or 2 leaves the picture untouched.
void PerformDeblockingFilter(VaroEnc::sVaroEncCtx* pCtx) {
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  SVaroFuncPtrList* pFunc = pCtx->pFuncList;
  const uint32_t kuiIdc = VaroEnc::VaroAvcDeblockingIdc(pLayer->iLoopFilterDisableIdc);
  if (kuiIdc == 0) {
    DeblockingFilterFrame(pLayer, pFunc);
  } else if (kuiIdc == 2) {
    const int32_t kiSlices = VaroEnc::GetCurrentSliceNum(pLayer);
    for (int32_t i = 0; i < kiSlices; ++i) DeblockingFilterSlice(pLayer, pFunc, i);
  }
}

void DeblockingInit(SDeblockingFunc* pFunc, uint32_t uiCpuFlag) {
  (void)uiCpuFlag;
  // The C kernels go in first, so that each slot has an entry even when the CPU lacks SSSE3 or
  // only portable code is built.
  VARO_INSTALL(pFunc->pfLumaHorEdgeBsLt4, "sDeblockingFunc.pfLumaHorEdgeBsLt4", FilterLumaHorEdgeBsLt4_c);
  VARO_INSTALL(pFunc->pfLumaHorEdgeBs4, "sDeblockingFunc.pfLumaHorEdgeBs4", FilterLumaHorEdgeBs4_c);
  VARO_INSTALL(pFunc->pfLumaVerEdgeBsLt4, "sDeblockingFunc.pfLumaVerEdgeBsLt4", FilterLumaVerEdgeBsLt4_c);
  VARO_INSTALL(pFunc->pfLumaVerEdgeBs4, "sDeblockingFunc.pfLumaVerEdgeBs4", FilterLumaVerEdgeBs4_c);
  VARO_INSTALL(pFunc->pfChromaHorEdgeBsLt4, "sDeblockingFunc.pfChromaHorEdgeBsLt4", FilterChromaHorEdgeBsLt4_c);
  VARO_INSTALL(pFunc->pfChromaHorEdgeBs4, "sDeblockingFunc.pfChromaHorEdgeBs4", FilterChromaHorEdgeBs4_c);
  VARO_INSTALL(pFunc->pfChromaVerEdgeBsLt4, "sDeblockingFunc.pfChromaVerEdgeBsLt4", FilterChromaVerEdgeBsLt4_c);
  VARO_INSTALL(pFunc->pfChromaVerEdgeBs4, "sDeblockingFunc.pfChromaVerEdgeBs4", FilterChromaVerEdgeBs4_c);
  VARO_INSTALL(pFunc->pfBoundaryStrengthCalc, "sDeblockingFunc.pfBoundaryStrengthCalc", DeblockingBSCalc_c);
  // The slice slot starts as a no-op. PerformDeblockingFilter does not go through it but calls
  // DeblockingFilterSlice directly.
  VARO_INSTALL(pFunc->pfDeblockingFilterSlice, "sDeblockingFunc.pfDeblockingFilterSlice", DeblockingNone);
#if !defined(LUMEN_H264_PORTABLE_ONLY)
  // Only the eight edge kernels have SSSE3 versions here; the boundary strength calculation stays
  // on the C function.
  if (uiCpuFlag & CPU_FLAG_SSSE3) {
    VARO_INSTALL(pFunc->pfLumaHorEdgeBsLt4, "sDeblockingFunc.pfLumaHorEdgeBsLt4", FilterLumaHorEdgeBsLt4_ssse3);
    VARO_INSTALL(pFunc->pfLumaHorEdgeBs4, "sDeblockingFunc.pfLumaHorEdgeBs4", FilterLumaHorEdgeBs4_ssse3);
    VARO_INSTALL(pFunc->pfLumaVerEdgeBsLt4, "sDeblockingFunc.pfLumaVerEdgeBsLt4", FilterLumaVerEdgeBsLt4_ssse3);
    VARO_INSTALL(pFunc->pfLumaVerEdgeBs4, "sDeblockingFunc.pfLumaVerEdgeBs4", FilterLumaVerEdgeBs4_ssse3);
    VARO_INSTALL(pFunc->pfChromaHorEdgeBsLt4, "sDeblockingFunc.pfChromaHorEdgeBsLt4", FilterChromaHorEdgeBsLt4_ssse3);
    VARO_INSTALL(pFunc->pfChromaHorEdgeBs4, "sDeblockingFunc.pfChromaHorEdgeBs4", FilterChromaHorEdgeBs4_ssse3);
    VARO_INSTALL(pFunc->pfChromaVerEdgeBsLt4, "sDeblockingFunc.pfChromaVerEdgeBsLt4", FilterChromaVerEdgeBsLt4_ssse3);
    VARO_INSTALL(pFunc->pfChromaVerEdgeBs4, "sDeblockingFunc.pfChromaVerEdgeBs4", FilterChromaVerEdgeBs4_ssse3);
  }
#endif
}
