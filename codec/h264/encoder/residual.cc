// The residual of inter macroblocks and of intra chroma: transforms, the
// per-block choice between the transform and transform skip in slices with
// intra block copy, and the final reconstruction of inter macroblocks.
#include <cstdint>
#include <cstring>

#include "codec/h264/encoder/cabac_writer.h"
#include "codec/h264/encoder/encode_mb.h"
#include "codec/h264/encoder/md.h"
#include "codec/h264/encoder_context.h"

namespace VaroEnc {
namespace {

// Sample offsets of the sixteen 4x4 luma blocks in coding order, which goes quadrant by quadrant:
// block 6 lies at x 8, y 4. Four consecutive blocks share a quadrant, so b >> 2 is both the
// quadrant and its bit in the coded block pattern.
constexpr uint8_t kBlockX[16] = {0, 4, 0, 4, 8, 12, 8, 12, 0, 4, 0, 4, 8, 12, 8, 12};
constexpr uint8_t kBlockY[16] = {0, 0, 4, 4, 0, 0, 4, 4, 8, 8, 12, 12, 8, 8, 12, 12};
constexpr uint8_t kQuadX[4] = {0, 8, 0, 8};
constexpr uint8_t kQuadY[4] = {0, 0, 8, 8};

void ReconLuma4x4(SVaroFuncPtrList* f, uint8_t* pDec, int32_t iDecStride, const uint8_t* kpPred, int32_t iPredStride,
                  const int16_t* kpRes) {
  // One call of the inverse transform covers the four blocks of a quadrant, hence the step of 64
  // coefficients. Prediction and output may be the same memory, as in VaroReconInterMb.
  for (int32_t k = 0; k < 4; ++k) {
    f->pfIDctFourT4(pDec + kQuadY[k] * iDecStride + kQuadX[k], iDecStride, kpPred + kQuadY[k] * iPredStride + kQuadX[k],
                    iPredStride, kpRes + 64 * k);
  }
}

// The four 8x8 inverse transforms added onto a 16x16 area through a
// stride-32 work block.
void ReconLuma8x8(SVaroFuncPtrList* f, uint8_t* pDec, int32_t iDecStride, const uint8_t* kpPred, int32_t iPredStride,
                  int16_t* pRes) {
  // The transform takes no stride, so the block has to be laid out with 32 bytes per row. Working
  // on a copy also allows the prediction and the output to be the same memory.
  alignas(32) uint8_t uiWork[16 * 32];
  f->pfCopy16x16Aligned(uiWork, 32, kpPred, iPredStride);
  f->pfIDctFour8x8Add(uiWork, pRes);
  f->pfCopy16x16Aligned(pDec, iDecStride, uiWork, 32);
}

// Best pass of one 4x4 block in the two-pass choice.
struct SBlockBest {
  // Starts high so that the first pass replaces it and fills the three arrays below, which have no
  // initial values.
  int64_t iCost = 0x7FFFFFFF;
  // The number of the winning pass: 0 for the transform, 1 for transform skip.
  uint8_t uiFlag = 0;
  uint8_t uiCount = 0;
  int16_t iRes[16];
  int16_t iLevel[16];
  uint8_t uiRec[16];
};

// Codes the luma residual once with the transform and once with transform skip, and keeps for each
// 4x4 block the pass with the lower cost in bits and distortion. Both passes write to the same
// residual, level and reconstruction buffers, so each winner is copied out to sBest and put back
// at the end.
void TwoPassResidual(sVaroEncCtx* pCtx, SDqLayer* pCurLayer, SSlice* pSlice, SVaroMD* pMd, SMB* pCurMb) {
  SVaroFuncPtrList* f = pCtx->pFuncList;
  SMbCache* pMbCache = &pSlice->sMbCache;
  uint8_t* pSrc = pMbCache->pEncMb[0];
  const int32_t kiSrcStride = pCurLayer->iEncStride[0];
  uint8_t* pPred = pMbCache->pMemPredLuma;
  uint8_t* pDec = pMbCache->pDecMb[0];
  const int32_t kiDecStride = pCurLayer->iCsStride[0];
  int16_t* pRes = pMbCache->pCoeffLevel;
  int16_t* pLevel = pMbCache->pDct;
  // The distortion is a sum of squares, so the bits are weighted by half the squared lambda: a
  // lambda of 10 gives 50.
  const int64_t kiWeight = (static_cast<int64_t>(pMd->iLambda) * pMd->iLambda) >> 1;

  int32_t iSsdPred[16];
  // The prediction is the same in both passes, so its distortion is measured once.
  f->pfSampleSsd4x4Blocks16x16(pSrc, kiSrcStride, pPred, 16, iSsdPred);
  SBlockBest sBest[16];
  for (int32_t iPass = 0; iPass < 2; ++iPass) {
    if (iPass == 0) {
      std::memset(pCurMb->bTransformSkip, 0, 16);
      if (pCurMb->bTransformSize8x8) {
        VaroDctMb8x8(pRes, pSrc, kiSrcStride, pPred, f->pfDctFour8x8, f->pfCopy16x16Aligned);
      } else {
        VaroDctMb(pRes, pSrc, kiSrcStride, pPred, 16, f->pfDctFourT4);
      }
    } else {
      // If the transform pass left no luma quadrant coded, there is nothing for transform skip to
      // improve, and the results of pass 0 stand.
      if ((pCurMb->uiCbp & 15) == 0) break;
      std::memset(pCurMb->bTransformSkip, 1, 16);
      for (int32_t b = 0; b < 16; ++b) {
        // Only quadrants still marked as coded get a new residual: blocks 4 to 7 depend on bit 1.
        if (!(pCurMb->uiCbp & (1 << (b >> 2)))) continue;
        f->pfTransformSkip4x4(pRes + 16 * b, pSrc + kBlockY[b] * kiSrcStride + kBlockX[b], kiSrcStride,
                              pPred + kBlockY[b] * 16 + kBlockX[b], 16);
      }
    }
    VaroEncInterY(pCtx, f, pCurLayer, pSlice, pMd, pCurMb);
    if (iPass == 0) {
      ReconLuma4x4(f, pDec, kiDecStride, pPred, 16, pRes);
    } else {
      for (int32_t b = 0; b < 16; ++b) {
        f->pfTransformSkipRec4x4(pDec + kBlockY[b] * kiDecStride + kBlockX[b], kiDecStride,
                                 pPred + kBlockY[b] * 16 + kBlockX[b], 16, pRes + 16 * b);
      }
    }
    VaroUpdateNzcCache(pCurMb, pMbCache);
    int32_t iSsdRec[16];
    f->pfSampleSsd4x4Blocks16x16(pSrc, kiSrcStride, pDec, kiDecStride, iSsdRec);
    for (int32_t b = 0; b < 16; ++b) {
      uint8_t* pCount = &pCurMb->pNonZeroCount[g_kuiMbCountScan4Idx[b]];
      // A block that ended pass 0 without coefficients keeps that result. It is not given a second
      // chance with transform skip.
      if (iPass == 1 && sBest[b].uiCount == 0) continue;
      uint8_t* pBlockRec = pDec + kBlockY[b] * kiDecStride + kBlockX[b];
      // A coded block that is no closer to the source than the prediction is emptied, also on a
      // tie. Count, residual, levels, distortion and reconstruction change together, so that the
      // cost below describes the emptied block.
      if (iSsdPred[b] <= iSsdRec[b] && *pCount > 0) {
        *pCount = 0;
        std::memset(pRes + 16 * b, 0, 16 * sizeof(int16_t));
        std::memset(pLevel + 16 * b, 0, 16 * sizeof(int16_t));
        iSsdRec[b] = iSsdPred[b];
        f->pfCopy4x4(pBlockRec, kiDecStride, pPred + kBlockY[b] * 16 + kBlockX[b], 16);
      }
      const int32_t kiBits = VaroTrialResidualBits(pCtx, pSlice, pCurMb, b, iPass);
      // With a weight of 50, a block of 12 bits and a distortion of 400 costs 12 * 50 + 400 =
      // 1000.
      const int64_t kiCost = kiBits * kiWeight + iSsdRec[b];
      // On equal cost the earlier pass stays, so a tie goes to the transform.
      if (kiCost < sBest[b].iCost) {
        SBlockBest& s = sBest[b];
        s.iCost = kiCost;
        s.uiFlag = static_cast<uint8_t>(iPass);
        s.uiCount = *pCount;
        std::memcpy(s.iRes, pRes + 16 * b, sizeof(s.iRes));
        std::memcpy(s.iLevel, pLevel + 16 * b, sizeof(s.iLevel));
        for (int32_t r = 0; r < 4; ++r) std::memcpy(s.uiRec + 4 * r, pBlockRec + r * kiDecStride, 4);
      }
    }
  }
  // The four luma bits are built again from the chosen blocks; the upper bits are kept as they
  // are.
  pCurMb->uiCbp &= 0xF0;
  for (int32_t b = 0; b < 16; ++b) {
    const SBlockBest& s = sBest[b];
    pCurMb->bTransformSkip[b] = s.uiFlag;
    // All sixteen blocks are written back, because the buffers may still hold the second pass for
    // a block that the first one won.
    std::memcpy(pRes + 16 * b, s.iRes, sizeof(s.iRes));
    std::memcpy(pLevel + 16 * b, s.iLevel, sizeof(s.iLevel));
    uint8_t* pBlockRec = pDec + kBlockY[b] * kiDecStride + kBlockX[b];
    for (int32_t r = 0; r < 4; ++r) std::memcpy(pBlockRec + r * kiDecStride, s.uiRec + 4 * r, 4);
    pCurMb->pNonZeroCount[g_kuiMbCountScan4Idx[b]] = s.uiCount;
    // One block with coefficients is enough to set the bit of its quadrant. Only such blocks enter
    // the mode statistics.
    if (s.uiCount > 0) {
      pCurMb->uiCbp |= static_cast<uint8_t>(1 << (b >> 2));
      ++pSlice->uiResidualModeCount[s.uiFlag];
    }
  }
}

}  // namespace

// Transforms and quantises the luma residual of an inter macroblock and settles its luma pattern
// bits. With intra block copy active, the two-pass choice does all of this and also leaves the
// finished luma in pDecMb.
void VaroEncInterMbResidual(sVaroEncCtx* pCtx, SDqLayer* pCurLayer, SSlice* pSlice, SVaroMD* pMd, SMB* pCurMb) {
  if (pCurMb->bEnableIBC && pSlice->bIbcActive) {
    TwoPassResidual(pCtx, pCurLayer, pSlice, pMd, pCurMb);
    return;
  }
  SVaroFuncPtrList* f = pCtx->pFuncList;
  SMbCache* pMbCache = &pSlice->sMbCache;
  uint8_t* pSrc = pMbCache->pEncMb[0];
  const int32_t kiSrcStride = pCurLayer->iEncStride[0];
  uint8_t* pPred = pMbCache->pMemPredLuma;
  int16_t* pRes = pMbCache->pCoeffLevel;
  std::memset(pCurMb->bTransformSkip, 0, 16);
  if (pCurMb->bTransformSize8x8) {
    VaroDctMb8x8(pRes, pSrc, kiSrcStride, pPred, f->pfDctFour8x8, f->pfCopy16x16Aligned);
  } else {
    VaroDctMb(pRes, pSrc, kiSrcStride, pPred, 16, f->pfDctFourT4);
  }
  VaroEncInterY(pCtx, f, pCurLayer, pSlice, pMd, pCurMb);
  // The check below depends on the encoder setting, not on the macroblock: once the 8x8 transform
  // is enabled, 4x4 macroblocks leave here too. Without coded luma there is nothing to check.
  if (pCtx->pSvcParam->bEnableTransform8x8 || (pCurMb->uiCbp & 15) == 0) return;

  // A block is kept only when its reconstruction is closer to the source
  // than the prediction.
  uint8_t* pDec = pMbCache->pDecMb[0];
  const int32_t kiDecStride = pCurLayer->iCsStride[0];
  const bool kb8x8 = pCurMb->bTransformSize8x8 != 0;
  if (kb8x8) {
    ReconLuma8x8(f, pDec, kiDecStride, pPred, 16, pRes);
  } else {
    ReconLuma4x4(f, pDec, kiDecStride, pPred, 16, pRes);
  }
  int32_t iSsdRec[16], iSsdPred[16];
  f->pfSampleSsd4x4Blocks16x16(pSrc, kiSrcStride, pDec, kiDecStride, iSsdRec);
  f->pfSampleSsd4x4Blocks16x16(pSrc, kiSrcStride, pPred, 16, iSsdPred);
  // The old bits are saved before they are cleared. The loop reads the saved ones and sets a bit
  // again only for what is kept.
  const uint8_t kuiLumaCbp = pCurMb->uiCbp & 15;
  pCurMb->uiCbp &= 0xF0;
  int16_t* pLevel = pMbCache->pDct;
  // Empties one block and puts the prediction back, so that residual, levels, count and picture
  // agree.
  auto drop = [&](int32_t b) {
    std::memset(pRes + 16 * b, 0, 16 * sizeof(int16_t));
    std::memset(pLevel + 16 * b, 0, 16 * sizeof(int16_t));
    pCurMb->pNonZeroCount[g_kuiMbCountScan4Idx[b]] = 0;
    f->pfCopy4x4(pDec + kBlockY[b] * kiDecStride + kBlockX[b], kiDecStride, pPred + kBlockY[b] * 16 + kBlockX[b], 16);
  };
  for (int32_t q = 0; q < 4; ++q) {
    if (!(kuiLumaCbp & (1 << q))) continue;
    if (kb8x8) {
      int32_t iRec = 0, iPred = 0;
      // An 8x8 transform cannot be kept in part, so the four distortions are added and decide
      // together: 100 + 90 + 120 + 80 = 390 against 400 keeps all four, even if one of them got
      // worse.
      for (int32_t j = 0; j < 4; ++j) {
        iRec += iSsdRec[4 * q + j];
        iPred += iSsdPred[4 * q + j];
      }
      if (iRec < iPred) {
        pCurMb->uiCbp |= static_cast<uint8_t>(1 << q);
      } else {
        for (int32_t j = 0; j < 4; ++j) drop(4 * q + j);
      }
      continue;
    }
    for (int32_t j = 0; j < 4; ++j) {
      const int32_t b = 4 * q + j;
      // Each 4x4 block is decided alone, and one kept block sets the quadrant's bit. Equal
      // distortion drops the block.
      if (iSsdRec[b] < iSsdPred[b] && pCurMb->pNonZeroCount[g_kuiMbCountScan4Idx[b]] > 0) {
        pCurMb->uiCbp |= static_cast<uint8_t>(1 << q);
      } else {
        drop(b);
      }
    }
  }
}

// The chroma coefficients follow the 256 of luma, 64 for each plane, and VaroReconInterMb reads
// them from the same places. The predictions are two 8x8 blocks of 64 bytes one after the other.
void VaroEncInterChroma(sVaroEncCtx* pCtx, SSlice* pSlice, SMB* pCurMb) {
  SVaroFuncPtrList* f = pCtx->pFuncList;
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  SMbCache* pMbCache = &pSlice->sMbCache;
  const int32_t kiStride = pLayer->iEncStride[1];
  int16_t* pRes = pMbCache->pCoeffLevel;
  f->pfDctFourT4(pRes + 256, pMbCache->pEncMb[1], kiStride, pMbCache->pMemPredChroma, 8);
  f->pfDctFourT4(pRes + 320, pMbCache->pEncMb[2], kiStride, pMbCache->pMemPredChroma + 64, 8);
  VaroEncRecUV(f, pLayer, pCurMb, pMbCache, pRes + 256, 1);
  VaroEncRecUV(f, pLayer, pCurMb, pMbCache, pRes + 320, 2);
}

void VaroEncRecIntraChroma(sVaroEncCtx* pCtx, SMB* pCurMb, SSlice* pSlice) {
  SVaroFuncPtrList* f = pCtx->pFuncList;
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  SMbCache* pMbCache = &pSlice->sMbCache;
  const int32_t kiEncStride = pLayer->iEncStride[1];
  const int32_t kiRecStride = pLayer->iCsStride[1];
  for (int32_t c = 1; c <= 2; ++c) {
    // Unlike the inter path, the planes use the start of the buffer, offsets 0 and 64. Luma
    // coefficients stored there are overwritten and must no longer be needed.
    int16_t* pRes = pMbCache->pCoeffLevel + 64 * (c - 1);
    const uint8_t* kpPred = pMbCache->pBestPredIntraChroma + 64 * (c - 1);
    f->pfDctFourT4(pRes, pMbCache->pEncMb[c], kiEncStride, kpPred, 8);
    VaroEncRecUV(f, pLayer, pCurMb, pMbCache, pRes, c);
    // The picture is finished right away, from the coefficients that VaroEncRecUV has just
    // processed.
    f->pfIDctFourT4(pMbCache->pCsMb[c], kiRecStride, kpPred, 8, pRes);
  }
}

// Adds the residual onto the prediction in place: pDecMb is both input and output, so it must hold
// the prediction beforehand, and a second call would add the residual twice.
void VaroReconInterMb(sVaroEncCtx* pCtx, SDqLayer* pCurLayer, SSlice* pSlice, SMB* pCurMb) {
  const uint32_t kuiType = pCurMb->uiMbType;
  // Skipped macroblocks have no residual to add and return untouched, as do types outside the
  // inter test, except 0x400, which is let through by its value.
  const bool kbReconstructed = (IS_INTER(kuiType) && kuiType != MB_TYPE_SKIP) || kuiType == 0x400;
  if (!kbReconstructed) return;
  SVaroFuncPtrList* f = pCtx->pFuncList;
  SMbCache* pMbCache = &pSlice->sMbCache;
  int16_t* pRes = pMbCache->pCoeffLevel;
  // Must be the same condition as in VaroEncInterMbResidual. On that path the luma is already
  // reconstructed, and only the chroma is left to do.
  if (!(pCurMb->bEnableIBC && pSlice->bIbcActive)) {
    uint8_t* pDec = pMbCache->pDecMb[0];
    const int32_t kiStride = pCurLayer->iCsStride[0];
    if (pCurMb->bTransformSize8x8) {
      ReconLuma8x8(f, pDec, kiStride, pDec, kiStride, pRes);
    } else {
      ReconLuma4x4(f, pDec, kiStride, pDec, kiStride, pRes);
    }
  }
  const int32_t kiChromaStride = pCurLayer->iCsStride[1];
  f->pfIDctFourT4(pMbCache->pDecMb[1], kiChromaStride, pMbCache->pDecMb[1], kiChromaStride, pRes + 256);
  f->pfIDctFourT4(pMbCache->pDecMb[2], kiChromaStride, pMbCache->pDecMb[2], kiChromaStride, pRes + 320);
}

}  // namespace VaroEnc
