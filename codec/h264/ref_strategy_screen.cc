// The screen-content reference strategy: temporal-layer lists plus the
// bookkeeping of the pre-processor's source window.
#include "codec/h264/encoder_context.h"
#include "codec/h264/picture.h"
#include "codec/h264/preprocess/encoder_preprocess.h"
#include "codec/h264/ref_list.h"
#include "codec/h264/ref_strategy.h"

namespace VaroEnc {

void CVaroReference_Screen::AfterBuildRefList() {
  sVaroEncCtx* pCtx = m_pEncoderCtx;
  if (pCtx->pVaa == nullptr || pCtx->pVpp == nullptr || pCtx->pEncPic == nullptr) return;
  SVAAFrameInfoExt* pExt = static_cast<SVAAFrameInfoExt*>(pCtx->pVaa);
  if (pExt->pVaaCurBlockStaticIdc == nullptr) return;
  for (int32_t i = 0; i < pCtx->iNumRef0; ++i) {
    SPicture* pRef = pCtx->pRefList0[i];
    if (pRef == nullptr || (pCtx->pSvcParam->bEnableIBC && pRef == pCtx->pDecPic)) continue;
    if (pExt->iBestRefFrameNum != pRef->iFrameNum) {
      pCtx->pVpp->DetectSceneChange(pExt->pVaaCurBlockStaticIdc, pRef, pCtx->pEncPic);
    }
  }
}

void CVaroReference_Screen::FinishUpdateRefList() {
  sVaroEncCtx* pCtx = m_pEncoderCtx;
  SPicture* pEnc = pCtx->pEncPic;
  const SPicture* kpDec = pCtx->pDecPic;
  if (pEnc != nullptr && kpDec != nullptr && pEnc != kpDec) {
    pEnc->iPictureType = kpDec->iPictureType;
    pEnc->iFramePoc = kpDec->iFramePoc;
    pEnc->iFrameNum = kpDec->iFrameNum;
    pEnc->uiSpatialId = kpDec->uiSpatialId;
    pEnc->uiTemporalId = kpDec->uiTemporalId;
    pEnc->iLongTermPicNum = kpDec->iLongTermPicNum;
    pEnc->bUsedAsRef = kpDec->bUsedAsRef;
    pEnc->bIsLongRef = kpDec->bIsLongRef;
    pEnc->bIsSceneLTR = kpDec->bIsSceneLTR;
    pEnc->iFrameAverageQp = kpDec->iFrameAverageQp;
  }
  CVaroReference_TemporalLayer::FinishUpdateRefList();
  const SRefList* kpList =
      pCtx->ppRefPicListExt != nullptr ? pCtx->ppRefPicListExt[pCtx->uiDependencyId] : nullptr;
  if (pEnc != nullptr && pCtx->pVpp != nullptr && kpList != nullptr) {
    pCtx->pVpp->UpdateSrcList(pEnc, pCtx->uiDependencyId, kpList->uiShortRefCount);
  }
}

}  // namespace VaroEnc
