/*
 * Turns the final decisions for a macroblock into CABAC bins, picking the context of each from the
 * left and top macroblocks. VaroWriteMbSyntaxCabac fixes the order: skip flag, type, prediction
 * data, coded block pattern, QP delta, residual. The decoder adapts its states bin by bin, so a
 * change of order or context breaks all that follows in the slice. Later macroblocks read the
 * fields left here (sMvd, uiCbp, uiCbfDc, iMbQpDelta and others), so paths that code nothing must
 * still reset them. The trial path runs the same residual writers between a snapshot and its
 * restore.
 */
#include "codec/h264/encoder/cabac_writer.h"

#include <utility>

#include "codec/h264/encoder/cavlc_writer.h"
#include "codec/h264/encoder/macroblock.h"
#include "codec/h264/encoder/syntax_log.h"
#include "codec/h264/encoder_context.h"

namespace VaroEnc {

// First context of each block category relative to the base 85, four contexts apiece for the
// combinations of left and top neighbour.
const uint8_t g_kuiCabacCbfCatOffset[6] = {0, 4, 8, 12, 16, 0};
// Shared by the significance and last flags. The gaps equal the positions that need a flag: 15 for
// sixteen levels, 14 for fifteen and 3 for chroma DC, the final position being inferred.
const uint8_t g_kuiCabacSigCatOffset[6] = {0, 15, 29, 44, 47, 0};
// Ten contexts per category, except that chroma DC has nine because it uses one fewer for levels
// above one.
const uint8_t g_kuiCabacAbsCatOffset[6] = {0, 10, 20, 30, 39, 0};
// Maps a scan position of an 8x8 block to its context, so 63 positions share 15 contexts. The
// entry for position 63 is not reached, since the writer infers that coefficient.
const uint8_t g_kuiCabacSig8x8Inc[64] = {0,  1,  2,  3,  4,  5,  5,  4,  4,  3,  3,  4,  4,  4,  5,  5,
                                         4,  4,  4,  4,  3,  3,  6,  7,  7,  7,  8,  9,  10, 9,  8,  7,
                                         7,  6,  11, 12, 13, 11, 6,  7,  8,  9,  14, 10, 9,  8,  6,  11,
                                         12, 13, 11, 6,  9,  14, 10, 9,  11, 12, 13, 11, 14, 10, 12, 0};
const uint8_t g_kuiCabacLast8x8Inc[64] = {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2,
                                          2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4,
                                          4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7, 8, 8, 8, 8};
// For each scan position, two positions that come earlier in the scan, so a decoder already knows
// both when it needs the context. The first row is a filler: position 0 has a fixed context.
const uint8_t g_kuiTsSigNeighbour[16][2] = {{0, 0}, {0, 0}, {0, 1},  {1, 2},  {2, 3},   {1, 3},   {3, 5},   {5, 6},
                                            {3, 4}, {4, 8}, {8, 9},  {6, 8},  {6, 7},   {11, 12}, {10, 11}, {13, 14}};

namespace {

// Contexts of this encoder's own syntax.
constexpr int32_t kCtxTransformSkip = 460;
// Signs of transform skip levels are context coded, unlike those of ordinary residuals, which are
// bypass bins.
constexpr int32_t kCtxTsSign = 461;
// Three contexts, 462 to 464, for zero, one or two significant neighbours.
constexpr int32_t kCtxTsSig = 462;
// Contexts 465 to 478, one for each of the 14 prefix bins; they must stay below
// VARO_CONTEXT_COUNT.
constexpr int32_t kCtxTsLevel = 465;

inline void Dec(SCabacCtx* c, int32_t iCtx, uint32_t uiBin) { VaroCabacEncodeDecision(c, iCtx, uiBin); }

// The installed syntax log and the record of the macroblock being written.
SSyntaxLog* g_pSyntaxLog = nullptr;
// One per thread, so threads coding different slices do not mix their records. Null means that
// nothing is logged, and the helpers test for it.
thread_local SMbSyntax* t_pMbSyntax = nullptr;

// iTs is -1 where no transform skip flag was coded. An uncoded block is recorded without levels.
void LogBlock(int32_t iCat, int32_t iIdx, int32_t iCbf, int32_t iTs, const int16_t* pLevels, int32_t iLen) {
  if (t_pMbSyntax == nullptr) return;
  SBlockSyntax b;
  b.iCat = iCat;
  b.iIdx = iIdx;
  b.iCbf = iCbf;
  b.iTransformSkip = iTs;
  if (iCbf) {
    // Trailing zeros are dropped, so blocks with equal levels compare equal whatever length the
    // caller passed.
    int32_t iLast = iLen - 1;
    while (iLast >= 0 && pLevels[iLast] == 0) --iLast;
    b.vLevels.assign(pLevels, pLevels + iLast + 1);
  }
  t_pMbSyntax->vBlocks.push_back(std::move(b));
}

// The sum is clipped to 0..51 before the table lookup: luma QP 50 with offset 4 gives 54, which is
// read as 51.
inline uint8_t ChromaQpOf(int32_t iLumaQp, int32_t iOffset) {
  int32_t q = iLumaQp + iOffset;
  q = q < 0 ? 0 : (q > 51 ? 51 : q);
  return g_kuiChromaQpTable[q];
}

// Bit 0 of uiNeighborAvail guards the access. Macroblocks lie in raster order in one array, so the
// left one is the previous element; null means it must not be used for contexts.
inline const SMB* LeftMb(const SMB* kpMb) { return (kpMb->uiNeighborAvail & 1) ? kpMb - 1 : nullptr; }
// Bit 1 guards the macroblock one row up, iMbWidth elements back.
inline const SMB* TopMb(const SMB* kpMb, int32_t iMbWidth) {
  return (kpMb->uiNeighborAvail & 2) ? kpMb - iMbWidth : nullptr;
}

inline int32_t Abs(int32_t v) { return v < 0 ? -v : v; }

// mb_type of an I slice (ctxIdx 3..10) or the intra suffix in a P slice (17..20).
void WriteIntraMbType(SCabacCtx* c, const SMB* kpMb, const SMbCache* kpCache, int32_t iMbWidth, bool bPrefixP) {
  const bool kbI16 = kpMb->uiMbType == MB_TYPE_INTRA16x16;
  if (bPrefixP) {
    // The prefix one says intra in a P slice; the suffix then uses contexts of its own and ignores
    // the neighbours.
    Dec(c, 14, 1);
    Dec(c, 17, kbI16 ? 1 : 0);
  } else {
    const SMB* a = LeftMb(kpMb);
    const SMB* b = TopMb(kpMb, iMbWidth);
    // Counts the available neighbours that are not intra 4x4, which gives contexts 3 to 5.
    const int32_t kiInc = (a && a->uiMbType != MB_TYPE_INTRA4x4) + (b && b->uiMbType != MB_TYPE_INTRA4x4);
    Dec(c, 3 + kiInc, kbI16 ? 1 : 0);
  }
  if (!kbI16) {
    if (t_pMbSyntax != nullptr) t_pMbSyntax->iMbType = bPrefixP ? 5 : 0;
    return;
  }
  // The terminate bin separates raw PCM macroblocks from intra 16x16; zero means 16x16.
  VaroCabacEncodeTerminate(c, 0);
  const uint32_t kuiCbp = kpMb->uiCbp;
  const uint32_t kuiChroma = kuiCbp >> 4;
  const uint32_t kuiMode = g_kuiI16ModeToSyntax[kpCache->uiLumaI16x16Mode];
  if (t_pMbSyntax != nullptr) {
    // The number packs mode, chroma pattern and a luma flag: mode 2, chroma 1 and coded luma give
    // 1 + 2 + 4 + 12 = 19, or 24 in a P slice.
    const int32_t kiI = 1 + static_cast<int32_t>(kuiMode + 4 * kuiChroma) + ((kuiCbp & 15) ? 12 : 0);
    t_pMbSyntax->iMbType = (bPrefixP ? 5 : 0) + kiI;
  }
  if (bPrefixP) {
    Dec(c, 18, (kuiCbp & 15) ? 1 : 0);
    Dec(c, 19, kuiChroma ? 1 : 0);
    if (kuiChroma) Dec(c, 19, kuiChroma == 2 ? 1 : 0);
    Dec(c, 20, kuiMode >> 1);
    Dec(c, 20, kuiMode & 1);
  } else {
    Dec(c, 6, (kuiCbp & 15) ? 1 : 0);
    Dec(c, 7, kuiChroma ? 1 : 0);
    if (kuiChroma) Dec(c, 8, kuiChroma == 2 ? 1 : 0);
    Dec(c, 9, kuiMode >> 1);
    Dec(c, 10, kuiMode & 1);
  }
}

void WriteTransform8x8Flag(SCabacCtx* c, const SMB* kpMb, int32_t iMbWidth) {
  const SMB* a = LeftMb(kpMb);
  const SMB* b = TopMb(kpMb, iMbWidth);
  // Unavailable neighbours count as not using the 8x8 transform, which gives contexts 399 to 401.
  const int32_t kiInc = (a && a->bTransformSize8x8) + (b && b->bTransformSize8x8);
  Dec(c, 399 + kiInc, kpMb->bTransformSize8x8 ? 1 : 0);
  if (t_pMbSyntax != nullptr) t_pMbSyntax->iTransform8x8 = kpMb->bTransformSize8x8 ? 1 : 0;
}

// Unpacks the value of VaroCabacMbMvd, x in the low half and y in the high half, and copies it to
// each 4x4 block of the partition. The next partition and the neighbouring macroblocks take their
// contexts from these blocks, so it must run before the next difference is coded.
inline void StoreMvd(SMB* pMb, int32_t iRaster, int32_t iW, int32_t iH, uint32_t uiMvd) {
  SMVUnitXY v;
  v.iMvX = static_cast<int16_t>(uiMvd & 0xFFFF);
  v.iMvY = static_cast<int16_t>(uiMvd >> 16);
  for (int32_t y = 0; y < iH; ++y) {
    for (int32_t x = 0; x < iW; ++x) pMb->sMvd[iRaster + 4 * y + x] = v;
  }
}

// The codes are 1 for 8x8, 00 for 8x4, 011 for 4x8 and 010 for 4x4. pLogged is written only while
// a record is open.
void WriteSubMbType(SCabacCtx* c, uint8_t uiSubType, int32_t* pLogged) {
  if (t_pMbSyntax != nullptr) {
    *pLogged = uiSubType == SUB_MB_TYPE_8x8 ? 0 : uiSubType == SUB_MB_TYPE_8x4 ? 1 : uiSubType == SUB_MB_TYPE_4x8 ? 2 : 3;
  }
  switch (uiSubType) {
    case SUB_MB_TYPE_8x8: Dec(c, 21, 1); break;
    case SUB_MB_TYPE_8x4: Dec(c, 21, 0); Dec(c, 22, 0); break;
    case SUB_MB_TYPE_4x8: Dec(c, 21, 0); Dec(c, 22, 1); Dec(c, 23, 1); break;
    case SUB_MB_TYPE_4x4: Dec(c, 21, 0); Dec(c, 22, 1); Dec(c, 23, 0); break;
    default: break;
  }
}

// The reference limit: the last index that names a temporal reference, or
// with intra block copy the index that names the current picture.
int32_t RefLimit(const SSlice* kpSlice, const SMB* kpMb, bool bIntraPicture) {
  const int32_t kiActive = kpSlice->sSliceHeader.uiNumRefIdxL0Active;
  // With two active references the limit is 1; intra block copy adds index 2 for the current
  // picture in a P picture.
  if (!kpMb->bEnableIBC) return kiActive - 1;
  return bIntraPicture ? 0 : kiActive;
}

// The syntax wants the type first, then the reference indexes of all partitions, then the vector
// differences. The indexes are left out when the limit is 0, since only one value is possible.
// Each difference is stored before the next is coded, as the next one may have it as a neighbour.
void WriteInterMb(SCabacCtx* c, SSlice* pSlice, SMB* pMb, int32_t iMbWidth, int32_t iRefLimit) {
  const SMbCache* kpCache = &pSlice->sMbCache;
  const int8_t* pRef = pMb->pRefIndex;
  auto isIbc = [&](int32_t iRef) { return pMb->bEnableIBC && iRef == iRefLimit; };
  if (t_pMbSyntax != nullptr) {
    switch (pMb->uiMbType) {
      case MB_TYPE_16x16: t_pMbSyntax->iMbType = 0; break;
      case MB_TYPE_16x8: t_pMbSyntax->iMbType = 1; break;
      case MB_TYPE_8x16: t_pMbSyntax->iMbType = 2; break;
      default: t_pMbSyntax->iMbType = 3; break;
    }
  }
  switch (pMb->uiMbType) {
    case MB_TYPE_16x16: {
      Dec(c, 14, 0); Dec(c, 15, 0); Dec(c, 16, 0);
      if (iRefLimit > 0) VaroCabacMbRef(c, pSlice, pMb, 0, pRef[0]);
      const uint32_t d = VaroCabacMbMvd(c, pMb, iMbWidth, pMb->sMv[0], kpCache->sMbMvp[0], 0, isIbc(pRef[0]));
      StoreMvd(pMb, 0, 4, 4, d);
      break;
    }
    case MB_TYPE_16x8: {
      // After a second bin of 1 the third uses context 17, after a 0 it uses 16. The codes are 000
      // for 16x16, 011 for 16x8, 010 for 8x16 and 001 for 8x8.
      Dec(c, 14, 0); Dec(c, 15, 1); Dec(c, 17, 1);
      if (iRefLimit > 0) {
        VaroCabacMbRef(c, pSlice, pMb, 0, pRef[0]);
        // Positions count 4x4 blocks in a grid six wide, so 12 is row 2, column 0: the lower half.
        VaroCabacMbRef(c, pSlice, pMb, 12, pRef[2]);
      }
      uint32_t d = VaroCabacMbMvd(c, pMb, iMbWidth, pMb->sMv[0], kpCache->sMbMvp[0], 0, isIbc(pRef[0]));
      StoreMvd(pMb, 0, 4, 2, d);
      // The vector is found by raster block, here row 2, but the two-part shapes keep their
      // predictors by partition number. The 8x8 case indexes both by raster block.
      d = VaroCabacMbMvd(c, pMb, iMbWidth, pMb->sMv[8], kpCache->sMbMvp[1], 8, isIbc(pRef[2]));
      StoreMvd(pMb, 8, 4, 2, d);
      break;
    }
    case MB_TYPE_8x16: {
      Dec(c, 14, 0); Dec(c, 15, 1); Dec(c, 17, 0);
      if (iRefLimit > 0) {
        VaroCabacMbRef(c, pSlice, pMb, 0, pRef[0]);
        VaroCabacMbRef(c, pSlice, pMb, 2, pRef[1]);
      }
      uint32_t d = VaroCabacMbMvd(c, pMb, iMbWidth, pMb->sMv[0], kpCache->sMbMvp[0], 0, isIbc(pRef[0]));
      StoreMvd(pMb, 0, 2, 4, d);
      d = VaroCabacMbMvd(c, pMb, iMbWidth, pMb->sMv[2], kpCache->sMbMvp[1], 2, isIbc(pRef[1]));
      StoreMvd(pMb, 2, 2, 4, d);
      break;
    }
    case MB_TYPE_8x8:
    case MB_TYPE_8x8_REF0: {
      Dec(c, 14, 0); Dec(c, 15, 0); Dec(c, 16, 1);
      int32_t iNoLog[4];
      // Gives the pointers below a valid target when no record is open.
      int32_t* pSubLog = t_pMbSyntax != nullptr ? t_pMbSyntax->iSubMbType : iNoLog;
      for (int32_t i = 0; i < 4; ++i) WriteSubMbType(c, pMb->uiSubMbType[i], &pSubLog[i]);
      if (iRefLimit > 0) {
        static constexpr int32_t kPos[4] = {0, 2, 12, 14};
        for (int32_t i = 0; i < 4; ++i) VaroCabacMbRef(c, pSlice, pMb, kPos[i], pRef[i]);
      }
      for (int32_t i = 0; i < 4; ++i) {
        // Raster indexes of the four 4x4 blocks of this quadrant: entry 1 is to the right of entry
        // 0 and entry 2 is below it.
        const uint8_t* r = &g_kuiBlockToRaster[4 * i];
        const bool kbIbc = isIbc(pRef[i]);
        auto part = [&](int32_t k, int32_t w, int32_t h) {
          const uint32_t d =
              VaroCabacMbMvd(c, pMb, iMbWidth, pMb->sMv[r[k]], kpCache->sMbMvp[r[k]], r[k], kbIbc);
          StoreMvd(pMb, r[k], w, h, d);
        };
        switch (pMb->uiSubMbType[i]) {
          case SUB_MB_TYPE_8x8: part(0, 2, 2); break;
          case SUB_MB_TYPE_8x4: part(0, 2, 1); part(2, 2, 1); break;
          case SUB_MB_TYPE_4x8: part(0, 1, 2); part(1, 1, 2); break;
          case SUB_MB_TYPE_4x4: for (int32_t k = 0; k < 4; ++k) part(k, 1, 1); break;
          default: break;
        }
      }
      break;
    }
    default:
      break;
  }
}

// A count of 0xFF marks an unavailable neighbour, which is taken as coded for an intra macroblock
// and as not coded for an inter one.
inline bool CbfCond(uint8_t uiCount, bool bIntra) { return uiCount == 0xFF ? bIntra : uiCount > 0; }

}  // namespace

void VaroCabacMbSkip(SCabacCtx* pCabacCtx, SMB* pCurMb, int32_t iMbWidth, int32_t iSliceType, int32_t bSkipFlag) {
  const SMB* a = LeftMb(pCurMb);
  const SMB* b = TopMb(pCurMb, iMbWidth);
  // Counts available neighbours that were not skipped, which selects one of three contexts.
  const int32_t kiInc = (a && a->uiMbType != MB_TYPE_SKIP) + (b && b->uiMbType != MB_TYPE_SKIP);
  const int32_t kiBase = (iSliceType == I_SLICE && !pCurMb->bEnableIBC) ? 24 : 11;
  Dec(pCabacCtx, kiBase + kiInc, bSkipFlag ? 1 : 0);
  if (t_pMbSyntax != nullptr) t_pMbSyntax->iSkip = bSkipFlag ? 1 : 0;
  if (bSkipFlag) {
    // Later macroblocks read these fields without looking at the skip type first, so leftovers
    // from an earlier use of the record would choose wrong contexts.
    pCurMb->uiCbp = 0;
    pCurMb->uiCbfDc = 0;
    pCurMb->iMbQpDelta = 0;
    for (SMVUnitXY& v : pCurMb->sMvd) v = SMVUnitXY{0, 0};
  }
}

void VaroCabacMbIntra4x4PredMode(SCabacCtx* pCabacCtx, SSlice* pSlice) {
  const SMbCache* kpCache = &pSlice->sMbCache;
  for (int32_t i = 0; i < 16; ++i) {
    const int8_t kiFlag = kpCache->pPrevIntra4x4PredModeFlag[i];
    Dec(pCabacCtx, 68, kiFlag ? 1 : 0);
    if (t_pMbSyntax != nullptr) {
      t_pMbSyntax->vIntra4x4.push_back(kiFlag ? -1 : static_cast<int32_t>(kpCache->pRemIntra4x4PredModeFlag[i] & 7));
    }
    if (!kiFlag) {
      const uint32_t kuiRem = static_cast<uint32_t>(kpCache->pRemIntra4x4PredModeFlag[i]) & 7;
      // The remaining mode goes out lowest bit first, so 6 is sent as 0, 1, 1.
      Dec(pCabacCtx, 69, kuiRem & 1);
      Dec(pCabacCtx, 69, (kuiRem >> 1) & 1);
      Dec(pCabacCtx, 69, (kuiRem >> 2) & 1);
    }
  }
}

void VaroCabacMbIntraChromaPredMode(SCabacCtx* pCabacCtx, SMB* pCurMb, SSlice* pSlice, int32_t iMbWidth) {
  const uint32_t v = g_kuiChromaModeToSyntax[pSlice->sMbCache.uiChmaI8x8Mode];
  const SMB* a = LeftMb(pCurMb);
  const SMB* b = TopMb(pCurMb, iMbWidth);
  // Only intra neighbours with a mode other than 0 count. The remainder keeps the stored mode
  // within the first seven table entries.
  auto cond = [](const SMB* n) {
    return n != nullptr && IS_INTRA(n->uiMbType) && g_kuiChromaModeToSyntax[n->uiChromaPredMode % 7] != 0;
  };
  Dec(pCabacCtx, 64 + cond(a) + cond(b), v != 0);
  if (t_pMbSyntax != nullptr) t_pMbSyntax->iChromaPredMode = static_cast<int32_t>(v);
  if (v != 0) {
    // Truncated unary with a maximum of 3: the values 0 to 3 become 0, 10, 110 and 111, so 3 needs
    // no closing zero.
    Dec(pCabacCtx, 67, v != 1);
    if (v > 1) Dec(pCabacCtx, 67, v != 2);
  }
}

void VaroCabacMbCbp(SMB* pCurMb, int32_t iMbWidth, SCabacCtx* pCabacCtx) {
  const SMB* a = LeftMb(pCurMb);
  const SMB* b = TopMb(pCurMb, iMbWidth);
  const uint32_t kuiCbp = pCurMb->uiCbp;
  if (t_pMbSyntax != nullptr) t_pMbSyntax->iCbp = static_cast<int32_t>(kuiCbp);
  // condN: the neighbouring 8x8 block is available and has its bit clear.
  auto clearIn = [](const SMB* n, int32_t iBit) { return n != nullptr && !((n->uiCbp >> iBit) & 1); };
  auto clearHere = [&](int32_t iBit) { return !((kuiCbp >> iBit) & 1); };
  // A left block that is clear adds 1 and one above adds 2; an unavailable neighbour adds nothing.
  // Blocks 1 to 3 also look at bits of this macroblock, but only at those with a lower number,
  // which the decoder already has.
  const int32_t kiInc[4] = {
      clearIn(a, 1) + 2 * clearIn(b, 2),
      clearHere(0) + 2 * clearIn(b, 3),
      clearIn(a, 3) + 2 * clearHere(0),
      clearHere(2) + 2 * clearHere(1),
  };
  for (int32_t i = 0; i < 4; ++i) Dec(pCabacCtx, 73 + kiInc[i], (kuiCbp >> i) & 1);
  const uint32_t kuiChroma = kuiCbp >> 4;
  const int32_t kiA = a != nullptr && (a->uiCbp >> 4) != 0;
  const int32_t kiB = b != nullptr && (b->uiCbp >> 4) != 0;
  // The first chroma bin tells whether any chroma is coded, the second whether AC levels come with
  // the DC. A pattern of 0x2F therefore sends four luma ones, then 1 and 1.
  Dec(pCabacCtx, 77 + kiA + 2 * kiB, kuiChroma != 0);
  if (kuiChroma != 0) {
    const int32_t kiA2 = a != nullptr && (a->uiCbp >> 4) == 2;
    const int32_t kiB2 = b != nullptr && (b->uiCbp >> 4) == 2;
    Dec(pCabacCtx, 81 + kiA2 + 2 * kiB2, kuiChroma == 2);
  }
}

void VaroCabacMbRef(SCabacCtx* pCabacCtx, SSlice* pSlice, const SMB* kpCurMb, int32_t iRefCachePos, int8_t iRef) {
  // Neighbours inside the macroblock come from its final indexes; those of
  // the left and top macroblocks from the cache grid (6 wide, the
  // macroblock's top-left block at row 1, column 1).
  const int8_t* pCache = pSlice->sMbCache.iRefIndexCache;
  const int32_t kiRow = iRefCachePos / 6;
  const int32_t kiCol = iRefCachePos % 6;
  const int8_t* pRef = kpCurMb->pRefIndex;
  // Position 14 is row 2, column 2: its left neighbour is pRef[2] and the one above is pRef[1]. At
  // column 0 or row 0 the value comes from the cache border instead, where anything not above 0
  // adds nothing.
  const int32_t kiA = kiCol > 0 ? pRef[(kiRow >> 1) * 2 + ((kiCol - 1) >> 1)] : pCache[7 + 6 * kiRow - 1];
  const int32_t kiB = kiRow > 0 ? pRef[((kiRow - 1) >> 1) * 2 + (kiCol >> 1)] : pCache[1 + kiCol];
  const int32_t kiInc = (kiA > 0) + 2 * (kiB > 0);
  int32_t iVal = iRef;
  if (t_pMbSyntax != nullptr) t_pMbSyntax->vRefIdx.push_back(iRef);
  Dec(pCabacCtx, 54 + kiInc, iVal > 0);
  if (iVal == 0) return;
  int32_t iCtx = 58;
  // Unary code: index 2 sends 1 in the neighbour context, 1 in 58 and 0 in 59; from the third bin
  // on, 59 is used throughout.
  while (--iVal > 0) {
    Dec(pCabacCtx, iCtx, 1);
    iCtx = 59;
  }
  Dec(pCabacCtx, iCtx, 0);
}

void VaroCabacMvdComponent(SCabacCtx* pCabacCtx, int32_t iValue, int32_t iCtxBase, int32_t iAbsSum) {
  const int32_t kiAbs = Abs(iValue);
  // The sum of the neighbouring differences picks the first context: below 3, from 3 to 32, or
  // above 32.
  const int32_t kiInc0 = iAbsSum < 3 ? 0 : (iAbsSum <= 32 ? 1 : 2);
  if (kiAbs == 0) {
    Dec(pCabacCtx, iCtxBase + kiInc0, 0);
    return;
  }
  Dec(pCabacCtx, iCtxBase + kiInc0, 1);
  const int32_t kiPrefix = kiAbs < 9 ? kiAbs : 9;
  static constexpr int32_t kInc[9] = {0, 3, 4, 5, 6, 6, 6, 6, 6};
  // Together with the first bin this makes at most nine ones. A size of 2 sends 1, 1, 0; a size of
  // 12 sends nine ones and then 12 - 9 = 3 as bypass bins. Zero has returned already, without a
  // sign.
  for (int32_t i = 1; i < kiPrefix; ++i) Dec(pCabacCtx, iCtxBase + kInc[i], 1);
  if (kiAbs < 9) {
    Dec(pCabacCtx, iCtxBase + kInc[kiPrefix], 0);
  } else {
    VaroCabacEncodeUeBypass(pCabacCtx, 3, static_cast<uint32_t>(kiAbs - 9));
  }
  VaroCabacEncodeBypass(pCabacCtx, iValue < 0 ? 1 : 0);
}

// Codes the difference to the predictor and returns it packed for StoreMvd. Predictions of other
// macroblocks do not depend on the value, only their contexts do.
uint32_t VaroCabacMbMvd(SCabacCtx* pCabacCtx, SMB* pCurMb, int32_t iMbWidth, SMVUnitXY sMv, SMVUnitXY sMvp,
                        int32_t iRasterIdx, bool bIbc) {
  // The cast wraps the difference to 16 bits.
  int32_t dx = static_cast<int16_t>(sMv.iMvX - sMvp.iMvX);
  int32_t dy = static_cast<int16_t>(sMv.iMvY - sMvp.iMvY);
  const bool kbWhole = bIbc && pCurMb->bEnableIBC;
  if (kbWhole) {
    // Block copy vectors are sent in whole samples: a difference of -32 quarter samples is coded
    // as -8. The shift drops the low two bits, so the difference has to be a multiple of 4 to come
    // back unchanged.
    dx >>= 2;
    dy >>= 2;
  }
  const int32_t kiCol = iRasterIdx & 3;
  const int32_t kiRow = iRasterIdx >> 2;
  const SMVUnitXY* pA = nullptr;
  const SMVUnitXY* pB = nullptr;
  if (kiCol > 0) {
    pA = &pCurMb->sMvd[iRasterIdx - 1];
  } else if (const SMB* a = LeftMb(pCurMb)) {
    // The rightmost column of the left macroblock, in the same row. Intra and skipped macroblocks
    // have zeros here, so their type needs no test.
    pA = &a->sMvd[4 * kiRow + 3];
  }
  if (kiRow > 0) {
    pB = &pCurMb->sMvd[iRasterIdx - 4];
  } else if (const SMB* b = TopMb(pCurMb, iMbWidth)) {
    // The bottom row of the macroblock above, in the same column.
    pB = &b->sMvd[12 + kiCol];
  }
  const int32_t kiSumX = (pA ? Abs(pA->iMvX) : 0) + (pB ? Abs(pB->iMvX) : 0);
  const int32_t kiSumY = (pA ? Abs(pA->iMvY) : 0) + (pB ? Abs(pB->iMvY) : 0);
  if (t_pMbSyntax != nullptr) {
    t_pMbSyntax->vMvd.push_back(dx);
    t_pMbSyntax->vMvd.push_back(dy);
  }
  VaroCabacMvdComponent(pCabacCtx, dx, 40, kiSumX);
  VaroCabacMvdComponent(pCabacCtx, dy, 47, kiSumY);
  if (kbWhole) {
    // Back to quarter samples, so that stored differences share one unit whatever their kind.
    dx *= 4;
    dy *= 4;
  }
  return (static_cast<uint32_t>(dx) & 0xFFFF) | (static_cast<uint32_t>(dy) << 16);
}

void VaroCabacMbDeltaQp(SMB* pCurMb, SCabacCtx* pCabacCtx, bool bFirstMbInSlice, int32_t iMbWidth) {
  (void)iMbWidth;
  int32_t iInc = 0;
  if (!bFirstMbInSlice) {
    // The macroblock before this one in coding order, which at the start of a row is not the left
    // neighbour. The first of a slice skips the test, because its predecessor is outside the
    // slice.
    const SMB* p = pCurMb - 1;
    iInc = p->uiMbType != MB_TYPE_SKIP && (p->uiMbType == MB_TYPE_INTRA16x16 || p->uiCbp != 0) &&
           p->iMbQpDelta != 0;
  }
  const int32_t d = pCurMb->iMbQpDelta;
  if (t_pMbSyntax != nullptr) t_pMbSyntax->iQpDelta = d;
  // Signed values interleave as 0, 1, -1, 2 to 0, 1, 2, 3. A delta of -1 becomes 2 and sends 1,
  // then 1 in context 62, then 0 in context 63.
  uint32_t v = d > 0 ? static_cast<uint32_t>(2 * d - 1) : static_cast<uint32_t>(-2 * d);
  Dec(pCabacCtx, 60 + iInc, v != 0);
  if (v == 0) return;
  int32_t iCtx = 62;
  while (--v > 0) {
    Dec(pCabacCtx, iCtx, 1);
    iCtx = 63;
  }
  Dec(pCabacCtx, iCtx, 0);
}

// Writes the coded flag, the significance map and the levels of one block. iNonZeroCount must
// equal the number of nonzero levels from 0 to iLastIdx, because the last flag is set when that
// many have been seen. For the levels 3, 0, -1 and count 2, the map is 1 0, 0, 1 1, and then -1 is
// coded before 3.
void VaroCabacWriteResidualBlock(SSlice* pSlice, SMB* pCurMb, int32_t iMbWidth, SCabacCtx* pCabacCtx,
                                 int32_t iBlockCat, int32_t iCachePos, int32_t iNonZeroCount,
                                 const int16_t* pLevels, int32_t iBlockIdx, int32_t iLastIdx) {
  const bool kbIntra = IS_INTRA(pCurMb->uiMbType);
  // An 8x8 luma block has no coded flag of its own; its bit in the coded block pattern already
  // says it.
  if (iBlockCat != CABAC_LUMA_8x8) {
    int32_t iInc;
    if (iBlockCat == CABAC_LUMA_DC || iBlockCat == CABAC_CHROMA_DC) {
      const SMB* a = LeftMb(pCurMb);
      const SMB* b = TopMb(pCurMb, iMbWidth);
      // For DC blocks this argument is a bit number in uiCbfDc, not a cache position: 0 for luma,
      // 1 and 2 for the chroma planes.
      const int32_t kiBit = iCachePos;
      const int32_t kiA = a ? static_cast<int32_t>((a->uiCbfDc >> kiBit) & 1) : kbIntra;
      const int32_t kiB = b ? static_cast<int32_t>((b->uiCbfDc >> kiBit) & 1) : kbIntra;
      iInc = kiA + 2 * kiB;
    } else {
      const uint8_t* pNzc = pSlice->sMbCache.iNonZeroCoeffCount;
      // The count cache is eight wide, so -1 is the block to the left and -8 the block above.
      iInc = CbfCond(pNzc[iCachePos - 1], kbIntra) + 2 * CbfCond(pNzc[iCachePos - 8], kbIntra);
    }
    Dec(pCabacCtx, 85 + g_kuiCabacCbfCatOffset[iBlockCat] + iInc, iNonZeroCount > 0);
    if (iNonZeroCount == 0) {
      LogBlock(iBlockCat, iBlockIdx, 0, -1, pLevels, 0);
      return;
    }
  }
  const bool kbTsFlag = iBlockCat == CABAC_LUMA_4x4 && pCurMb->bEnableIBC && pCurMb->uiMbType != MB_TYPE_INTRA16x16;
  if (kbTsFlag) {
    Dec(pCabacCtx, kCtxTransformSkip, 0);
    // A trial leaves the macroblock's transform skip choice as it is.
    if (!pCabacCtx->bTrialCoding) pCurMb->bTransformSkip[iBlockIdx] = 0;
  }
  LogBlock(iBlockCat, iBlockIdx, 1, kbTsFlag ? 0 : -1, pLevels, iLastIdx + 1);

  // Significance map.
  int32_t iSigBase, iLastBase;
  const uint8_t* pSigInc = nullptr;
  const uint8_t* pLastInc = nullptr;
  if (iBlockCat == CABAC_LUMA_8x8) {
    iSigBase = 402;
    iLastBase = 417;
    pSigInc = g_kuiCabacSig8x8Inc;
    pLastInc = g_kuiCabacLast8x8Inc;
  } else {
    iSigBase = 105 + g_kuiCabacSigCatOffset[iBlockCat];
    iLastBase = 166 + g_kuiCabacSigCatOffset[iBlockCat];
  }
  int16_t iCoeff[64];
  int32_t iCoded = 0;
  int32_t iSeen = 0;
  // Ends at the last significant level. The final position gets no flag: if a level is still
  // missing when the loop reaches it, it can only be there.
  for (int32_t i = 0; i < iLastIdx && iSeen < iNonZeroCount; ++i) {
    const bool kbSig = pLevels[i] != 0;
    Dec(pCabacCtx, iSigBase + (pSigInc ? pSigInc[i] : i), kbSig);
    if (kbSig) {
      iCoeff[iCoded++] = pLevels[i];
      ++iSeen;
      Dec(pCabacCtx, iLastBase + (pLastInc ? pLastInc[i] : i), iSeen == iNonZeroCount);
    }
  }
  if (iSeen < iNonZeroCount) iCoeff[iCoded++] = pLevels[iLastIdx];

  // Levels, highest position first.
  const int32_t kiAbsBase = (iBlockCat == CABAC_LUMA_8x8 ? 426 : 227 + g_kuiCabacAbsCatOffset[iBlockCat]);
  // Chroma DC has one context fewer for large levels, matching its shorter span in the offset
  // table.
  const int32_t kiGt1Max = 4 - (iBlockCat == CABAC_CHROMA_DC ? 1 : 0);
  int32_t iEq1 = 0;
  int32_t iGt1 = 0;
  for (int32_t j = iCoded - 1; j >= 0; --j) {
    const int32_t kiLevel = iCoeff[j];
    const int32_t kiAbsM1 = Abs(kiLevel) - 1;
    // Once a level above one has been seen, context 0 is used for the rest; before that the
    // context grows with the number of ones, up to 4.
    const int32_t kiInc0 = iGt1 != 0 ? 0 : (1 + iEq1 < 4 ? 1 + iEq1 : 4);
    if (kiAbsM1 == 0) {
      Dec(pCabacCtx, kiAbsBase + kiInc0, 0);
      ++iEq1;
    } else {
      Dec(pCabacCtx, kiAbsBase + kiInc0, 1);
      const int32_t kiCtx = kiAbsBase + 5 + (iGt1 < kiGt1Max ? iGt1 : kiGt1Max);
      const int32_t kiPrefix = kiAbsM1 < 14 ? kiAbsM1 : 14;
      // With the first bin this gives at most 14 ones. Level 20 has 19 left after taking off one:
      // 14 ones, then 5 as bypass bins.
      for (int32_t k = 1; k < kiPrefix; ++k) Dec(pCabacCtx, kiCtx, 1);
      if (kiAbsM1 < 14) {
        Dec(pCabacCtx, kiCtx, 0);
      } else {
        VaroCabacEncodeUeBypass(pCabacCtx, 0, static_cast<uint32_t>(kiAbsM1 - 14));
      }
      ++iGt1;
    }
    VaroCabacEncodeBypass(pCabacCtx, kiLevel < 0 ? 1 : 0);
  }
}

// The transform skip form: a significance flag for each position in turn, with no last flags, then
// the levels from the highest position down. It uses the same coded flag contexts as the ordinary
// form, so neighbours need not know which of the two was chosen.
void VaroCabacWriteTsResidualBlock(SSlice* pSlice, SMB* pCurMb, int32_t iMbWidth, SCabacCtx* pCabacCtx,
                                   int32_t iBlockCat, int32_t iCachePos, int32_t iNonZeroCount,
                                   const int16_t* pLevels, int32_t iBlockIdx) {
  (void)iMbWidth;
  const bool kbIntra = IS_INTRA(pCurMb->uiMbType);
  const uint8_t* pNzc = pSlice->sMbCache.iNonZeroCoeffCount;
  const int32_t kiInc = CbfCond(pNzc[iCachePos - 1], kbIntra) + 2 * CbfCond(pNzc[iCachePos - 8], kbIntra);
  Dec(pCabacCtx, 85 + g_kuiCabacCbfCatOffset[iBlockCat] + kiInc, iNonZeroCount > 0);
  if (iNonZeroCount == 0) {
    LogBlock(iBlockCat, iBlockIdx, 0, -1, pLevels, 0);
    return;
  }
  const bool kbTsFlag = pCurMb->bEnableIBC && pCurMb->uiMbType != MB_TYPE_INTRA16x16;
  if (kbTsFlag) Dec(pCabacCtx, kCtxTransformSkip, 1);
  LogBlock(iBlockCat, iBlockIdx, 1, kbTsFlag ? 1 : -1, pLevels, 16);

  bool bAny = false;
  for (int32_t i = 0; i < 16; ++i) {
    // The block is known to hold a level, so if the first fifteen are zero the sixteenth cannot
    // be.
    if (i == 15 && !bAny) break;  // inferred significant
    const int32_t kiCtx =
        i == 0 ? kCtxTsSig + 1
               : kCtxTsSig + (pLevels[g_kuiTsSigNeighbour[i][0]] != 0) + (pLevels[g_kuiTsSigNeighbour[i][1]] != 0);
    const bool kbSig = pLevels[i] != 0;
    Dec(pCabacCtx, kiCtx, kbSig);
    bAny |= kbSig;
  }
  for (int32_t i = 15; i >= 0; --i) {
    const int32_t kiLevel = pLevels[i];
    if (kiLevel == 0) continue;
    const int32_t kiAbs = Abs(kiLevel);
    const int32_t m = kiAbs - 1;
    Dec(pCabacCtx, kCtxTsLevel, m > 0);
    if (m > 0) {
      // Each prefix bin has its own context. Size 3 sends 1, 1, 0 in contexts 465 to 467; size 20
      // sends 14 ones and then 20 - 15 = 5 as bypass bins with k 2.
      const int32_t kiOnes = (m < 14 ? m : 14);
      for (int32_t k = 1; k < kiOnes; ++k) Dec(pCabacCtx, kCtxTsLevel + k, 1);
      if (kiAbs <= 14) {
        Dec(pCabacCtx, kCtxTsLevel + m, 0);
      } else {
        VaroCabacEncodeUeBypass(pCabacCtx, 2, static_cast<uint32_t>(kiAbs - 15));
      }
    }
    Dec(pCabacCtx, kCtxTsSign, kiLevel < 0);
  }
}

// Codes the QP delta and then the blocks in syntax order: luma, both chroma DC blocks, chroma AC.
// Levels come from pDct, where luma starts at 0, intra 16x16 DC at 256, chroma AC at 272 and 336
// and chroma DC at 400.
int32_t VaroCabacMbResidual(SVaroFuncPtrList* pFuncList, SSlice* pSlice, SMB* pCurMb, SCabacCtx* pCabacCtx,
                            int32_t iMbWidth, int32_t iChromaQpOffset) {
  // Cleared before the early return, so a macroblock without residual leaves no stale flags for
  // its neighbours.
  pCurMb->uiCbfDc = 0;
  pCurMb->iMbQpDelta = 0;
  const uint32_t kuiType = pCurMb->uiMbType;
  const uint32_t kuiCbp = pCurMb->uiCbp;
  if (kuiType != MB_TYPE_INTRA16x16 && kuiCbp == 0) {
    // No delta is sent here, so the decoder carries on with the previous QP; the record must show
    // that one and not the QP first chosen.
    pCurMb->uiLumaQp = pSlice->uiLastMbQp;
    pCurMb->uiChromaQp = ChromaQpOf(pSlice->uiLastMbQp, iChromaQpOffset);
    return 0;
  }
  pCurMb->iMbQpDelta = VaroWrapQpDelta(static_cast<int32_t>(pCurMb->uiLumaQp) - pSlice->uiLastMbQp);
  VaroCabacMbDeltaQp(pCurMb, pCabacCtx, pCurMb->iMbXY == pSlice->sSliceHeader.iFirstMbInSlice, iMbWidth);
  // The next delta is taken against this value, so it changes only when a delta has been sent.
  pSlice->uiLastMbQp = pCurMb->uiLumaQp;

  const SMbCache* kpCache = &pSlice->sMbCache;
  const uint8_t* pNzc = kpCache->iNonZeroCoeffCount;
  const int16_t* pDct = kpCache->pDct;
  auto countOf = [&](const int16_t* p, int32_t n) {
    int32_t c = 0;
    for (int32_t i = 0; i < n; ++i) c += p[i] != 0;
    return c;
  };
  (void)pFuncList;

  if (kuiType == MB_TYPE_INTRA16x16) {
    const int32_t kiDc = countOf(pDct + 256, 16);
    VaroCabacWriteResidualBlock(pSlice, pCurMb, iMbWidth, pCabacCtx, CABAC_LUMA_DC, 0, kiDc, pDct + 256, 0, 15);
    // Set after the block is written; neighbours to the right and below read the bit for their own
    // DC flag.
    if (kiDc) pCurMb->uiCbfDc |= 1;
    // The DC block is always sent for this type, but AC blocks only with luma bits set. They have
    // 15 levels, hence a last index of 14.
    if (kuiCbp & 15) {
      for (int32_t n = 0; n < 16; ++n) {
        const int32_t kiPos = g_kuiLumaBlockCachePos[n];
        VaroCabacWriteResidualBlock(pSlice, pCurMb, iMbWidth, pCabacCtx, CABAC_LUMA_AC, kiPos, pNzc[kiPos],
                                    pDct + 16 * n, n, 14);
      }
    }
  } else if (pCurMb->bTransformSize8x8) {
    for (int32_t q = 0; q < 4; ++q) {
      if (!(kuiCbp & (1u << q))) continue;
      // The count at the first 4x4 block of the quadrant must cover all 64 levels of the 8x8
      // block.
      const int32_t kiPos = g_kuiLumaBlockCachePos[4 * q];
          VaroCabacWriteResidualBlock(pSlice, pCurMb, iMbWidth, pCabacCtx, CABAC_LUMA_8x8, kiPos, pNzc[kiPos],
                                  pDct + 64 * q, 4 * q, 63);
    }
  } else {
    for (int32_t n = 0; n < 16; ++n) {
      if (!(kuiCbp & (1u << (n >> 2)))) continue;
      const int32_t kiPos = g_kuiLumaBlockCachePos[n];
      if (pCurMb->bTransformSkip[n]) {
        VaroCabacWriteTsResidualBlock(pSlice, pCurMb, iMbWidth, pCabacCtx, CABAC_LUMA_4x4, kiPos, pNzc[kiPos],
                                      pDct + 16 * n, n);
      } else {
        VaroCabacWriteResidualBlock(pSlice, pCurMb, iMbWidth, pCabacCtx, CABAC_LUMA_4x4, kiPos, pNzc[kiPos],
                                    pDct + 16 * n, n, 15);
      }
    }
  }
  if (kuiCbp >= 16) {
    for (int32_t c = 0; c < 2; ++c) {
      const int16_t* p = pDct + 400 + 4 * c;
      const int32_t kiCount = countOf(p, 4);
      VaroCabacWriteResidualBlock(pSlice, pCurMb, iMbWidth, pCabacCtx, CABAC_CHROMA_DC, 1 + c, kiCount, p, c, 3);
      if (kiCount) pCurMb->uiCbfDc |= 2u << c;
    }
  }
  if (kuiCbp & 32) {
    for (int32_t k = 0; k < 8; ++k) {
      const int32_t kiPos = g_kuiChromaAcCachePos[k];
      // Blocks 0 to 3 belong to the first chroma plane and 4 to 7 to the second: block 5 starts at
      // 336 + 16 = 352.
      const int16_t* p = pDct + (k < 4 ? 272 + 16 * k : 336 + 16 * (k - 4));
      VaroCabacWriteResidualBlock(pSlice, pCurMb, iMbWidth, pCabacCtx, CABAC_CHROMA_AC, kiPos, pNzc[kiPos], p, k,
                                  14);
    }
  }
  return 0;
}

// Measures one 4x4 luma block in the ordinary form (pass 0) or the transform skip form, without
// keeping the bins. The caller must have put the levels and count of that form into the cache
// first. Without CABAC the result is 0.
int32_t VaroTrialResidualBits(sVaroEncCtx* pCtx, SSlice* pSlice, SMB* pCurMb, int32_t iBlock, int32_t iPass) {
  if (pCtx->pSvcParam->iEntropyCodingModeFlag == 0) return 0;
  SCabacCtx* c = &pSlice->sCabacCtx;
  const int32_t kiMbWidth = pCtx->pCurDqLayer->iMbWidth;
  const int32_t kiPos = g_kuiLumaBlockCachePos[iBlock];
  const int32_t kiCount = pSlice->sMbCache.iNonZeroCoeffCount[kiPos];
  const int16_t* pLevels = pSlice->sMbCache.pDct + 16 * iBlock;
  // SCabacCtx has room for a single snapshot, so a trial must not be started inside another.
  VaroCabacSnapshotSave(c);
  if (iPass == 0) {
    VaroCabacWriteResidualBlock(pSlice, pCurMb, kiMbWidth, c, CABAC_LUMA_4x4, kiPos, kiCount, pLevels, iBlock, 15);
  } else {
    VaroCabacWriteTsResidualBlock(pSlice, pCurMb, kiMbWidth, c, CABAC_LUMA_4x4, kiPos, kiCount, pLevels, iBlock);
  }
  // Counted from the macroblock's start as the rate control recorded it.
  const int32_t kiBits = VaroCabacBitPos(c) - pSlice->sSliceRc.iBsPosSlice;
  VaroCabacSnapshotRestore(c);
  return kiBits;
}

// Writes one macroblock and returns an overflow code when the slice buffer is nearly full.
// uiLastMbQp must hold the QP of the previous macroblock, and the neighbours must already have
// been written, since their final fields choose the contexts.
int32_t VaroWriteMbSyntaxCabac(sVaroEncCtx* pCtx, SSlice* pSlice, SMB* pCurMb) {
  SCabacCtx* c = &pSlice->sCabacCtx;
  const SDqLayer* kpLayer = pCtx->pCurDqLayer;
  const int32_t kiMbWidth = kpLayer->iMbWidth;
  const int32_t kiChromaOffset = kpLayer->pPps ? kpLayer->pPps->uiChromaQpIndexOffset : 0;
  const int32_t kiSliceType = pSlice->sSliceHeader.eSliceType;
  const bool kbIntraPicture = kiSliceType == I_SLICE;
  const uint32_t kuiType = pCurMb->uiMbType;
  SMbSyntax sLogged;
  // Trial coding opens no record, so macroblocks that are coded again do not appear twice in the
  // log.
  if (g_pSyntaxLog != nullptr && !c->bTrialCoding) {
    sLogged.iMbXY = pCurMb->iMbXY;
    t_pMbSyntax = &sLogged;
  }

  // This zero says that the slice did not end with the previous macroblock. It is sent only once
  // another follows; the closing one comes with the flush.
  if (pCurMb->iMbXY > pSlice->sSliceHeader.iFirstMbInSlice) VaroCabacEncodeTerminate(c, 0);

  if (kuiType == MB_TYPE_SKIP) {
    // A skipped macroblock sends no delta, so it takes over the QP of the one before.
    pCurMb->uiLumaQp = pSlice->uiLastMbQp;
    pCurMb->uiChromaQp = ChromaQpOf(pSlice->uiLastMbQp, kiChromaOffset);
    VaroCabacMbSkip(c, pCurMb, kiMbWidth, kiSliceType, 1);
    pCurMb->uiChromaPredMode = 0;
  } else {
    const bool kbSkipCoded = !kbIntraPicture || pCurMb->bEnableIBC;
    if (kbSkipCoded) VaroCabacMbSkip(c, pCurMb, kiMbWidth, kiSliceType, 0);
    const bool kbPBinarisation = !kbIntraPicture || pCurMb->bEnableIBC;
    const bool kbT8x8 = pCtx->pSvcParam->bEnableTransform8x8;
    if (IS_INTRA(kuiType)) {
      WriteIntraMbType(c, pCurMb, &pSlice->sMbCache, kiMbWidth, kbPBinarisation);
      if (kuiType == MB_TYPE_INTRA4x4) {
        // For intra the transform flag precedes the modes; inter macroblocks send it only after
        // the coded block pattern, and only if luma is coded.
        if (kbT8x8) WriteTransform8x8Flag(c, pCurMb, kiMbWidth);
        VaroCabacMbIntra4x4PredMode(c, pSlice);
      }
      VaroCabacMbIntraChromaPredMode(c, pCurMb, pSlice, kiMbWidth);
      for (SMVUnitXY& v : pCurMb->sMvd) v = SMVUnitXY{0, 0};
      // Intra 16x16 already carries the pattern inside its type.
      if (kuiType != MB_TYPE_INTRA16x16) VaroCabacMbCbp(pCurMb, kiMbWidth, c);
    } else {
      WriteInterMb(c, pSlice, pCurMb, kiMbWidth, RefLimit(pSlice, pCurMb, kbIntraPicture));
      VaroCabacMbCbp(pCurMb, kiMbWidth, c);
      if (kbT8x8 && pCurMb->bTransform8x8Allowed) {
        if (pCurMb->uiCbp & 15) {
          WriteTransform8x8Flag(c, pCurMb, kiMbWidth);
        } else {
          // No flag is sent, so the decoder assumes the 4x4 transform; neighbours must see the
          // same value when they choose the context of their own flag.
          pCurMb->bTransformSize8x8 = 0;
        }
      }
    }
    VaroCabacMbResidual(pCtx->pFuncList, pSlice, pCurMb, c, kiMbWidth, kiChromaOffset);
    if (!IS_INTRA(kuiType)) pCurMb->uiChromaPredMode = 0;
  }

  const bool kbLogged = t_pMbSyntax != nullptr;
  // The record is a local variable, so the pointer has to be cleared before either return.
  t_pMbSyntax = nullptr;
  // The reserve is checked after each macroblock to keep room for the next. On failure the record
  // is dropped, not logged.
  if (c->bOverflow || c->pBufEnd - c->pBufCur < kMbWriterReserveBytes) return ENC_RETURN_SLICE_BUFFER_OVERFLOW;
  if (kbLogged) g_pSyntaxLog->vMbs.push_back(std::move(sLogged));
  return ENC_RETURN_SUCCESS;
}

// The pointer is kept and not owned: the log must outlive all coding done while it is set, and
// null turns logging off.
void VaroSetSyntaxLogForTesting(SSyntaxLog* pLog) { g_pSyntaxLog = pLog; }

}  // namespace VaroEnc
