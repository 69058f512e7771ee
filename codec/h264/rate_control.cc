#include "codec/h264/rate_control.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder/cavlc_writer.h"
#include "codec/h264/encoder/slice_segment.h"
#include "codec/h264/encoder_context.h"

namespace VaroEnc {

const int32_t g_kiQpToQStep[52] = {
    63,   71,   79,   89,   100,  112,  126,  141,  159,  178,  200,  224,   252,   283,   317,   356,   400,  449,
    504,  566,  635,  713,  800,  898,  1008, 1131, 1270, 1425, 1600, 1796,  2016,  2263,  2540,  2851,  3200, 3592,
    4032, 4525, 5080, 5702, 6400, 7184, 8063, 9051, 10159, 11404, 12800, 14368, 16127, 18102, 20319, 22807};

namespace {

constexpr int32_t kWeightWhole = 2000;
constexpr int32_t kWindowMs = 5000;
constexpr int32_t kHalfWindowMs = 2500;
constexpr const char* kRcBlockTag = "pVaroSvcRc->pTemporalOverRc";

// Weights by iTLWIdx, decomposition stages and temporal layer.
constexpr int32_t kTlWeight[2][4][4] = {
    {{2000, 0, 0, 0}, {1200, 800, 0, 0}, {800, 600, 300, 0}, {500, 300, 250, 175}},
    {{2000, 0, 0, 0}, {1600, 400, 0, 0}, {1200, 400, 200, 0}, {500, 300, 250, 175}},
};
constexpr int32_t kTlWeightAlt[2][4][4] = {
    {{2000, 0, 0, 0}, {1600, 400, 0, 0}, {1120, 400, 240, 0}, {550, 300, 245, 165}},
    {{2000, 0, 0, 0}, {1200, 800, 0, 0}, {1200, 400, 200, 0}, {500, 300, 250, 175}},
};

// First IDR QP by size class and rate class, and the QP bounds by rate class.
constexpr int32_t kIdrQp[4][4] = {{28, 26, 24, 22}, {30, 28, 26, 24}, {32, 30, 28, 26}, {34, 32, 30, 28}};
constexpr int32_t kIdrBound[4][2] = {{37, 25}, {36, 24}, {35, 23}, {34, 22}};
constexpr double kBppThreshold[4][3] = {{0.5, 0.75, 1.0}, {0.2, 0.3, 0.4}, {0.05, 0.09, 0.13}, {0.03, 0.06, 0.1}};

template <typename T>
T Clip3(T v, T lo, T hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

// Clamp into [lo, hi] where the lower limit wins when the two cross.
template <typename T>
T ClipLowWins(T v, T lo, T hi) {
  return std::max(std::min(v, hi), lo);
}

inline int32_t Clip51(int32_t q) { return Clip3(q, 0, 51); }
inline int32_t StepOf(int32_t q) { return g_kiQpToQStep[Clip51(q)]; }

inline SVaroSvcRc* CurRc(sVaroEncCtx* pCtx) { return &pCtx->pVaroSvcRc[pCtx->uiDependencyId]; }

inline int32_t Stages(const sVaroEncCtx* pCtx) { return Clip3<int32_t>(pCtx->pSvcParam->iDecompositionStages, 0, 3); }

inline SRcTemporalLayer* CurTl(sVaroEncCtx* pCtx) {
  SVaroSvcRc* pRc = CurRc(pCtx);
  const int32_t t = std::min<int32_t>(pCtx->uiTemporalId, pRc->iTemporalLayerCount - 1);
  return &pRc->pTemporalOverRc[t];
}

inline bool IsIntra(const sVaroEncCtx* pCtx) { return pCtx->eSliceType == I_SLICE; }

int32_t LayerSliceCount(const sVaroEncCtx* pCtx) {
  const SDqLayer* kpLayer = pCtx->pCurDqLayer;
  if (kpLayer == nullptr || kpLayer->ppSliceInLayer == nullptr) return 0;
  const uint32_t kuiMode = pCtx->pSvcParam->sSpatialLayers[pCtx->uiDependencyId].sSliceArgument.uiSliceMode;
  return kuiMode == SM_SINGLE_SLICE ? 1 : GetCurrentSliceNum(const_cast<SDqLayer*>(kpLayer));
}

int32_t ChromaOffset(const sVaroEncCtx* pCtx) {
  const SDqLayer* kpLayer = pCtx->pCurDqLayer;
  return kpLayer != nullptr && kpLayer->pPps != nullptr ? kpLayer->pPps->uiChromaQpIndexOffset : 0;
}

void SetMbQp(sVaroEncCtx* pCtx, SMB* pCurMb, int32_t iQp) {
  iQp = Clip51(iQp);
  pCurMb->uiLumaQp = static_cast<uint8_t>(iQp);
  pCurMb->uiChromaQp = g_kuiChromaQpTable[Clip51(iQp + ChromaOffset(pCtx))];
}

float AqMeanOffset(const sVaroEncCtx* pCtx) {
  return pCtx->pVaa != nullptr ? pCtx->pVaa->sAdaptiveQuantParam.fAverageTextureRatio : 0.0f;
}

int64_t FrameComplexity(const sVaroEncCtx* pCtx) { return pCtx->pVaa != nullptr ? pCtx->pVaa->iFrameComplexity : 0; }

// Models cleared at the first I picture of a layer.
void RcResetModels(sVaroEncCtx* pCtx) {
  SVaroSvcRc* pRc = CurRc(pCtx);
  const int32_t d = pCtx->uiDependencyId;
  pRc->iIntraComplexity = 0;
  pRc->iIntraMbCount = 0;
  pRc->iIntraCmplxMean = 0;
  for (int32_t i = 0; i < pRc->iTemporalLayerCount; ++i) {
    pRc->pTemporalOverRc[i].iLinearCmplx = 0;
    pRc->pTemporalOverRc[i].iPFrameNum = 0;
    pRc->pTemporalOverRc[i].iFrameCmplxMean = 0;
  }
  pRc->iBufferFullnessPadding = 0;
  pRc->iGopIndexInVGop = 0;
  pRc->iRemainingBits = 0;
  pRc->iBitsPerFrame = 0;
  pRc->iBufferFullnessSkip = 0;
  pRc->iBufferMaxBRFullness[0] = pRc->iBufferMaxBRFullness[1] = 0;
  pRc->iPredFrameBit = 0;
  pRc->iPreviousBitrate = pCtx->pSvcParam->sSpatialLayers[d].iSpatialBitrate;
  pRc->dPreviousFps = pCtx->pSvcParam->sDependencyLayers[d].fOutputFrameRate;
  if (pRc->pCurrentFrameGomSad != nullptr) {
    std::memset(pRc->pCurrentFrameGomSad, 0, sizeof(int32_t) * static_cast<size_t>(pRc->iGomCapacity));
  }
  RcInitTlWeight(pCtx);
  RcApplyBitrateAndFrameRate(pCtx);
  RcStartVGop(pCtx);
}

void RcOnTemporalLayerZero(sVaroEncCtx* pCtx) {
  SVaroSvcRc* pRc = CurRc(pCtx);
  const int32_t kiGop = 1 << Stages(pCtx);
  if (pRc->iPreviousGopSize != kiGop) {
    RcInitTlWeight(pCtx);
    RcApplyBitrateAndFrameRate(pCtx);
    RcStartVGop(pCtx);
  } else if (pRc->iGopIndexInVGop == pRc->iGopNumberInVGop || (IsIntra(pCtx) && !pCtx->pSvcParam->bRCFastConverge)) {
    RcStartVGop(pCtx);
  }
  ++pRc->iGopIndexInVGop;
}

// Sums the slices' counters into the layer's average QP and motion figures.
void RcCollectPictureStats(sVaroEncCtx* pCtx, int32_t iBits) {
  SVaroSvcRc* pRc = CurRc(pCtx);
  if (!IsIntra(pCtx) || pCtx->pSvcParam->bRCFastConverge) {
    int64_t iQpSum = 0, iCount = 0, iMbs = 0, iStill = 0, iFar = 0, iComplex = 0, iIntra = 0;
    const int32_t kiSlices = LayerSliceCount(pCtx);
    for (int32_t i = 0; i < kiSlices; ++i) {
      const SRcSlicing& s = pCtx->pCurDqLayer->ppSliceInLayer[i]->sSliceRc;
      iQpSum += s.iTotalQpSlice;
      iCount += s.iTotalMbSlice;
      iMbs += s.iSliceMbCount;
      iStill += s.iStillMbSlice;
      iFar += s.iFarMotionMbSlice;
      iComplex += s.iComplexMotionMbSlice;
      iIntra += s.iIntraMbSlice;
    }
    pRc->iAverageFrameQp =
        iCount > 0 ? static_cast<int32_t>((100 * iQpSum + 50 * iCount) / (100 * iCount)) : pCtx->iGlobalQp;
    if (iMbs > 0) {
      pRc->iStillMbPercent = static_cast<int32_t>((100 * iStill + iMbs / 2) / iMbs);
      pRc->iFarMotionMbPercent = static_cast<int32_t>((100 * iFar + iMbs / 2) / iMbs);
      pRc->iComplexMotionMbPercent = static_cast<int32_t>((100 * iComplex + iMbs / 2) / iMbs);
      pRc->iIntraMbPercent = static_cast<int32_t>((100 * iIntra + iMbs / 2) / iMbs);
    }
  } else {
    pRc->iAverageFrameQp = pCtx->iGlobalQp;
  }
  pRc->iAverageFrameQp = Clip51(pRc->iAverageFrameQp);
  pRc->iFrameDqBits = iBits;
  pRc->iLastCalculatedQScale = pRc->iAverageFrameQp;
  CurTl(pCtx)->iGopBitsDq += iBits;
}

void RcUpdateFrameComplexity(sVaroEncCtx* pCtx) {
  SVaroSvcRc* pRc = CurRc(pCtx);
  SRcTemporalLayer* pTl = CurTl(pCtx);
  const int64_t q = StepOf(pRc->iAverageFrameQp);
  const int64_t x = static_cast<int32_t>(FrameComplexity(pCtx));  // low 32 bits, sign-extended
  if (pTl->iPFrameNum == 0) {
    pTl->iLinearCmplx = q * pRc->iFrameDqBits;
    pTl->iFrameCmplxMean = x;
  } else {
    pTl->iLinearCmplx = (80 * pTl->iLinearCmplx + 20 * q * pRc->iFrameDqBits + 50) / 100;
    pTl->iFrameCmplxMean = (80 * pTl->iFrameCmplxMean + 20 * x + 50) / 100;
  }
  pTl->iPFrameNum = std::min(pTl->iPFrameNum + 1, 255);
  VaroLog(&pCtx->sLogCtx, VARO_LOG_DEBUG,
          "RcUpdateFrameComplexity iFrameDqBits = %d,iQStep= %d,pVaroSvcRc->iQStep= %d,pTOverRc->iLinearCmplx = %lld",
          pRc->iFrameDqBits, static_cast<int32_t>(q), pRc->iQStep, static_cast<long long>(pTl->iLinearCmplx));
  VaroLog(&pCtx->sLogCtx, VARO_LOG_DEBUG, "iFrameCmplxMean = %lld,iFrameComplexity = %lld",
          static_cast<long long>(pTl->iFrameCmplxMean), static_cast<long long>(FrameComplexity(pCtx)));
}

void RcUpdateIntraComplexity(sVaroEncCtx* pCtx) {
  SVaroSvcRc* pRc = CurRc(pCtx);
  const int64_t q = StepOf(pRc->iAverageFrameQp);
  const int64_t c = q * pRc->iFrameDqBits;
  const int64_t x = FrameComplexity(pCtx);
  if (pRc->iIdrNum == 0) {
    pRc->iIntraComplexity = c;
    pRc->iIntraCmplxMean = x;
  } else {
    pRc->iIntraComplexity = (80 * pRc->iIntraComplexity + 20 * c + 50) / 100;
    pRc->iIntraCmplxMean = (80 * pRc->iIntraCmplxMean + 20 * x + 50) / 100;
  }
  pRc->iIntraMbCount = pRc->iNumberMbFrame;
  pRc->iIdrNum = std::min(pRc->iIdrNum + 1, 255);
  VaroLog(&pCtx->sLogCtx, VARO_LOG_DEBUG, "RcUpdateIntraComplexity iFrameDqBits = %d,iQStep= %d,iIntraCmplx = %lld",
          pRc->iFrameDqBits, static_cast<int32_t>(q), static_cast<long long>(pRc->iIntraComplexity));
}

// Steps 1 to 4 of both picture updates.
void RcUpdatePictureCommon(sVaroEncCtx* pCtx, int32_t iLayerSize) {
  SVaroSvcRc* pRc = CurRc(pCtx);
  RcCollectPictureStats(pCtx, iLayerSize * 8);
  if (IsIntra(pCtx)) {
    RcUpdateIntraComplexity(pCtx);
  } else {
    RcUpdateFrameComplexity(pCtx);
  }
  pRc->iRemainingBits -= pRc->iFrameDqBits;
}

void RcPictureUpdateOff(sVaroEncCtx*, int32_t) {}

bool RcPostSkipHookImpl(sVaroEncCtx*) { return false; }

void RcMbUpdateOff(sVaroEncCtx*, SMB*, int32_t, SSlice*) {}

}  // namespace

int32_t RcQpFromStep(int32_t iStep) {
  if (iStep < 64) return 0;
  return static_cast<int32_t>(6.0 * std::log2(iStep / 100.0) + 4.0 + 0.5);
}

// ---- set-up ----

void VaroRcInitFuncPointers(sVaroEncCtx* pCtx, int32_t iRcMode) {
  SVaroRcFuncs& f = pCtx->sRcFuncs;
  f = SVaroRcFuncs{};
  f.pfRcVGopReplan = RcReplanVGop;
  SVaroFuncPtrList* pList = pCtx->pFuncList;
  switch (iRcMode) {
    case RC_OFF_MODE:
      f.pfRcPictureInit = VaroRcInitPictureFixedQp;
      f.pfRcPictureInfoUpdate = RcPictureUpdateOff;
      pList->pfRcMbStart = VaroRcInitMbFixedQp;
      pList->pfRcMbUpdate = RcMbUpdateOff;
      break;
    case RC_BUFFERBASED_MODE:
      f.pfRcPictureInit = VaroRcInitPictureBufferBased;
      f.pfRcPictureInfoUpdate = RcPictureUpdateOff;
      pList->pfRcMbStart = VaroRcInitMbFixedQp;
      pList->pfRcMbUpdate = RcMbUpdateOff;
      break;
    case RC_TIMESTAMP_MODE:
      f.pfRcPictureInit = VaroRcInitPicture;
      f.pfRcPictureDelayJudge = VaroRcFrameDelayJudgeTimeStamp;
      f.pfRcPictureInfoUpdate = VaroRcUpdatePictureTimeStamp;
      pList->pfRcMbStart = VaroRcInitMb;
      pList->pfRcMbUpdate = VaroRcUpdateMb;
      break;
    default:  // quality, bitrate, bitrate with the post-skip hook, unknown values
      f.pfRcPictureInit = VaroRcInitPicture;
      f.pfRcPictureInfoUpdate = VaroRcUpdatePicture;
      f.pfRcJudgeSkipAtMaxBitrate = RcJudgeSkipAtMaxBitrate;
      f.pfRcSkippedFrame = RcAccountSkippedFrame;
      f.pfRcMaxBitrateWindow = RcUpdateMaxBitrateWindow;
      if (iRcMode == 4) f.pfRcPostSkipHook = RcPostSkipHookImpl;
      pList->pfRcMbStart = VaroRcInitMb;
      pList->pfRcMbUpdate = VaroRcUpdateMb;
      break;
  }
}

int32_t RcInitLayerState(sVaroEncCtx* pCtx) {
  SVaroSvcCodingParam* pParam = pCtx->pSvcParam;
  const int32_t p = pParam->iBitsVaryPercentage;
  for (int32_t d = 0; d < pParam->iSpatialLayerNum; ++d) {
    SVaroSvcRc* pRc = &pCtx->pVaroSvcRc[d];
    const SSpatialLayerConfig& kLayer = pParam->sSpatialLayers[d];
    const int32_t w = kLayer.iVideoWidth, h = kLayer.iVideoHeight;
    const int32_t kiMbW = w / 16;
    pRc->iNumberMbFrame = kiMbW * (h / 16);
    pRc->iRcVaryPercentage = pRc->iRcVaryRatio = p;
    pRc->iBufferFullnessSkip = 0;
    pRc->uiLastTimeStamp = 0;
    pRc->iSkipBufferRatio = 50;
    pRc->iContinualSkipFrames = 0;
    pRc->iSkipFrameNum = 0;
    pRc->bEnableGomQp = 1;
    pRc->iMinQp = pParam->iMinQp;
    pRc->iMaxQp = pParam->iMaxQp;
    pRc->iFrameDeltaQpUpper = 5 - p / 50;
    pRc->iFrameDeltaQpLower = 3 - p / 100;

    int32_t m1, m0;  // rows at p = 0 and at p = 100
    if (pParam->bRcTune4 && kLayer.sSliceArgument.uiSliceNum == 1) {
      if (w < 496) {
        pRc->iSkipQpValue = 24, m1 = 3, m0 = 2;
      } else {
        pRc->iSkipQpValue = 31;
        if (w < 976) m1 = 4, m0 = 4;
        else m1 = 2, m0 = 4;
      }
    } else if (w < 496) {
      pRc->iSkipQpValue = 24, m1 = 1, m0 = 2;
    } else {
      pRc->iSkipQpValue = 31, m1 = 2, m0 = 4;
    }
    const int32_t kiRows = m1 + (m0 - m1) * p / 100;
    pRc->iNumberMbGom = std::max(kiRows * kiMbW, 1);
    pRc->iGomSize = (pRc->iNumberMbFrame + pRc->iNumberMbGom - 1) / pRc->iNumberMbGom;

    const int32_t kiTls = std::max<int32_t>(pParam->sDependencyLayers[d].iHighestTemporalId,
                                            pParam->iDecompositionStages) + 1;
    const uint64_t kuiTlBytes = sizeof(SRcTemporalLayer) * static_cast<uint64_t>(kiTls);
    // The coded picture has whole macroblocks over a partial last row or
    // column, which the GOM-indexed arrays must cover too.
    const int32_t kiCodedMbs = ((w + 15) / 16) * ((h + 15) / 16);
    pRc->iGomCapacity = std::max((kiCodedMbs + pRc->iNumberMbGom - 1) / pRc->iNumberMbGom, 1);
    const uint64_t kuiGom = static_cast<uint64_t>(pRc->iGomCapacity);
    const uint64_t kuiSize = kuiTlBytes + 3 * sizeof(int32_t) * kuiGom;
    uint8_t* pBlock = nullptr;
    if (kuiSize <= 0x7FFFFFFFu) {
      pBlock = static_cast<uint8_t*>(pCtx->pMemAlign->VaroMallocz(static_cast<uint32_t>(kuiSize), kRcBlockTag));
    }
    if (pBlock == nullptr) {
      VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR, "RcInitLayerState(), out of memory for layer %d", d);
      VaroRcFreeMemory(pCtx);
      return 1;
    }
    pRc->pTemporalOverRc = reinterpret_cast<SRcTemporalLayer*>(pBlock);
    pRc->iTemporalLayerCount = kiTls;
    pRc->pGomCost = reinterpret_cast<uint32_t*>(pBlock + kuiTlBytes);
    pRc->pGomCountedMbs = reinterpret_cast<int32_t*>(pBlock + kuiTlBytes + sizeof(int32_t) * kuiGom);
    pRc->pCurrentFrameGomSad = reinterpret_cast<int32_t*>(pBlock + kuiTlBytes + 2 * sizeof(int32_t) * kuiGom);

    const uint32_t kuiSliceMode = kLayer.sSliceArgument.uiSliceMode;
    if (kuiSliceMode == SM_RASTER_SLICE || kuiSliceMode == SM_SIZELIMITED_SLICE) {
      pRc->iNumberMbGom = std::max(pRc->iNumberMbFrame, 1);
    }
  }
  return 0;
}

int32_t VaroRcInitModule(sVaroEncCtx* pCtx, int32_t iRcMode) {
  VaroRcInitFuncPointers(pCtx, iRcMode);
  return RcInitLayerState(pCtx);
}

void VaroRcFreeMemory(sVaroEncCtx* pCtx) {
  if (pCtx->pVaroSvcRc == nullptr || pCtx->pSvcParam == nullptr) return;
  for (int32_t d = 0; d < pCtx->pSvcParam->iSpatialLayerNum; ++d) {
    SVaroSvcRc* pRc = &pCtx->pVaroSvcRc[d];
    if (pRc->pTemporalOverRc != nullptr) pCtx->pMemAlign->VaroFree(pRc->pTemporalOverRc, kRcBlockTag);
    pRc->pTemporalOverRc = nullptr;
    pRc->pGomCost = nullptr;
    pRc->pGomCountedMbs = nullptr;
    pRc->pCurrentFrameGomSad = nullptr;
    pRc->iTemporalLayerCount = 0;
    pRc->iGomCapacity = 0;
  }
}

void RcInitTlWeight(sVaroEncCtx* pCtx) {
  SVaroSvcRc* pRc = CurRc(pCtx);
  const int32_t s = Stages(pCtx);
  const int32_t w = pCtx->pSvcParam->iTLWIdx == 1 ? 1 : 0;
  for (int32_t n = 0; n < pRc->iTemporalLayerCount; ++n) {
    SRcTemporalLayer& tl = pRc->pTemporalOverRc[n];
    const int32_t k = std::min(n, 3);
    tl.iTlayerWeight = n <= s ? kTlWeight[w][s][k] : 0;
    tl.iTlayerWeightAlt = n <= s ? kTlWeightAlt[w][s][k] : 0;
    // One range for every temporal layer when the caller asks for it.
    const int32_t kiRaise = pCtx->pSvcParam->sameMinMaxQpSvc ? 0 : 2 * n;
    tl.iMinQp = Clip3(pRc->iMinQp + kiRaise, 0, 51);
    tl.iMaxQp = Clip3(pRc->iMaxQp + kiRaise, tl.iMinQp, 51);
  }
  const int32_t kiGop = 1 << s;
  for (int32_t k = 0; k < kRcVGopSize; ++k) {
    const int32_t kiPos = k % kiGop;
    int8_t iTl = 0;
    for (int32_t i = 1; i <= s && kiPos != 0; ++i) {
      const int32_t kiStep = kiGop >> (i - 1);
      if (kiPos % kiStep == (kiGop >> i)) {
        iTl = static_cast<int8_t>(i);
        break;
      }
    }
    pRc->iTlOfVGopPos[k] = iTl;
  }
  pRc->iPreviousGopSize = kiGop;
  pRc->iGopNumberInVGop = kRcVGopSize / kiGop;
}

void RcApplyBitrateAndFrameRate(sVaroEncCtx* pCtx) {
  SVaroSvcRc* pRc = CurRc(pCtx);
  const int32_t d = pCtx->uiDependencyId;
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  const float f = kpParam->sDependencyLayers[d].fOutputFrameRate;
  const int32_t b = kpParam->sSpatialLayers[d].iSpatialBitrate;
  const int32_t m = kpParam->sSpatialLayers[d].iMaxSpatialBitrate;
  const int32_t kiOld = pRc->iBitsPerFrame;
  pRc->iBitsPerFrame = f == 0.0f ? b : static_cast<int32_t>((b + f / 2.0f) / f);
  pRc->iMaxBitsPerFrame = f == 0.0f ? m : static_cast<int32_t>((m + f / 2.0f) / f);
  pRc->iBitRate = b;
  pRc->dFrameRate = f;
  const int64_t kiGopBits = static_cast<int64_t>(pRc->iBitsPerFrame) << Stages(pCtx);
  for (int32_t n = 0; n < pRc->iTemporalLayerCount; ++n) {
    SRcTemporalLayer& tl = pRc->pTemporalOverRc[n];
    const int64_t c = tl.iTlayerWeight * kiGopBits;
    tl.iMinBitsTl = static_cast<int32_t>((c * (100 - (100 - pRc->iRcVaryRatio) / 2) + 100000) / 200000);
    tl.iMaxBitsTl = static_cast<int32_t>((c * 150 + 100000) / 200000);
  }
  pRc->iBufferSizeSkip = static_cast<int32_t>((static_cast<int64_t>(pRc->iSkipBufferRatio) * b + 50) / 100);
  pRc->iBufferSizePadding = static_cast<int32_t>((50LL * b + 50) / 100);
  if (kiOld > 1) {
    pRc->iRemainingBits =
        static_cast<int32_t>((static_cast<int64_t>(pRc->iBitsPerFrame) * pRc->iRemainingBits + kiOld / 2) / kiOld);
  }
}

void RcStartVGop(sVaroEncCtx* pCtx) {
  SVaroSvcRc* pRc = CurRc(pCtx);
  // Bits spent over the last group's budget are paid back in this one (at
  // most one group's worth), so a model that keeps under-predicting does not
  // keep the stream over its rate.
  const int64_t kiBudget = static_cast<int64_t>(kRcVGopSize) * pRc->iBitsPerFrame;
  const int64_t kiDebt = std::max<int64_t>(std::min<int64_t>(pRc->iRemainingBits, 0), -kiBudget);
  pRc->iRemainingBits = static_cast<int32_t>(kiBudget + kiDebt);
  pRc->iRemainingWeights = pRc->iGopNumberInVGop * kWeightWhole;
  pRc->iFrameCodedInVGop = 0;
  pRc->iGopIndexInVGop = 0;
  for (int32_t n = 0; n < pRc->iTemporalLayerCount; ++n) pRc->pTemporalOverRc[n].iGopBitsDq = 0;
  pRc->iSkipFrameInVGop = 0;
}

// ---- picture level ----

void VaroRcInitPicture(sVaroEncCtx* pCtx, int64_t iTimeStamp) {
  SVaroSvcRc* pRc = CurRc(pCtx);
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  const int32_t d = pCtx->uiDependencyId;
  const bool kbIntra = IsIntra(pCtx);
  pRc->iContinualSkipFrames = 0;
  if (kbIntra && pRc->iIdrNum == 0) RcResetModels(pCtx);
  const int32_t b = kpParam->sSpatialLayers[d].iSpatialBitrate;
  const float f = kpParam->sDependencyLayers[d].fOutputFrameRate;
  if (b != pRc->iPreviousBitrate || std::fabs(f - pRc->dPreviousFps) > 1e-6) {
    pRc->iPreviousBitrate = b;
    pRc->dPreviousFps = f;
    RcApplyBitrateAndFrameRate(pCtx);
  }
  if (pCtx->uiTemporalId == 0) RcOnTemporalLayerZero(pCtx);
  if (kpParam->iRCMode == RC_TIMESTAMP_MODE) {
    RcAllocateTargetBitsByBuffer(pCtx);
    pRc->uiLastTimeStamp = iTimeStamp;
  } else {
    RcAllocateTargetBits(pCtx);
  }
  pRc->bEnableGomQp = (kpParam->iRCMode == RC_BITRATE_MODE && kbIntra) ? kpParam->bRCFastConverge : 1;
  if (kbIntra) {
    RcDecideIdrQp(pCtx);
  } else {
    RcDecidePictureQp(pCtx);
  }
  pRc->iBitsPerMb = pRc->iNumberMbFrame > 0
                        ? static_cast<int32_t>((static_cast<int64_t>(pRc->iTargetBits) * 100 + pRc->iNumberMbFrame / 2) /
                                               pRc->iNumberMbFrame)
                        : pRc->iTargetBits * 100;
  pRc->bRcEnabled = kpParam->iRCMode != RC_BUFFERBASED_MODE && kpParam->iRCMode != RC_OFF_MODE;
  const int32_t kiSlices = LayerSliceCount(pCtx);
  for (int32_t i = 0; i < kiSlices; ++i) {
    SRcSlicing& s = pCtx->pCurDqLayer->ppSliceInLayer[i]->sSliceRc;
    const int32_t kiCount = s.iSliceMbCount;
    s = SRcSlicing{};
    s.iSliceMbCount = kiCount;
    s.iCalculatedQpSlice = pCtx->iGlobalQp;
  }
  pRc->iAverageFrameQp = 0;
  // GOM costs of the analysis are not carried into the next picture.
  if (pRc->pGomCost != nullptr) std::memset(pRc->pGomCost, 0, sizeof(uint32_t) * static_cast<size_t>(pRc->iGomCapacity));
}

void RcAllocateTargetBits(sVaroEncCtx* pCtx) {
  SVaroSvcRc* pRc = CurRc(pCtx);
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  SRcTemporalLayer* pTl = CurTl(pCtx);
  pRc->iCurrentBitsLevel = 0;
  int32_t w = pTl->iTlayerWeight;
  const bool kbCameraOrScreen = kpParam->iUsageType == 0 || kpParam->iUsageType == 1;
  if (kpParam->bRcTune1 && kbCameraOrScreen) w = pTl->iTlayerWeightAlt;
  const int32_t kiHighest = kpParam->sDependencyLayers[pCtx->uiDependencyId].iHighestTemporalId;
  if (kiHighest == 2 && kpParam->iUsageType == 0) {
    const int32_t kiPos = pRc->iFrameCodedInVGop;
    if (kpParam->bRcTune2) {
      if (kiPos == 1 || kiPos == 5) w -= 150;
      if (kiPos == 3 || kiPos == 7) w += 150;
    }
    if (kpParam->bRcTune3) {
      if (kiPos == 0) w += 100;
      if (kiPos == 4) w -= 100;
    }
  }
  if (IsIntra(pCtx)) {
    pRc->iTargetBits = 4 * pRc->iBitsPerFrame;
    if (pRc->iRemainingBits < 0 && kpParam->bRCFastConverge) pRc->iCurrentBitsLevel = 2;
  } else {
    if (w < pRc->iRemainingWeights) {
      pRc->iTargetBits = static_cast<int32_t>(
          (static_cast<int64_t>(w) * pRc->iRemainingBits + pRc->iRemainingWeights / 2) / pRc->iRemainingWeights);
    } else {
      pRc->iTargetBits = pRc->iRemainingBits;
    }
    if (pRc->iTargetBits <= 0 && kpParam->iRCMode == RC_BITRATE_MODE && !kpParam->bEnableFrameSkip) {
      pRc->iCurrentBitsLevel = 2;
    }
    pRc->iTargetBits = ClipLowWins(pRc->iTargetBits, pTl->iMinBitsTl, pTl->iMaxBitsTl);
  }
  pRc->iRemainingWeights -= w;
}

void RcAllocateTargetBitsByBuffer(sVaroEncCtx* pCtx) {
  SVaroSvcRc* pRc = CurRc(pCtx);
  const SSpatialLayerConfig& kLayer = pCtx->pSvcParam->sSpatialLayers[pCtx->uiDependencyId];
  SRcTemporalLayer* pTl = CurTl(pCtx);
  const int64_t t = pRc->iBufferSizeSkip - pRc->iBufferFullnessSkip;
  const float fr = kLayer.fFrameRate;
  const int32_t b = kLayer.iSpatialBitrate;
  pRc->iCurrentBitsLevel = 0;
  if (t <= 0) {
    pRc->iCurrentBitsLevel = 2;
    pRc->iTargetBits = pTl->iMinBitsTl;
    if (!IsIntra(pCtx)) {
      VaroLog(&pCtx->sLogCtx, VARO_LOG_DEBUG,
              "iMaxTh = %d,pVaroSvcRc->iTargetBits = %d,pVaroSvcRc->iBufferSizeSkip = %d, "
              "pVaroSvcRc->iBufferFullnessSkip= %lld",
              static_cast<int32_t>(t), pRc->iTargetBits, pRc->iBufferSizeSkip,
              static_cast<long long>(pRc->iBufferFullnessSkip));
    }
    return;
  }
  const int32_t kiLower = static_cast<int32_t>(fr >= 8.0f ? static_cast<float>(2 * t) / fr : static_cast<float>(t / 4));
  int32_t iUpper;
  const int32_t kiPerFrame = fr > 0.0f ? static_cast<int32_t>(b / fr) : b;
  if (IsIntra(pCtx)) {
    iUpper = static_cast<int32_t>(3 * t / 4);
    pRc->iTargetBits = fr >= 5.0f ? 4 * kiPerFrame : kiPerFrame;
    VaroLog(&pCtx->sLogCtx, VARO_LOG_DEBUG,
            "iMaxTh = %d,iMinTh = %d,pVaroSvcRc->iTargetBits = %d,pVaroSvcRc->iBufferSizeSkip = %d, "
            "pVaroSvcRc->iBufferFullnessSkip= %lld",
            iUpper, kiLower, pRc->iTargetBits, pRc->iBufferSizeSkip, static_cast<long long>(pRc->iBufferFullnessSkip));
  } else {
    iUpper = static_cast<int32_t>(t / 2);
    pRc->iTargetBits = static_cast<int32_t>(
        ((static_cast<int64_t>(kiPerFrame) << Stages(pCtx)) * pTl->iTlayerWeight + 1000) / 2000);
    VaroLog(&pCtx->sLogCtx, VARO_LOG_DEBUG,
            "iMaxTh = %d,iMinTh = %d,pVaroSvcRc->iTargetBits = %d,pVaroSvcRc->iBufferSizeSkip = %d, "
            "pVaroSvcRc->iBufferFullnessSkip= % lld",
            iUpper, kiLower, pRc->iTargetBits, pRc->iBufferSizeSkip, static_cast<long long>(pRc->iBufferFullnessSkip));
  }
  pRc->iTargetBits = ClipLowWins(pRc->iTargetBits, kiLower, iUpper);
}

void RcDecideIdrQp(sVaroEncCtx* pCtx) {
  SVaroSvcRc* pRc = CurRc(pCtx);
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  const int32_t d = pCtx->uiDependencyId;
  const SSpatialLayerConfig& kLayer = kpParam->sSpatialLayers[d];
  const int32_t w = kLayer.iVideoWidth, h = kLayer.iVideoHeight;
  const double fr = kpParam->sDependencyLayers[d].fOutputFrameRate;
  const double kdBpp = (fr <= 1e-6 || w == 0 || h == 0)
                           ? 0.1
                           : static_cast<double>(kLayer.iSpatialBitrate) / (static_cast<double>(h) * fr * w);
  const int64_t kiPixels = static_cast<int64_t>(w) * h;
  const int32_t c = kiPixels < 28801 ? 0 : (kiPixels < 115201 ? 1 : (kiPixels < 460801 ? 2 : 3));
  int32_t r = 3;
  for (int32_t i = 0; i < 3; ++i) {
    if (kdBpp <= kBppThreshold[c][i]) {
      r = i;
      break;
    }
  }
  int32_t iUpper = Clip3(kIdrBound[r][0], pRc->iMinQp, pRc->iMaxQp);
  int32_t iLower = Clip3(kIdrBound[r][1], pRc->iMinQp, pRc->iMaxQp);
  int32_t iQp;
  if (pRc->iIdrNum == 0) {
    iQp = kIdrQp[c][r];
  } else {
    if (pRc->iIntraMbCount != pRc->iNumberMbFrame && pRc->iIntraMbCount > 0) {
      pRc->iIntraComplexity = pRc->iNumberMbFrame * pRc->iIntraComplexity / pRc->iIntraMbCount;
    }
    const int64_t x = FrameComplexity(pCtx);
    int64_t iRatio =
        pRc->iIntraCmplxMean != 0 ? (100 * x + pRc->iIntraCmplxMean / 2) / pRc->iIntraCmplxMean : 100 * x;
    iRatio = Clip3<int64_t>(iRatio, 80, 120);
    const int64_t kiStep = pRc->iTargetBits != 0
                               ? (iRatio * pRc->iIntraComplexity + 50LL * pRc->iTargetBits) / (100LL * pRc->iTargetBits)
                               : iRatio * pRc->iIntraComplexity;
    pRc->iQStep = static_cast<int32_t>(Clip3<int64_t>(kiStep, 0, INT32_MAX));
    iQp = RcQpFromStep(pRc->iQStep);
  }
  if (kpParam->bRCFastConverge) {
    const SRcTemporalLayer* kpTl = CurTl(pCtx);
    iUpper = kpTl->iMaxQp;
    iLower = kpTl->iMinQp;
    if (pRc->iRemainingBits < 0) iQp = std::max(iQp, pRc->iAverageFrameQp);
  } else if (kpParam->bEnableAdaptiveQuant) {
    const float a = AqMeanOffset(pCtx);
    iQp = static_cast<int32_t>((100.0f * iQp - 100.0f * a + 50.0f) / 100.0f);
  }
  iQp = ClipLowWins(iQp, iLower, iUpper);
  pRc->iInitialQp = pRc->iLastCalculatedQScale = pCtx->iGlobalQp = iQp;
  pRc->iQStep = StepOf(iQp);
  const int32_t kiD = kpParam->bRCFastConverge ? kpParam->iQpFrameDiff : 3;
  pRc->iMinFrameQp = ClipLowWins(iQp - kiD, iLower, iUpper);
  pRc->iMaxFrameQp = ClipLowWins(iQp + kiD, iLower, iUpper);
}

void RcDecidePictureQp(sVaroEncCtx* pCtx) {
  SVaroSvcRc* pRc = CurRc(pCtx);
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  const SRcTemporalLayer* kpTl = CurTl(pCtx);
  const int32_t t = pCtx->uiTemporalId;
  const int32_t kiPrevPos = pRc->iFrameCodedInVGop - 1 < 0 ? kRcVGopSize - 1 : (pRc->iFrameCodedInVGop - 1) % 8;
  const int32_t kiL = pRc->iTlOfVGopPos[kiPrevPos];
  int32_t iDelta = t - kiL;
  if (kiL == 0 && t > 0) ++iDelta;
  if (t == 0 && kiL > 0) --iDelta;
  int32_t iQp;
  if (kpTl->iPFrameNum == 0) {
    iQp = pRc->iInitialQp;
    iDelta = 0;
  } else if (pRc->iCurrentBitsLevel == 2) {
    iQp = pRc->iLastCalculatedQScale + 3;
  } else if (kpParam->bRCFastConverge && kpParam->sSpatialLayers[0].sSliceArgument.uiSliceMode == SM_SINGLE_SLICE) {
    iQp = pRc->iLastCalculatedQScale;
  } else {
    const int64_t x = FrameComplexity(pCtx);
    int64_t iRatio =
        kpTl->iFrameCmplxMean != 0 ? (100 * x + kpTl->iFrameCmplxMean / 2) / kpTl->iFrameCmplxMean : 100 * x;
    iRatio = Clip3<int64_t>(iRatio, 80, 120);
    const int64_t kiStep = pRc->iTargetBits != 0
                               ? (kpTl->iLinearCmplx * iRatio + 50LL * pRc->iTargetBits) / (100LL * pRc->iTargetBits)
                               : kpTl->iLinearCmplx * iRatio;
    pRc->iQStep = static_cast<int32_t>(Clip3<int64_t>(kiStep, 0, INT32_MAX));
    iQp = RcQpFromStep(pRc->iQStep);
    VaroLog(&pCtx->sLogCtx, VARO_LOG_DEBUG,
            "iCmplxRatio = %d,frameComplexity = %lld,iFrameCmplxMean = %lld,iQStep = %d,iLumaQp = %d",
            static_cast<int32_t>(iRatio), static_cast<long long>(x), static_cast<long long>(kpTl->iFrameCmplxMean),
            pRc->iQStep, iQp);
  }
  const int32_t kiLowerW = kpParam->bRCFastConverge ? kpParam->iQpFrameDiff : pRc->iFrameDeltaQpLower;
  const int32_t kiUpperW = kpParam->bRCFastConverge ? kpParam->iQpFrameDiff : pRc->iFrameDeltaQpUpper;
  pRc->iMinFrameQp = ClipLowWins(pRc->iLastCalculatedQScale - kiLowerW + iDelta, kpTl->iMinQp, kpTl->iMaxQp);
  pRc->iMaxFrameQp = ClipLowWins(pRc->iLastCalculatedQScale + kiUpperW + iDelta, kpTl->iMinQp, kpTl->iMaxQp);
  iQp = ClipLowWins(iQp, pRc->iMinFrameQp, pRc->iMaxFrameQp);

  if (kpParam->bEnableAdaptiveQuant && pCtx->pVaa != nullptr) {
    SVaaCalcResult& vaa = pCtx->pVaa->sVaaCalcInfo;
    // The per-macroblock arrays hold iNumberMbFrame entries for the current
    // size, whatever size the last I picture had.
    const size_t kuiMbs = static_cast<size_t>(std::max(pRc->iNumberMbFrame, 0));
    if (kpParam->bEnableMbtree) {
      float m = vaa.fMbtreeQpAverage;
      // Pictures nobody refers to (the highest of several temporal layers)
      // have nothing to propagate; with one layer every picture is referred to.
      if (kpParam->iTemporalLayerNum > 1 && t == kpParam->iTemporalLayerNum - 1) {
        if (vaa.pMbtreeQp != nullptr) std::memset(vaa.pMbtreeQp, 0, sizeof(float) * kuiMbs);
        vaa.fMbtreeQpAverage = 0.0f;
        m = 0.0f;
      }
      pRc->iMinFrameQp = static_cast<int32_t>(Clip3(pRc->iMinFrameQp - m, static_cast<float>(kpTl->iMinQp),
                                                    static_cast<float>(kpTl->iMaxQp)));
      pRc->iMaxFrameQp = static_cast<int32_t>(Clip3(pRc->iMaxFrameQp - m, static_cast<float>(kpTl->iMinQp),
                                                    static_cast<float>(kpTl->iMaxQp)));
      iQp = static_cast<int32_t>((100.0f * iQp - 100.0f * m + 50.0f) / 100.0f);
    }
    if (!kpParam->bRCFastConverge) {
      const float a = AqMeanOffset(pCtx);
      const float kfMin = static_cast<float>(kpTl->iMinQp), kfMax = static_cast<float>(kpTl->iMaxQp);
      if (iQp - a <= kfMax) {
        if (kpParam->iUsageType != 1) {
          pRc->iMinFrameQp = static_cast<int32_t>(Clip3(pRc->iMinFrameQp + a, kfMin, kfMax));
        }
        pRc->iMaxFrameQp = static_cast<int32_t>(Clip3(pRc->iMaxFrameQp - a, kfMin, kfMax));
        iQp = ClipLowWins(static_cast<int32_t>((100.0f * iQp - 100.0f * a + 50.0f) / 100.0f), pRc->iMinFrameQp,
                          pRc->iMaxFrameQp);
      } else {
        if (vaa.pDeltaQp != nullptr) std::memset(vaa.pDeltaQp, 0, sizeof(float) * kuiMbs);
        iQp = ClipLowWins(iQp, pRc->iMinFrameQp, pRc->iMaxFrameQp);
      }
    }
  }
  // The offsets can push a fast-converging QP outside the table.
  iQp = Clip51(iQp);
  pRc->iQStep = StepOf(iQp);
  pRc->iLastCalculatedQScale = iQp;
  pCtx->iGlobalQp = iQp;
}

void VaroRcInitPictureFixedQp(sVaroEncCtx* pCtx, int64_t) {
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  const int32_t d = pCtx->uiDependencyId;
  int32_t iQp = kpParam->sSpatialLayers[d].iDLayerQp;
  if (kpParam->iDecompositionStages != 0) {
    const int32_t t = pCtx->uiTemporalId;
    iQp = Clip3(iQp - kpParam->iDecompositionStages + (t == 0 ? -2 : t), 1, 51);
  }
  if (!IsIntra(pCtx) && kpParam->bEnableAdaptiveQuant) {
    const float a = AqMeanOffset(pCtx);
    iQp = static_cast<int32_t>(
        Clip3((100.0f * iQp - a) / 100.0f, static_cast<float>(kpParam->iMinQp), static_cast<float>(kpParam->iMaxQp)));
  }
  iQp = Clip51(iQp);
  pCtx->iGlobalQp = iQp;
  if (pCtx->pVaroSvcRc != nullptr) CurRc(pCtx)->iAverageFrameQp = iQp;
}

void VaroRcInitPictureBufferBased(sVaroEncCtx* pCtx, int64_t) {
  SVaroSvcRc* pRc = CurRc(pCtx);
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  int32_t iLower = kpParam->iMinQp;
  const int32_t kiScene = pCtx->pVaa != nullptr ? pCtx->pVaa->eSceneChangeIdc : 0;
  if (kiScene == MEDIUM_CHANGED_SCENE) iLower += 1;
  if (kiScene == LARGE_CHANGED_SCENE) iLower += 2;
  pCtx->iGlobalQp += pCtx->bDeliveryFlag ? -1 : 2;
  pCtx->iGlobalQp = Clip51(ClipLowWins(pCtx->iGlobalQp, iLower, kpParam->iMaxQp));
  pRc->iMinFrameQp = pRc->iMaxFrameQp = pRc->iAverageFrameQp = pCtx->iGlobalQp;
}

void VaroRcUpdatePicture(sVaroEncCtx* pCtx, int32_t iLayerSize) {
  SVaroSvcRc* pRc = CurRc(pCtx);
  RcUpdatePictureCommon(pCtx, iLayerSize);
  if (pCtx->pSvcParam->bEnableFrameSkip) RcUpdateSkipBuffer(pCtx);
  if (pCtx->pSvcParam->iPaddingFlag) RcUpdatePaddingBuffer(pCtx);
  ++pRc->iFrameCodedInVGop;
  pCtx->iTemporalLayerBits[pCtx->uiDependencyId % MAX_SPATIAL_LAYER_NUM]
                          [pCtx->uiTemporalId % MAX_TEMPORAL_LAYER_NUM] += pRc->iFrameDqBits;
}

void VaroRcUpdatePictureTimeStamp(sVaroEncCtx* pCtx, int32_t iLayerSize) {
  SVaroSvcRc* pRc = CurRc(pCtx);
  RcUpdatePictureCommon(pCtx, iLayerSize);
  pRc->iBufferFullnessSkip += pRc->iFrameDqBits;
  if (pCtx->pSvcParam->iPaddingFlag) RcUpdatePaddingBuffer(pCtx);
  ++pRc->iFrameCodedInVGop;
}

void RcReplanVGop(sVaroEncCtx* pCtx) {
  if (pCtx->pVaroSvcRc == nullptr || CurRc(pCtx)->pTemporalOverRc == nullptr) return;
  RcStartVGop(pCtx);
  CurRc(pCtx)->iGopIndexInVGop = 1;
  RcAllocateTargetBits(pCtx);
}

void RcTracePicture(sVaroEncCtx* pCtx, int64_t iTimeStamp, int32_t) {
  if (pCtx->pVaroSvcRc == nullptr) return;
  SVaroSvcRc* pRc = CurRc(pCtx);
  pRc->iPredFrameBit = pRc->iPredFrameBit == 0
                           ? pRc->iFrameDqBits
                           : static_cast<int32_t>(0.5 * pRc->iPredFrameBit + 0.5 * pRc->iFrameDqBits);
  VaroLog(&pCtx->sLogCtx, VARO_LOG_DEBUG,
          "[Rc]Layer %d: Frame timestamp = %lld, Frame type = %d, encoding_qp = %d, average qp = %d, max qp = %d, "
          "min qp = %d, index = %d, iTid = %d, used = %d, bitsperframe = %d, target = %d, remainingbits = %d, "
          "skipbuffersize = %d",
          pCtx->uiDependencyId, static_cast<long long>(iTimeStamp), pCtx->eSliceType, pCtx->iGlobalQp,
          pRc->iAverageFrameQp, pRc->iMaxFrameQp, pRc->iMinFrameQp, pRc->iFrameCodedInVGop, pCtx->uiTemporalId,
          pRc->iFrameDqBits, pRc->iBitsPerFrame, pRc->iTargetBits, pRc->iRemainingBits, pRc->iBufferSizeSkip);
}

int64_t RegulateTimeStamp(int64_t iTimeStamp, int64_t iPrevious, double dFrameRate) {
  if (iPrevious < iTimeStamp && (iTimeStamp != 0 || iPrevious == -1)) return iTimeStamp;
  const int64_t kiInterval = dFrameRate > 0.0 ? static_cast<int64_t>(1000.0 / dFrameRate) : 0;
  return iPrevious + kiInterval;
}

// ---- group-of-macroblocks and macroblock level ----

void RcInitSliceInformation(SSlice* pSlice, int32_t iBitsPerMb) {
  SRcSlicing& s = pSlice->sSliceRc;
  s.iStartMbSlice = pSlice->sSliceHeader.iFirstMbInSlice;
  s.iEndMbSlice = s.iStartMbSlice + s.iSliceMbCount - 1;
  s.iTargetBitsSlice = static_cast<int32_t>((static_cast<int64_t>(s.iSliceMbCount) * iBitsPerMb + 50) / 100);
}

void RcAdjustGomQp(sVaroEncCtx* pCtx, SSlice* pSlice) {
  SVaroSvcRc* pRc = CurRc(pCtx);
  SRcSlicing& s = pSlice->sSliceRc;
  const bool kbFast = pCtx->pSvcParam->bRCFastConverge;
  const int64_t kiLeft = static_cast<int64_t>(s.iTargetBitsSlice) - s.iFrameBitsSlice;
  int32_t iQp = s.iCalculatedQpSlice;
  if (kiLeft <= 0) {
    iQp += kbFast ? 8 : 2;
  } else {
    const int64_t kiTargetLeft = kiLeft + s.iGomBitsSlice - s.iGomTargetBits;
    if (kiTargetLeft <= 0) {
      iQp -= 2;
    } else {
      const int64_t r = 10000 * kiLeft / (kiTargetLeft + 1);
      if (r <= 8408) {
        iQp += 2;
      } else if (r <= 9438) {
        iQp += 1;
      } else if (r >= 10601 && !(kbFast && pRc->iCurrentBitsLevel == 2)) {
        iQp -= 1;
      }
    }
  }
  s.iCalculatedQpSlice = ClipLowWins(iQp, pRc->iMinFrameQp, pRc->iMaxFrameQp);
  s.iGomBitsSlice = 0;
}

void RcAllocateGomBits(sVaroEncCtx* pCtx, SSlice* pSlice) {
  SVaroSvcRc* pRc = CurRc(pCtx);
  SRcSlicing& s = pSlice->sSliceRc;
  const int32_t k = s.iComplexityIndexSlice;
  const int32_t kiLast = s.iEndMbSlice / pRc->iNumberMbGom;
  const int64_t kiLeft = static_cast<int64_t>(s.iTargetBitsSlice) - s.iFrameBitsSlice;
  if (kiLeft < 1) {
    s.iGomTargetBits = 0;
    return;
  }
  if (k >= kiLast) {
    s.iGomTargetBits = static_cast<int32_t>(kiLeft);
    return;
  }
  // GOM SADs of the next lower layer when both layers share the GOM layout.
  const SVaroSvcRc* kpSad = pRc;
  const int32_t d = pCtx->uiDependencyId;
  if (d > 0) {
    const SVaroSvcRc* kpLower = &pCtx->pVaroSvcRc[d - 1];
    const SSpatialLayerConfig& kCur = pCtx->pSvcParam->sSpatialLayers[d];
    const SSpatialLayerConfig& kLow = pCtx->pSvcParam->sSpatialLayers[d - 1];
    const int64_t kiCurGoms = static_cast<int64_t>(kCur.iVideoWidth) * kCur.iVideoHeight / pRc->iNumberMbGom;
    const int64_t kiLowGoms = static_cast<int64_t>(kLow.iVideoWidth) * kLow.iVideoHeight / kpLower->iNumberMbGom;
    if (pCtx->uiTemporalId <= pCtx->pSvcParam->iDecompositionStages && kiCurGoms == kiLowGoms &&
        kpLower->pCurrentFrameGomSad != nullptr && kpLower->iGomCapacity == pRc->iGomCapacity) {
      kpSad = kpLower;
    }
  }
  int64_t iSum = 0;
  const int32_t kiEnd = std::min(kiLast, kpSad->iGomCapacity - 1);
  for (int32_t i = k + 1; i <= kiEnd; ++i) iSum += kpSad->pCurrentFrameGomSad[i];
  if (iSum == 0 || k + 1 > kiEnd) {
    s.iGomTargetBits = static_cast<int32_t>((kiLeft + (kiLast - k) / 2) / (kiLast - k));
  } else {
    s.iGomTargetBits = static_cast<int32_t>((kiLeft * kpSad->pCurrentFrameGomSad[k + 1] + iSum / 2) / iSum);
  }
}

void VaroRcInitMb(sVaroEncCtx* pCtx, SMB* pCurMb, SSlice* pSlice) {
  SVaroSvcRc* pRc = CurRc(pCtx);
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  SRcSlicing& s = pSlice->sSliceRc;
  s.iBsPosSlice = pCtx->pFuncList->pfGetWriterBitPos(pSlice);
  if (pRc->bEnableGomQp == 0) {
    SetMbQp(pCtx, pCurMb, pCtx->iGlobalQp);
    return;
  }
  const int32_t kiMb = pCurMb->iMbXY;
  if (kiMb == s.iStartMbSlice) {
    // GOM indexes count in the picture, like the GOM SADs and the slice's
    // last GOM, and a slice may start inside a GOM: it gets its target
    // there rather than none until the next GOM starts.
    s.iComplexityIndexSlice = kiMb / pRc->iNumberMbGom;
    RcAllocateGomBits(pCtx, pSlice);
  } else if (kiMb % pRc->iNumberMbGom == 0) {
    ++s.iComplexityIndexSlice;
    RcAdjustGomQp(pCtx, pSlice);
    RcAllocateGomBits(pCtx, pSlice);
  }
  const int32_t q0 = s.iCalculatedQpSlice;
  int32_t iQp = q0;
  const SVaaCalcResult* kpVaa = pCtx->pVaa != nullptr ? &pCtx->pVaa->sVaaCalcInfo : nullptr;
  if (kpParam->bRCFastConverge) {
    const SVaroPicParamSet* kpPps = pSlice->sSliceHeader.pPps;
    const int32_t kiSliceQp = (kpPps != nullptr ? kpPps->iPicInitQp : 26) + pSlice->sSliceHeader.iSliceQpDelta;
    iQp = Clip3(q0, kiSliceQp - 26, kiSliceQp + 25);
  } else if (kpParam->bEnableAdaptiveQuant && kpVaa != nullptr && kpVaa->pDeltaQp != nullptr) {
    if (kpParam->bEnableMbtree && kpVaa->pMbtreeQp != nullptr) {
      const SRcTemporalLayer* kpTl = CurTl(pCtx);
      const float t = kpVaa->pMbtreeQp[kiMb];
      const float kfMin = static_cast<float>(kpTl->iMinQp), kfMax = static_cast<float>(kpTl->iMaxQp);
      const float lo = ClipLowWins(pRc->iMinFrameQp + t, kfMin, kfMax);
      const float hi = ClipLowWins(pRc->iMaxFrameQp + t, kfMin, kfMax);
      const float v = ClipLowWins(t + q0 + kpVaa->pDeltaQp[kiMb], static_cast<float>(static_cast<int32_t>(lo)),
                                  static_cast<float>(static_cast<int32_t>(hi)));
      iQp = static_cast<int8_t>(static_cast<int32_t>(v));
    } else {
      const float v = ClipLowWins(q0 + kpVaa->pDeltaQp[kiMb], static_cast<float>(pRc->iMinFrameQp),
                                  static_cast<float>(pRc->iMaxFrameQp));
      iQp = static_cast<int8_t>(static_cast<int32_t>(v));
    }
  }
  SetMbQp(pCtx, pCurMb, iQp);
}

void VaroRcUpdateMb(sVaroEncCtx* pCtx, SMB* pCurMb, int32_t, SSlice* pSlice) {
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  SRcSlicing& s = pSlice->sSliceRc;
  const int32_t kiBits = pCtx->pFuncList->pfGetWriterBitPos(pSlice) - s.iBsPosSlice;
  s.iFrameBitsSlice += kiBits;
  s.iGomBitsSlice += kiBits;
  // The luma cost per GOM is not kept: nothing reads it, and slices coded at
  // the same time would share its entries.
  const bool kbAq = kpParam->bEnableAdaptiveQuant && !kpParam->bRCFastConverge;
  if (kbAq ? kiBits >= 0 : kiBits >= 1) {
    s.iTotalQpSlice += pCurMb->uiLumaQp;
    ++s.iTotalMbSlice;
  }
  const uint32_t kuiType = pCurMb->uiMbType;
  const SDqLayer* kpLayer = pCtx->pCurDqLayer;
  const bool kbIbc = kpLayer != nullptr && kpLayer->pRefPic != nullptr && kpLayer->pRefPic == kpLayer->pDecPic;
  if ((kuiType & MB_TYPE_INTER_MASK) == 0 || kbIbc) {
    ++s.iIntraMbSlice;
    return;
  }
  const int32_t x = pCurMb->sMv != nullptr ? pCurMb->sMv[0].iMvX : 0;
  const int32_t y = pCurMb->sMv != nullptr ? pCurMb->sMv[0].iMvY : 0;
  if (x != 0 && y != 0) {
    ++s.iComplexMotionMbSlice;
  } else if ((kuiType & (MB_TYPE_16x16 | MB_TYPE_SKIP)) != 0) {
    if (x == 0 && y == 0) {
      ++s.iStillMbSlice;
    } else if (std::abs(x) > 200 || std::abs(y) > 200) {
      ++s.iFarMotionMbSlice;
    }
  }
}

void VaroRcInitMbFixedQp(sVaroEncCtx* pCtx, SMB* pCurMb, SSlice* pSlice) {
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  pSlice->sSliceRc.iBsPosSlice = pCtx->pFuncList->pfGetWriterBitPos(pSlice);
  int32_t iQp = pCtx->iGlobalQp;
  const float* kpTexture = pCtx->pVaa != nullptr ? pCtx->pVaa->sAdaptiveQuantParam.pMotionTextureIndexToDeltaQp : nullptr;
  if (!IsIntra(pCtx) && kpParam->bEnableAdaptiveQuant && kpTexture != nullptr) {
    const float v = Clip3(pCtx->iGlobalQp + kpTexture[pCurMb->iMbXY], static_cast<float>(kpParam->iMinQp),
                          static_cast<float>(kpParam->iMaxQp));
    iQp = static_cast<int8_t>(static_cast<int32_t>(v));
  }
  SetMbQp(pCtx, pCurMb, iQp);
}

// ---- frame skipping, padding, maximum-bitrate windows ----

void RcUpdatePaddingBuffer(sVaroEncCtx* pCtx) {
  SVaroSvcRc* pRc = CurRc(pCtx);
  const int64_t x = static_cast<int64_t>(pRc->iFrameDqBits) - pRc->iBitsPerFrame + pRc->iBufferFullnessPadding;
  const int64_t kiThreshold = (50 - 5LL * pRc->iBufferSizePadding) / 100;
  if (x >= kiThreshold) {
    pRc->iBufferFullnessPadding = static_cast<int32_t>(x);
    pRc->iPaddingSize = 0;
  } else {
    pRc->iPaddingSize = static_cast<int32_t>(-x / 8);
    pRc->iBufferFullnessPadding = 0;
  }
}

void RcUpdateSkipBuffer(sVaroEncCtx* pCtx) {
  SVaroSvcRc* pRc = CurRc(pCtx);
  const int64_t f = pRc->iBufferFullnessSkip + pRc->iFrameDqBits - pRc->iBitsPerFrame;
  pRc->iBufferMaxBRFullness[0] += pRc->iFrameDqBits - pRc->iMaxBitsPerFrame;
  pRc->iBufferMaxBRFullness[1] += pRc->iFrameDqBits - pRc->iMaxBitsPerFrame;
  pRc->iBufferFullnessSkip = std::max<int64_t>(f, 0);
  VaroLog(&pCtx->sLogCtx, VARO_LOG_DEBUG, "[Rc] bits in buffer = %lld, bits in Max bitrate buffer = %lld",
          static_cast<long long>(pRc->iBufferFullnessSkip), static_cast<long long>(pRc->iBufferMaxBRFullness[0]));
  int64_t v = 0;
  for (int32_t k = pRc->iFrameCodedInVGop + 1; k < kRcVGopSize; ++k) {
    if (k < 0) continue;
    const int32_t n = std::min<int32_t>(pRc->iTlOfVGopPos[k], pRc->iTemporalLayerCount - 1);
    v += pRc->pTemporalOverRc[n].iMinBitsTl;
  }
  const double kdInc =
      pRc->iBitsPerFrame != 0 ? (v - pRc->iRemainingBits) * 100.0 / (8.0 * pRc->iBitsPerFrame) - 5.0 : 0.0;
  if ((pRc->iBufferFullnessSkip > pRc->iBufferSizeSkip && pRc->iAverageFrameQp > pRc->iSkipQpValue) ||
      kdInc > pRc->iRcVaryPercentage) {
    pRc->bSkipFlag = true;
  }
  VaroLog(&pCtx->sLogCtx, VARO_LOG_DEBUG, "[Rc] VBV_Skip,dIncPercent = %f,iRcVaryPercentage = %d,pVaroSvcRc->bSkipFlag = %d",
          kdInc, pRc->iRcVaryPercentage, pRc->bSkipFlag ? 1 : 0);
}

bool VaroRcJudgeFrameSkip(sVaroEncCtx* pCtx, int32_t iSpatialNum, int32_t iDid, int64_t iTimeStamp) {
  if (pCtx->pVaroSvcRc == nullptr) return false;
  const SVaroRcFuncs& f = pCtx->sRcFuncs;
  auto Judge = [&](int32_t d) {
    SVaroSvcRc* pRc = &pCtx->pVaroSvcRc[d];
    if (pRc->pTemporalOverRc == nullptr) return false;
    if (f.pfRcPictureDelayJudge != nullptr) f.pfRcPictureDelayJudge(pCtx, iTimeStamp, d);
    if (pRc->bSkipFlag) return true;
    if (f.pfRcJudgeSkipAtMaxBitrate != nullptr && pCtx->pSvcParam->sSpatialLayers[d].iMaxSpatialBitrate != 0) {
      f.pfRcJudgeSkipAtMaxBitrate(pCtx, iTimeStamp, d);
      return pRc->bSkipFlag;
    }
    return false;
  };
  auto MarkSkipped = [&](int32_t d) {
    SVaroSvcRc* pRc = &pCtx->pVaroSvcRc[d];
    pRc->uiLastTimeStamp = iTimeStamp;
    pRc->bSkipFlag = false;
    ++pRc->iContinualSkipFrames;
  };
  if (!pCtx->pSvcParam->bSimulcastAVC) {
    for (int32_t i = 0; i < iSpatialNum; ++i) {
      if (Judge(pCtx->sSpatialIndexMap[i].iDid)) {
        for (int32_t j = 0; j < iSpatialNum; ++j) MarkSkipped(pCtx->sSpatialIndexMap[j].iDid);
        return true;
      }
    }
    return false;
  }
  if (Judge(iDid)) {
    MarkSkipped(iDid);
    return true;
  }
  return false;
}

void RcAccountSkippedFrame(sVaroEncCtx* pCtx, int32_t iDid) {
  SVaroSvcRc* pRc = &pCtx->pVaroSvcRc[iDid];
  pRc->iBufferFullnessSkip -= pRc->iBitsPerFrame;
  pRc->iBufferMaxBRFullness[0] -= pRc->iMaxBitsPerFrame;
  pRc->iBufferMaxBRFullness[1] -= pRc->iMaxBitsPerFrame;
  VaroLog(&pCtx->sLogCtx, VARO_LOG_DEBUG, "[Rc] iDid = %d,bits in buffer = %lld, bits in Max bitrate buffer = %lld",
          iDid, static_cast<long long>(pRc->iBufferFullnessSkip), static_cast<long long>(pRc->iBufferMaxBRFullness[0]));
  pRc->iBufferFullnessSkip = std::max<int64_t>(pRc->iBufferFullnessSkip, 0);
  pRc->iRemainingBits += pRc->iBitsPerFrame;
  ++pRc->iSkipFrameNum;
  ++pRc->iSkipFrameInVGop;
  if (pRc->iContinualSkipFrames % 3 == 0) {
    VaroLog(&pCtx->sLogCtx, VARO_LOG_WARNING, "[Rc] iDid = %d,iContinualSkipFrames(%d) is large", iDid,
            pRc->iContinualSkipFrames);
  }
}

void RcJudgeSkipAtMaxBitrate(sVaroEncCtx* pCtx, int64_t, int32_t iDid) {
  if (!pCtx->pSvcParam->bEnableFrameSkip) return;
  SVaroSvcRc* pRc = &pCtx->pVaroSvcRc[iDid];
  const int64_t b = pRc->iBitsPerFrame, mb = pRc->iMaxBitsPerFrame;
  const int64_t m = pCtx->pSvcParam->sSpatialLayers[iDid].iMaxSpatialBitrate;
  const int64_t e = pRc->iBufferMaxBRFullness[0], o = pRc->iBufferMaxBRFullness[1];
  const int64_t kiNt = (b == 0 ? pRc->iBufferFullnessSkip + 1 : (pRc->iBufferFullnessSkip + b / 2) / b + 1) / 2;
  const int64_t kiNm = (std::max<int64_t>(mb == 0 ? e : (e + mb / 2) / mb, 0) + 1) / 2;
  const int64_t a = ((kWindowMs - pCtx->iCheckWindowInterval) * m + 500) / 1000;
  const int64_t a2 = ((kWindowMs - pCtx->iCheckWindowIntervalShift) * m + 500) / 1000;
  const int64_t c = pRc->iContinualSkipFrames;
  pRc->bSkipFlag = (c <= kiNt && pRc->iBufferFullnessSkip > pRc->iBufferSizeSkip) ||
                   (c <= kiNm && pCtx->iCheckWindowInterval > kHalfWindowMs && e + pRc->iPredFrameBit > a) ||
                   (pCtx->iCheckWindowInterval > kHalfWindowMs && pRc->bOddWindowOverflow &&
                    mb + e + pRc->iPredFrameBit - a > 0) ||
                   (pCtx->iCheckWindowIntervalShift > kHalfWindowMs && pRc->bEvenWindowOverflow &&
                    mb + o + pRc->iPredFrameBit - a2 > 0);
}

void RcUpdateMaxBitrateWindow(sVaroEncCtx* pCtx, int32_t iSpatialNum, int64_t iTimeStamp) {
  if (pCtx->pVaroSvcRc == nullptr) return;
  if (!pCtx->bCheckWindowStatusRefreshFlag) {
    pCtx->iCheckWindowStartTs = pCtx->iCheckWindowCurrentTs = iTimeStamp;
    pCtx->bCheckWindowStatusRefreshFlag = true;
    for (int32_t i = 0; i < iSpatialNum; ++i) {
      SVaroSvcRc* pRc = &pCtx->pVaroSvcRc[pCtx->sSpatialIndexMap[i].iDid];
      pRc->iBufferFullnessSkip = 0;
      pRc->iBufferMaxBRFullness[0] = pRc->iBufferMaxBRFullness[1] = 0;
      pRc->bOddWindowOverflow = pRc->bEvenWindowOverflow = false;
    }
  } else {
    pCtx->iCheckWindowCurrentTs = iTimeStamp;
  }
  pCtx->iCheckWindowInterval = static_cast<int32_t>(pCtx->iCheckWindowCurrentTs - pCtx->iCheckWindowStartTs);
  if (pCtx->iCheckWindowInterval >= kHalfWindowMs && !pCtx->bCheckWindowShiftResetFlag) {
    pCtx->bCheckWindowShiftResetFlag = true;
    for (int32_t i = 0; i < iSpatialNum; ++i) {
      SVaroSvcRc* pRc = &pCtx->pVaroSvcRc[pCtx->sSpatialIndexMap[i].iDid];
      pRc->bOddWindowOverflow = pRc->iBufferMaxBRFullness[1] > 0 &&
                                pRc->iBufferMaxBRFullness[1] != pRc->iBufferMaxBRFullness[0];
      pRc->iBufferMaxBRFullness[1] = 0;
    }
  }
  pCtx->iCheckWindowIntervalShift = pCtx->iCheckWindowInterval >= kHalfWindowMs
                                        ? pCtx->iCheckWindowInterval - kHalfWindowMs
                                        : pCtx->iCheckWindowInterval + kHalfWindowMs;
  if (pCtx->iCheckWindowInterval >= kWindowMs || pCtx->iCheckWindowInterval == 0) {
    pCtx->iCheckWindowStartTs = pCtx->iCheckWindowCurrentTs;
    pCtx->iCheckWindowInterval = 0;
    pCtx->bCheckWindowShiftResetFlag = false;
    for (int32_t i = 0; i < iSpatialNum; ++i) {
      SVaroSvcRc* pRc = &pCtx->pVaroSvcRc[pCtx->sSpatialIndexMap[i].iDid];
      pRc->bEvenWindowOverflow = pRc->iBufferMaxBRFullness[0] > 0;
      pRc->iBufferMaxBRFullness[0] = 0;
    }
  }
}

void VaroRcFrameDelayJudgeTimeStamp(sVaroEncCtx* pCtx, int64_t iTimeStamp, int32_t iDid) {
  SVaroSvcRc* pRc = &pCtx->pVaroSvcRc[iDid];
  const SSpatialLayerConfig& kLayer = pCtx->pSvcParam->sSpatialLayers[iDid];
  const int64_t b = kLayer.iSpatialBitrate;
  const float fr = kLayer.fFrameRate;
  int64_t i = pRc->uiLastTimeStamp == 0 ? 0 : iTimeStamp - pRc->uiLastTimeStamp;
  if (i < 0 || i > 1000) {
    i = fr > 0.0f ? static_cast<int64_t>(1000.0f / fr) : 0;
    pRc->uiLastTimeStamp = iTimeStamp - i;
  }
  const int64_t kiSent = std::max<int64_t>(static_cast<int64_t>(i * b * 0.001 + 0.5), 0);
  pRc->iBufferSizeSkip = static_cast<int32_t>((pRc->iSkipBufferRatio * b + 50) / 100);
  pRc->iBufferSizePadding = static_cast<int32_t>((50 * b + 50) / 100);
  pRc->iBufferFullnessSkip = std::max<int64_t>(pRc->iBufferFullnessSkip - kiSent, -(b / 4));
  if (pCtx->pSvcParam->bEnableFrameSkip) {
    pRc->bSkipFlag = pRc->iBufferFullnessSkip >= pRc->iBufferSizeSkip;
    if (pRc->bSkipFlag) {
      ++pRc->iSkipFrameNum;
      pRc->uiLastTimeStamp = iTimeStamp;
    }
  }
  VaroLog(&pCtx->sLogCtx, VARO_LOG_DEBUG,
          "VaroRcFrameDelayJudgeTimeStamp iDidIdx = %d,iSkipFrameNum = %d,buffer = %lld,threadhold = %d,bitrate = "
          "%d,iSentBits = %d,lasttimestamp = %lld,timestamp=%lld",
          iDid, pRc->iSkipFrameNum, static_cast<long long>(pRc->iBufferFullnessSkip), pRc->iBufferSizeSkip,
          static_cast<int32_t>(b), static_cast<int32_t>(kiSent), static_cast<long long>(pRc->uiLastTimeStamp),
          static_cast<long long>(iTimeStamp));
}

int32_t RcContinualSkipCount(const sVaroEncCtx* pCtx, int32_t iDid) {
  return pCtx->pVaroSvcRc != nullptr ? pCtx->pVaroSvcRc[iDid].iContinualSkipFrames : 0;
}

// ---- the loop's entry points ----

void VaroRcPictureInit(sVaroEncCtx* pCtx, int64_t iTimeStamp) {
  const bool kbReady = pCtx->pVaroSvcRc != nullptr && CurRc(pCtx)->pTemporalOverRc != nullptr;
  if (pCtx->sRcFuncs.pfRcPictureInit != nullptr && (kbReady || pCtx->sRcFuncs.pfRcPictureInit == VaroRcInitPictureFixedQp)) {
    pCtx->sRcFuncs.pfRcPictureInit(pCtx, iTimeStamp);
  } else {
    VaroRcInitPictureFixedQp(pCtx, iTimeStamp);
  }
}

void VaroRcPictureUpdate(sVaroEncCtx* pCtx, int32_t iLayerSize) {
  if (pCtx->pVaroSvcRc == nullptr || CurRc(pCtx)->pTemporalOverRc == nullptr) return;
  if (pCtx->sRcFuncs.pfRcPictureInfoUpdate != nullptr) pCtx->sRcFuncs.pfRcPictureInfoUpdate(pCtx, iLayerSize);
}

void VaroRcSkippedFrame(sVaroEncCtx* pCtx, int32_t iDid) {
  if (pCtx->pVaroSvcRc == nullptr || pCtx->pVaroSvcRc[iDid].pTemporalOverRc == nullptr) return;
  if (pCtx->sRcFuncs.pfRcSkippedFrame != nullptr) pCtx->sRcFuncs.pfRcSkippedFrame(pCtx, iDid);
}

void VaroRcMaxBitrateWindow(sVaroEncCtx* pCtx, int32_t iSpatialNum, int64_t iTimeStamp) {
  if (pCtx->sRcFuncs.pfRcMaxBitrateWindow != nullptr) pCtx->sRcFuncs.pfRcMaxBitrateWindow(pCtx, iSpatialNum, iTimeStamp);
}

bool VaroRcPostSkip(sVaroEncCtx* pCtx) {
  return pCtx->sRcFuncs.pfRcPostSkipHook != nullptr && pCtx->sRcFuncs.pfRcPostSkipHook(pCtx);
}

void VaroRcVGopReplan(sVaroEncCtx* pCtx) {
  if (pCtx->sRcFuncs.pfRcVGopReplan != nullptr) pCtx->sRcFuncs.pfRcVGopReplan(pCtx);
}

}  // namespace VaroEnc
