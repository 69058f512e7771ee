/*
 * Applies changed settings to a running encoder, either by copying fields in place or by tearing
 * its context down and building a new one. VaroEncoderParamAdjust validates the new record, asks
 * VaroParamChangeNeedsNewContext whether the running context still fits, and takes one of the two
 * paths. Before a rebuild it saves ids, statistics and log settings in locals, because they live
 * in the old context. The LTR function edits a copy of the running record and sends it through the
 * same adjustment, while the bitrate and frame rate functions edit the record they are given and
 * touch no context.
 */
#include "codec/h264/param_adjust.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "codec/h264/common/func_list.h"
#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/encoder_init.h"
#include "codec/h264/param_svc.h"
#include "codec/h264/paraset_strategy.h"

namespace VaroEnc {

namespace {

// Serves both as the smallest divisor accepted for a frame rate ratio and as the tolerance when
// rates or ratios are compared.
constexpr float kfEpsilon = 0.000001f;

// Rounds down: 8 gives 3, 6 gives 2, and both 0 and 1 give 0.
int32_t Log2Of(uint32_t uiValue) {
  int32_t iLog = 0;
  while ((1u << (iLog + 1)) <= uiValue) ++iLog;
  return iLog;
}

// Change of a/b between two records, 0 when a divisor is too small.
float RatioChange(float fOldA, float fOldB, float fNewA, float fNewB) {
  // Returning 0 means "no change", so a rate that is not set in either record can't force a new
  // context by itself.
  if (fOldB <= kfEpsilon || fNewB <= kfEpsilon) return 0.f;
  return std::fabs(fOldA / fOldB - fNewA / fNewB);
}

// Takes over the settings that a running context can absorb. It copies field by field because the
// old record also holds values that must survive, such as the IDR picture ids and the layer sizes.
// Call it only after VaroParamChangeNeedsNewContext returned false, since it resizes nothing.
void CopyChangeableFields(SVaroSvcCodingParam* pOld, SVaroSvcCodingParam* pNew) {
  const int32_t kiMaxRef = pNew->iUsageType == CAMERA_VIDEO_REAL_TIME ? MAX_REFERENCE_NUM_CAMERA
                                                                      : MAX_REFERENCE_NUM_SCREEN;
  // The limits are applied to the new record first, so the copies below carry values already in
  // range. This also changes the caller's record.
  pNew->iNumRefFrame = std::clamp(pNew->iNumRefFrame, 1, kiMaxRef);
  pNew->iLoopFilterDisableIdc = std::clamp(pNew->iLoopFilterDisableIdc, 0, 6);
  pNew->iLoopFilterAlphaC0Offset = std::clamp(pNew->iLoopFilterAlphaC0Offset, -6, 6);
  pNew->iLoopFilterBetaOffset = std::clamp(pNew->iLoopFilterBetaOffset, -6, 6);
  pNew->fMaxFrameRate = std::clamp(pNew->fMaxFrameRate, 1.0f, 60.0f);
  pOld->fMaxFrameRate = std::clamp(pOld->fMaxFrameRate, 1.0f, 60.0f);

  pOld->iComplexityMode = pNew->iComplexityMode;
  pOld->uiIntraPeriod = pNew->uiIntraPeriod;
  pOld->iNumRefFrame = pNew->iNumRefFrame;
  pOld->bPrefixNalAddingCtrl = pNew->bPrefixNalAddingCtrl;
  pOld->bInsertParaSet = pNew->bInsertParaSet;
  pOld->uiGopSize = pNew->uiGopSize;
  // Derived from the GOP size rather than copied: a GOP of 4 gives 2 stages.
  pOld->iDecompositionStages = static_cast<uint8_t>(Log2Of(pNew->uiGopSize));
  pOld->bEnableMemRed = pNew->bEnableMemRed;
  pOld->bEnableDenoise = pNew->bEnableDenoise;
  pOld->iLtrMarkPeriod = pNew->iLtrMarkPeriod;
  pOld->bIsLosslessLink = pNew->bIsLosslessLink;
  pOld->bEncInitiativeLTR = pNew->bEncInitiativeLTR;
  pOld->bEnableSSEI = pNew->bEnableSSEI;
  pOld->bEnableFrameCropping = pNew->bEnableFrameCropping;
  pOld->iLoopFilterDisableIdc = pNew->iLoopFilterDisableIdc;
  pOld->iLoopFilterAlphaC0Offset = pNew->iLoopFilterAlphaC0Offset;
  pOld->iLoopFilterBetaOffset = pNew->iLoopFilterBetaOffset;
  pOld->iRCMode = pNew->iRCMode;
  pOld->bRCFastConverge = pNew->bRCFastConverge;
  pOld->iQpFrameDiff = pNew->iQpFrameDiff;
  pOld->bSceneChangeT0 = pNew->bSceneChangeT0;
  pOld->iTargetBitrate = pNew->iTargetBitrate;
  pOld->iPaddingFlag = pNew->iPaddingFlag;
  pOld->bSCCOpt = pNew->bSCCOpt;
  pOld->iTLWIdx = pNew->iTLWIdx;
  pOld->iEncSpeedupIdx = pNew->iEncSpeedupIdx;
  pOld->bCalcPSNR = pNew->bCalcPSNR;
  pOld->iMeMethod = pNew->iMeMethod;
  pOld->iEarlyIntraCheck = pNew->iEarlyIntraCheck;
  pOld->iChromaQpOffset = pNew->iChromaQpOffset;
  pOld->bMeDisableEarlyStop = pNew->bMeDisableEarlyStop;
  pOld->bEnableSubMbPartition = pNew->bEnableSubMbPartition;
  pOld->bRcTune1 = pNew->bRcTune1;
  pOld->bRcTune2 = pNew->bRcTune2;
  pOld->bRcTune3 = pNew->bRcTune3;
  pOld->bNoDecimation = pNew->bNoDecimation;
  pOld->iPreset = pNew->iPreset;
  // The temporal layout itself never changes here (it re-creates).
  if (pOld->iTemporalLayerNum != pNew->iTemporalLayerNum) {
    pOld->iTemporalLayerNum = pNew->iTemporalLayerNum;
    for (int32_t d = 0; d < MAX_SPATIAL_LAYER_NUM; ++d) pOld->sDependencyLayers[d].iCodingIndex = 0;
  }
  // Picture sizes, slice layout and level are left out on purpose of this loop: the running
  // context keeps its own values for them.
  for (int32_t d = 0; d < pOld->iSpatialLayerNum && d < MAX_SPATIAL_LAYER_NUM; ++d) {
    SSpatialLayerInternal& o = pOld->sDependencyLayers[d];
    const SSpatialLayerInternal& n = pNew->sDependencyLayers[d];
    SSpatialLayerConfig& oc = pOld->sSpatialLayers[d];
    const SSpatialLayerConfig& nc = pNew->sSpatialLayers[d];
    o.fInputFrameRate = n.fInputFrameRate;
    o.fOutputFrameRate = n.fOutputFrameRate;
    oc.fFrameRate = nc.fFrameRate;
    oc.iSpatialBitrate = nc.iSpatialBitrate;
    oc.iMaxSpatialBitrate = nc.iMaxSpatialBitrate;
    oc.uiProfileIdc = nc.uiProfileIdc;
    oc.iDLayerQp = nc.iDLayerQp;
    std::memcpy(o.uiCodingIdx2TemporalId, n.uiCodingIdx2TemporalId, sizeof(o.uiCodingIdx2TemporalId));
    o.iHighestTemporalId = n.iHighestTemporalId;
    o.iTemporalLevels = n.iTemporalLevels;
    o.iDroppedTemporalLevels = n.iDroppedTemporalLevels;
  }
}

// Screen content with long-term references picks its reference strategy by
// the lossless link at creation.
bool ScreenStrategyChanges(const SVaroSvcCodingParam& o, const SVaroSvcCodingParam& n) {
  // Outside this mode the two link flags are plain settings and are copied in place. Switching
  // long-term references on or off needs no test here, because the caller compares that flag
  // itself.
  if (n.iUsageType != SCREEN_CONTENT_REAL_TIME || !n.bEnableLongTermReference) return false;
  return n.bIsLosslessLink != o.bIsLosslessLink || n.bEncInitiativeLTR != o.bEncInitiativeLTR;
}

}  // namespace

// Only compares and logs; neither record is changed. It returns true at the first difference that
// the running context can't absorb, and the log lines print old and new values in pairs. A new
// field that affects allocation or creation-time choices belongs here, otherwise the in-place path
// would run with buffers made for the old value.
bool VaroParamChangeNeedsNewContext(SVaroLogContext* pLogCtx, const SVaroSvcCodingParam* kpOld,
                                    const SVaroSvcCodingParam* kpNew) {
  const SVaroSvcCodingParam& o = *kpOld;
  const SVaroSvcCodingParam& n = *kpNew;
  // The rate-control block and the reference pool are sized for the temporal
  // layout and the reference count of the running context.
  if (n.bSimulcastAVC != o.bSimulcastAVC || n.iSpatialLayerNum != o.iSpatialLayerNum ||
      n.iPicWidth != o.iPicWidth || n.iPicHeight != o.iPicHeight || n.sInputRect.iWidth != o.sInputRect.iWidth ||
      n.sInputRect.iHeight != o.sInputRect.iHeight || n.bEnableLongTermReference != o.bEnableLongTermReference ||
      n.iLTRRefNum != o.iLTRRefNum || n.iMultipleThreadIdc != o.iMultipleThreadIdc ||
      n.bEnableBackgroundDetection != o.bEnableBackgroundDetection ||
      n.bEnableAdaptiveQuant != o.bEnableAdaptiveQuant || n.bEnableIBC != o.bEnableIBC ||
      n.bEnableRCC != o.bEnableRCC || n.bEnableTransform8x8 != o.bEnableTransform8x8 ||
      n.eSpsPpsIdStrategy != o.eSpsPpsIdStrategy || n.iSubPelRefine != o.iSubPelRefine ||
      n.iTemporalLayerNum != o.iTemporalLayerNum || n.uiGopSize != o.uiGopSize ||
      n.iNumRefFrame > o.iMaxNumRefFrame || ScreenStrategyChanges(o, n)) {
    VaroLog(pLogCtx, VARO_LOG_INFO,
            "VaroEncoderParamAdjust(),bSimulcastAVC(%d,%d),iSpatialLayerNum(%d,%d),iPicWidth(%d,%d),iPicHeight(%d,%d),"
            "Rect.iWidth(%d,%d),Rect.iHeight(%d,%d)",
            o.bSimulcastAVC, n.bSimulcastAVC, o.iSpatialLayerNum, n.iSpatialLayerNum, o.iPicWidth, n.iPicWidth,
            o.iPicHeight, n.iPicHeight, o.sInputRect.iWidth, n.sInputRect.iWidth, o.sInputRect.iHeight,
            n.sInputRect.iHeight);
    VaroLog(pLogCtx, VARO_LOG_INFO,
            "VaroEncoderParamAdjust(),bEnableLongTermReference(%d,%d),iLTRRefNum(%d,%d),iMultipleThreadIdc(%d,%d),"
            "bEnableBackgroundDetection(%d,%d),bEnableAdaptiveQuant(%d,%d),eSpsPpsIdStrategy(%d,%d),"
            "iMaxNumRefFrame(%d,%d),iTemporalLayerNum(%d,%d)",
            o.bEnableLongTermReference, n.bEnableLongTermReference, o.iLTRRefNum, n.iLTRRefNum,
            o.iMultipleThreadIdc, n.iMultipleThreadIdc, o.bEnableBackgroundDetection, n.bEnableBackgroundDetection,
            o.bEnableAdaptiveQuant, n.bEnableAdaptiveQuant, o.eSpsPpsIdStrategy, n.eSpsPpsIdStrategy,
            o.iMaxNumRefFrame, n.iMaxNumRefFrame, o.iTemporalLayerNum, n.iTemporalLayerNum);
    return true;
  }
  // The layer counts are known to be equal by now, so both records can be indexed with the same d.
  for (int32_t d = 0; d < n.iSpatialLayerNum && d < MAX_SPATIAL_LAYER_NUM; ++d) {
    const SSpatialLayerConfig& oc = o.sSpatialLayers[d];
    const SSpatialLayerConfig& nc = n.sSpatialLayers[d];
    const SSpatialLayerInternal& oi = o.sDependencyLayers[d];
    const SSpatialLayerInternal& ni = n.sDependencyLayers[d];
    if (oc.iVideoWidth != nc.iVideoWidth || oc.iVideoHeight != nc.iVideoHeight ||
        oi.iActualWidth != ni.iActualWidth || oi.iActualHeight != ni.iActualHeight) {
      VaroLog(pLogCtx, VARO_LOG_INFO,
              "VaroEncoderParamAdjust(),iIndexD = %d,sSpatialLayers.wxh_old(%d,%d),sSpatialLayers.wxh_new(%d,%d),"
              "iActualwxh_old(%d,%d),iActualwxh_new(%d,%d)",
              d, oc.iVideoWidth, oc.iVideoHeight, nc.iVideoWidth, nc.iVideoHeight, oi.iActualWidth,
              oi.iActualHeight, ni.iActualWidth, ni.iActualHeight);
      return true;
    }
    if (oc.sSliceArgument.uiSliceMode != nc.sSliceArgument.uiSliceMode ||
        oc.sSliceArgument.uiSliceNum != nc.sSliceArgument.uiSliceNum) {
      VaroLog(pLogCtx, VARO_LOG_INFO, "VaroEncoderParamAdjust(),iIndexD = %d,uiSliceMode (%d,%d),uiSliceNum(%d,%d)", d,
              oc.sSliceArgument.uiSliceMode, nc.sSliceArgument.uiSliceMode, oc.sSliceArgument.uiSliceNum,
              nc.sSliceArgument.uiSliceNum);
      return true;
    }
    // Ratios are compared instead of the rates, so scaling them together keeps the context: input,
    // output and maximum all going from 30 to 15 leave both ratios at 1. Raising only the output
    // from 15 to 30 at an input of 30 moves the first ratio from 0.5 to 1 and forces a new one.
    const float kfR1 = RatioChange(oi.fOutputFrameRate, oi.fInputFrameRate, ni.fOutputFrameRate, ni.fInputFrameRate);
    const float kfR2 = RatioChange(o.fMaxFrameRate, oi.fOutputFrameRate, n.fMaxFrameRate, ni.fOutputFrameRate);
    if (kfR1 > kfEpsilon || kfR2 > kfEpsilon) {
      VaroLog(pLogCtx, VARO_LOG_INFO,
              "VaroEncoderParamAdjust() iIndexD = %d,fInputFrameRate(%f,%f),fOutputFrameRate(%f,%f),"
              "fMaxFrameRate(%f,%f)",
              d, oi.fInputFrameRate, ni.fInputFrameRate, oi.fOutputFrameRate, ni.fOutputFrameRate, o.fMaxFrameRate,
              n.fMaxFrameRate);
      return true;
    }
    if (oc.uiProfileIdc != nc.uiProfileIdc) {
      VaroLog(pLogCtx, VARO_LOG_INFO, "VaroEncoderParamAdjust(),iIndexD = %d,uiProfileIdc(%d,%d)", d, oc.uiProfileIdc,
              nc.uiProfileIdc);
      return true;
    }
    // Only a higher level re-creates. A lower one passes, and since the in-place copy skips the
    // level, the running value stays.
    if (nc.uiLevelIdc > oc.uiLevelIdc) {
      VaroLog(pLogCtx, VARO_LOG_INFO, "VaroEncoderParamAdjust(),iIndexD = %d,uiLevelIdc(%d,%d)", d, oc.uiLevelIdc,
              nc.uiLevelIdc);
      return true;
    }
  }
  return false;
}

// Returns 0 on success, 1 for missing arguments, failed allocation or failed re-creation, 2 for a
// changed usage type, and otherwise the code of the failed check. After a re-creation *ppCtx
// points to a different context, so callers must drop pointers they took from the old one,
// including its pSvcParam and log context.
int32_t VaroEncoderParamAdjust(sVaroEncCtx** ppCtx, SVaroSvcCodingParam* pNewParam) {
  if (ppCtx == nullptr || *ppCtx == nullptr || pNewParam == nullptr || (*ppCtx)->pSvcParam == nullptr) return 1;
  sVaroEncCtx* pCtx = *ppCtx;
  SVaroLogContext* pLogCtx = &pCtx->sLogCtx;
  // All checks that can reject the new record run before anything in the context is changed, so a
  // rejected call leaves the encoder running as it was.
  int32_t iRet = ParamValidationExt(pLogCtx, pNewParam);
  if (iRet != 0) return iRet;
  // These three exist only to satisfy the call below; their values are not read afterwards.
  int16_t iSliceNum = 1;
  int32_t iCacheLineSize = 16;
  uint32_t uiCpuFeatureFlags = 0;
  iRet = GetMultipleThreadIdc(pLogCtx, pNewParam, iSliceNum, iCacheLineSize, uiCpuFeatureFlags);
  if (iRet != 0) {
    VaroLog(pLogCtx, VARO_LOG_ERROR, "VaroEncoderParamAdjust(), GetMultipleThreadIdc failed return %d.", iRet);
    return iRet;
  }
  SVaroSvcCodingParam* pOld = pCtx->pSvcParam;
  if (pOld->iUsageType != pNewParam->iUsageType) {
    VaroLog(pLogCtx, VARO_LOG_ERROR,
            "VaroEncoderParamAdjust(), does not expect in-middle change of iUsgaeType from %d to %d",
            pOld->iUsageType, pNewParam->iUsageType);
    return 2;
  }
  // A pending bNeedsNewContext forces the rebuild even when the records match, and then the
  // comparison with its log lines is skipped.
  if (!pCtx->bNeedsNewContext && !VaroParamChangeNeedsNewContext(pLogCtx, pOld, pNewParam)) {
    CopyChangeableFields(pOld, pNewParam);
    return 0;
  }

  // Re-creation: the IDR ids, the statistics and, between listing
  // strategies, the parameter-set ids continue.
  uint16_t uiMaxIdrPicId = 0;
  // Takes the highest id over all layer slots, used or not, because the layer count may differ
  // after the rebuild. Every layer later resumes from it: with ids 3 and 5, both continue at 5, so
  // none falls back to a lower id.
  for (int32_t d = 0; d < MAX_SPATIAL_LAYER_NUM; ++d) {
    uiMaxIdrPicId = std::max(uiMaxIdrPicId, pOld->sDependencyLayers[d].uiIdrPicId);
  }
  SEncoderStatistics sStats[MAX_SPATIAL_LAYER_NUM];
  std::memcpy(sStats, pCtx->sEncoderStatistics, sizeof(sStats));
  const int64_t kiInterval = pCtx->iStatisticsLogInterval;
  const int64_t kiLastLogTs = pCtx->iLastStatisticsLogTs;
  const int64_t kiStartTs = pCtx->iStatisticsStartTs;
  // Copied by value because pLogCtx points into the context that is about to be destroyed, while
  // the init call and its error message still need a log context.
  const SVaroLogContext kLogCtx = pCtx->sLogCtx;

  const int32_t kiOldStrategy = pOld->eSpsPpsIdStrategy;
  const int32_t kiNewStrategy = pNewParam->eSpsPpsIdStrategy;
  // Two levels of continuity: ids carry over when neither strategy is CONSTANT_ID, and the stored
  // parameter sets carry over only when both are also listing strategies.
  const bool kbKeepIds = kiOldStrategy != CONSTANT_ID && kiNewStrategy != CONSTANT_ID;
  const bool kbKeepSets = kbKeepIds && IsListingStrategy(kiOldStrategy) && IsListingStrategy(kiNewStrategy);
  SParaSetOffsetVariable sKinds[PARA_SET_TYPE_COUNT];
  std::unique_ptr<TPpsIdTable> pPpsIdTable;
  std::unique_ptr<SStoredParasets> pStored;
  IVaroParametersetStrategy* pStrategy =
      pCtx->pFuncList != nullptr ? pCtx->pFuncList->pParametersetStrategy : nullptr;
  if (kbKeepIds && pStrategy != nullptr) {
    // Allocated without exceptions and before the teardown, so running out of memory here returns
    // 1 with the old context still usable.
    pPpsIdTable.reset(new (std::nothrow) TPpsIdTable[1]);
    pStored.reset(new (std::nothrow) SStoredParasets());
    if (pPpsIdTable == nullptr || pStored == nullptr) return 1;
    std::memset(sKinds, 0, sizeof(sKinds));
    // Must run before the teardown, because the strategy object is reached through the old
    // context.
    pStrategy->SaveState(sKinds, pPpsIdTable.get(), pCtx, pStored.get());
  }

  // From here on pCtx, pOld and pLogCtx are stale. Anything needed from the old context has to be
  // in a local by this point.
  VaroUninitEncoderExt(ppCtx);
  SVaroLogContext sLogCtx = kLogCtx;
  // With kbKeepSets false the new context starts without stored sets, even if SaveState filled
  // pStored for the sake of the ids.
  iRet = VaroInitEncoderExt(ppCtx, pNewParam, &sLogCtx, kbKeepSets ? pStored.get() : nullptr);
  if (iRet != 0 || *ppCtx == nullptr) {
    VaroLog(&sLogCtx, VARO_LOG_ERROR, "VaroEncoderParamAdjust(), VaroInitEncoderExt failed return %d.", iRet);
    *ppCtx = nullptr;
    // The old context can't be brought back, so the caller is left with a null *ppCtx. The code
    // from the init call appears only in the log.
    return 1;
  }
  pCtx = *ppCtx;
  // Init built a fresh parameter record, so the saved values are written back only after it has
  // succeeded.
  for (int32_t d = 0; d < MAX_SPATIAL_LAYER_NUM; ++d) pCtx->pSvcParam->sDependencyLayers[d].uiIdrPicId = uiMaxIdrPicId;
  std::memcpy(pCtx->sEncoderStatistics, sStats, sizeof(sStats));
  pCtx->iStatisticsLogInterval = kiInterval;
  pCtx->iLastStatisticsLogTs = kiLastLogTs;
  pCtx->iStatisticsStartTs = kiStartTs;
  // pStrategy is only tested here, not dereferenced, as its context is gone. The test tells
  // whether sKinds and the id table were filled; the restore itself goes through the new context's
  // strategy.
  if (kbKeepIds && pStrategy != nullptr && pCtx->pFuncList->pParametersetStrategy != nullptr) {
    pCtx->pFuncList->pParametersetStrategy->RestoreState(sKinds, pPpsIdTable.get());
  }
  return 0;
}

// Returns how many reference frames the temporal layout and LTR mode need, and sets iLTRRefNum to
// match the mode. It raises no other field, so the caller has to apply the result.
int32_t VaroLtrRequiredRefNum(SVaroSvcCodingParam* pParam) {
  // Frames per temporal GOP: 4 layers give 8, and 0 or 1 layer gives 1.
  const int32_t kiG = 1 << std::max(pParam->iTemporalLayerNum - 1, 0);
  int32_t iRequired = 1;
  if (pParam->iUsageType != SCREEN_CONTENT_REAL_TIME) {
    if (pParam->bEnableLongTermReference) {
      pParam->iLTRRefNum = 2;
      // With 4 temporal layers this is 8 / 2 + 2 = 6, against 4 without long-term references, in
      // both cases before the clamp.
      iRequired = kiG < 4 ? 3 : kiG / 2 + 2;
    } else {
      pParam->iLTRRefNum = 0;
      iRequired = kiG < 4 ? 1 : kiG / 2;
    }
    iRequired = std::clamp(iRequired, 1, MAX_REFERENCE_NUM_CAMERA);
  } else if (pParam->bEnableLongTermReference && pParam->bIsLosslessLink) {
    pParam->iLTRRefNum = 4;
    int32_t iBits = 0;
    // Counts the bits of kiG / 2: for kiG = 8 the values 4, 2 and 1 give 3, so 3 + 4 = 7
    // references are needed. The minimum of one bit makes 5 the lowest result.
    for (int32_t v = kiG / 2; v > 0; v >>= 1) ++iBits;
    iRequired = std::max(iBits, 1) + 4;
  } else if (pParam->bEnableLongTermReference) {
    pParam->iLTRRefNum = 2;
    iRequired = std::clamp(kiG < 4 ? 3 : kiG / 2 + 2, 1, MAX_REFERENCE_NUM_CAMERA);
  } else {
    pParam->iLTRRefNum = 0;
    iRequired = kiG < 2 ? 1 : kiG / 2;
  }
  return iRequired;
}

// Turns long-term references on or off for a running encoder and returns the result of
// VaroEncoderParamAdjust.
int32_t VaroEncoderApplyLTR(SVaroLogContext* pLogCtx, sVaroEncCtx** ppCtx, const SLTRConfig* kpLtr) {
  if (ppCtx == nullptr || *ppCtx == nullptr || kpLtr == nullptr || (*ppCtx)->pSvcParam == nullptr) return 1;
  // The change is made on a copy because the adjustment needs to compare it with the untouched
  // running record, and a rebuild destroys that record while the new one is still being read.
  std::unique_ptr<SVaroSvcCodingParam> pParam(new (std::nothrow) SVaroSvcCodingParam(*(*ppCtx)->pSvcParam));
  if (pParam == nullptr) return 1;
  pParam->bEnableLongTermReference = kpLtr->bEnableLongTermReference;
  pParam->iLTRRefNum = kpLtr->iLTRRefNum;
  // Every branch of this call sets iLTRRefNum from the mode, so the requested number remains only
  // in the warnings below.
  const int32_t kiRequired = VaroLtrRequiredRefNum(pParam.get());
  // Both reference counts are raised when too low but never reduced, so switching LTR off keeps
  // the larger values.
  if (kiRequired > pParam->iMaxNumRefFrame) {
    VaroLog(pLogCtx, VARO_LOG_WARNING,
            " CVaroH264SVCEncoder::SetOption LTR flag = %d and number = %d: Required number of reference increased to "
            "%d and iMaxNumRefFrame is adjusted (from %d)",
            kpLtr->bEnableLongTermReference, kpLtr->iLTRRefNum, kiRequired, pParam->iMaxNumRefFrame);
    pParam->iMaxNumRefFrame = kiRequired;
  }
  if (pParam->iNumRefFrame < kiRequired) {
    VaroLog(pLogCtx, VARO_LOG_WARNING,
            " CVaroH264SVCEncoder::SetOption LTR flag = %d and number = %d, Required number of reference increased "
            "from Old = %d to New = %d because of LTR setting",
            kpLtr->bEnableLongTermReference, kpLtr->iLTRRefNum, pParam->iNumRefFrame, kiRequired);
    pParam->iNumRefFrame = kiRequired;
  }
  VaroLog(pLogCtx, VARO_LOG_INFO, "CVaroH264SVCEncoder::SetOption enable LTR = %d,ltrnum = %d",
          pParam->bEnableLongTermReference, pParam->iLTRRefNum);
  // A flipped LTR flag, or a reference count above the running iMaxNumRefFrame, leads to a rebuild
  // here; otherwise the copy is merged in place.
  return VaroEncoderParamAdjust(ppCtx, pParam.get());
}

// An iLayer below MAX_SPATIAL_LAYER_NUM checks just that layer's bitrates. The value
// MAX_SPATIAL_LAYER_NUM stands for all layers and splits iTargetBitrate among them; other values
// are rejected.
int32_t VaroEncoderApplyBitRate(SVaroLogContext* pLogCtx, SVaroSvcCodingParam* pParam, int32_t iLayer) {
  if (pParam == nullptr) return kParamInvalid;
  const int32_t kiLayers = std::clamp(pParam->iSpatialLayerNum, 0, MAX_SPATIAL_LAYER_NUM);
  if (iLayer >= 0 && iLayer < MAX_SPATIAL_LAYER_NUM) {
    return CheckLayerBitrateSetting(pLogCtx, &pParam->sSpatialLayers[iLayer], iLayer);
  }
  if (iLayer != MAX_SPATIAL_LAYER_NUM) return kParamInvalid;
  // The sum must be complete before the next loop, which overwrites the bitrates it is built from.
  float fSum = 0.f;
  for (int32_t d = 0; d < kiLayers; ++d) fSum += static_cast<float>(pParam->sSpatialLayers[d].iSpatialBitrate);
  for (int32_t d = 0; d < kiLayers; ++d) {
    SSpatialLayerConfig& layer = pParam->sSpatialLayers[d];
    // Layers without bitrates share the target evenly.
    const float kfShare =
        fSum > 0.f ? static_cast<float>(layer.iSpatialBitrate) / fSum : 1.f / static_cast<float>(kiLayers);
    // Keeps the proportions between layers: a target of 1000000 over layers at 100000 and 300000
    // gives 250000 and 750000. If a check then fails, the layers handled so far keep their new
    // bitrates.
    layer.iSpatialBitrate = static_cast<int32_t>(static_cast<float>(pParam->iTargetBitrate) * kfShare);
    if (CheckLayerBitrateSetting(pLogCtx, &layer, d) != kParamOk) return kParamInvalid;
  }
  return kParamOk;
}

// Limits how far each layer's maximum bitrate may lie above its bitrate, in percent. Like the
// bitrate split, it stops at the first layer that fails its check, with earlier layers already
// changed.
int32_t VaroEncoderApplyBitVaryRang(SVaroLogContext* pLogCtx, SVaroSvcCodingParam* pParam, int32_t iPercent) {
  if (pParam == nullptr) return kParamInvalid;
  const int32_t kiLayers = std::clamp(pParam->iSpatialLayerNum, 0, MAX_SPATIAL_LAYER_NUM);
  for (int32_t d = 0; d < kiLayers; ++d) {
    SSpatialLayerConfig& layer = pParam->sSpatialLayers[d];
    const int32_t kiCap =
        static_cast<int32_t>(layer.iSpatialBitrate * (static_cast<double>(iPercent) / 100.0 + 1.0));
    // The cap can only lower the maximum. With a bitrate of 1000000 and 50 percent it is 1500000:
    // a maximum of 2000000 is cut to that, and one of 1200000 stays.
    layer.iMaxSpatialBitrate = std::min(layer.iMaxSpatialBitrate, kiCap);
    if (CheckLayerBitrateSetting(pLogCtx, &layer, d) != kParamOk) return kParamInvalid;
    VaroLog(pLogCtx, VARO_LOG_INFO, "VaroEncoderApplyBitVaryRang:UpdateMaxBitrate layerId= %d,iMaxSpatialBitrate = %d",
            d, layer.iMaxSpatialBitrate);
  }
  return kParamOk;
}

// Moves the layers to the current fMaxFrameRate while keeping each layer's ratio of output to
// input rate.
void VaroUpdateLayerFrameRates(SVaroSvcCodingParam* pParam) {
  if (pParam == nullptr) return;
  const int32_t kiLayers = std::clamp(pParam->iSpatialLayerNum, 0, MAX_SPATIAL_LAYER_NUM);
  const float kfMax = pParam->fMaxFrameRate;
  for (int32_t d = 0; d < kiLayers; ++d) {
    SSpatialLayerInternal& layer = pParam->sDependencyLayers[d];
    // A layer whose input rate already equals the maximum is left alone, including its output
    // rate.
    if (std::fabs(layer.fInputFrameRate - kfMax) <= kfEpsilon) continue;
    // Read the ratio before fInputFrameRate is overwritten. An input rate near zero counts as
    // ratio 1, which avoids the division.
    const float kfRatio = layer.fInputFrameRate > kfEpsilon ? layer.fOutputFrameRate / layer.fInputFrameRate : 1.f;
    layer.fInputFrameRate = kfMax;
    const float kfOut = kfRatio * kfMax;
    // With 30 in and 15 out, a maximum of 20 gives an output of 10. A maximum of 10 would give 5,
    // which is below 6, so the layer runs at the full 10 instead.
    layer.fOutputFrameRate = kfOut < 6.0f ? kfMax : kfOut;
    pParam->sSpatialLayers[d].fFrameRate = layer.fOutputFrameRate;
  }
}

}  // namespace VaroEnc
