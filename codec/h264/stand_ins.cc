#include "codec/h264/stand_ins.h"

#include <algorithm>
#include <new>

#include "codec/h264/common/dispatch_registry.h"
#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder/md.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/input_picture.h"

namespace VaroEnc {

// ---- rate control ----

int32_t VaroRcInitModule(sVaroEncCtx* pCtx, int32_t iRcMode) {
  if (iRcMode != RC_OFF_MODE) {
    VaroLog(&pCtx->sLogCtx, VARO_LOG_WARNING,
            "VaroRcInitModule(), rate control mode %d not available, coding with fixed QP", iRcMode);
    pCtx->pSvcParam->iRCMode = RC_OFF_MODE;
  }
  VaroRcInitFuncPointers(pCtx, RC_OFF_MODE);
  return 0;
}

namespace {

// Fixed QP: the slice's QP, and the writer position at the macroblock start.
void RcMbStartFixedQp(sVaroEncCtx* pCtx, SMB* pCurMb, SSlice* pSlice) {
  VaroInitMbQp(pCtx->pCurDqLayer, pSlice, pCurMb, &pSlice->sMbCache);
  pSlice->sSliceRc.iBsPosSlice = pCtx->pFuncList->pfGetWriterBitPos(pSlice);
}

void RcMbUpdateOff(sVaroEncCtx*, SMB*, int32_t, SSlice*) {}

}  // namespace

void VaroRcInitFuncPointers(sVaroEncCtx* pCtx, int32_t) {
  pCtx->pFuncList->pfRcMbStart = RcMbStartFixedQp;
  pCtx->pFuncList->pfRcMbUpdate = RcMbUpdateOff;
}

void VaroRcFreeMemory(sVaroEncCtx*) {}

void VaroRcPictureInit(sVaroEncCtx* pCtx) {
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  int32_t iQp = kpParam->sSpatialLayers[pCtx->uiDependencyId].iDLayerQp;
  if (kpParam->iDecompositionStages != 0) {
    const int32_t t = pCtx->uiTemporalId;
    iQp = iQp - kpParam->iDecompositionStages + (t == 0 ? -2 : t);
    iQp = iQp < 1 ? 1 : (iQp > 51 ? 51 : iQp);
  }
  pCtx->iGlobalQp = iQp < 0 ? 0 : (iQp > 51 ? 51 : iQp);
}

// ---- reference strategy ----

namespace {

class CVaroReferenceIntraOnly : public IVaroReferenceStrategy {
 public:
  bool BuildRefList(const int32_t) override {
    sVaroEncCtx* pCtx = m_pEncoderCtx;
    pCtx->iNumRef0 = 0;
    pCtx->pRefList0[0] = nullptr;
    SRefList* pList = pCtx->ppRefPicListExt[pCtx->uiDependencyId];
    pList->pNextBuffer = pList->pRef[0];
    return pCtx->eSliceType == I_SLICE;
  }
  void MarkPic() override {}
  bool UpdateRefList() override {
    sVaroEncCtx* pCtx = m_pEncoderCtx;
    if (pCtx->ppRefPicListExt == nullptr || pCtx->pCurDqLayer == nullptr) return false;
    SRefList* pList = pCtx->ppRefPicListExt[pCtx->uiDependencyId];
    if (pList == nullptr || pList->pRef[0] == nullptr) return false;
    FinishUpdateRefList();
    return true;
  }
  void FinishUpdateRefList() override {
    sVaroEncCtx* pCtx = m_pEncoderCtx;
    SRefList* pList = pCtx->ppRefPicListExt[pCtx->uiDependencyId];
    UnrefPicture(pList->pRef[0]);
    pList->pNextBuffer = pList->pRef[0];
  }
  void AfterBuildRefList() override {}
};

}  // namespace

IVaroReferenceStrategy* CreateReferenceStrategy(sVaroEncCtx* pCtx, int32_t, bool) {
  if (VaroCommon::CMemoryAlign::TakeInjectedFailureForTesting("IVaroReferenceStrategy")) return nullptr;
  IVaroReferenceStrategy* pStrategy = new (std::nothrow) CVaroReferenceIntraOnly();
  if (pStrategy != nullptr) pStrategy->Init(pCtx);
  return pStrategy;
}

// ---- pre-processor ----

CVaroPreProcess* CVaroPreProcess::CreatePreProcess(sVaroEncCtx* pCtx) {
  if (VaroCommon::CMemoryAlign::TakeInjectedFailureForTesting("CVaroPreProcess")) return nullptr;
  return new (std::nothrow) CVaroPreProcess(pCtx);
}

int32_t CVaroPreProcess::AllocSpatialPictures(sVaroEncCtx* pCtx, SVaroSvcCodingParam* pParam) {
  for (int32_t d = 0; d < pParam->iSpatialLayerNum && d < MAX_SPATIAL_LAYER_NUM; ++d) {
    const SSpatialLayerConfig& kLayer = pParam->sSpatialLayers[d];
    m_pSrcPic[d] = AllocPicture(pCtx->pMemAlign, kLayer.iVideoWidth, kLayer.iVideoHeight, false, 0, false);
    if (m_pSrcPic[d] == nullptr) {
      FreeSpatialPictures(pCtx);
      return 1;
    }
  }
  return 0;
}

void CVaroPreProcess::FreeSpatialPictures(sVaroEncCtx* pCtx) {
  for (SPicture*& pPic : m_pSrcPic) FreePicture(pCtx->pMemAlign, &pPic);
}

int32_t CVaroPreProcess::BuildSpatialPicList(sVaroEncCtx* pCtx, const SSourcePicture* kpSrcPic) {
  SVaroSvcCodingParam* pParam = pCtx->pSvcParam;
  const int32_t kiTop = pParam->iSpatialLayerNum - 1;
  if (pParam->uiIntraPeriod != 0) {
    pCtx->pVaa->bIdrPeriodFlag =
        pParam->sDependencyLayers[kiTop].iFrameIndex + 1 >= static_cast<int32_t>(pParam->uiIntraPeriod);
    if (pCtx->pVaa->bIdrPeriodFlag) {
      VaroLog(&pCtx->sLogCtx, VARO_LOG_DEBUG, "pSvcParam->uiIntraPeriod=%d, pCtx->pVaa->bIdrPeriodFlag=%d",
              pParam->uiIntraPeriod, 1);
    }
  }
  for (int32_t d = 0; d <= kiTop; ++d) {
    if (m_pSrcPic[d] == nullptr) return -1;
    const SSpatialLayerConfig& kLayer = pParam->sSpatialLayers[d];
    const int32_t kiWidth = d == kiTop ? pParam->sInputRect.iWidth : kLayer.iVideoWidth;
    const int32_t kiHeight = d == kiTop ? pParam->sInputRect.iHeight : kLayer.iVideoHeight;
    CopyInputPicture(kpSrcPic, pParam->sInputRect, m_pSrcPic[d], std::min(kiWidth, kLayer.iVideoWidth),
                     std::min(kiHeight, kLayer.iVideoHeight));
    pCtx->sSpatialIndexMap[d].pSrc = m_pSrcPic[d];
    pCtx->sSpatialIndexMap[d].iDid = d;
  }
  return kiTop + 1;
}

// ---- slice threading ----

int32_t RequestMtResource(sVaroEncCtx**, SVaroSvcCodingParam*, int32_t, int32_t, bool) { return 1; }

void ReleaseMtResource(sVaroEncCtx**) {}

// ---- screen feature search ----

bool VaroFmeSwitchFlag(const SDqLayer*) { return false; }

uint8_t* VaroFmeGoodFrameCount(SDqLayer*) { return nullptr; }

void VaroResetMeThresholdsForIbc(sVaroEncCtx*) {}

// ---- inter decision, CABAC trial coding, trellis ----

PInterMdFunc VaroInterMdOf(bool) { return nullptr; }

int32_t VaroTrialResidualBits(sVaroEncCtx*, SSlice*, SMB*, int32_t, int32_t) { return 0; }

int32_t VaroTrellisQuantBlock(sVaroEncCtx* pCtx, SSlice*, int16_t* pCoeff, const uint16_t* pMF, const uint16_t* pFF,
                              int32_t, int32_t, int32_t, int32_t iCount) {
  SVaroFuncPtrList* f = pCtx->pFuncList;
  if (iCount == 64) return f->pfQuantization8x8(pCoeff, pMF, pFF) != 0 ? 1 : 0;
  f->pfQuantization4x4(pCoeff, pFF, pMF);
  return f->pfGetNoneZeroCount(pCoeff) != 0 ? 1 : 0;
}

// ---- dispatch initialisers of the coding layer ----

void VaroInitMeFunc(SVaroFuncPtrList* pFuncList, uint32_t, bool bScreenContent) {
  VARO_INSTALL(pFuncList->pfMeFrameEndHook, "pfMeFrameEndHook", nullptr);
  VARO_INSTALL(pFuncList->pfCheckCandidateMv, "pfCheckCandidateMv", nullptr);
  // Camera content: no search installed uses the line-search and feature
  // kernels, so they stay empty; screen content gets them with its search.
  (void)bScreenContent;
  VARO_INSTALL(pFuncList->pfLineSearch[0], "pfLineSearch[0]", nullptr);
  VARO_INSTALL(pFuncList->pfLineSearch[1], "pfLineSearch[1]", nullptr);
  VARO_INSTALL(pFuncList->pfLineSadOf8Positions[0], "pfLineSadOf8Positions[0]", nullptr);
  VARO_INSTALL(pFuncList->pfLineSadOf8Positions[1], "pfLineSadOf8Positions[1]", nullptr);
  VARO_INSTALL(pFuncList->pfSumOfBlockOfFrame[0], "pfSumOfBlockOfFrame[0]", nullptr);
  VARO_INSTALL(pFuncList->pfSumOfBlockOfFrame[1], "pfSumOfBlockOfFrame[1]", nullptr);
  VARO_INSTALL(pFuncList->pfSumOfSingleBlock[0], "pfSumOfSingleBlock[0]", nullptr);
  VARO_INSTALL(pFuncList->pfSumOfSingleBlock[1], "pfSumOfSingleBlock[1]", nullptr);
  VARO_INSTALL(pFuncList->pfInitializeHashforFeature, "pfInitializeHashforFeature", nullptr);
  VARO_INSTALL(pFuncList->pfFillQpelLocationByFeatureValue, "pfFillQpelLocationByFeatureValue", nullptr);
}

void VaroInitSCDPskipFunc(SVaroFuncPtrList* pFuncList, bool) {
  VARO_INSTALL(pFuncList->pfStaticSkipDecision, "pfStaticSkipDecision", nullptr);
}

void InitFillNeighborCacheInterFunc(SVaroFuncPtrList* pFuncList, bool) {
  VARO_INSTALL(pFuncList->pfFillNeighborCacheInter, "pfFillNeighborCacheInter", nullptr);
}

}  // namespace VaroEnc
