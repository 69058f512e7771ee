/*
 * Changes or reads one setting of a running encoder, picked by option id. Simple settings are
 * written straight into the context's pSvcParam, and what is derived from them is refreshed in the
 * same call. Larger changes, such as a full parameter record, the parameter set id strategy or a
 * preset, are built in a separate record and handed to VaroEncoderParamAdjust, which may replace
 * the whole context. Pointers taken from the old context must therefore not be used after such a
 * call. Handlers give 0 or 1, and some requests that are ignored with a log message also give 0.
 */
#include "codec/h264/encoder_options.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/encoder_stats.h"
#include "codec/h264/ltr.h"
#include "codec/h264/param_adjust.h"
#include "codec/h264/param_svc.h"
#include "codec/h264/rate_control.h"
#include "codec/h264/resolution_change.h"

namespace VaroEnc {

namespace {

// One past the last spatial index, so it cannot collide with a real layer. It must be tested for
// before the value is used to index sSpatialLayers.
constexpr int32_t kWholeStreamLayer = MAX_SPATIAL_LAYER_NUM;  // layer 4 of the bitrate options

// Weights and QP limits of every spatial layer's temporal layers.
void ReinitTlWeights(sVaroEncCtx* pCtx) {
  // Without rate control state there is nothing to refresh; the new setting is already in the
  // parameters by the time this is called.
  if (pCtx->pVaroSvcRc == nullptr) return;
  // RcInitTlWeight receives only the context, so the layer to work on is passed through
  // uiDependencyId. The current value is saved here and put back after the loop, otherwise the
  // context would be left pointing at the last layer visited.
  const uint8_t kuiSaved = pCtx->uiDependencyId;
  for (int32_t d = 0; d < pCtx->pSvcParam->iSpatialLayerNum && d < MAX_SPATIAL_LAYER_NUM; ++d) {
    pCtx->uiDependencyId = static_cast<uint8_t>(d);
    // A layer whose temporal records are not allocated is skipped, and the loop goes on with the
    // next one.
    if (pCtx->pVaroSvcRc[d].pTemporalOverRc != nullptr) RcInitTlWeight(pCtx);
  }
  pCtx->uiDependencyId = kuiSaved;
}

// A copy of the running parameters for a change through a new record.
std::unique_ptr<SVaroSvcCodingParam> CopyParam(const sVaroEncCtx* kpCtx) {
  // The nothrow form gives null when memory runs out, so each caller tests the result and returns
  // 1 with the running parameters untouched. The unique_ptr frees the copy when the caller
  // returns, whatever the adjust answered.
  return std::unique_ptr<SVaroSvcCodingParam>(new (std::nothrow) SVaroSvcCodingParam(*kpCtx->pSvcParam));
}

// Folds any non-zero result of the parameter change into 1. The call may replace *ppCtx, so
// callers return right after it and do not touch a context or parameter pointer they took earlier.
int32_t Adjust(sVaroEncCtx** ppCtx, SVaroSvcCodingParam* pParam) {
  return VaroEncoderParamAdjust(ppCtx, pParam) == 0 ? 0 : 1;
}

// Shared by the target and the maximum bitrate; bMax picks which field is written. The layer in
// the record is 0 to 3 for one spatial layer or 4 for the whole stream. For example {4, 600000}
// with bMax false sets iTargetBitrate, while {0, 700000} with bMax true sets iMaxSpatialBitrate of
// layer 0.
int32_t SetBitrate(sVaroEncCtx* pCtx, const SBitrateInfo* kpInfo, bool bMax, SVaroLogContext* pLogCtx) {
  SVaroSvcCodingParam* p = pCtx->pSvcParam;
  const char* kpName = bMax ? "ENCODER_OPTION_MAX_BITRATE" : "ENCODER_OPTION_BITRATE";
  // Zero and negative rates are refused before anything is written.
  if (kpInfo->iBitrate <= 0) {
    VaroLog(pLogCtx, VARO_LOG_ERROR, "CVaroH264SVCEncoder::SetOption():%s,iBitrate = %d", kpName, kpInfo->iBitrate);
    return 1;
  }
  const int32_t kiLayer = kpInfo->iLayer;
  // This range check also guards the array index, since iLayer comes straight from the caller.
  if (kiLayer >= 0 && kiLayer < MAX_SPATIAL_LAYER_NUM) {
    (bMax ? p->sSpatialLayers[kiLayer].iMaxSpatialBitrate : p->sSpatialLayers[kiLayer].iSpatialBitrate) =
        kpInfo->iBitrate;
  } else if (kiLayer == kWholeStreamLayer) {
    (bMax ? p->iMaxBitrate : p->iTargetBitrate) = kpInfo->iBitrate;
  } else {
    VaroLog(pLogCtx, VARO_LOG_ERROR, "CVaroH264SVCEncoder::SetOption():%s,iLayer = %d", kpName, kiLayer);
    return 1;
  }
  // The call is given the parameters and the layer but not the new rate, so the rate has to be
  // stored in p first.
  const int32_t kiRet = VaroEncoderApplyBitRate(pLogCtx, p, kiLayer);
  VaroLog(pLogCtx, kiRet == 0 ? VARO_LOG_INFO : VARO_LOG_ERROR,
          bMax ? "CVaroH264SVCEncoder::SetOption():ENCODER_OPTION_BITRATE layerId= %d,iMaxSpatialBitrate = %d"
               : "CVaroH264SVCEncoder::SetOption():ENCODER_OPTION_BITRATE layerId= %d,iSpatialBitrate = %d",
          kiLayer, kpInfo->iBitrate);
  return kiRet == 0 ? 0 : 1;
}

// Moves between CONSTANT_ID and INCREASING_ID are allowed while encoding; entering, leaving or
// switching a listing strategy is not. Asking for the listing strategy already in use passes the
// checks and goes on to the parameter change.
int32_t SetSpsPpsIdStrategy(sVaroEncCtx** ppCtx, int32_t iValue, SVaroLogContext* pLogCtx) {
  const int32_t kiCur = (*ppCtx)->pSvcParam->eSpsPpsIdStrategy;
  // A value outside the known strategies is logged as an error but answered with 0, and the
  // current strategy stays. Callers cannot tell this case from success by the result alone.
  if (iValue != CONSTANT_ID && iValue != INCREASING_ID && iValue != SPS_LISTING &&
      iValue != SPS_LISTING_PPS_INCREASING && iValue != SPS_PPS_LISTING) {
    VaroLog(pLogCtx, VARO_LOG_ERROR,
            " CVaroH264SVCEncoder::SetOption eSpsPpsIdStrategy(%d) not in valid range, unchanged! existing=%d", iValue,
            kiCur);
    return 0;
  }
  // Relies on the order of the enumerators: CONSTANT_ID and INCREASING_ID must not be above
  // INCREASING_ID, and the listing strategies must all be above it. A new strategy has to be
  // placed accordingly.
  const bool kbNewListing = iValue > INCREASING_ID;
  const bool kbCurListing = kiCur > INCREASING_ID;
  // The first half catches a listing strategy that differs from the current one, the second half a
  // step back from listing. From INCREASING_ID to SPS_LISTING the first half is true and the
  // result is 1; from SPS_LISTING to INCREASING_ID the second half is true; from INCREASING_ID to
  // CONSTANT_ID both are false.
  if ((kbNewListing && iValue != kiCur) || (!kbNewListing && kbCurListing)) {
    VaroLog(pLogCtx, VARO_LOG_ERROR,
            " CVaroH264SVCEncoder::SetOption eSpsPpsIdStrategy changing in the middle of call is NOT allowed for "
            "eSpsPpsIdStrategy>INCREASING_ID: existing setting is %d and the new one is %d",
            kiCur, iValue);
    return 1;
  }
  // The strategy is changed in a copy, so VaroEncoderParamAdjust receives the new record while the
  // context still holds the old one.
  std::unique_ptr<SVaroSvcCodingParam> pParam = CopyParam(*ppCtx);
  if (pParam == nullptr) return 1;
  pParam->eSpsPpsIdStrategy = iValue;
  VaroLog(pLogCtx, VARO_LOG_INFO, " CVaroH264SVCEncoder::SetOption eSpsPpsIdStrategy = %d ", iValue);
  return Adjust(ppCtx, pParam.get());
}

// Builds a complete parameter record from the short one. Until VaroEncoderParamAdjust is called
// the running context is only passed along, so a failure before that point leaves it as it was.
int32_t SetParamBase(sVaroEncCtx** ppCtx, const SEncParamBase* kpBase, SVaroLogContext* pLogCtx) {
  std::unique_ptr<SVaroSvcCodingParam> pParam(new (std::nothrow) SVaroSvcCodingParam());
  if (pParam == nullptr) return 1;
  // Defaults are filled in before the caller's values go on top. The new record therefore starts
  // from defaults and not from the running settings wherever the short record has no field.
  pParam->FillDefault();
  ParamBaseTranscode(pParam.get(), kpBase);
  // Temporal settings are worked out from the transcoded values, so this step must follow the
  // transcode and come before the adjust.
  if (DetermineTemporalSettings(pParam.get()) != 0) {
    VaroLog(pLogCtx, VARO_LOG_ERROR,
            "CVaroH264SVCEncoder::SetOption():ENCODER_OPTION_SVC_ENCODE_PARAM_BASE, DetermineTemporalSettings failed!");
    return 1;
  }
  VaroLog(pLogCtx, VARO_LOG_INFO,
          "CVaroH264SVCEncoder::SetOption():ENCODER_OPTION_SVC_ENCODE_PARAM_BASE iUsageType = %d,iPicWidth= "
          "%d;iPicHeight= %d;iTargetBitrate= %d;fMaxFrameRate=  %.6ff;iRCMode= %d",
          kpBase->iUsageType, kpBase->iPicWidth, kpBase->iPicHeight, kpBase->iTargetBitrate, kpBase->fMaxFrameRate,
          kpBase->iRCMode);
  if (VaroEncoderParamAdjust(ppCtx, pParam.get()) != 0) return 1;
  VaroLog(pLogCtx, VARO_LOG_INFO,
          "CVaroH264SVCEncoder::SetOption():ENCODER_OPTION_SVC_ENCODE_PARAM_BASE, LogStatisticsBeforeNewEncoding");
  // The context is read again through ppCtx because the adjust may have replaced it; a pointer
  // saved before the call could be stale. The layer argument is 0 here, while the extended record
  // passes its last layer.
  VaroLogStatistics(*ppCtx, (*ppCtx)->iLastStatisticsLogTs, 0, pLogCtx);
  return 0;
}

int32_t SetParamExt(sVaroEncCtx** ppCtx, const SEncParamExt* kpExt, SVaroLogContext* pLogCtx) {
  // Works on a local copy, so the checks, the transcode and the statistics call after the adjust
  // all see the same values, even if the caller's record lies in memory that the adjust touches.
  const SEncParamExt kExt = *kpExt;
  TraceParamInfo(pLogCtx, &kExt);
  // Accepts 1 to 4 layers and runs before the transcode, so a bad count never reaches the code
  // that fills the layers. A zeroed record fails here with a count of 0.
  if (kExt.iSpatialLayerNum < 1 || kExt.iSpatialLayerNum > MAX_SPATIAL_LAYER_NUM) {
    VaroLog(pLogCtx, VARO_LOG_ERROR,
            "CVaroH264SVCEncoder::SetOption():ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, iSpatialLayerNum(%d) failed!",
            kExt.iSpatialLayerNum);
    return 1;
  }
  std::unique_ptr<SVaroSvcCodingParam> pParam(new (std::nothrow) SVaroSvcCodingParam());
  if (pParam == nullptr) return 1;
  pParam->FillDefault();
  ParamTranscode(pParam.get(), &kExt);
  if (DetermineTemporalSettings(pParam.get()) != 0) {
    VaroLog(pLogCtx, VARO_LOG_ERROR,
            "CVaroH264SVCEncoder::SetOption():ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, DetermineTemporalSettings failed!");
    return 1;
  }
  if (VaroEncoderParamAdjust(ppCtx, pParam.get()) != 0) return 1;
  VaroLog(pLogCtx, VARO_LOG_INFO,
          "CVaroH264SVCEncoder::SetOption():ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, LogStatisticsBeforeNewEncoding");
  // The last argument is the index of the highest layer, so 3 layers give 2. The count check above
  // keeps it from going below 0.
  VaroLogStatistics(*ppCtx, (*ppCtx)->iLastStatisticsLogTs, kExt.iSpatialLayerNum - 1, pLogCtx);
  return 0;
}

// Tries to change the picture size without a new context. A result of 1 tells the caller to send a
// full extended parameter record instead.
int32_t SetResolution(sVaroEncCtx** ppCtx, const SResolutionChange* kpSize, SVaroLogContext* pLogCtx) {
  const SVaroSvcCodingParam* kpParam = (*ppCtx)->pSvcParam;
  // Compared with the input rectangle of the running parameters. An unchanged size is not a
  // failure: it gives a warning and 0, and nothing is reset.
  if (kpSize->iWidth == kpParam->sInputRect.iWidth && kpSize->iHeight == kpParam->sInputRect.iHeight) {
    VaroLog(pLogCtx, VARO_LOG_WARNING,
            "CVaroH264SVCEncoder::SetOption():ENCODER_OPTION_RESOLUTION_CHANGE, resolution has no change, invalid "
            "setting!");
    return 0;
  }
  // The size changes in place only on a single-layer stream that allows it;
  // every other stream is re-initialised with new parameters.
  sVaroEncCtx* pCtx = *ppCtx;
  // The order of the tests matters. VaroEncoderResolutionChange stands last, so short-circuit
  // evaluation runs it only when the switch is on, pVpp exists, there is exactly one spatial layer
  // and both sides are at least 16.
  if (!kpParam->bEnableRCC || pCtx->pVpp == nullptr || kpParam->iSpatialLayerNum != 1 || kpSize->iWidth < 16 ||
      kpSize->iHeight < 16 || VaroEncoderResolutionChange(pCtx, kpSize->iWidth, kpSize->iHeight) != 0) {
    VaroLog(pLogCtx, VARO_LOG_WARNING,
            "CVaroH264SVCEncoder::SetOption():ENCODER_OPTION_RESOLUTION_CHANGE, encoder not initialized or "
            "!bEnableRCC, need to use ENCODER_OPTION_SVC_ENCODE_PARAM_EXT setOption!");
    return 1;
  }
  SVaroSvcCodingParam* p = pCtx->pSvcParam;
  if (p->eSpsPpsIdStrategy == INCREASING_ID && !p->bSimulcastAVC) {
    // The new size needs parameter sets and a fresh start of the coding order, so the PPS
    // insertion flag is raised and the coding index of each dependency layer goes back to 0.
    pCtx->iInsertPPS = 1;
    for (SSpatialLayerInternal& layer : p->sDependencyLayers) layer.iCodingIndex = 0;
    // Background detection is switched off in the running parameters and is not turned on again in
    // this function.
    p->bEnableBackgroundDetection = false;
    return 0;
  }
  VaroLog(pLogCtx, VARO_LOG_WARNING,
          "CVaroH264SVCEncoder::SetOption():ENCODER_OPTION_RESOLUTION_CHANGE, eSpsPpsIdStrategy=SPS_LISTING or "
          "CONSTANT_ID, or bSimulcastAVC, need to use ENCODER_OPTION_SVC_ENCODE_PARAM_EXT setOption!");
  return 1;
}

}  // namespace

// Dispatches on the option id and casts pOption to the type that id expects. The cast is
// unchecked, so the caller must pass the matching record. Cases that go through a parameter change
// are given ppCtx, because the context may be another one afterwards.
int32_t VaroEncoderSetOption(sVaroEncCtx** ppCtx, ENCODER_OPTION eOptionId, void* pOption,
                             SVaroLogContext* pLogCtx) {
  // Tested before any case reads pOption, so the cases can dereference it without a test of their
  // own.
  if (ppCtx == nullptr || *ppCtx == nullptr || pOption == nullptr || (*ppCtx)->pSvcParam == nullptr) return 1;
  sVaroEncCtx* pCtx = *ppCtx;
  // Valid for changes made in place. Once a case has called Adjust or VaroEncoderApplyLTR, p and
  // pCtx may belong to a context that is gone.
  SVaroSvcCodingParam* p = pCtx->pSvcParam;
  switch (eOptionId) {
    case ENCODER_OPTION_IDR_INTERVAL: {
      int32_t iValue = *static_cast<const int32_t*>(pOption);
      VaroLog(pLogCtx, VARO_LOG_INFO, "CVaroH264SVCEncoder::SetOption():ENCODER_OPTION_IDR_INTERVAL iValue = %d",
              iValue);
      // Negative intervals become 0 before the cast to unsigned; without this -5 would turn into a
      // huge period. The field is written, and the update logged, only when the value differs.
      if (iValue < 0) iValue = 0;
      if (static_cast<uint32_t>(iValue) != p->uiIntraPeriod) {
        p->uiIntraPeriod = static_cast<uint32_t>(iValue);
        VaroLog(pLogCtx, VARO_LOG_INFO,
                "CVaroH264SVCEncoder::SetOption():ENCODER_OPTION_IDR_INTERVAL uiIntraPeriod updated to %d", iValue);
      }
      return 0;
    }
    case ENCODER_OPTION_SVC_ENCODE_PARAM_BASE:
      return SetParamBase(ppCtx, static_cast<const SEncParamBase*>(pOption), pLogCtx);
    case ENCODER_OPTION_SVC_ENCODE_PARAM_EXT:
      return SetParamExt(ppCtx, static_cast<const SEncParamExt*>(pOption), pLogCtx);
    case ENCODER_OPTION_FRAME_RATE: {
      const float kfRate = *static_cast<const float*>(pOption);
      // Written as a negated comparison because each comparison with NaN is false. A plain kfRate
      // <= 0 would let NaN through, and std::clamp would hand it on unchanged.
      if (!(kfRate > 0.f)) return 1;  // also not a number
      // Accepted rates are limited to 1 to 60, so 90 is stored as 60 and 0.5 as 1. The layer rates
      // are updated from p, so this store has to come first.
      p->fMaxFrameRate = std::clamp(kfRate, 1.0f, 60.0f);
      VaroUpdateLayerFrameRates(p);
      VaroLog(pLogCtx, VARO_LOG_INFO,
              "CVaroH264SVCEncoder::SetOption():ENCODER_OPTION_FRAME_RATE,m_pEncContext->pSvcParam->fMaxFrameRate= %f",
              p->fMaxFrameRate);
      return 0;
    }
    case ENCODER_OPTION_BITRATE:
      return SetBitrate(pCtx, static_cast<const SBitrateInfo*>(pOption), false, pLogCtx);
    case ENCODER_OPTION_MAX_BITRATE:
      return SetBitrate(pCtx, static_cast<const SBitrateInfo*>(pOption), true, pLogCtx);
    case ENCODER_OPTION_INTER_SPATIAL_PRED:
      VaroLog(pLogCtx, VARO_LOG_INFO, "ENCODER_OPTION_INTER_SPATIAL_PRED, this feature not supported at present.");
      // The request is acknowledged with a message only; pOption is not read and no setting
      // changes.
      return 0;
    case ENCODER_OPTION_RC_MODE: {
      p->iRCMode = *static_cast<const int32_t*>(pOption);
      VaroLog(pLogCtx, VARO_LOG_INFO,
              "CVaroH264SVCEncoder::SetOption():ENCODER_OPTION_RC_MODE iRCMode= %d (Note: not suggest changing RC-mode "
              "in middle of encoding)",
              p->iRCMode);
      // The rate control functions are chosen by mode, so they must be set again whenever iRCMode
      // changes, or the old mode's functions would go on running.
      VaroRcInitFuncPointers(pCtx, p->iRCMode);
      return 0;
    }
    case ENCODER_OPTION_RC_FRAME_SKIP: {
      const bool kbSkip = *static_cast<const bool*>(pOption);
      // With rate control off the request is logged and dropped. The stored flag keeps its old
      // value and the answer is still 0.
      if (p->iRCMode == RC_OFF_MODE) {
        VaroLog(pLogCtx, VARO_LOG_INFO,
                "CVaroH264SVCEncoder::SetOption():ENCODER_OPTION_RC_FRAME_SKIP, rc off, frame-skip setting(%d) "
                "un-useful",
                kbSkip);
        return 0;
      }
      p->bEnableFrameSkip = kbSkip;
      VaroLog(pLogCtx, VARO_LOG_INFO,
              "CVaroH264SVCEncoder::SetOption():ENCODER_OPTION_RC_FRAME_SKIP, frame-skip setting(%d)", kbSkip);
      return 0;
    }
    case ENCODER_PADDING_PADDING:
      p->iPaddingFlag = *static_cast<const int32_t*>(pOption);
      VaroLog(pLogCtx, VARO_LOG_INFO, "CVaroH264SVCEncoder::SetOption():ENCODER_PADDING_PADDING iPaddingFlag= %d ",
              p->iPaddingFlag);
      return 0;
    case ENCODER_OPTION_TL_WEIGHTS: {
      const int32_t kiIdx = *static_cast<const int32_t*>(pOption);
      if (kiIdx != 0 && kiIdx != 1) {
        VaroLog(pLogCtx, VARO_LOG_ERROR,
                "CVaroH264SVCEncoder::SetOption():ENCODER_OPTION_TL_WEIGHTS, weights index = %d", kiIdx);
        return 1;
      }
      // The index is stored first because ReinitTlWeights takes only the context and has to find
      // the new value there.
      p->iTLWIdx = kiIdx;
      ReinitTlWeights(pCtx);
      return 0;
    }
    case ENCODER_OPTION_MINMAX_QP: {
      const SMinMaxQp* kpQp = static_cast<const SMinMaxQp*>(pOption);
      // QP in H.264 runs from 0 to 51 for 8-bit video. Equal bounds are allowed, which pins the QP
      // to one value. {10, 51} passes, while {-1, 40}, {10, 52} and {30, 20} are refused with
      // nothing stored.
      if (kpQp->iMinQp < 0 || kpQp->iMaxQp > 51 || kpQp->iMinQp > kpQp->iMaxQp) {
        VaroLog(pLogCtx, VARO_LOG_ERROR, "CVaroH264SVCEncoder::SetOption():ENCODER_OPTION_MINMAX_QP, error!");
        return 1;
      }
      p->iMinQp = kpQp->iMinQp;
      p->iMaxQp = kpQp->iMaxQp;
      // The rate control state keeps its own copy of the limits per spatial layer, so changing the
      // parameters alone would not reach it. These copies must be written before ReinitTlWeights,
      // which derives the limits of the temporal layers.
      if (pCtx->pVaroSvcRc != nullptr) {
        for (int32_t d = 0; d < p->iSpatialLayerNum && d < MAX_SPATIAL_LAYER_NUM; ++d) {
          pCtx->pVaroSvcRc[d].iMinQp = kpQp->iMinQp;
          pCtx->pVaroSvcRc[d].iMaxQp = kpQp->iMaxQp;
        }
      }
      ReinitTlWeights(pCtx);
      return 0;
    }
    case ENCODER_OPTION_SPEEDUP:
      p->iEncSpeedupIdx = *static_cast<const int32_t*>(pOption);
      VaroLog(pLogCtx, VARO_LOG_INFO,
              "CVaroH264SVCEncoder::SetOption():ENCODER_OPTION_SPEEDUP,m_pEncContext->pSvcParam->iEncSpeedupIdx= %d",
              p->iEncSpeedupIdx);
      return 0;
    case ENCODER_OPTION_PROFILE:
    case ENCODER_OPTION_LEVEL: {
      // Both records are {layer, value}.
      const SProfileInfo* kpInfo = static_cast<const SProfileInfo*>(pOption);
      const int32_t kiLayer = kpInfo->iLayer;
      // Shared by profile and level, and needed before sSpatialLayers is indexed; the stream-wide
      // layer 4 of the bitrate options is not valid here.
      if (kiLayer < 0 || kiLayer >= MAX_SPATIAL_LAYER_NUM) {
        VaroLog(pLogCtx, VARO_LOG_ERROR,
                "CVaroH264SVCEncoder::SetOption():ENCODER_OPTION_PROFILE,iLayer = %d(rang0-3)", kiLayer);
        return 1;
      }
      if (eOptionId == ENCODER_OPTION_PROFILE) {
        // The check may settle on another value than the one asked for, so the message reads the
        // stored profile back and shows both. The level branch works the same way, with the level
        // taken from the second field of the record.
        CheckProfileSetting(pLogCtx, p, kiLayer, kpInfo->uiProfileIdc);
        VaroLog(pLogCtx, VARO_LOG_INFO,
                "CVaroH264SVCEncoder::SetOption():ENCODER_OPTION_PROFILE,layerId = %d,expected profile = %d,actual "
                "profile = %d",
                kiLayer, kpInfo->uiProfileIdc, p->sSpatialLayers[kiLayer].uiProfileIdc);
      } else {
        CheckLevelSetting(pLogCtx, p, kiLayer, kpInfo->uiProfileIdc);
        VaroLog(pLogCtx, VARO_LOG_INFO,
                "CVaroH264SVCEncoder::SetOption():ENCODER_OPTION_LEVEL,layerId = %d,expected level = %d,actual level = "
                "%d",
                kiLayer, kpInfo->uiProfileIdc, p->sSpatialLayers[kiLayer].uiLevelIdc);
      }
      return 0;
    }
    case ENCODER_OPTION_NUMBER_REF: {
      const int32_t kiRef = *static_cast<const int32_t*>(pOption);
      // The requested count goes through a check rather than straight into iNumRefFrame; the log
      // shows the request next to what was kept.
      CheckReferenceNumSetting(pLogCtx, p, kiRef);
      VaroLog(pLogCtx, VARO_LOG_INFO,
              "CVaroH264SVCEncoder::SetOption():ENCODER_OPTION_NUMBER_REF,expected refNum = %d,actual refnum = %d",
              kiRef, p->iNumRefFrame);
      return 0;
    }
    case ENCODER_OPTION_DELIVERY_STATUS:
      pCtx->bDeliveryFlag = static_cast<const SDeliveryStatus*>(pOption)->bDeliveryFlag;
      VaroLog(pLogCtx, VARO_LOG_DEBUG,
              "CVaroH264SVCEncoder::SetOption():ENCODER_OPTION_DELIVERY_STATUS,bDeliveryFlag = %d",
              pCtx->bDeliveryFlag);
      return 0;
    case ENCODER_LTR_RECOVERY_REQUEST:
      // The comma expression makes the answer 0 whatever the filter did with the request.
      return (FilterLTRRecoveryRequest(pCtx, static_cast<const SLTRRecoverRequest*>(pOption)), 0);
    case ENCODER_LTR_MARKING_FEEDBACK:
      FilterLTRMarkingFeedback(pCtx, static_cast<const SLTRMarkingFeedback*>(pOption));
      return 0;
    case ENCODER_LTR_MARKING_PERIOD:
      p->iLtrMarkPeriod = *static_cast<const int32_t*>(pOption);
      VaroLog(pLogCtx, VARO_LOG_INFO, "CVaroH264SVCEncoder::SetOption():ENCODER_LTR_MARKING_PERIOD iLtrMarkPeriod= %d ",
              p->iLtrMarkPeriod);
      return 0;
    case ENCODER_OPTION_LTR: {
      // Copied before the call because the record is needed again for the message, after the
      // context may have changed.
      const SLTRConfig kLtr = *static_cast<const SLTRConfig*>(pOption);
      // Takes ppCtx, so the context can be replaced. That is why the message below reads the
      // actual values through *ppCtx and not through p.
      if (VaroEncoderApplyLTR(pLogCtx, ppCtx, &kLtr) != 0) return 1;
      VaroLog(pLogCtx, VARO_LOG_INFO,
              "CVaroH264SVCEncoder::SetOption():ENCODER_OPTION_LTR,expected bEnableLongTermReference = %d,expeced "
              "iLTRRefNum = %d,actual bEnableLongTermReference = %d,actual iLTRRefNum = %d",
              kLtr.bEnableLongTermReference, kLtr.iLTRRefNum, (*ppCtx)->pSvcParam->bEnableLongTermReference,
              (*ppCtx)->pSvcParam->iLTRRefNum);
      return 0;
    }
    case ENCODER_OPTION_COMPLEXITY: {
      int32_t iMode = *static_cast<const int32_t*>(pOption);
      // While intra block copy is on, any other complexity is replaced by LOW_COMPLEXITY and the
      // call still succeeds. A caller that needs the value in effect can read the option back.
      if (iMode != LOW_COMPLEXITY && p->bEnableIBC) {
        iMode = LOW_COMPLEXITY;
        VaroLog(pLogCtx, VARO_LOG_WARNING,
                "CVaroH264SVCEncoder::SetOption():ENCODER_OPTION_COMPLEXITY,iComplexityMode = %d is changed to "
                "LOW_COMPLEXITY automatically for SCC nonNorm change",
                iMode);
      }
      p->iComplexityMode = iMode;
      VaroLog(pLogCtx, VARO_LOG_INFO, "CVaroH264SVCEncoder::SetOption():ENCODER_OPTION_COMPLEXITY,iComplexityMode = %d",
              iMode);
      return 0;
    }
    case ENCODER_INITIATIVE_LTR:
      p->bEncInitiativeLTR = *static_cast<const bool*>(pOption);
      VaroLog(pLogCtx, VARO_LOG_INFO,
              "CVaroH264SVCEncoder::SetOption():ENCODER_INITIATIVE_LTR bEncInitiativeLTR= %d ", p->bEncInitiativeLTR);
      return 0;
    case ENCODER_OPTION_RC_FAST_CONVERGE: {
      const SRcFastConverge* kpFc = static_cast<const SRcFastConverge*>(pOption);
      // Refused before either field is written, so the switch and the QP difference stay a
      // matching pair.
      if (kpFc->iQpFrameDiff < 0) {
        VaroLog(pLogCtx, VARO_LOG_ERROR,
                "CVaroH264SVCEncoder::SetOption():ENCODER_OPTION_RC_FAST_CONVERGE pRcFastConverge->iQpFrameDiff < 0 !");
        return 1;
      }
      p->bRCFastConverge = kpFc->bRCFastConverge;
      p->iQpFrameDiff = kpFc->iQpFrameDiff;
      VaroLog(pLogCtx, VARO_LOG_INFO,
              "CVaroH264SVCEncoder::SetOption():ENCODER_OPTION_RC_FAST_CONVERGE bRCFastConverge= %d, max qp diff=%d ",
              p->bRCFastConverge, p->iQpFrameDiff);
      return 0;
    }
    case ENCODER_OPTION_SCENE_CHANGE_T0:
      p->bSceneChangeT0 = *static_cast<const bool*>(pOption);
      VaroLog(pLogCtx, VARO_LOG_INFO,
              "CVaroH264SVCEncoder::SetOption():ENCODER_OPTION_SCENE_CHANGE_T0, bSceneChangeT0=%d", p->bSceneChangeT0);
      return 0;
    case ENCODER_OPTION_ENABLE_SSEI:
      p->bEnableSSEI = *static_cast<const bool*>(pOption);
      VaroLog(pLogCtx, VARO_LOG_INFO, " CVaroH264SVCEncoder::SetOption enable SSEI = %d -- this is not supported yet",
              p->bEnableSSEI);
      return 0;
    case ENCODER_OPTION_ENABLE_PREFIX_NAL_ADDING:
      p->bPrefixNalAddingCtrl = *static_cast<const bool*>(pOption);
      VaroLog(pLogCtx, VARO_LOG_INFO, " CVaroH264SVCEncoder::SetOption bPrefixNalAddingCtrl = %d ",
              p->bPrefixNalAddingCtrl);
      return 0;
    case ENCODER_OPTION_SPS_PPS_ID_STRATEGY:
      return SetSpsPpsIdStrategy(ppCtx, *static_cast<const int32_t*>(pOption), pLogCtx);
    case ENCODER_OPTION_INSERT_PARA_SET:
      p->bInsertParaSet = *static_cast<const bool*>(pOption);
      VaroLog(pLogCtx, VARO_LOG_INFO, " CVaroH264SVCEncoder::SetOption bInsertParaSet = %d ", p->bInsertParaSet);
      return 0;
    case ENCODER_OPTION_CURRENT_PATH:
      // Only the pointer is stored. The caller keeps ownership and must keep the memory valid for
      // as long as the parameters refer to it.
      p->pCurPath = pOption;
      return 0;
    case ENCODER_OPTION_DUMP_FILE: {
      // Only the four layer records exist.
      const SDumpLayer* kpDump = static_cast<const SDumpLayer*>(pOption);
      // Both the name and the index are tested before the copy below, and a refusal here gives 1
      // without a log message.
      if (kpDump->pFileName == nullptr || kpDump->iLayer < 0 || kpDump->iLayer >= MAX_SPATIAL_LAYER_NUM) return 1;
      // The name is copied, so the caller may free it afterwards. The limit of 256 must stay in
      // step with the size of sRecFileName.
      VaroStrncpy(p->sDependencyLayers[kpDump->iLayer].sRecFileName, 256, kpDump->pFileName);
      return 0;
    }
    case ENCODER_OPTION_CALC_PSNR:
      p->bCalcPSNR = *static_cast<const bool*>(pOption);
      VaroLog(pLogCtx, VARO_LOG_DEBUG, "CVaroH264SVCEncoder::SetOption():ENCODER_OPTION_CALC_PSNR,bCalcPSNR = %d",
              p->bCalcPSNR);
      return 0;
    case ENCODER_OPTION_GET_STATISTICS:
      // Setting statistics is answered with a warning and 0, not with an error.
      VaroLog(pLogCtx, VARO_LOG_WARNING,
              "CVaroH264SVCEncoder::SetOption():ENCODER_OPTION_GET_STATISTICS: this option is get-only!");
      return 0;
    case ENCODER_OPTION_STATISTICS_LOG_INTERVAL: {
      const int32_t kiInterval = *static_cast<const int32_t*>(pOption);
      VaroSetStatisticsLogInterval(pCtx, kiInterval);
      VaroLog(pLogCtx, VARO_LOG_INFO,
              "CVaroH264SVCEncoder::SetOption():ENCODER_OPTION_STATISTICS_LOG_INTERVAL,iStatisticsLogInterval = %d",
              kiInterval);
      return 0;
    }
    case ENCODER_OPTION_IS_LOSSLESS_LINK:
      p->bIsLosslessLink = *static_cast<const bool*>(pOption);
      VaroLog(pLogCtx, VARO_LOG_INFO,
              "CVaroH264SVCEncoder::SetOption():ENCODER_OPTION_IS_LOSSLESS_LINK,bIsLosslessLink = %d",
              p->bIsLosslessLink);
      return 0;
    case ENCODER_OPTION_BITS_VARY_PERCENTAGE: {
      const int32_t kiValue = *static_cast<const int32_t*>(pOption);
      // Limited to 0 to 100 before it is applied, but the message prints the value as requested:
      // 150 is stored as 100 and logged as 150.
      p->iBitsVaryPercentage = std::clamp(kiValue, 0, 100);
      VaroEncoderApplyBitVaryRang(pLogCtx, p, p->iBitsVaryPercentage);
      VaroLog(pLogCtx, VARO_LOG_INFO,
              "CVaroH264SVCEncoder::SetOption():ENCODER_OPTION_BITS_VARY_PERCENTAGE,iBitsVaryPercentage = %d",
              kiValue);
      return 0;
    }
    case ENCODER_OPTION_PRESET: {
      const int32_t kiPreset = *static_cast<const int32_t*>(pOption);
      // Repeating the current preset returns early, which avoids a needless parameter change and a
      // possible restart of the encoder.
      if (kiPreset == p->iPreset) return 0;
      // A preset can touch several settings, so it is applied to a copy and the running parameters
      // are not seen half changed.
      std::unique_ptr<SVaroSvcCodingParam> pParam = CopyParam(pCtx);
      if (pParam == nullptr) return 1;
      SetEncoderPreset(pLogCtx, pParam.get(), kiPreset);
      return Adjust(ppCtx, pParam.get());
    }
    case ENCODER_OPTION_RESOLUTION_CHANGE:
      return SetResolution(ppCtx, static_cast<const SResolutionChange*>(pOption), pLogCtx);
    case ENCODER_OPTION_ENABLE_IBC:
    case ENCODER_OPTION_ENABLE_RCC: {
      // Switched through a parameter change: the context holds what they need.
      const bool kbOn = *static_cast<const bool*>(pOption);
      // The reference into the running parameters serves only to compare old and new. The new
      // value is written to the copy, and the reference must not be used after Adjust.
      bool& bField = eOptionId == ENCODER_OPTION_ENABLE_IBC ? p->bEnableIBC : p->bEnableRCC;
      if (bField == kbOn) return 0;
      std::unique_ptr<SVaroSvcCodingParam> pParam = CopyParam(pCtx);
      if (pParam == nullptr) return 1;
      (eOptionId == ENCODER_OPTION_ENABLE_IBC ? pParam->bEnableIBC : pParam->bEnableRCC) = kbOn;
      return Adjust(ppCtx, pParam.get());
    }
    case ENCODER_OPTION_SAME_MINMAX_QP_SVC:
      p->sameMinMaxQpSvc = *static_cast<const bool*>(pOption);
      // The flag changes how the QP limits of temporal layers follow from the base range, so they
      // are derived again at once and the next frame already uses them.
      ReinitTlWeights(pCtx);
      return 0;
    default:
      // An id without a case is refused. A newly added option gets this answer until it has a case
      // of its own.
      return 1;
  }
}

// Fewer ids can be read than set: ENCODER_OPTION_RC_MODE, for one, has no case here and gives 1.
// The caller provides a record of the type that belongs to the id, and for bitrates must also fill
// in the layer beforehand.
int32_t VaroEncoderGetOption(sVaroEncCtx* pCtx, ENCODER_OPTION eOptionId, void* pOption, SVaroLogContext* pLogCtx) {
  if (pCtx == nullptr || pOption == nullptr || pCtx->pSvcParam == nullptr) return 1;
  const SVaroSvcCodingParam* p = pCtx->pSvcParam;
  switch (eOptionId) {
    case ENCODER_OPTION_IDR_INTERVAL:
      *static_cast<int32_t*>(pOption) = static_cast<int32_t>(p->uiIntraPeriod);
      VaroLog(pLogCtx, VARO_LOG_INFO, "CVaroH264SVCEncoder::GetOption():ENCODER_OPTION_IDR_INTERVAL, uiIntraPeriod= %d",
              p->uiIntraPeriod);
      return 0;
    case ENCODER_OPTION_SVC_ENCODE_PARAM_BASE: {
      SEncParamBase* pBase = static_cast<SEncParamBase*>(pOption);
      // The short record is filled field by field, whereas the extended one can be copied whole
      // because the running parameters convert to SEncParamExt.
      pBase->iUsageType = p->iUsageType;
      pBase->iPicWidth = p->iPicWidth;
      pBase->iPicHeight = p->iPicHeight;
      pBase->iTargetBitrate = p->iTargetBitrate;
      pBase->iRCMode = p->iRCMode;
      pBase->fMaxFrameRate = p->fMaxFrameRate;
      VaroLog(pLogCtx, VARO_LOG_INFO, "CVaroH264SVCEncoder::GetOption():ENCODER_OPTION_SVC_ENCODE_PARAM_BASE");
      return 0;
    }
    case ENCODER_OPTION_SVC_ENCODE_PARAM_EXT:
      *static_cast<SEncParamExt*>(pOption) = *static_cast<const SEncParamExt*>(p);
      VaroLog(pLogCtx, VARO_LOG_INFO, "CVaroH264SVCEncoder::GetOption():ENCODER_OPTION_SVC_ENCODE_PARAM_EXT");
      return 0;
    case ENCODER_OPTION_FRAME_RATE:
      *static_cast<float*>(pOption) = p->fMaxFrameRate;
      VaroLog(pLogCtx, VARO_LOG_INFO, "CVaroH264SVCEncoder::GetOption():ENCODER_OPTION_FRAME_RATE, fMaxFrameRate = %.6ff",
              p->fMaxFrameRate);
      return 0;
    case ENCODER_OPTION_BITRATE:
    case ENCODER_OPTION_MAX_BITRATE: {
      // The record works in both directions: iLayer is read to choose the source and iBitrate is
      // written as the answer.
      SBitrateInfo* pInfo = static_cast<SBitrateInfo*>(pOption);
      const bool kbMax = eOptionId == ENCODER_OPTION_MAX_BITRATE;
      // Layers 0..3 and the whole stream (4); nothing else exists.
      if (pInfo->iLayer < 0 || pInfo->iLayer > kWholeStreamLayer) return 1;
      // Layer 4 must be split off before the array access below, because sSpatialLayers has
      // entries only for 0 to 3.
      if (pInfo->iLayer == kWholeStreamLayer) {
        pInfo->iBitrate = kbMax ? p->iMaxBitrate : p->iTargetBitrate;
      } else {
        const SSpatialLayerConfig& kLayer = p->sSpatialLayers[pInfo->iLayer];
        pInfo->iBitrate = kbMax ? kLayer.iMaxSpatialBitrate : kLayer.iSpatialBitrate;
      }
      VaroLog(pLogCtx, VARO_LOG_INFO,
              kbMax ? "CVaroH264SVCEncoder::GetOption():ENCODER_OPTION_MAX_BITRATE,, layerId =%d,iBitrate = %d"
                    : "CVaroH264SVCEncoder::GetOption():ENCODER_OPTION_BITRATE, layerId =%d,iBitrate = %d",
              pInfo->iLayer, pInfo->iBitrate);
      return 0;
    }
    case ENCODER_OPTION_INTER_SPATIAL_PRED:
      // Answers 0 but writes nothing to pOption, so the caller's value stays as it was.
      VaroLog(pLogCtx, VARO_LOG_INFO, "ENCODER_OPTION_INTER_SPATIAL_PRED, this feature not supported at present.");
      return 0;
    case ENCODER_OPTION_COMPLEXITY:
      *static_cast<int32_t*>(pOption) = p->iComplexityMode;
      return 0;
    case ENCODER_OPTION_GET_STATISTICS:
      VaroGetStatistics(pCtx, static_cast<SEncoderStatistics*>(pOption));
      return 0;
    case ENCODER_OPTION_STATISTICS_LOG_INTERVAL:
      *static_cast<int32_t*>(pOption) = static_cast<int32_t>(pCtx->iStatisticsLogInterval);
      return 0;
    default:
      return 1;
  }
}

}  // namespace VaroEnc
