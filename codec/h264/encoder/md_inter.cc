// Inter mode decision of P slices: skip, partitions, intra check,
// refinement, transform size and coding of the chosen prediction.
#include <algorithm>
#include <cstring>

#include "codec/h264/encoder/cavlc_writer.h"
#include "codec/h264/encoder/encode_mb.h"
#include "codec/h264/encoder/feature_search.h"
#include "codec/h264/encoder/md.h"
#include "codec/h264/encoder/md_inter.h"
#include "codec/h264/encoder/motion_search.h"
#include "codec/h264/encoder/screen_hooks.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/mv_pred.h"
#include "codec/h264/vaa_record.h"
#include "codec/h264/sub_pel_refine.h"

namespace VaroEnc {

namespace {

// Decides how a macroblock is predicted from reference pictures and codes the result. Background
// and skip decisions come first and can settle it; otherwise a 16x16 search sets the cost that
// smaller partitions and intra prediction have to beat. The winning vectors are refined into a
// prediction in the macroblock cache, and the residual is coded against it. The steps share the
// decision record, the macroblock record and the slice's cache, where each block's vector feeds
// the next predictor, so blocks must go in coding order. An enhancement layer also takes start
// vectors and its path from the layer below.
constexpr int32_t kBlockW[7] = {16, 16, 8, 8, 4, 8, 4};
// Both size tables are indexed by uiBlockSize, with widths above and heights here: entry 1 is 16x8
// and entry 2 is 8x16. A change in the order of the BLOCK_* values has to be made in both.
constexpr int32_t kBlockH[7] = {16, 8, 16, 8, 4, 4, 8};
// Pixel offset of block b (8x8-quadrant order) in the macroblock.
constexpr int32_t kBlockX[16] = {0, 4, 0, 4, 8, 12, 8, 12, 0, 4, 0, 4, 8, 12, 8, 12};
// Block 6 lies at (8, 4): quadrant 1 starts at (8, 0) and its third block is 4 samples further
// down. A partition is named by its first block, so the lower 16x8 half is block 8 and the right
// 8x16 half is block 4.
constexpr int32_t kBlockY[16] = {0, 0, 4, 4, 0, 0, 4, 4, 8, 8, 12, 12, 8, 8, 12, 12};

inline uint32_t PackMv(SMVUnitXY v) {
  // Going through 16 bits keeps the sign of a negative x out of the upper half: (-4, 8) packs to
  // 0x0008FFFC. Equal vectors give equal words, which the duplicate check of AddCandidate needs.
  return static_cast<uint16_t>(v.iMvX) | (static_cast<uint32_t>(static_cast<uint16_t>(v.iMvY)) << 16);
}

int32_t RefStrideOf(const SDqLayer* pLayer) {
  // Without a reference picture the luma stride of the reconstruction planes is used. Searches,
  // predictions and the partition hint step through the reference with this one value, so they
  // agree on where a block lies.
  return pLayer->pRefPic != nullptr ? pLayer->pRefPic->iLineSize[0] : pLayer->iCsStride[0];
}

void AddCandidate(SSlice* pSlice, SMVUnitXY v, bool bCompare = true) {
  // A full list drops further candidates without notice, so callers add the more important ones
  // first. With bCompare off, a vector is stored even if an equal one is already there.
  if (pSlice->uiMvCandidateNum >= MAX_MV_CANDIDATES) return;
  const uint32_t kuiMv = PackMv(v);
  if (bCompare) {
    for (int32_t i = 0; i < pSlice->uiMvCandidateNum; ++i) {
      if (pSlice->sMvCandidate[i] == kuiMv) return;
    }
  }
  pSlice->sMvCandidate[pSlice->uiMvCandidateNum++] = kuiMv;
}

// Fills a motion-search record for a block at (px, py) of the macroblock.
void InitBlockMe(sVaroEncCtx* pCtx, SVaroMD* pMd, SMbCache* c, SBlockMe* pMe, int32_t iBlockSize, int32_t px,
                 int32_t py, uint32_t uiSadPred) {
  // Fields not assigned below keep their values. That matters for sMvSeed: the enhancement layer
  // writes it before the search, and VaroMdP16x16 and SearchPartition read it right after this
  // call. Clearing the whole record here would lose the seed.
  const SDqLayer* kpLayer = pCtx->pCurDqLayer;
  const int32_t S = kpLayer->iEncStride[0];
  const int32_t R = RefStrideOf(kpLayer);
  pMe->pSvcParam = pCtx->pSvcParam;
  pMe->pMvdCostTable = pMd->pMvdCostTable;
  pMe->uiBlockSize = static_cast<uint8_t>(iBlockSize);
  pMe->iBlockPixX = pMd->iMbPixX + px;
  pMe->iBlockPixY = pMd->iMbPixY + py;
  pMe->pEncMb = c->pEncMb[0] + py * static_cast<int64_t>(S) + px;
  // The source copy is a packed 16x16 block, hence a stride of 16 and not the picture's.
  pMe->pEncMbCopy = c->uiSrcMbCopy + 16 * py + px;
  pMe->pRefMbAtZero = c->pRefMb[0] + py * static_cast<int64_t>(R) + px;
  pMe->pRefMb = pMe->pRefMbAtZero;
  for (int32_t k = 0; k < 4; ++k) {
    // A null plane has to stay null and not become null plus an offset, because PredictLuma and
    // the refinement test plane 0 to learn whether ready planes exist.
    pMe->pRefMbPlanes[k] = c->pRefMbSubPel[k] != nullptr ? c->pRefMbSubPel[k] + py * static_cast<int64_t>(R) + px : nullptr;
  }
  // Block copy is recognised by address: the set-up of an intra slice and the copy pass in
  // VaroMdInterMb both make the reference pointer equal to the reconstruction pointer.
  pMe->bIbcRef = c->pRefMb[0] == c->pDecMb[0];
  pMe->bSearchLimitFlag = pMd->bSearchLimitFlag;
  // The feature storage of the picture searched: the one being coded for a
  // block copy (its thresholds are the block-copy search's), else the
  // temporal reference's.
  if (kpLayer->pFeatureSearchPreparation == nullptr) {
    pMe->pRefFeatureIndex = nullptr;
  } else if (pMe->bIbcRef) {
    pMe->pRefFeatureIndex = kpLayer->pDecPic != nullptr ? kpLayer->pDecPic->pScreenBlockFeatureStorage : nullptr;
  } else {
    pMe->pRefFeatureIndex = kpLayer->pFeatureSearchPreparation->pRefStorage;
  }
  pMe->bSubPelAllowed = pMd->bSubPelAllowed;
  pMe->uiSadPred = uiSadPred;
  pMe->uiSadCost = kMeInfiniteCost;
  pMe->uiSatdCost = kMeInfiniteCost;
}

// Neighbour cells whose blocks come later in coding order.
void ResetLaterTopRights(SMbCache* c) {
  // Earlier partition searches may have left vectors in these cells. If they stayed, a predictor
  // could be built from a vector that the decoder does not have at that point, and the two sides
  // would disagree.
  c->iRefIndexCache[9] = c->iRefIndexCache[21] = kRefNotAvailable;
  c->sMotionVectorCache[9] = c->sMotionVectorCache[21] = SMVUnitXY{0, 0};
}

bool IsRefPPicture(const SDqLayer* kpLayer) {
  return kpLayer->pRefPic != nullptr && kpLayer->pRefPic->iPictureType == P_SLICE;
}

// Luma and chroma prediction of a block at a quarter-sample vector.
void PredictLuma(SVaroFuncPtrList* f, const SBlockMe* pMe, int32_t R, SMVUnitXY v, uint8_t* pDst, int32_t w,
                 int32_t h) {
  // Ready sub-sample planes are preferred. The vector is passed whole, and the planes are given at
  // the macroblock's own position.
  if (pMe->pRefMbPlanes[0] != nullptr) {
    f->sMcFuncList.pfLumaMcFromPlanes(pDst, 16, const_cast<uint8_t* const*>(pMe->pRefMbPlanes), R, v.iMvX, v.iMvY,
                                      w, h);
    return;
  }
  // The shift rounds down to a whole sample and the interpolator takes the fraction from the full
  // vector: -3 quarter samples start one sample to the left and leave a fraction of one quarter.
  const uint8_t* kpSrc = pMe->pRefMbAtZero + (v.iMvY >> 2) * static_cast<int64_t>(R) + (v.iMvX >> 2);
  f->sMcFuncList.pfLumaMc(kpSrc, R, pDst, 16, v.iMvX, v.iMvY, w, h);
}

void PredictChroma(sVaroEncCtx* pCtx, SMbCache* c, SMVUnitXY v, int32_t px, int32_t py, int32_t w, int32_t h,
                   uint8_t* pDstCb, uint8_t* pDstCr) {
  SVaroFuncPtrList* f = pCtx->pFuncList;
  const SDqLayer* kpLayer = pCtx->pCurDqLayer;
  const int32_t Rc = kpLayer->pRefPic != nullptr ? kpLayer->pRefPic->iLineSize[1] : kpLayer->iCsStride[1];
  // Chroma has half the resolution, so the same vector counts in eighths of a chroma sample: a
  // component of 10 moves one whole sample and leaves 2/8 for the filter. Cb and Cr share the
  // offset because they share the stride.
  const int64_t kiOffset = (py / 2 + (v.iMvY >> 3)) * static_cast<int64_t>(Rc) + px / 2 + (v.iMvX >> 3);
  f->sMcFuncList.pfChromaMc(c->pRefMb[1] + kiOffset, Rc, pDstCb, 8, v.iMvX, v.iMvY, w / 2, h / 2);
  f->sMcFuncList.pfChromaMc(c->pRefMb[2] + kiOffset, Rc, pDstCr, 8, v.iMvX, v.iMvY, w / 2, h / 2);
}

}  // namespace

// Indexed by how many temporal layers the current picture lies above its reference, limited to 0
// to 3. From one layer up, the skip SAD recorded in the reference is raised by 30 percent before
// it serves as a threshold: 200 becomes 260.
const float g_kfSkipThresholdFactor[4] = {1.0f, 1.3f, 1.3f, 1.3f};

// Turns the macroblock into a skip that uses the vector already in sMv, which callers store
// through VaroMdPSkipEnc beforehand. VaroInitMbQp puts the QP back to the slice's value, since a
// skip carries no QP change in the stream.
void VaroMdCodeAsSkip(sVaroEncCtx* pCtx, SSlice* pSlice, SMB* pCurMb, SMbCache* pMbCache) {
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  pCurMb->uiMbType = MB_TYPE_SKIP;
  VaroRecPSkip(pLayer, pCtx->pFuncList, pCurMb, pMbCache);
  pCurMb->uiCbp = 0;
  VaroInitMbQp(pLayer, pSlice, pCurMb, pMbCache);
  pMbCache->bCollocatedPredFlag = pCurMb->sMv[0].iMvX == 0 && pCurMb->sMv[0].iMvY == 0;
}

// Accepts a vector only if the copied 16x16 block lies clear of the current one, above it or to
// the left and not lower, and then rounds it down to whole samples. (-61, 3) passes and becomes
// (-64, 0), exactly one macroblock to the left. (-60, 0) is refused, as 15 samples would overlap
// the macroblock itself. A refused vector is left unchanged.
bool VaroIbcSkipVector(SMVUnitXY* pMv) {
  if (pMv->iMvY > -61 && (pMv->iMvX > -61 || pMv->iMvY > 3)) return false;
  pMv->iMvX = static_cast<int16_t>(pMv->iMvX & ~3);
  pMv->iMvY = static_cast<int16_t>(pMv->iMvY & ~3);
  return true;
}

// Builds the skip prediction in pSkipMb and accepts it by SAD first, or else by testing the
// transformed residual. Reference 0, the vector and the costs are stored only on acceptance, but a
// refused attempt can still leave iSadTotal, bSkipCostKnown and iSkipLumaCost behind for later
// steps. bForced overrides the SAD and residual tests, not the checks on the vector and its
// position.
bool VaroMdPSkipEnc(sVaroEncCtx* pCtx, SVaroMD* pMd, SMB* pCurMb, SMbCache* pMbCache, bool bForced) {
  SVaroFuncPtrList* f = pCtx->pFuncList;
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  SMVUnitXY v{0, 0};
  if (kpParam->bEnableIBC) {
    // With block copy enabled the ordinary 16x16 predictor for reference 0 takes the place of the
    // skip predictor, and a vector into the current picture must pass VaroIbcSkipVector as well.
    PredMv(pMbCache, 0, 4, 0, &v, pMbCache);
    if (pMbCache->pRefMb[0] == pMbCache->pDecMb[0] && !VaroIbcSkipVector(&v)) return false;
  } else {
    PredSkipMv(pMbCache, &v);
  }
  pMd->iSkipLumaCost = -1;
  const int32_t x = 16 * pCurMb->iMbX + (v.iMvX >> 2);
  const int32_t y = 16 * pCurMb->iMbY + (v.iMvY >> 2);
  // x and y are the predicted position in whole luma samples. In a picture 40 macroblocks wide, x
  // may run from -29 to 652, so the block can lie partly or wholly outside the picture but only by
  // a bounded distance.
  if (x < -29 || x > 16 * pLayer->iMbWidth + 12 || y < -29 || y > 16 * pLayer->iMbHeight + 12) return false;

  // The skip prediction.
  SBlockMe sMe{};
  InitBlockMe(pCtx, pMd, pMbCache, &sMe, BLOCK_16x16, 0, 0, 0);
  const int32_t R = RefStrideOf(pLayer);
  // The buffer holds 256 bytes of luma, then 64 bytes of Cb at 256 and 64 bytes of Cr at 320.
  uint8_t* pSkip = pMbCache->pSkipMb;
  PredictLuma(f, &sMe, R, v, pSkip, 16, 16);
  PredictChroma(pCtx, pMbCache, v, 0, 0, 16, 16, pSkip + 256, pSkip + 320);
  const int32_t S = pLayer->iEncStride[0], Sc = pLayer->iEncStride[1];
  const int32_t kiLumaSad = f->pfSampleSad[BLOCK_16x16](pMbCache->pEncMb[0], S, pSkip, 16);
  const int32_t kiTotal = kiLumaSad + f->pfSampleSad[BLOCK_8x8](pMbCache->pEncMb[1], Sc, pSkip + 256, 8) +
                          f->pfSampleSad[BLOCK_8x8](pMbCache->pEncMb[2], Sc, pSkip + 320, 8);
  pMd->iSadTotal = kiTotal;
  pMd->bSkipCostKnown = 1;
  int32_t iLumaSatd = -1;
  auto LumaSatd = [&]() {
    // Computed at most once, on first use. A negative value marks it as not yet known, because
    // zero is a valid cost.
    if (iLumaSatd < 0) iLumaSatd = f->pfSampleSatd[BLOCK_16x16](pMbCache->pEncMb[0], S, pSkip, 16);
    return iLumaSatd;
  };
  // Set before the accept tests on purpose: if the skip is refused, ForcedTopQpSkip still compares
  // the final cost with this value.
  if (kpParam->bRCFastConverge) pMd->iSkipLumaCost = pMd->bMdUsingSad ? kiLumaSad : LumaSatd();

  const SPicture* kpRef = pLayer->pRefPic;
  int32_t iThreshold = kpRef != nullptr && kpRef->pMbSkipSad != nullptr ? kpRef->pMbSkipSad[pCurMb->iMbXY] : 0;
  if (kpParam->bMeDisableEarlyStop && kpRef != nullptr) {
    const int32_t d = std::clamp<int32_t>(static_cast<int32_t>(pCtx->uiTemporalId) - kpRef->uiTemporalId, 0, 3);
    iThreshold = static_cast<int32_t>(static_cast<float>(iThreshold) * g_kfSkipThresholdFactor[d]);
  }
  // The sum covers luma and chroma. A perfect match or a SAD under the neighbours' prediction is
  // enough. The value recorded in the reference counts only if that is a P picture whose
  // co-located macroblock was itself skipped.
  bool bAccept = kiTotal == 0 || bForced || kiTotal < pMd->iPredSkipSad ||
                 (IsRefPPicture(pLayer) && kiTotal < iThreshold && pMbCache->uiRefMbType == MB_TYPE_SKIP);
  if (!bAccept) {
    int16_t* pRes = pMbCache->pCoeffLevel;
    const bool kbScreen = kpParam->iUsageType == SCREEN_CONTENT_REAL_TIME;
    // Screen content is tested with 4x4 transforms even when the 8x8 transform is open to the
    // macroblock.
    if (kbScreen || !pMd->bCheckTransform8x8) {
      VaroDctMb(pRes, pMbCache->pEncMb[0], S, pSkip, 16, f->pfDctFourT4);
    } else {
      VaroDctMb8x8(pRes, pMbCache->pEncMb[0], S, pSkip, f->pfDctFour8x8, f->pfCopy16x16Aligned);
    }
    bAccept = VaroTryPYskip(pCtx, pCurMb, pMbCache);
    if (bAccept) {
      // Chroma is transformed only once luma has passed, which saves the work for most refusals.
      // Its coefficients follow the 256 of luma, 64 for Cb and then 64 for Cr, and both planes
      // have to pass.
      f->pfDctFourT4(pRes + 256, pMbCache->pEncMb[1], Sc, pSkip + 256, 8);
      f->pfDctFourT4(pRes + 320, pMbCache->pEncMb[2], Sc, pSkip + 320, 8);
      bAccept = VaroTryPUVskip(pCtx, pCurMb, pMbCache, 1) != 0 && VaroTryPUVskip(pCtx, pCurMb, pMbCache, 2) != 0;
    }
  }
  if (!bAccept) return false;

  for (int32_t i = 0; i < 4; ++i) pCurMb->pRefIndex[i] = 0;
  f->pfUpdateMbMv(reinterpret_cast<uint32_t*>(pCurMb->sMv), PackMv(v));
  if (pMd->bMdUsingSad) {
    pMd->iCostLuma = kiLumaSad;
    *pCurMb->pSadCost = kiLumaSad;
  } else {
    pMd->iCostLuma = LumaSatd();
  }
  pMd->iSadTotal = kiTotal;
  // The vector also goes to the places where later macroblocks and later pictures look for
  // candidates, as no 16x16 search may follow to fill them.
  pCurMb->sP16x16Mv = v;
  SPicture* pDec = pLayer->pDecPic;
  if (pDec->sMvList != nullptr) pDec->sMvList[pCurMb->iMbXY] = v;
  return true;
}

// Collects start vectors, predicts the vector and runs the 16x16 search, leaving the result in
// sMe16x16, sP16x16Mv and the picture's vector list. Each call overwrites all three, so a caller
// that tries several references has to put the best result back, as VaroMdInterMb does.
int32_t VaroMdP16x16(sVaroEncCtx* pCtx, SVaroFuncPtrList* f, SDqLayer* pLayer, SVaroMD* pMd, SSlice* pSlice,
                     SMB* pCurMb) {
  SMbCache* c = &pSlice->sMbCache;
  SBlockMe* pMe = &pMd->sMe16x16;
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  InitBlockMe(pCtx, pMd, c, pMe, BLOCK_16x16, 0, 0, static_cast<uint32_t>(pMd->iSadPredMb));
  pSlice->uiMvCandidateNum = 0;
  // The seed takes part only while early stopping is allowed. In the other mode the top-left
  // neighbour is added at the end instead, without the duplicate check.
  if (!kpParam->bMeDisableEarlyStop) AddCandidate(pSlice, pMe->sMvSeed);
  const int32_t kiW = pLayer->iMbWidth;
  if (pCurMb->uiNeighborAvail & 1) AddCandidate(pSlice, (pCurMb - 1)->sP16x16Mv);
  if (pCurMb->uiNeighborAvail & 2) AddCandidate(pSlice, (pCurMb - kiW)->sP16x16Mv);
  const SPicture* kpRef = pLayer->pRefPic;
  if (IsRefPPicture(pLayer) && kpRef->sMvList != nullptr) {
    const int32_t s = pSlice->uiMvCandidateShift;
    auto Shifted = [s](SMVUnitXY v) {
      return SMVUnitXY{static_cast<int16_t>(v.iMvX >> s), static_cast<int16_t>(v.iMvY >> s)};
    };
    // The macroblocks to the right and below have no vector in this picture yet, so their vectors
    // come from the reference picture. The bounds keep the last column from reading the next row
    // and the last row from reading past the list.
    if (pCurMb->iMbX + 1 < kiW) AddCandidate(pSlice, Shifted(kpRef->sMvList[pCurMb->iMbXY + 1]));
    if (pCurMb->iMbY + 1 < pLayer->iMbHeight) AddCandidate(pSlice, Shifted(kpRef->sMvList[pCurMb->iMbXY + kiW]));
  }
  if (kpParam->bMeDisableEarlyStop && (pCurMb->uiNeighborAvail & 8)) {
    AddCandidate(pSlice, (pCurMb - kiW - 1)->sP16x16Mv, false);
  }
  PredMv(c, 0, 4, pMd->uiRef, &pMe->sMvp, c);
  f->pfMeSearch[0](pCtx, f, pLayer, pMe, pSlice);
  pCurMb->sP16x16Mv = pMe->sMv;
  SPicture* pDec = pLayer->pDecPic;
  if (pDec->sMvList != nullptr) pDec->sMvList[pCurMb->iMbXY] = pMe->sMv;
  return static_cast<int32_t>(pMe->uiSatdCost);
}

namespace {

// Searches one partition and stores it in the cache.
int32_t SearchPartition(sVaroEncCtx* pCtx, SVaroFuncPtrList* f, SDqLayer* pLayer, SVaroMD* pMd, SSlice* pSlice,
                        SBlockMe* pMe, int32_t iBlockSize, int32_t b, int32_t iShift, int32_t iSearch) {
  SMbCache* c = &pSlice->sMbCache;
  // The shift scales the SAD expected for the macroblock to the partition: from 800, a 16x8 half
  // expects 400 and an 8x8 block 200.
  InitBlockMe(pCtx, pMd, c, pMe, iBlockSize, kBlockX[b], kBlockY[b], static_cast<uint32_t>(pMd->iSadPredMb >> iShift));
  pSlice->uiMvCandidateNum = 0;
  if (!pCtx->pSvcParam->bMeDisableEarlyStop) AddCandidate(pSlice, pMe->sMvSeed);
  const int8_t kiRef = pMd->uiRef;
  // The predictor is formed before the search, from vectors in the cache. The result goes back
  // into the cache afterwards, so that the next partition predicts from it. Swapping these steps
  // would let a block predict from stale neighbours.
  switch (iBlockSize) {
    case BLOCK_16x8: PredInter16x8Mv(c, b, kiRef, &pMe->sMvp, c); break;
    case BLOCK_8x16: PredInter8x16Mv(c, b, kiRef, &pMe->sMvp, c); break;
    case BLOCK_8x8: PredMv(c, static_cast<int8_t>(b), 2, kiRef, &pMe->sMvp, c); break;
    case BLOCK_8x4: PredMv(c, static_cast<int8_t>(b), 2, kiRef, &pMe->sMvp, c); break;
    default: PredMv(c, static_cast<int8_t>(b), 1, kiRef, &pMe->sMvp, c); break;
  }
  f->pfMeSearch[iSearch](pCtx, f, pLayer, pMe, pSlice);
  switch (iBlockSize) {
    case BLOCK_16x8: UpdateP16x8Motion2Cache(c, b, kiRef, &pMe->sMv); break;
    case BLOCK_8x16: UpdateP8x16Motion2Cache(c, b, kiRef, &pMe->sMv); break;
    case BLOCK_8x8: UpdateP8x8Motion2Cache(c, b, kiRef, &pMe->sMv); break;
    case BLOCK_8x4: UpdateP8x4Motion2Cache(c, b, kiRef, &pMe->sMv); break;
    case BLOCK_4x8: UpdateP4x8Motion2Cache(c, b, kiRef, &pMe->sMv); break;
    default: UpdateP4x4Motion2Cache(c, b, kiRef, &pMe->sMv); break;
  }
  return static_cast<int32_t>(pMe->uiSatdCost);
}

}  // namespace

int32_t VaroMdP16x8(sVaroEncCtx* pCtx, SVaroFuncPtrList* f, SDqLayer* pLayer, SVaroMD* pMd, SSlice* pSlice) {
  int32_t iCost = 0;
  for (int32_t i = 0; i < 2; ++i) iCost += SearchPartition(pCtx, f, pLayer, pMd, pSlice, &pMd->sMe16x8[i], BLOCK_16x8, 8 * i, 1, 0);
  return iCost;
}

int32_t VaroMdP8x16(sVaroEncCtx* pCtx, SVaroFuncPtrList* f, SDqLayer* pLayer, SVaroMD* pMd, SSlice* pSlice) {
  int32_t iCost = 0;
  for (int32_t i = 0; i < 2; ++i) iCost += SearchPartition(pCtx, f, pLayer, pMd, pSlice, &pMd->sMe8x16[i], BLOCK_8x16, 4 * i, 1, 0);
  return iCost;
}

// Leaves a finished search in each of the four sMe8x8 records, which VaroMdRefineSubBlock later
// uses as the cost to beat. Each quadrant has its own search method.
int32_t VaroMdP8x8(sVaroEncCtx* pCtx, SVaroFuncPtrList* f, SDqLayer* pLayer, SVaroMD* pMd, SSlice* pSlice) {
  ResetLaterTopRights(&pSlice->sMbCache);
  int32_t iCost = 0;
  for (int32_t i = 0; i < 4; ++i) {
    iCost += SearchPartition(pCtx, f, pLayer, pMd, pSlice, &pMd->sMe8x8[i], BLOCK_8x8, 4 * i, 2,
                             pMd->iBlock8x8SearchMethod[i]);
  }
  return iCost;
}

int32_t VaroMdP4x4(sVaroEncCtx* pCtx, SVaroFuncPtrList* f, SDqLayer* pLayer, SVaroMD* pMd, SSlice* pSlice, int32_t i) {
  int32_t iCost = 0;
  for (int32_t j = 0; j < 4; ++j) iCost += SearchPartition(pCtx, f, pLayer, pMd, pSlice, &pMd->sMe4x4[i][j], BLOCK_4x4, 4 * i + j, 2, 0);
  return iCost;
}

// The lower 8x4 half begins with the third 4x4 block of the quadrant, so the number grows by 2:
// quadrant 1 searches blocks 4 and 6.
int32_t VaroMdP8x4(sVaroEncCtx* pCtx, SVaroFuncPtrList* f, SDqLayer* pLayer, SVaroMD* pMd, SSlice* pSlice, int32_t i) {
  int32_t iCost = 0;
  for (int32_t j = 0; j < 2; ++j) iCost += SearchPartition(pCtx, f, pLayer, pMd, pSlice, &pMd->sMe8x4[i][j], BLOCK_8x4, 4 * i + 2 * j, 2, 0);
  return iCost;
}

// The two 4x8 halves begin with neighbouring blocks: quadrant 2 searches blocks 8 and 9.
int32_t VaroMdP4x8(sVaroEncCtx* pCtx, SVaroFuncPtrList* f, SDqLayer* pLayer, SVaroMD* pMd, SSlice* pSlice, int32_t i) {
  int32_t iCost = 0;
  for (int32_t j = 0; j < 2; ++j) iCost += SearchPartition(pCtx, f, pLayer, pMd, pSlice, &pMd->sMe4x8[i][j], BLOCK_4x8, 4 * i + j, 2, 0);
  return iCost;
}

// Tries 4x4 first and keeps 8x8 unless VaroMdTakeFourByFour agrees to the split; 8x4 and 4x8 are
// searched only after that. A tie goes to the shape tried later: with 4x4 at 500, 8x4 at 500 and
// 4x8 at 510, the quadrant becomes 8x4. When 8x8 stays, the sub-type is not written, so it has to
// be set already.
int32_t VaroMdRefineSubBlock(sVaroEncCtx* pCtx, SVaroFuncPtrList* f, SDqLayer* pLayer, SVaroMD* pMd, SSlice* pSlice,
                             SMB* pCurMb, int32_t i) {
  int32_t iCost = static_cast<int32_t>(pMd->sMe8x8[i].uiSatdCost);
  const int32_t kiCost4x4 = VaroMdP4x4(pCtx, f, pLayer, pMd, pSlice, i);
  if (!VaroMdTakeFourByFour(iCost, kiCost4x4)) return iCost;
  pCurMb->uiSubMbType[i] = SUB_MB_TYPE_4x4;
  iCost = kiCost4x4;
  const int32_t kiCost8x4 = VaroMdP8x4(pCtx, f, pLayer, pMd, pSlice, i);
  if (kiCost8x4 <= iCost) {
    pCurMb->uiSubMbType[i] = SUB_MB_TYPE_8x4;
    iCost = kiCost8x4;
  }
  const int32_t kiCost4x8 = VaroMdP4x8(pCtx, f, pLayer, pMd, pSlice, i);
  if (kiCost4x8 <= iCost) {
    pCurMb->uiSubMbType[i] = SUB_MB_TYPE_4x8;
    iCost = kiCost4x8;
  }
  return iCost;
}

namespace {

void SubPartitions(sVaroEncCtx* pCtx, SVaroMD* pMd, SSlice* pSlice, SMB* pCurMb) {
  if (!pCtx->pSvcParam->bEnableSubMbPartition || pCurMb->uiMbType != MB_TYPE_8x8) return;
  SVaroFuncPtrList* f = pCtx->pFuncList;
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  int32_t iTotal = 0;
  // The macroblock's cost becomes the sum of what the four quadrants settled on, in coding order
  // because each search predicts from the ones before it.
  for (int32_t i = 0; i < 4; ++i) iTotal += VaroMdRefineSubBlock(pCtx, f, pLayer, pMd, pSlice, pCurMb, i);
  pMd->iCostLuma = iTotal;
}

void TakeEightByEight(SVaroMD* pMd, SMB* pCurMb, int32_t iCost) {
  pCurMb->uiMbType = MB_TYPE_8x8;
  // All four are reset because VaroMdRefineSubBlock writes a sub-type only when it splits the
  // quadrant. A type left from earlier would send the refinement to search records that were not
  // filled for this macroblock.
  for (uint8_t& t : pCurMb->uiSubMbType) t = SUB_MB_TYPE_8x8;
  pMd->iCostLuma = iCost;
}

// Steps shared by both partition decisions: 8x8 against 16x16, then 16x8
// and 8x16 against the best.
void FullPartitionChoice(sVaroEncCtx* pCtx, SVaroMD* pMd, SSlice* pSlice, SMB* pCurMb, int32_t iBestCost,
                         bool* pKeep16x16) {
  SVaroFuncPtrList* f = pCtx->pFuncList;
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  const int32_t kiCost8x8 = VaroMdP8x8(pCtx, f, pLayer, pMd, pSlice);
  // Without early stopping, 8x8 must win by about one percent: against 1000, a cost of 995 counts
  // as 1004 and loses, while 990 counts as 999 and wins.
  const int32_t t = pCtx->pSvcParam->bMeDisableEarlyStop ? static_cast<int32_t>(kiCost8x8 * 1.01) : kiCost8x8;
  *pKeep16x16 = t >= iBestCost;
  if (*pKeep16x16) return;
  TakeEightByEight(pMd, pCurMb, kiCost8x8);
  int32_t iBest = kiCost8x8;
  const int32_t kiCost16x8 = VaroMdP16x8(pCtx, f, pLayer, pMd, pSlice);
  // Equal cost favours the larger shape, which needs fewer vectors. The 8x8 cost already beat
  // 16x16, so whatever wins from here on does too.
  if (kiCost16x8 <= iBest) {
    pCurMb->uiMbType = MB_TYPE_16x8;
    iBest = kiCost16x8;
  }
  const int32_t kiCost8x16 = VaroMdP8x16(pCtx, f, pLayer, pMd, pSlice);
  if (kiCost8x16 <= iBest) {
    pCurMb->uiMbType = MB_TYPE_8x16;
    iBest = kiCost8x16;
  }
  pMd->iCostLuma = iBest;
}

}  // namespace

// If 16x16 is kept, neither the type nor the cost is written, so the caller must have set both for
// 16x16 before the call.
void VaroMdInterFinePartition(sVaroEncCtx* pCtx, SVaroMD* pMd, SSlice* pSlice, SMB* pCurMb, int32_t iBestCost) {
  bool bKeep = false;
  FullPartitionChoice(pCtx, pMd, pSlice, pCurMb, iBestCost, &bKeep);
  if (bKeep) return;
  SubPartitions(pCtx, pMd, pSlice, pCurMb);
}

uint8_t VaroMdInterPartitionHint(sVaroEncCtx* pCtx, SVaroMD* pMd, SSlice* pSlice, SMB* pCurMb) {
  SVaroFuncPtrList* f = pCtx->pFuncList;
  int32_t iSad8x8[4] = {0, 0, 0, 0};
  const SVAAFrameInfo* kpVaa = pCtx->pVaa;
  if (!pCtx->pSvcParam->bSkipVaaAnalysis && kpVaa != nullptr && kpVaa->sVaaCalcInfo.pSad8x8 != nullptr) {
    // There are four SADs per macroblock, so macroblock 13 starts at entry 52. If there is neither
    // an analysis record nor a search block, the four zeros are passed on.
    std::memcpy(iSad8x8, kpVaa->sVaaCalcInfo.pSad8x8 + 4 * static_cast<int64_t>(pCurMb->iMbXY), sizeof(iSad8x8));
  } else if (pMd->sMe16x16.pRefMb != nullptr) {
    // Without the pre-processing's SADs: those of the 16x16 search's own block.
    const SDqLayer* kpLayer = pCtx->pCurDqLayer;
    const int32_t S = kpLayer->iEncStride[0], R = RefStrideOf(kpLayer);
    for (int32_t q = 0; q < 4; ++q) {
      const int32_t x = 8 * (q & 1), y = 8 * (q >> 1);
      iSad8x8[q] = f->pfSampleSad[BLOCK_8x8](pSlice->sMbCache.pEncMb[0] + y * static_cast<int64_t>(S) + x, S,
                                             pMd->sMe16x16.pRefMb + y * static_cast<int64_t>(R) + x, R);
    }
  }
  return f->pfMdInterAnalysisVaaInfo(iSad8x8);
}

void VaroMdInterFinePartitionVaa(sVaroEncCtx* pCtx, SVaroMD* pMd, SSlice* pSlice, SMB* pCurMb, int32_t iBestCost) {
  SVaroFuncPtrList* f = pCtx->pFuncList;
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  const int32_t h = VaroMdInterPartitionHint(pCtx, pMd, pSlice, pCurMb);
  // Hints 3 and 12 try only 16x8, 5 and 10 only 8x16, 6 and 9 only 8x8, and 15 keeps 16x16 without
  // another search. Other values run the full comparison. A shape tried alone has to be strictly
  // cheaper than iBestCost, otherwise the caller's type and cost stand.
  switch (h - 3) {
    case 0:
    case 9: {
      const int32_t c = VaroMdP16x8(pCtx, f, pLayer, pMd, pSlice);
      if (c < iBestCost) {
        pCurMb->uiMbType = MB_TYPE_16x8;
        pMd->iCostLuma = c;
      }
      break;
    }
    case 2:
    case 7: {
      const int32_t c = VaroMdP8x16(pCtx, f, pLayer, pMd, pSlice);
      if (c < iBestCost) {
        pCurMb->uiMbType = MB_TYPE_8x16;
        pMd->iCostLuma = c;
      }
      break;
    }
    case 3:
    case 6: {
      const int32_t c = VaroMdP8x8(pCtx, f, pLayer, pMd, pSlice);
      if (c < iBestCost) TakeEightByEight(pMd, pCurMb, c);
      break;
    }
    case 12:
      return;
    default: {
      bool bKeep = false;
      FullPartitionChoice(pCtx, pMd, pSlice, pCurMb, iBestCost, &bKeep);
      if (bKeep) return;
      break;
    }
  }
  SubPartitions(pCtx, pMd, pSlice, pCurMb);
}

// Turns the search results of the chosen type into final vectors, prediction and costs. Each block
// is refined, then its predictor is taken, then its vector is stored. The predictor has to come
// from the refined vectors of earlier blocks, since those are what the decoder predicts from; the
// predictors used while searching are not good enough for the writer. A type that is not one of
// the four partition types returns with the costs unchanged.
void VaroMdInterMbRefinement(sVaroEncCtx* pCtx, SSlice* pSlice, SVaroMD* pMd, SMB* pCurMb, SMbCache* c) {
  SVaroFuncPtrList* f = pCtx->pFuncList;
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  const int32_t L = kpParam->iSubPelRefine;
  const int32_t R = RefStrideOf(pLayer);
  const int32_t S = pLayer->iEncStride[0], Sc = pLayer->iEncStride[1];
  const int8_t kiRef = pMd->uiRef;
  const bool kbSelfRef = c->pRefMb[0] == c->pDecMb[0];
  SMeRefinePointer sRefine{};
  int32_t iSadTotal = 0;
  int32_t iCostTotal = 0;
  ResetLaterTopRights(c);

  auto Refine = [&](SBlockMe* pMe, int32_t b) {
    const int32_t w = kBlockW[pMe->uiBlockSize], h = kBlockH[pMe->uiBlockSize];
    const int32_t px = kBlockX[b], py = kBlockY[b];
    uint8_t* pPred = c->pMemPredLuma + 16 * py + px;
    InitMeRefinePointer(&sRefine, c, 0);
    // Refinement on ready planes needs a level of 2 or more, sub-sample motion and a reference
    // other than the current picture. It settles only the vector, so the prediction is built in a
    // second step, while the other branch is handed pPred to fill.
    if (L >= 2 && pMd->bSubPelAllowed && !kbSelfRef && pMe->pRefMbPlanes[0] != nullptr) {
      MeRefineFracPixelExt(pSlice, f, pLayer, pMe, nullptr, nullptr, w, h, g_kuiSubPelRefineLevels[L][0],
                           g_kuiSubPelRefineLevels[L][1], true);
      PredictLuma(f, pMe, R, pMe->sMv, pPred, w, h);
    } else {
      MeRefineFracPixel(pCtx, pPred, pMe, &sRefine, w, h);
    }
    iSadTotal += f->pfSampleSad[pMe->uiBlockSize](c->pEncMb[0] + py * static_cast<int64_t>(S) + px, S, pPred, 16);
    iCostTotal += static_cast<int32_t>(pMe->uiSatdCost);
    // Chroma prediction rows are 8 bytes, so chroma row py / 2 starts at 4 * py: block 12, at (8,
    // 8), goes to byte 36. Cr lies 64 bytes behind Cb.
    PredictChroma(pCtx, c, pMe->sMv, px, py, w, h, c->pMemPredChroma + 4 * py + px / 2,
                  c->pMemPredChroma + 64 + 4 * py + px / 2);
  };
  // Predictor of the refined vector, stored where the writer reads it.
  auto Predict = [&](int32_t iBlockSize, int32_t b, SMVUnitXY* pMvp) {
    switch (iBlockSize) {
      case BLOCK_16x8: PredInter16x8Mv(c, b, kiRef, pMvp, c); break;
      case BLOCK_8x16: PredInter8x16Mv(c, b, kiRef, pMvp, c); break;
      case BLOCK_16x16: PredMv(c, 0, 4, kiRef, pMvp, c); break;
      case BLOCK_8x8:
      case BLOCK_8x4: PredMv(c, static_cast<int8_t>(b), 2, kiRef, pMvp, c); break;
      default: PredMv(c, static_cast<int8_t>(b), 1, kiRef, pMvp, c); break;
    }
  };

  switch (pCurMb->uiMbType) {
    case MB_TYPE_16x16: {
      SBlockMe* pMe = &pMd->sMe16x16;
      Refine(pMe, 0);
      Predict(BLOCK_16x16, 0, &c->sMbMvp[0]);
      UpdateP16x16MotionInfo(c, pCurMb, kiRef, &pMe->sMv);
      // Chroma is added to the decision record's total here, while the macroblock's pSadCost below
      // stays a luma sum.
      pMd->iSadTotal = iSadTotal + f->pfSampleSad[BLOCK_8x8](c->pEncMb[1], Sc, c->pMemPredChroma, 8) +
                       f->pfSampleSad[BLOCK_8x8](c->pEncMb[2], Sc, c->pMemPredChroma + 64, 8);
      break;
    }
    case MB_TYPE_16x8:
      for (int32_t i = 0; i < 2; ++i) {
        SBlockMe* pMe = &pMd->sMe16x8[i];
        Refine(pMe, 8 * i);
        Predict(BLOCK_16x8, 8 * i, &c->sMbMvp[i]);
        UpdateP16x8MotionInfo(c, pCurMb, 8 * i, kiRef, &pMe->sMv);
      }
      break;
    case MB_TYPE_8x16:
      for (int32_t i = 0; i < 2; ++i) {
        SBlockMe* pMe = &pMd->sMe8x16[i];
        Refine(pMe, 4 * i);
        Predict(BLOCK_8x16, 4 * i, &c->sMbMvp[i]);
        UpdateP8x16MotionInfo(c, pCurMb, 4 * i, kiRef, &pMe->sMv);
      }
      break;
    case MB_TYPE_8x8:
      for (int32_t i = 0; i < 4; ++i) {
        const int32_t b0 = 4 * i;
        switch (pCurMb->uiSubMbType[i]) {
          case SUB_MB_TYPE_8x8:
            Refine(&pMd->sMe8x8[i], b0);
            // For 8x8 and smaller blocks the predictor's slot is the block's raster position,
            // while the two halves of 16x8 and 8x16 use slots 0 and 1.
            Predict(BLOCK_8x8, b0, &c->sMbMvp[g_kuiMbScan4ToRaster[b0]]);
            UpdateP8x8MotionInfo(c, pCurMb, b0, kiRef, &pMd->sMe8x8[i].sMv);
            break;
          case SUB_MB_TYPE_8x4:
            for (int32_t j = 0; j < 2; ++j) {
              const int32_t b = b0 + 2 * j;
              Refine(&pMd->sMe8x4[i][j], b);
              Predict(BLOCK_8x4, b, &c->sMbMvp[g_kuiMbScan4ToRaster[b]]);
              UpdateP8x4MotionInfo(c, pCurMb, b, kiRef, &pMd->sMe8x4[i][j].sMv);
            }
            break;
          case SUB_MB_TYPE_4x8:
            for (int32_t j = 0; j < 2; ++j) {
              const int32_t b = b0 + j;
              Refine(&pMd->sMe4x8[i][j], b);
              Predict(BLOCK_4x8, b, &c->sMbMvp[g_kuiMbScan4ToRaster[b]]);
              UpdateP4x8MotionInfo(c, pCurMb, b, kiRef, &pMd->sMe4x8[i][j].sMv);
            }
            break;
          default:
            for (int32_t j = 0; j < 4; ++j) {
              const int32_t b = b0 + j;
              Refine(&pMd->sMe4x4[i][j], b);
              Predict(BLOCK_4x4, b, &c->sMbMvp[g_kuiMbScan4ToRaster[b]]);
              UpdateP4x4MotionInfo(c, pCurMb, b, kiRef, &pMd->sMe4x4[i][j].sMv);
            }
            break;
        }
        pCurMb->pRefIndex[i] = kiRef;
      }
      break;
    default:
      return;
  }
  *pCurMb->pSadCost = iSadTotal;
  pMd->iCostLuma = pMd->bMdUsingSad ? iSadTotal : iCostTotal;
}

namespace {

// At QP 51 the quantiser cannot get any coarser, so the macroblock is skipped unless the decision
// cost less than half of the skip: with the skip at 800, a cost of 400 still forces it and 399
// does not. A skip cost of -1 means that none was measured and rules the forced skip out.
bool ForcedTopQpSkip(sVaroEncCtx* pCtx, SVaroMD* pMd, SSlice* pSlice, SMB* pCurMb, SMbCache* c) {
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  if (!(kpParam->bRCFastConverge && kpParam->iMaxQp >= 51 && pMd->iSkipLumaCost >= 0 &&
        static_cast<double>(pMd->iCostLuma) >= 0.5 * pMd->iSkipLumaCost && pCurMb->uiLumaQp >= 51 &&
        pSlice->sSliceHeader.eSliceType != I_SLICE)) {
    return false;
  }
  pMd->uiRef = 0;
  for (int32_t i = 0; i < 4; ++i) pCurMb->pRefIndex[i] = 0;
  VaroMdPSkipEnc(pCtx, pMd, pCurMb, c, true);
  VaroMdCodeAsSkip(pCtx, pSlice, pCurMb, c);
  return true;
}

void ScrollHook(sVaroEncCtx* pCtx, SVaroMD* pMd) {
  const PScrollMvHookFunc kpfHook = pCtx->pFuncList->pfScrollMvHook;
  // The cast to the extended analysis record relies on screen content, so the usage test has to
  // stay in front of the call.
  if (kpfHook != nullptr && pCtx->pSvcParam->iUsageType == SCREEN_CONTENT_REAL_TIME && pCtx->pVaa != nullptr) {
    kpfHook(static_cast<const SVAAFrameInfoExt*>(pCtx->pVaa), pMd);
  }
}

}  // namespace

// The common end of the decision once a skip or a 16x16 vector stands, with type and cost already
// set by the caller. An intra check that returns true has coded the macroblock, so the method has
// to leave at once. bSkipFirst means that a skip was accepted and only intra can still replace it.
void VaroMdInterMbFinish(sVaroEncCtx* pCtx, SVaroMD* pMd, SSlice* pSlice, SMB* pCurMb, SMbCache* c, bool bSkipFirst) {
  SVaroFuncPtrList* f = pCtx->pFuncList;
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  if (ForcedTopQpSkip(pCtx, pMd, pSlice, pCurMb, c)) return;
  if (bSkipFirst) {
    if (f->pfInterMdIntraCheck(pCtx, pMd, pCurMb, c, pSlice, 0)) return;
    VaroMdCodeAsSkip(pCtx, pSlice, pCurMb, c);
    return;
  }
  // The early variant splits the intra test around the partition search: the 16x16 intra cost is
  // measured first and handed to the final check, which then competes with the best inter cost.
  if (kpParam->iEarlyIntraCheck != 0) {
    int32_t iCost16x16 = 0;
    if (VaroMdInterIntraCheckVaa(pCtx, pMd, pCurMb, c, &iCost16x16)) return;
    ScrollHook(pCtx, pMd);
    f->pfInterPartitionMd(pCtx, pMd, pSlice, pCurMb, pMd->iCostLuma);
    if (VaroMdInterIntraCheckFinal(pCtx, pMd, pCurMb, c, 0, iCost16x16)) return;
  } else {
    if (f->pfInterMdIntraCheck(pCtx, pMd, pCurMb, c, pSlice, 0)) return;
    ScrollHook(pCtx, pMd);
    f->pfInterPartitionMd(pCtx, pMd, pSlice, pCurMb, pMd->iCostLuma);
  }
  if (ForcedTopQpSkip(pCtx, pMd, pSlice, pCurMb, c)) return;

  VaroMdInterMbRefinement(pCtx, pSlice, pMd, pCurMb, c);
  // An 8x8 transform must not span blocks with different vectors, so a single split quadrant rules
  // it out for the whole macroblock.
  const bool kbSub = (pCurMb->uiMbType == MB_TYPE_8x8 || pCurMb->uiMbType == MB_TYPE_8x8_REF0) &&
                     !(pCurMb->uiSubMbType[0] == SUB_MB_TYPE_8x8 && pCurMb->uiSubMbType[1] == SUB_MB_TYPE_8x8 &&
                       pCurMb->uiSubMbType[2] == SUB_MB_TYPE_8x8 && pCurMb->uiSubMbType[3] == SUB_MB_TYPE_8x8);
  pCurMb->bTransform8x8Allowed = kbSub ? 0 : 1;
  const int32_t S = pLayer->iEncStride[0];
  if (pMd->bCheckTransform8x8 && pCurMb->bTransform8x8Allowed) {
    // The two sums estimate the residual's cost under 8x8 and 4x4 transforms. A tie stays with
    // 4x4.
    pCurMb->bTransformSize8x8 = f->pfSampleSa8d16x16(c->pEncMb[0], S, c->pMemPredLuma, 16) <
                                f->pfSampleSatd[BLOCK_16x16](c->pEncMb[0], S, c->pMemPredLuma, 16);
  } else {
    pCurMb->bTransformSize8x8 = 0;
  }

  // The pattern must start empty, because the skip test further down takes zero to mean that no
  // coefficient was coded.
  pCurMb->uiCbp = 0;
  VaroEncInterMbResidual(pCtx, pLayer, pSlice, pMd, pCurMb);
  VaroEncInterChroma(pCtx, pSlice, pCurMb);
  if (!(kpParam->bEnableIBC && pSlice->bIbcActive)) {
    f->pfCopy16x16Aligned(c->pCsMb[0], pLayer->iCsStride[0], c->pMemPredLuma, 16);
  }
  f->pfCopy8x8(c->pCsMb[1], pLayer->iCsStride[1], c->pMemPredChroma, 8);
  f->pfCopy8x8(c->pCsMb[2], pLayer->iCsStride[2], c->pMemPredChroma + 64, 8);

  // With reference 0, no coefficients and exactly the vector a skip would infer, a 16x16
  // macroblock says nothing that a skip does not, and the skip is shorter. With block copy enabled
  // the vector is compared with the 16x16 predictor, the one VaroMdPSkipEnc also starts from.
  if (pCurMb->uiMbType == MB_TYPE_16x16 && pCurMb->uiCbp == 0 && pCurMb->pRefIndex[0] == 0) {
    SMVUnitXY sSkip{0, 0};
    if (kpParam->bEnableIBC) {
      sSkip = pMd->sMe16x16.sMvp;
    } else {
      PredSkipMv(c, &sSkip);
    }
    if (pCurMb->sMv[0].iMvX == sSkip.iMvX && pCurMb->sMv[0].iMvY == sSkip.iMvY) {
      pCurMb->uiMbType = MB_TYPE_SKIP;
      pCurMb->bTransformSize8x8 = 0;
    }
  }
  c->bCollocatedPredFlag = pCurMb->sMv[0].iMvX == 0 && pCurMb->sMv[0].iMvY == 0;
}

// Which available neighbours (left, top, top-right, top-left) were coded as skip.
struct NeighbourSkips {
  // The callers unpack this by position into left, top, top-right and top-left, so the order here
  // and in the initialiser must stay the same.
  bool sL, sT, sTR, sTL;
};
// The availability bit is tested before the record is read. Without it the first macroblock of a
// picture would look in front of the list; an unavailable neighbour counts as not skipped.
static NeighbourSkips SkippedNeighbours(const SMB* pCurMb, int32_t iMbWidth) {
  const uint8_t kuiAvail = pCurMb->uiNeighborAvail;
  return {(kuiAvail & 1) && (pCurMb - 1)->uiMbType == MB_TYPE_SKIP,
          (kuiAvail & 2) && (pCurMb - iMbWidth)->uiMbType == MB_TYPE_SKIP,
          (kuiAvail & 4) && (pCurMb - iMbWidth + 1)->uiMbType == MB_TYPE_SKIP,
          (kuiAvail & 8) && (pCurMb - iMbWidth - 1)->uiMbType == MB_TYPE_SKIP};
}

// Reference 0 and no cost known yet, before a macroblock's inter decision.
static void ResetInterDecisionState(SVaroMD* pMd, SMB* pCurMb) {
  for (int32_t i = 0; i < 4; ++i) pCurMb->pRefIndex[i] = 0;
  pMd->uiRef = 0;
  // The largest value lets a measured cost win against it, while the skip cost starts at -1
  // because zero would be a real result.
  pMd->iSadTotal = pMd->iCostLuma = pMd->iCostChroma = 0x7fffffff;
  pMd->bSkipCostKnown = 0;
  pMd->iSkipLumaCost = -1;
}

// Tries the cheapest outcomes first: background, static skip, then an ordinary skip. A skip is
// final if the four neighbours were skipped too; otherwise it still faces the intra check and, in
// one mode, a 16x16 search. Without a skip, 16x16 is searched in each usable reference and the
// cheapest result goes on to VaroMdInterMbFinish.
void VaroMdInterMb(sVaroEncCtx* pCtx, SVaroMD* pMd, SSlice* pSlice, SMB* pCurMb, SMbCache* c) {
  SVaroFuncPtrList* f = pCtx->pFuncList;
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  const int32_t kiW = pLayer->iMbWidth;
  const uint8_t kuiAvail = pCurMb->uiNeighborAvail;
  const auto [sL, sT, sTR, sTL] = SkippedNeighbours(pCurMb, kiW);
  bool bAnySkip = sL || sT || sTL || sTR;
  // In this mode a missing neighbour counts like a skipped one: the flag is false only if all four
  // are available and none was skipped. Macroblocks at the picture's edge therefore get a skip
  // attempt.
  if (kpParam->bMeDisableEarlyStop) bAnySkip = !(!bAnySkip && (kuiAvail & 15) == 15);
  bool bAllSkip = sL && sT && sTL && sTR;

  ResetInterDecisionState(pMd, pCurMb);

  if (f->pfMdBackgroundDecision != nullptr && f->pfMdBackgroundDecision(pCtx, pMd, pSlice, pCurMb, c, &bAllSkip)) return;
  const bool kbIbcSlice = kpParam->bEnableIBC && pSlice->bIbcActive;
  if (!kbIbcSlice && f->pfStaticSkipDecision != nullptr && f->pfStaticSkipDecision(pCtx, pMd, pSlice, pCurMb, c)) return;

  const SPicture* kpRef = pLayer->pRefPic;
  const bool kbRefI = kpRef != nullptr && kpRef->iPictureType == I_SLICE;
  const bool kbRefP = kpRef != nullptr && kpRef->iPictureType == P_SLICE;
  const bool kbTrySkip = kpParam->bSCCOpt || (kbRefI && bAnySkip) ||
                         (kbRefP && (c->uiRefMbType == MB_TYPE_SKIP || c->uiRefMbType == MB_TYPE_BACKGROUND || bAnySkip));
  if (kbTrySkip) {
    // Must come before the attempt, which compares its SAD with iPredSkipSad.
    PredictSadSkip(pCtx, c->iRefIndexCache, c->bNeighbourSkip, c->iSkipSadCache, 0, &pMd->iPredSkipSad);
    if (VaroMdPSkipEnc(pCtx, pMd, pCurMb, c, false)) {
      if (bAllSkip) {
        VaroMdCodeAsSkip(pCtx, pSlice, pCurMb, c);
        return;
      }
      bool bSkipFirst = true;
      if (!kpParam->bEnableIBC && kpParam->bMeDisableEarlyStop) {
        const int32_t kiCost = VaroMdP16x16(pCtx, f, pLayer, pMd, pSlice, pCurMb);
        // The search has to be cheaper by more than 0.2 percent: with a search cost of 1000, a
        // skip at 1001 stays and one at 1003 gives way.
        if (static_cast<float>(pMd->iCostLuma) > 1.002f * static_cast<float>(kiCost)) {
          pMd->iCostLuma = kiCost;
          pCurMb->uiMbType = MB_TYPE_16x16;
          bSkipFirst = false;
        }
      }
      VaroMdInterMbFinish(pCtx, pMd, pSlice, pCurMb, c, bSkipFirst);
      return;
    }
  }
  // Temporal references the slice header names (the context's count is
  // trusted no further than the header and the list).
  const int32_t kiRefs = std::clamp<int32_t>(
      std::min<int32_t>(pCtx->iNumRef0, pSlice->sSliceHeader.uiNumRefIdxL0Active), 1, MAX_REF_PIC_COUNT);
  // In a P slice coded with block copy, the index after the temporal
  // references names the current picture when the window reaches above.
  const bool kbCopyIndex = kbIbcSlice && pSlice->sSliceHeader.eSliceType == P_SLICE &&
                           c->pRefMb[0] != c->pDecMb[0] && pSlice->sIbcMvMin.iMvY < 0;
  const int32_t kiIndexes = kiRefs + (kbCopyIndex ? 1 : 0);
  // The coded index follows the header's count, not the number searched: with 2 references
  // searched and 3 active in the header, the copy pass is the third round but is coded as index 3.
  const int32_t kiCopyIndex = pSlice->sSliceHeader.uiNumRefIdxL0Active;
  // Points the cache at the macroblock's place in the picture index k names.
  uint8_t* const kpRef0[3] = {c->pRefMb[0], c->pRefMb[1], c->pRefMb[2]};
  uint8_t* const kpRef0SubPel[4] = {c->pRefMbSubPel[0], c->pRefMbSubPel[1], c->pRefMbSubPel[2], c->pRefMbSubPel[3]};
  auto pointAt = [&](int32_t k) {
    // Round kiRefs is the copy pass and has no entry in the list, so it must be ruled out before
    // the list is read. Index 0 uses the pointers saved from the set-up, and so does a null entry.
    const SPicture* kpPic = k == kiRefs || k == 0 ? kpRef : pCtx->pRefList0[k];
    if (k == kiRefs) {
      for (int32_t p = 0; p < 3; ++p) c->pRefMb[p] = c->pDecMb[p];
      for (uint8_t*& p : c->pRefMbSubPel) p = nullptr;
    } else if (kpPic == kpRef || kpPic == nullptr) {
      for (int32_t p = 0; p < 3; ++p) c->pRefMb[p] = kpRef0[p];
      for (int32_t p = 0; p < 4; ++p) c->pRefMbSubPel[p] = kpRef0SubPel[p];
    } else {
      const int32_t x = pCurMb->iMbX, y = pCurMb->iMbY;
      c->pRefMb[0] = kpPic->pData[0] + 16 * (static_cast<int64_t>(kpPic->iLineSize[0]) * y + x);
      c->pRefMb[1] = kpPic->pData[1] + 8 * (static_cast<int64_t>(kpPic->iLineSize[1]) * y + x);
      c->pRefMb[2] = kpPic->pData[2] + 8 * (static_cast<int64_t>(kpPic->iLineSize[1]) * y + x);
      const int64_t kiOffset = 16 * (static_cast<int64_t>(kpPic->iLineSize[0]) * y + x);
      for (int32_t p = 0; p < 4; ++p) {
        // Planes that are not ready become null, which sends the prediction to interpolation.
        c->pRefMbSubPel[p] = kpPic->bSubPelReady ? kpPic->pSubPelPlane[p] + kiOffset : nullptr;
      }
    }
  };
  int32_t iBestCost = 0;
  int32_t iBestRef = 0;
  int32_t iBestK = 0;
  SBlockMe sBestMe{};
  SMVUnitXY sBestMv{0, 0};
  int32_t iBestSadPred = 0;
  for (int32_t k = 0; k < kiIndexes; ++k) {
    const int32_t r = k == kiRefs ? kiCopyIndex : k;
    // With a single index the pointers from the set-up are already right, and nothing needs
    // restoring afterwards.
    if (kiIndexes > 1) pointAt(k);
    pMd->uiRef = static_cast<int8_t>(r);
    for (int32_t i = 0; i < 4; ++i) pCurMb->pRefIndex[i] = static_cast<int8_t>(r);
    if (!kpParam->bMeDisableEarlyStop) PredictSad(c->iRefIndexCache, c->iSadCostCache, r, &pMd->iSadPredMb);
    const int32_t kiCost = VaroMdP16x16(pCtx, f, pLayer, pMd, pSlice, pCurMb);
    // Only a strictly lower cost replaces the best, so a tie keeps the lower index.
    if (k == 0 || kiCost < iBestCost) {
      iBestCost = kiCost;
      iBestRef = r;
      iBestK = k;
      sBestMe = pMd->sMe16x16;
      sBestMv = pCurMb->sP16x16Mv;
      iBestSadPred = pMd->iSadPredMb;
    }
  }
  if (kiIndexes > 1) {
    // The best index's search, vector and reference are the ones kept.
    pointAt(iBestK);
    // The later rounds changed the cache pointers, the search record and the stored vectors.
    // Refinement reads all of them, so a reference index that did not match the pointers would
    // predict from the wrong picture.
    pMd->uiRef = static_cast<int8_t>(iBestRef);
    for (int32_t i = 0; i < 4; ++i) pCurMb->pRefIndex[i] = static_cast<int8_t>(iBestRef);
    pMd->sMe16x16 = sBestMe;
    pMd->iSadPredMb = iBestSadPred;
    pCurMb->sP16x16Mv = sBestMv;
    SPicture* pDec = pLayer->pDecPic;
    if (pDec->sMvList != nullptr) pDec->sMvList[pCurMb->iMbXY] = sBestMv;
  }
  pMd->iCostLuma = iBestCost;
  pCurMb->uiMbType = MB_TYPE_16x16;
  VaroMdInterMbFinish(pCtx, pMd, pSlice, pCurMb, c, false);
}

namespace {

// kiN rows of kiN bytes: fixed-size copies the compiler turns into single
// moves per row.
template <int32_t kiN>
void CopySquare(uint8_t* pTo, const uint8_t* kpFrom, int64_t iStride) {
  for (int32_t y = 0; y < kiN; ++y) std::memcpy(pTo + y * iStride, kpFrom + y * iStride, kiN);
}

}  // namespace

// Overwrites the macroblock in the current analysis planes with the reference's pixels. A plane is
// passed over if a pointer is missing, both pointers are the same or the stride is narrower than
// the plane.
void VaroCopyBackgroundMb(const SVAAFrameInfo* kpVaa, int32_t iMbX, int32_t iMbY) {
  if (kpVaa == nullptr) return;
  for (int32_t p = 0; p < 3; ++p) {
    const uint8_t* kpFrom = kpVaa->pRefPlanes[p];
    uint8_t* pTo = kpVaa->pCurPlanes[p];
    if (kpFrom == nullptr || pTo == nullptr || kpFrom == pTo) continue;
    const int32_t kiShift = p == 0 ? 0 : 1;
    const int32_t kiSize = 16 >> kiShift;
    const int32_t kiStride = p == 0 ? kpVaa->iPicStride : kpVaa->iPicStrideUV;
    // The added shift rounds odd sizes up, so a luma width of 1079 gives 540 chroma samples.
    const int32_t kiPlaneW = (kpVaa->iPicWidth + kiShift) >> kiShift;
    const int32_t kiPlaneH = (kpVaa->iPicHeight + kiShift) >> kiShift;
    const int32_t x0 = iMbX * kiSize, y0 = iMbY * kiSize;
    // Only what lies inside the analysed picture.
    const int32_t kiW = std::min(kiSize, kiPlaneW - x0), kiH = std::min(kiSize, kiPlaneH - y0);
    // At 1080 rows, macroblock row 67 starts at 1072 and has 8 luma and 4 chroma rows left, so the
    // block is cut to that. A block wholly outside gives zero or less and is passed over.
    if (kiW <= 0 || kiH <= 0 || kiStride < kiPlaneW) continue;
    if (kiW == kiSize && kiH == kiSize) {
      const int64_t kiOffset = static_cast<int64_t>(y0) * kiStride + x0;
      if (p == 0) {
        CopySquare<16>(pTo + kiOffset, kpFrom + kiOffset, kiStride);
      } else {
        CopySquare<8>(pTo + kiOffset, kpFrom + kiOffset, kiStride);
      }
      continue;
    }
    for (int32_t y = 0; y < kiH; ++y) {
      const int64_t kiOffset = static_cast<int64_t>(y0 + y) * kiStride + x0;
      std::memcpy(pTo + kiOffset, kpFrom + kiOffset, static_cast<size_t>(kiW));
    }
  }
}

// Stands in when detection is off. It settles nothing and leaves the caller's all-skip flag alone,
// so the ordinary skip path is unaffected.
bool VaroMdBackgroundDecisionOff(sVaroEncCtx*, SVaroMD*, SSlice*, SMB*, SMbCache*, bool*) { return false; }

// Codes the macroblock as a copy of the reference at vector zero. A skip sends no vector and the
// decoder uses the predicted one, so that form is possible only if the prediction is zero, which
// bZeroPred states. Otherwise the macroblock is coded as 16x16 with an explicit zero vector and a
// residual.
void VaroMdBackgroundMbEnc(sVaroEncCtx* pCtx, SVaroMD* pMd, SMB* pCurMb, SMbCache* c, SSlice* pSlice,
                           bool bZeroPred) {
  SVaroFuncPtrList* f = pCtx->pFuncList;
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  const int32_t S = pLayer->iEncStride[0];
  const int32_t R = RefStrideOf(pLayer);
  const int32_t Rc = pLayer->pRefPic != nullptr ? pLayer->pRefPic->iLineSize[1] : pLayer->iCsStride[1];
  uint8_t* pLuma = bZeroPred ? c->pSkipMb : c->pMemPredLuma;
  uint8_t* pCb = bZeroPred ? c->pSkipMb + 256 : c->pMemPredChroma;
  uint8_t* pCr = bZeroPred ? c->pSkipMb + 320 : c->pMemPredChroma + 64;
  f->pfCopy16x16Aligned(pLuma, 16, c->pRefMb[0], R);
  f->pfCopy8x8(pCb, 8, c->pRefMb[1], Rc);
  f->pfCopy8x8(pCr, 8, c->pRefMb[2], Rc);
  pCurMb->uiCbp = 0;
  c->bCollocatedPredFlag = 1;
  pMd->iCostLuma = 0;
  *pCurMb->pSadCost = f->pfSampleSad[BLOCK_16x16](c->pEncMb[0], S, pLuma, 16);
  const SMVUnitXY kZero{0, 0};
  pCurMb->sP16x16Mv = kZero;
  SPicture* pDec = pLayer->pDecPic;
  if (pDec->sMvList != nullptr) pDec->sMvList[pCurMb->iMbXY] = kZero;
  if (bZeroPred) {
    // This type is temporary: VaroUpdateRefMbQp turns it into MB_TYPE_SKIP when the QP is
    // recorded.
    pCurMb->uiMbType = MB_TYPE_BACKGROUND;
    for (int32_t i = 0; i < 4; ++i) pCurMb->pRefIndex[i] = 0;
    // The zero vector has to be stored before VaroInitMbQp, which reads sMv to set the co-located
    // flag.
    f->pfUpdateMbMv(reinterpret_cast<uint32_t*>(pCurMb->sMv), 0);
    VaroInitMbQp(pLayer, pSlice, pCurMb, c);
    c->bCollocatedPredFlag = 1;
    VaroRecPSkip(pLayer, f, pCurMb, c);
    VaroCopyBackgroundMb(pCtx->pVaa, pCurMb->iMbX, pCurMb->iMbY);
    return;
  }
  pCurMb->uiMbType = MB_TYPE_16x16;
  pMd->uiRef = 0;
  for (int32_t i = 0; i < 4; ++i) pCurMb->pRefIndex[i] = 0;
  SMVUnitXY sZero = kZero;
  // The predictor is still needed here, because it is not zero in this branch and the writer codes
  // the vector as a difference from it.
  PredMv(c, 0, 4, 0, &c->sMbMvp[0], c);
  UpdateP16x16MotionInfo(c, pCurMb, 0, &sZero);
  pMd->iCostLuma = pMd->bMdUsingSad ? *pCurMb->pSadCost : f->pfSampleSatd[BLOCK_16x16](c->pEncMb[0], S, pLuma, 16);
  pCurMb->bTransformSize8x8 = 0;
  pCurMb->bTransform8x8Allowed = 1;
  VaroEncInterMbResidual(pCtx, pLayer, pSlice, pMd, pCurMb);
  VaroEncInterChroma(pCtx, pSlice, pCurMb);
  f->pfCopy16x16Aligned(c->pCsMb[0], pLayer->iCsStride[0], c->pMemPredLuma, 16);
  f->pfCopy8x8(c->pCsMb[1], pLayer->iCsStride[1], c->pMemPredChroma, 8);
  f->pfCopy8x8(c->pCsMb[2], pLayer->iCsStride[2], c->pMemPredChroma + 64, 8);
}

// Returns true once the macroblock has been coded as background, and the caller must then stop.
// Apart from the flag it asks for a reference macroblock that is not intra and not much more
// coarsely quantised, and for small chroma differences. Luma is not compared here.
bool VaroMdBackgroundDecision(sVaroEncCtx* pCtx, SVaroMD* pMd, SSlice* pSlice, SMB* pCurMb, SMbCache* c,
                              bool* pKeepPskip) {
  if (pSlice->sSliceHeader.eSliceType == I_SLICE) return false;
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  const SVAAFrameInfo* kpVaa = pCtx->pVaa;
  if (kpVaa == nullptr || kpVaa->pVaaBackgroundMbFlag == nullptr) return false;
  const uint8_t* kpBgd = kpVaa->pVaaBackgroundMbFlag + pCurMb->iMbXY;
  if (!*kpBgd) return false;
  const int32_t kiW = pLayer->iMbWidth;
  const uint8_t kuiAvail = pCurMb->uiNeighborAvail;
  // The all-skip flag survives only if none of left, top and top-right is background. It is
  // changed before the remaining tests, so even when this method returns false, the caller may no
  // longer treat a skip as final.
  const bool kbLeft = (kuiAvail & 1) && kpBgd[-1];
  const bool kbTop = (kuiAvail & 2) && kpBgd[-kiW];
  const bool kbTopRight = (kuiAvail & 4) && kpBgd[-kiW + 1];
  *pKeepPskip = *pKeepPskip && !kbLeft && !kbTop ? !kbTopRight : false;

  const SPicture* kpRef = pLayer->pRefPic;
  if (kpRef == nullptr) return false;
  if (c->uiRefMbType & MB_TYPE_INTRA_MASK) return false;
  if (kpRef->pRefMbQp != nullptr) {
    const int32_t kiRefQp = kpRef->pRefMbQp[pCurMb->iMbXY];
    // With a current QP of 27, a reference QP of 31 is 4 higher and is refused, while 30 is
    // accepted. Below 27 the reference passes whatever the gap.
    if (kiRefQp >= 27 && kiRefQp - pCurMb->uiLumaQp > 3) return false;
  }
  SVaroFuncPtrList* f = pCtx->pFuncList;
  const int32_t Sc = pLayer->iEncStride[1];
  const int32_t Rc = kpRef->iLineSize[1];
  const int32_t kiSadCb = f->pfSampleSad[BLOCK_8x8](c->pEncMb[1], Sc, c->pRefMb[1], Rc);
  const int32_t kiSadCr = f->pfSampleSad[BLOCK_8x8](c->pEncMb[2], Sc, c->pRefMb[2], Rc);
  PredictSadSkip(pCtx, c->iRefIndexCache, c->bNeighbourSkip, c->iSkipSadCache, 0, &pMd->iPredSkipSad);
  const int32_t kiChroma = kiSadCb + kiSadCr;
  // The chroma difference must stay under the skip SAD predicted from the neighbours, but a
  // prediction of 128 or less is not held against it.
  if (kiChroma >= pMd->iPredSkipSad && pMd->iPredSkipSad > 128) return false;
  if (kpRef->iPictureType == P_SLICE && c->uiRefMbType == MB_TYPE_SKIP && kpRef->pMbSkipSad != nullptr) {
    const int32_t kiRefSkipSad = kpRef->pMbSkipSad[pCurMb->iMbXY];
    // The same idea with the SAD recorded in the reference: at 200, a chroma sum of 200 is refused
    // and 199 passes, and records up to 128 are ignored.
    if (kiRefSkipSad >= 129 && kiRefSkipSad <= kiChroma) return false;
  }
  // 640 over 64 samples is a mean difference of 10. Each plane is tested alone, so that a good
  // match in one cannot hide a poor one in the other.
  if (kiSadCb > 640 || kiSadCr > 640) return false;
  SMVUnitXY v{0, 0};
  PredSkipMv(c, &v);
  VaroMdBackgroundMbEnc(pCtx, pMd, pCurMb, c, pSlice, v.iMvX == 0 && v.iMvY == 0);
  return true;
}

namespace {

// Lower-layer type that carries no vectors besides the intra types.
constexpr uint32_t kLowerTypeWithoutMv = 0x400;

bool LowerMbIsInter(uint32_t uiType) { return !IS_INTRA(uiType) && uiType != kLowerTypeWithoutMv; }

// The co-located macroblock of the lower layer at half the position, or
// null when the lower layer has no macroblock there.
const SMB* LowerLayerMb(const SDqLayer* kpLayer, const SMB* kpCurMb) {
  const SDqLayer* kpLow = kpLayer->pRefLayer;
  if (kpLow == nullptr || kpLow->pMbList == nullptr) return nullptr;
  // Macroblock (5, 3) maps to (2, 1) below. Four macroblocks of this layer share one there, which
  // is why the seed also depends on the quadrant.
  const int32_t x = kpCurMb->iMbX / 2, y = kpCurMb->iMbY / 2;
  if (x >= kpLow->iMbWidth || y >= kpLow->iMbHeight) return nullptr;
  return &kpLow->pMbList[y * kpLow->iMbWidth + x];
}

}  // namespace

// Returns false without touching the decision record when neither the neighbours nor the reference
// suggests a skip. Otherwise the result and its side effects are those of VaroMdPSkipEnc.
bool VaroMdTrySkip(sVaroEncCtx* pCtx, SVaroMD* pMd, SSlice* pSlice, SMB* pCurMb, SMbCache* c, bool bAnySkip) {
  (void)pSlice;
  const SPicture* kpRef = pCtx->pCurDqLayer->pRefPic;
  const bool kbRefP = kpRef != nullptr && kpRef->iPictureType == P_SLICE;
  if (!pCtx->pSvcParam->bSCCOpt && !bAnySkip &&
      !(kbRefP && (c->uiRefMbType == MB_TYPE_SKIP || c->uiRefMbType == MB_TYPE_BACKGROUND))) {
    return false;
  }
  PredictSadSkip(pCtx, c->iRefIndexCache, c->bNeighbourSkip, c->iSkipSadCache, 0, &pMd->iPredSkipSad);
  return VaroMdPSkipEnc(pCtx, pMd, pCurMb, c, false);
}

// The type of the macroblock below picks the path. If it was inter, the usual inter decision
// follows, starting from a skip or a 16x16 search. If not, no vector search is made and the choice
// is between a skip and intra 16x16.
void VaroMdInterMbEnhLayerDecision(sVaroEncCtx* pCtx, SVaroMD* pMd, SSlice* pSlice, SMB* pCurMb, SMbCache* c,
                                   uint32_t uiLowerMbType) {
  SVaroFuncPtrList* f = pCtx->pFuncList;
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  const auto [sL, sT, sTR, sTL] = SkippedNeighbours(pCurMb, pLayer->iMbWidth);
  const bool kbAnySkip = sL || sT || sTL || sTR;
  bool bAllSkip = sL && sT && sTR;

  ResetInterDecisionState(pMd, pCurMb);

  if (f->pfMdBackgroundDecision != nullptr && f->pfMdBackgroundDecision(pCtx, pMd, pSlice, pCurMb, c, &bAllSkip)) return;
  const bool kbSkip = VaroMdTrySkip(pCtx, pMd, pSlice, pCurMb, c, kbAnySkip);
  // The background decision may have cleared bAllSkip. The skip is attempted regardless, because
  // both paths below need its result.
  if (bAllSkip && kbSkip) {
    VaroMdCodeAsSkip(pCtx, pSlice, pCurMb, c);
    return;
  }
  if (LowerMbIsInter(uiLowerMbType)) {
    if (!kbSkip) {
      PredictSad(c->iRefIndexCache, c->iSadCostCache, 0, &pMd->iSadPredMb);
      pMd->iCostLuma = VaroMdP16x16(pCtx, f, pLayer, pMd, pSlice, pCurMb);
      pCurMb->uiMbType = MB_TYPE_16x16;
    }
    VaroMdInterMbFinish(pCtx, pMd, pSlice, pCurMb, c, kbSkip);
    return;
  }
  const int32_t kiCost16x16 = VaroMdI16x16(f, pLayer, c, pMd->iLambda);
  // Intra has to be strictly cheaper than an accepted skip; at equal cost the skip stays.
  if (!kbSkip || pMd->iCostLuma > kiCost16x16) {
    pCurMb->uiMbType = MB_TYPE_INTRA16x16;
    pMd->iCostLuma = kiCost16x16;
    VaroMdIntraMbAfterI16x16(pCtx, pMd, pCurMb, c);
    return;
  }
  VaroMdCodeAsSkip(pCtx, pSlice, pCurMb, c);
}

void VaroMdInterMbEnhLayer(sVaroEncCtx* pCtx, SVaroMD* pMd, SSlice* pSlice, SMB* pCurMb, SMbCache* c) {
  const SMB* kpLow = LowerLayerMb(pCtx->pCurDqLayer, pCurMb);
  if (kpLow == nullptr) {
    // Nothing below to learn from: the base layer's decision.
    VaroMdInterMb(pCtx, pMd, pSlice, pCurMb, c);
    return;
  }
  const uint32_t kuiLowType = kpLow->uiMbType;
  if (LowerMbIsInter(kuiLowType) && kpLow->sMv != nullptr) {
    // The first 4x4 block, in coding order, of the quadrant this macroblock
    // covers, at twice the size.
    const int32_t kiQuadrant = (pCurMb->iMbY % 2) * 2 + (pCurMb->iMbX % 2);
    // The four quadrants read vectors 0, 2, 8 and 10 of the 4x4 raster. Macroblock (5, 3) has
    // quadrant 3 and reads vector 10.
    const SMVUnitXY kLow = kpLow->sMv[(kiQuadrant & 1) * 2 + (kiQuadrant >> 1) * 8];
    // Doubling can leave the 16-bit range: 20000 would become 40000, so it is held at 32767 and
    // does not wrap to a negative vector.
    const SMVUnitXY kSeed{static_cast<int16_t>(std::clamp(2 * kLow.iMvX, -32768, 32767)),
                          static_cast<int16_t>(std::clamp(2 * kLow.iMvY, -32768, 32767))};
    // The seeds must be written before the decision runs. InitBlockMe leaves them in place, and
    // the searches add them as their first candidate while early stopping is allowed.
    pMd->sMe16x16.sMvSeed = kSeed;
    for (SBlockMe& me : pMd->sMe8x8) me.sMvSeed = kSeed;
    for (SBlockMe& me : pMd->sMe16x8) me.sMvSeed = kSeed;
    for (SBlockMe& me : pMd->sMe8x16) me.sMvSeed = kSeed;
  }
  VaroMdInterMbEnhLayerDecision(pCtx, pMd, pSlice, pCurMb, c, kuiLowType);
}

void VaroInitInterMdFuncs(sVaroEncCtx* pCtx) {
  SVaroFuncPtrList* f = pCtx->pFuncList;
  VaroSetupFrameSearchFuncs(pCtx);
  // Replaces the null that InitBackgroundFuncs installs, so this method has to run after that one.
  f->pfMdBackgroundDecision =
      pCtx->pSvcParam->bEnableBackgroundDetection ? VaroMdBackgroundDecision : VaroMdBackgroundDecisionOff;
  f->pfInterPartitionMd =
      pCtx->pSvcParam->iComplexityMode != LOW_COMPLEXITY ? VaroMdInterFinePartition : VaroMdInterFinePartitionVaa;
  // Cleared first so that a hook from earlier settings does not stay in the table when the usage
  // is no longer screen content.
  f->pfScrollMvHook = nullptr;
  if (pCtx->pSvcParam->iUsageType == SCREEN_CONTENT_REAL_TIME) VaroSetupScreenMdHooks(pCtx);
}

}  // namespace VaroEnc
