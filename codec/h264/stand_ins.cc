#include "codec/h264/stand_ins.h"

#include <new>

#include "codec/h264/common/dispatch_registry.h"
#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder_context.h"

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

void VaroRcInitFuncPointers(sVaroEncCtx*, int32_t) {}

void VaroRcFreeMemory(sVaroEncCtx*) {}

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

int32_t CVaroPreProcess::AllocSpatialPictures(sVaroEncCtx*, SVaroSvcCodingParam*) { return 0; }

void CVaroPreProcess::FreeSpatialPictures(sVaroEncCtx*) {}

// ---- slice threading ----

int32_t RequestMtResource(sVaroEncCtx**, SVaroSvcCodingParam*, int32_t, int32_t, bool) { return 1; }

void ReleaseMtResource(sVaroEncCtx**) {}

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

void InitBackgroundFuncs(SVaroFuncPtrList* pFuncList, bool) {
  VARO_INSTALL(pFuncList->pfMdBackgroundDecision, "pfMdBackgroundDecision", nullptr);
  VARO_INSTALL(pFuncList->pfUpdateRefMbQp, "pfUpdateRefMbQp", nullptr);
}

void VaroInitSCDPskipFunc(SVaroFuncPtrList* pFuncList, bool) {
  VARO_INSTALL(pFuncList->pfStaticSkipDecision, "pfStaticSkipDecision", nullptr);
}

void InitIntraAnalysisVaaInfo(SVaroFuncPtrList* pFuncList, uint32_t) {
  VARO_INSTALL(pFuncList->pfGetVarianceFromIntraVaa, "pfGetVarianceFromIntraVaa", nullptr);
  VARO_INSTALL(pFuncList->pfMdInterAnalysisVaaInfo, "pfMdInterAnalysisVaaInfo", nullptr);
  VARO_INSTALL(pFuncList->pfUpdateMbMv, "pfUpdateMbMv", nullptr);
}

void InitCoeffFunc(SVaroFuncPtrList*, uint32_t, int32_t) {}

void InitFillNeighborCacheInterFunc(SVaroFuncPtrList* pFuncList, bool) {
  VARO_INSTALL(pFuncList->pfFillNeighborCacheInter, "pfFillNeighborCacheInter", nullptr);
}

}  // namespace VaroEnc
