/*
 * Brings an encoder parameter record into a state the encoder can run with, correcting what it can
 * in place and refusing the rest with a code. ParamValidationExt settles identifiers, sizes,
 * slices, profiles and levels layer by layer, then hands the same record to ParamValidation for
 * usage rules, frame rates, bitrates, the QP range and reference limits. The order matters, since
 * later checks read fields that earlier ones have corrected, such as the entropy mode and the
 * level. A refused record keeps the corrections made up to that point. SetEncoderPreset fills a
 * group of coding tools from one number, and validation may reduce them again. An automatic slice
 * count comes from a processor query held in a file-wide pointer that tests can replace.
 */
#include "codec/h264/param_svc.h"

#include <cmath>
#include <cstring>

#include "codec/h264/common/cpu.h"
#include "codec/h264/encoder/slice_segment.h"
#include "codec/h264/level_limits.h"

namespace VaroEnc {

namespace {

// Only the core count is wanted, so the returned feature flags are dropped. A count of 0 makes the
// slice check ask a second source.
int32_t DetectProcessorCount() {
  int32_t iCount = 0;
  VaroCPUFeatureDetect(&iCount);
  return iCount;
}

// Shared by all validations and read without a lock, so it should be swapped only while no
// validation is running.
PDetectProcessorCount g_pfDetectProcessorCount = DetectProcessorCount;

// Drops the per-slice macroblock list along with the mode, so no old sizes stay behind. It leaves
// uiSliceSizeConstraint alone: the callers clear that themselves.
void SetSingleSlice(SSliceArgument* pSliceArg) {
  pSliceArg->uiSliceMode = SM_SINGLE_SLICE;
  pSliceArg->uiSliceNum = 1;
  std::memset(pSliceArg->uiSliceMbNum, 0, sizeof(pSliceArg->uiSliceMbNum));
}

// Covers both screen types for the presets. ParamValidation compares with the real-time type
// alone, so the two tests are not interchangeable.
bool IsScreen(int32_t iUsageType) {
  return iUsageType == SCREEN_CONTENT_REAL_TIME || iUsageType == SCREEN_CONTENT_OTHER;
}

}  // namespace

// Null brings back the real detection, which lets a test undo its replacement.
void SetProcessorCountDetectionForTesting(PDetectProcessorCount pfDetect) {
  g_pfDetectProcessorCount = pfDetect != nullptr ? pfDetect : DetectProcessorCount;
}

// Settles the slice count for the fixed-number mode: fill in an automatic count, fall back to a
// single slice where splitting makes no sense, cap the count, then check the layout. With rate
// control off a bad layout becomes a single slice and still succeeds. With it on the combination
// can be refused, so callers must test the result.
int32_t SliceArgumentValidationFixedSliceMode(SVaroLogContext* pLogCtx, SSliceArgument* pSliceArgument,
                                              int32_t iRCMode, int32_t iPicWidth, int32_t iPicHeight) {
  // Rounds up to whole macroblocks, so 1080 lines count as 68 rows. Sizes that come from
  // ParamValidationExt are multiples of 16 already and divide evenly.
  const int32_t kiMbWidth = (iPicWidth + 15) >> 4;
  const int32_t kiMbHeight = (iPicHeight + 15) >> 4;
  const int32_t kiMbNumInFrame = kiMbWidth * kiMbHeight;

  pSliceArgument->uiSliceSizeConstraint = 0;
  // 0 asks for one slice per processor core. If neither query finds a count it becomes 1, which
  // then turns into the single-slice mode below.
  if (pSliceArgument->uiSliceNum == 0) {
    int32_t iCpuCores = g_pfDetectProcessorCount();
    if (iCpuCores == 0) VaroQueryLogicalProcessInfo(&iCpuCores);
    pSliceArgument->uiSliceNum = static_cast<uint32_t>(iCpuCores > 0 ? iCpuCores : 1);
  }

  bool bSingle = false;
  if (pSliceArgument->uiSliceNum < 2) {
    VaroLog(pLogCtx, VARO_LOG_INFO,
            "SliceArgumentValidationFixedSliceMode(), uiSliceNum(%d) you set for SM_FIXEDSLCNUM_SLICE, now turn to "
            "SM_SINGLE_SLICE type!",
            pSliceArgument->uiSliceNum);
    bSingle = true;
  }
  // Tested apart from the count, so both reasons can be logged. The reset waits until after the
  // messages, because it would overwrite the requested count they print.
  if (kiMbNumInFrame <= MIN_NUM_MB_PER_SLICE) {
    VaroLog(pLogCtx, VARO_LOG_INFO,
            "SliceArgumentValidationFixedSliceMode(), uiSliceNum(%d) you set for SM_FIXEDSLCNUM_SLICE, now turn to "
            "SM_SINGLE_SLICE type as CountMbNum less than MIN_NUM_MB_PER_SLICE!",
            pSliceArgument->uiSliceNum);
    bSingle = true;
  }
  if (bSingle) {
    SetSingleSlice(pSliceArgument);
    return kParamOk;
  }

  // Comes after the automatic choice, so a machine with more cores than MAX_SLICES_NUM is capped
  // too, and before the layout checks, which then work on a count within the limit.
  if (pSliceArgument->uiSliceNum > MAX_SLICES_NUM) {
    pSliceArgument->uiSliceNum = MAX_SLICES_NUM;
    VaroLog(pLogCtx, VARO_LOG_WARNING,
            "SliceArgumentValidationFixedSliceMode(), uiSliceNum exceed MAX_SLICES_NUM! So setting slice num eqaul to "
            "MAX_SLICES_NUM(%d)!",
            pSliceArgument->uiSliceNum);
  }

  if (iRCMode == RC_OFF_MODE) {
    // Without rate control the frame need not be split along its groups of macroblocks, so a
    // failed check is repaired with a single slice.
    if (!CheckFixedSliceNumMultiSliceSetting(kiMbNumInFrame, pSliceArgument)) {
      VaroLog(pLogCtx, VARO_LOG_ERROR,
              "SliceArgumentValidationFixedSliceMode(), invalid uiSliceMbNum (%d) settings!,now turn to "
              "SM_SINGLE_SLICE type",
              pSliceArgument->uiSliceMbNum[0]);
      SetSingleSlice(pSliceArgument);
    }
    return kParamOk;
  }

  // False is not a refusal here. The count is passed by address, and the changed value is used
  // from now on.
  if (!GomValidCheckSliceNum(kiMbWidth, kiMbHeight, &pSliceArgument->uiSliceNum)) {
    VaroLog(pLogCtx, VARO_LOG_WARNING,
            "SliceArgumentValidationFixedSliceMode(), unsupported setting with Resolution and uiSliceNum combination "
            "under RC on! So uiSliceNum is changed to %d!",
            pSliceArgument->uiSliceNum);
  }
  // A count that has come down to 1 is refused and not turned into a single slice. The test stands
  // first, so the macroblock distribution is worked out only for two or more slices.
  if (pSliceArgument->uiSliceNum <= 1 || !GomValidCheckSliceMbNum(kiMbWidth, kiMbHeight, pSliceArgument)) {
    VaroLog(pLogCtx, VARO_LOG_ERROR,
            "SliceArgumentValidationFixedSliceMode(), unsupported setting with Resolution and uiSliceNum (%d) "
            "combination  under RC on! Consider setting single slice with this resolution!",
            pSliceArgument->uiSliceNum);
    return kParamInvalid;
  }
  return kParamOk;
}

// Fits a profile to the layer's role. The base layer and simulcast layers are plain AVC streams
// and take AVC profiles, while higher scalable layers need a scalable one. For an AVC layer an
// unsuitable profile becomes PROFILE_UNSPECIFIED, which ParamValidationExt resolves once all
// layers have been looked at.
void CheckProfileSetting(SVaroLogContext* pLogCtx, SVaroSvcCodingParam* pParam, int32_t iLayer,
                         int32_t iProfile) {
  SSpatialLayerConfig* pLayer = &pParam->sSpatialLayers[iLayer];
  pLayer->uiProfileIdc = iProfile;
  const bool kbAvcProfile = iProfile == PROFILE_BASELINE || iProfile == PROFILE_MAIN || iProfile == PROFILE_HIGH;
  if (pParam->bSimulcastAVC || iLayer == 0) {
    if (!kbAvcProfile) {
      // Already unspecified: nothing to change, nothing to report.
      if (iProfile != PROFILE_UNSPECIFIED) {
        VaroLog(pLogCtx, VARO_LOG_WARNING, "layerId(%d) doesn't support profile(%d), change to UNSPECIFIC profile",
                iLayer, iProfile);
      }
      pLayer->uiProfileIdc = PROFILE_UNSPECIFIED;
    }
    // Looks at the requested profile and not the stored one. PROFILE_EXTENDED has just been set to
    // unspecified above, yet with the 8x8 transform it ends as PROFILE_HIGH. The transform belongs
    // to the High profile, so baseline and main cannot carry it.
    if (!pParam->bSimulcastAVC && pParam->bEnableTransform8x8 &&
        (iProfile == PROFILE_BASELINE || iProfile == PROFILE_MAIN || iProfile == PROFILE_EXTENDED)) {
      VaroLog(pLogCtx, VARO_LOG_WARNING, "layerId(%d) using transform 8x8, change to high profile", iLayer);
      pLayer->uiProfileIdc = PROFILE_HIGH;
    }
    return;
  }
  // An unspecified profile is also caught here, so a higher scalable layer leaves with a definite
  // profile.
  if (iProfile != PROFILE_SCALABLE_BASELINE && iProfile != PROFILE_SCALABLE_HIGH) {
    VaroLog(pLogCtx, VARO_LOG_WARNING,
            "layerId(%d) doesn't support profile(%d), change to scalable baseline profile", iLayer, iProfile);
    pLayer->uiProfileIdc = PROFILE_SCALABLE_BASELINE;
  }
}

// A level that is not in the table is not refused but becomes unspecified.
// CheckLayerBitrateSetting then measures the layer against the last table row.
void CheckLevelSetting(SVaroLogContext* /*pLogCtx*/, SVaroSvcCodingParam* pParam, int32_t iLayer, int32_t iLevel) {
  pParam->sSpatialLayers[iLayer].uiLevelIdc = VaroFindLevelLimits(iLevel) != nullptr ? iLevel : LEVEL_UNSPECIFIED;
}

// Takes counts from 1 up to the maximum for the usage. Anything else, including 0 and -1 itself,
// is logged and stored as -1, the automatic choice.
void CheckReferenceNumSetting(SVaroLogContext* pLogCtx, SVaroSvcCodingParam* pParam, int32_t iNumRef) {
  const int32_t kiMax =
      pParam->iUsageType == CAMERA_VIDEO_REAL_TIME ? MAX_REFERENCE_NUM_CAMERA : MAX_REFERENCE_NUM_SCREEN;
  if (iNumRef >= 1 && iNumRef <= kiMax) {
    pParam->iNumRefFrame = iNumRef;
    return;
  }
  VaroLog(pLogCtx, VARO_LOG_WARNING, "doesn't support the number of reference frame(%d) change to auto select mode",
          iNumRef);
  pParam->iNumRefFrame = -1;
}

// Checks one layer's bitrate in three steps: against the frame rate, then the maximum against the
// level, then the bitrate against the settled maximum. The last step depends on the second, which
// may replace the maximum. The layer can therefore leave with another maximum or level even when
// it is accepted.
int32_t CheckLayerBitrateSetting(SVaroLogContext* pLogCtx, SSpatialLayerConfig* pLayer, int32_t iLayer) {
  // Demands at least one bit per frame: at 30 frames per second a bitrate of 29 is refused and 30
  // passes.
  if (pLayer->iSpatialBitrate < 1 || pLayer->fFrameRate > static_cast<float>(pLayer->iSpatialBitrate)) {
    VaroLog(pLogCtx, VARO_LOG_ERROR, "Invalid bitrate settings in layer %d, bitrate= %d at FrameRate(%f)", iLayer,
            pLayer->iSpatialBitrate, pLayer->fFrameRate);
    return kParamInvalid;
  }
  const SLevelLimits* pRow = VaroFindLevelLimits(pLayer->uiLevelIdc);
  // Without a usable level the last table row sets the limit.
  if (pRow == nullptr || pLayer->uiLevelIdc == LEVEL_UNSPECIFIED) pRow = &g_kLevelLimits[LEVEL_NUMBER - 1];
  // The table counts in units of 1200 bits per second, so a uiMaxBR of 14000 stands for 16800000.
  // The product is taken in 64 bits so that it cannot overflow before the comparison.
  const int64_t kiLevelMax = static_cast<int64_t>(pRow->uiMaxBR) * 1200;

  if (pLayer->iMaxSpatialBitrate == UNSPECIFIED_BIT_RATE || pLayer->iMaxSpatialBitrate > MAX_BIT_RATE_LEVEL_5_2) {
    pLayer->iMaxSpatialBitrate = static_cast<int32_t>(kiLevelMax);
    VaroLog(pLogCtx, VARO_LOG_INFO,
            "Current MaxSpatialBitrate is invalid (UNSPECIFIED_BIT_RATE or larger than LEVEL5_2) but level setting is "
            "valid, set iMaxSpatialBitrate to %d from level (%d)",
            pLayer->iMaxSpatialBitrate, pLayer->uiLevelIdc);
  } else if (pLayer->iMaxSpatialBitrate > kiLevelMax) {
    // An explicit maximum above the level's limit is not cut down: the level is adjusted to it.
    // The old level is saved first because the call works on the layer itself.
    const int32_t kiOldLevel = pLayer->uiLevelIdc;
    VaroAdjustLevelByMaxBitrate(pLayer, pRow);
    VaroLog(pLogCtx, VARO_LOG_INFO, "LevelIdc is changed from (%d) to (%d) according to the iMaxSpatialBitrate(%d)",
            kiOldLevel, pLayer->uiLevelIdc, pLayer->iMaxSpatialBitrate);
  }

  // Equal values are legal and only worth a note. Handling them first leaves the next test with
  // the plain error case.
  if (pLayer->iMaxSpatialBitrate == pLayer->iSpatialBitrate) {
    VaroLog(pLogCtx, VARO_LOG_INFO,
            "Setting MaxSpatialBitrate (%d) the same at SpatialBitrate (%d) will make the actual bit rate lower than "
            "SpatialBitrate",
            pLayer->iMaxSpatialBitrate, pLayer->iSpatialBitrate);
    return kParamOk;
  }
  // If the maximum was unspecified it is now the level's limit, so this also refuses a bitrate
  // beyond what the level allows.
  if (pLayer->iSpatialBitrate > pLayer->iMaxSpatialBitrate) {
    VaroLog(pLogCtx, VARO_LOG_ERROR,
            "MaxSpatialBitrate (%d) should be larger than SpatialBitrate (%d), considering it as error setting",
            pLayer->iMaxSpatialBitrate, pLayer->iSpatialBitrate);
    return kParamInvalid;
  }
  return kParamOk;
}

// The full check for a caller's record. Stream-wide fields come first, then each layer's size,
// profile, level and slices, then the profiles left open, and at the end ParamValidation. Each
// step writes its corrections into the record, and the first refusal returns at once.
int32_t ParamValidationExt(SVaroLogContext* pLogCtx, SVaroSvcCodingParam* pCodingParam) {
  if (pCodingParam == nullptr) return kParamInvalidInput;
  SVaroSvcCodingParam* p = pCodingParam;

  // Narrower than the test in ParamValidation, which has a branch for the other usage types as
  // well.
  if (p->iUsageType != CAMERA_VIDEO_REAL_TIME && p->iUsageType != SCREEN_CONTENT_REAL_TIME) {
    VaroLog(pLogCtx, VARO_LOG_ERROR, "ParamValidationExt(),Invalid usage type = %d", p->iUsageType);
    return kParamInvalid;
  }
  if (p->iUsageType == SCREEN_CONTENT_REAL_TIME && !p->bIsLosslessLink && p->bEnableLongTermReference &&
      !p->bEncInitiativeLTR) {
    VaroLog(pLogCtx, VARO_LOG_WARNING,
            "ParamValidationExt(), setting lossy link for LTR under screen, which is used for error resilience (to "
            "replace IDR request) !");
  }
  // The encoder cannot start long-term references on its own when they are off, so the dependent
  // flag gives way.
  if (p->bEncInitiativeLTR && !p->bEnableLongTermReference) {
    VaroLog(pLogCtx, VARO_LOG_WARNING,
            "ParamValidationExt(), setting bEncInitiativeLTR=true while bEnableLongTermReference=false, auto disable "
            "bEncInitiativeLTR!");
    p->bEncInitiativeLTR = false;
  }

  if (p->iSpatialLayerNum < 1 || p->iSpatialLayerNum > MAX_SPATIAL_LAYER_NUM) {
    VaroLog(pLogCtx, VARO_LOG_ERROR, "ParamValidationExt(), monitor invalid pCodingParam->iSpatialLayerNum: %d!",
            p->iSpatialLayerNum);
    return kParamInvalid;
  }
  if (p->iTemporalLayerNum < 1 || p->iTemporalLayerNum > MAX_TEMPORAL_LAYER_NUM) {
    VaroLog(pLogCtx, VARO_LOG_ERROR, "ParamValidationExt(), monitor invalid pCodingParam->iTemporalLayerNum: %d!",
            p->iTemporalLayerNum);
    return kParamInvalid;
  }
  // Must pass before the intra period tests, which use uiGopSize - 1 as a bit mask.
  if (p->uiGopSize < 1 || p->uiGopSize > MAX_GOP_SIZE) {
    VaroLog(pLogCtx, VARO_LOG_ERROR, "ParamValidationExt(), monitor invalid pCodingParam->uiGopSize: %d!",
            p->uiGopSize);
    return kParamInvalid;
  }

  // A period of 0 is exempt from the lower bound and also passes the multiple test below.
  if (p->uiIntraPeriod != 0 && p->uiIntraPeriod < p->uiGopSize) {
    VaroLog(pLogCtx, VARO_LOG_ERROR,
            "ParamValidationExt(), uiIntraPeriod(%d) should be not less than that of uiGopSize(%d) or -1 specified!",
            p->uiIntraPeriod, p->uiGopSize);
    return kParamInvalid;
  }
  // The mask replaces a division because GOP sizes are powers of two. With a GOP of 8 the mask is
  // 7: a period of 32 leaves 0 and passes, 36 leaves 4 and is refused.
  if ((p->uiIntraPeriod & (p->uiGopSize - 1)) != 0) {
    VaroLog(pLogCtx, VARO_LOG_ERROR,
            "ParamValidationExt(), uiIntraPeriod(%d) should be multiple of uiGopSize(%d) or -1 specified!",
            p->uiIntraPeriod, p->uiGopSize);
    return kParamInvalid;
  }

  // Follows the thread setting alone and overwrites whatever the caller put there: just the value
  // 1 turns it off.
  p->bDeblockingParallel = p->iMultipleThreadIdc != 1;

  // Each of the three adjustments tests the strategy again, because the one before may have
  // replaced it.
  if (p->iSpatialLayerNum > 1 && !p->bSimulcastAVC && IsListingStrategy(p->eSpsPpsIdStrategy)) {
    VaroLog(pLogCtx, VARO_LOG_WARNING,
            "ParamValidationExt(), eSpsPpsIdStrategy setting (%d) with multiple svc SpatialLayers (%d) not supported! "
            "eSpsPpsIdStrategy adjusted to CONSTANT_ID",
            p->eSpsPpsIdStrategy, p->iSpatialLayerNum);
    p->eSpsPpsIdStrategy = CONSTANT_ID;
  }
  if (p->iUsageType == SCREEN_CONTENT_REAL_TIME && IsListingStrategy(p->eSpsPpsIdStrategy)) {
    VaroLog(pLogCtx, VARO_LOG_WARNING,
            "ParamValidationExt(), eSpsPpsIdStrategy setting (%d) with iUsageType (%d) not supported! "
            "eSpsPpsIdStrategy adjusted to CONSTANT_ID",
            p->eSpsPpsIdStrategy, p->iUsageType);
    p->eSpsPpsIdStrategy = CONSTANT_ID;
  }
  if (p->bSimulcastAVC) {
    if (IsListingStrategy(p->eSpsPpsIdStrategy)) {
      VaroLog(pLogCtx, VARO_LOG_INFO,
              "ParamValidationExt(), eSpsPpsIdStrategy(%d) under bSimulcastAVC(%d) not supported yet, adjusted to "
              "INCREASING_ID",
              p->eSpsPpsIdStrategy, p->bSimulcastAVC);
      p->eSpsPpsIdStrategy = INCREASING_ID;
    }
    // Prefix NAL units carry scalability data for the base layer of a scalable stream. Simulcast
    // layers are separate AVC streams and have no use for them.
    if (p->bPrefixNalAddingCtrl) {
      VaroLog(pLogCtx, VARO_LOG_INFO,
              "ParamValidationExt(), bSimulcastAVC(%d) is not compatible with bPrefixNalAddingCtrl(%d) true, adjusted "
              "bPrefixNalAddingCtrl to false",
              p->bSimulcastAVC, p->bPrefixNalAddingCtrl);
      p->bPrefixNalAddingCtrl = false;
    }
  }

  for (int32_t i = 0; i < p->iSpatialLayerNum; ++i) {
    SSpatialLayerConfig* pLayer = &p->sSpatialLayers[i];
    SSliceArgument* pSliceArg = &pLayer->sSliceArgument;

    // A single layer may leave its size open and take that of the picture. Both dimensions must be
    // 0 for this: a layer with just one of them missing is refused below.
    if (p->iSpatialLayerNum == 1 && p->iPicWidth > 0 && p->iPicHeight > 0 && pLayer->iVideoWidth == 0 &&
        pLayer->iVideoHeight == 0) {
      pLayer->iVideoWidth = p->iPicWidth;
      pLayer->iVideoHeight = p->iPicHeight;
      VaroLog(pLogCtx, VARO_LOG_DEBUG,
              "ParamValidationExt(), layer resolution is not set, set to general resolution %d x %d", p->iPicWidth,
              p->iPicHeight);
    }
    const int32_t kiWidth = pLayer->iVideoWidth;
    const int32_t kiHeight = pLayer->iVideoHeight;
    // The product is taken in 64 bits: 65536 x 65536 is 2^32 and would not fit in 32. Testing both
    // sides for at least 1 first keeps two negative values from passing with a positive product.
    if (kiWidth < 1 || kiHeight < 1 || static_cast<int64_t>(kiWidth) * kiHeight > MAX_PICTURE_LUMA_SAMPLES) {
      VaroLog(pLogCtx, VARO_LOG_ERROR,
              "ParamValidationExt(), width > 0, height > 0, width * height <= %d, invalid %d x %d in dependency layer "
              "settings!",
              MAX_PICTURE_LUMA_SAMPLES, kiWidth, kiHeight);
      return kParamInvalid;
    }
    // The low four bits must be clear: 1080 leaves 8 and is refused, 1088 passes with 68
    // macroblock rows.
    if ((kiWidth & 0x0F) != 0 || (kiHeight & 0x0F) != 0) {
      VaroLog(pLogCtx, VARO_LOG_ERROR,
              "ParamValidationExt(), in layer #%d iWidth x iHeight(%d x %d) both should be multiple of 16, can not "
              "support with arbitrary size currently!",
              i, kiWidth, kiHeight);
      return kParamInvalid;
    }

    // Has to be refused here, because the default branch of the switch below lets an unknown mode
    // through unchecked.
    if (pSliceArg->uiSliceMode >= 4) {
      VaroLog(pLogCtx, VARO_LOG_ERROR, "ParamValidationExt(), invalid uiSliceMode (%d) settings!",
              pSliceArg->uiSliceMode);
      return kParamInvalid;
    }
    // Just the size-limited mode bounds the bytes of a slice. The other modes keep their setting
    // and get a warning.
    if (pSliceArg->uiSliceMode != SM_SIZELIMITED_SLICE && p->uiMaxNalSize != 0) {
      VaroLog(pLogCtx, VARO_LOG_WARNING,
              "ParamValidationExt(), current layer %d uiSliceMode (%d) settings may not fulfill MaxNalSize = %d", i,
              pSliceArg->uiSliceMode, p->uiMaxNalSize);
    }

    CheckProfileSetting(pLogCtx, p, i, pLayer->uiProfileIdc);
    CheckLevelSetting(pLogCtx, p, i, pLayer->uiLevelIdc);

    // A frame of one macroblock cannot be divided. Changing the mode before the switch sends it
    // through the single-slice branch, whatever was requested.
    if (kiWidth <= 16 && kiHeight <= 16) pSliceArg->uiSliceMode = SM_SINGLE_SLICE;

    // The shift is exact because the size is known to be a multiple of 16: 1280 x 720 gives 80 x
    // 45, or 3600 macroblocks.
    const int32_t kiMbWidth = kiWidth >> 4;
    const int32_t kiMbHeight = kiHeight >> 4;
    const int32_t kiMbNumInFrame = kiMbWidth * kiMbHeight;
    switch (pSliceArg->uiSliceMode) {
      case SM_SINGLE_SLICE:
        pSliceArg->uiSliceSizeConstraint = 0;
        SetSingleSlice(pSliceArg);
        break;
      case SM_FIXEDSLCNUM_SLICE:
        if (SliceArgumentValidationFixedSliceMode(pLogCtx, pSliceArg, p->iRCMode, kiWidth, kiHeight) != kParamOk) {
          return kParamInvalid;
        }
        break;
      case SM_RASTER_SLICE:
        pSliceArg->uiSliceSizeConstraint = 0;
        // An empty first entry asks for one slice per macroblock row, so 720 lines become 45
        // slices. The row count is held against MAX_SLICES_NUM before it is stored.
        if (pSliceArg->uiSliceMbNum[0] == 0) {
          if (kiMbHeight > MAX_SLICES_NUM) {
            VaroLog(pLogCtx, VARO_LOG_ERROR, "ParamValidationExt(), invalid uiSliceNum (%d) settings more than MAX(%d)!",
                    kiMbHeight, MAX_SLICES_NUM);
            return kParamInvalid;
          }
          pSliceArg->uiSliceNum = static_cast<uint32_t>(kiMbHeight);
          CheckRowMbMultiSliceSetting(kiMbWidth, pSliceArg);
          // Leaves before the list checks below, which are meant for slice sizes given by the
          // caller.
          break;
        }
        if (!CheckRasterMultiSliceSetting(kiMbNumInFrame, pSliceArg)) {
          VaroLog(pLogCtx, VARO_LOG_ERROR, "ParamValidationExt(), invalid uiSliceMbNum (%d) settings!",
                  pSliceArg->uiSliceMbNum[0]);
          return kParamInvalid;
        }
        // The count is tested after the list, since the check above receives the whole slice
        // argument by pointer.
        if (pSliceArg->uiSliceNum < 1 || pSliceArg->uiSliceNum > MAX_SLICES_NUM) {
          VaroLog(pLogCtx, VARO_LOG_ERROR, "ParamValidationExt(), invalid uiSliceNum (%d) in SM_RASTER_SLICE settings!",
                  pSliceArg->uiSliceNum);
          return kParamInvalid;
        }
        if (pSliceArg->uiSliceNum == 1) {
          VaroLog(pLogCtx, VARO_LOG_WARNING,
                  "ParamValidationExt(), pSlice setting for SM_RASTER_SLICE now turn to SM_SINGLE_SLICE!");
          SetSingleSlice(pSliceArg);
          break;
        }
        if (p->iRCMode != RC_OFF_MODE) {
          VaroLog(pLogCtx, VARO_LOG_ERROR, "ParamValidationExt(), WARNING: GOM based RC do not support SM_RASTER_SLICE!");
        }
        // Even a valid list is dropped when the frame has no more macroblocks than the minimum for
        // one slice.
        if (kiMbNumInFrame <= MIN_NUM_MB_PER_SLICE) SetSingleSlice(pSliceArg);
        break;
      case SM_SIZELIMITED_SLICE:
        // A slice must be able to hold the largest possible macroblock, otherwise coding could
        // reach one that fits in no slice.
        if (pSliceArg->uiSliceSizeConstraint <= MAX_MACROBLOCK_SIZE_IN_BYTE) {
          VaroLog(pLogCtx, VARO_LOG_ERROR,
                  "ParamValidationExt(), invalid iSliceSize (%d) settings!should be larger than  "
                  "MAX_MACROBLOCK_SIZE_IN_BYTE(%d)",
                  pSliceArg->uiSliceSizeConstraint, MAX_MACROBLOCK_SIZE_IN_BYTE);
          return kParamInvalid;
        }
        if (p->uiMaxNalSize != 0) {
          // This lower bound also protects the subtraction that follows: what is left after the
          // header room is at least MAX_MACROBLOCK_SIZE_IN_BYTE.
          if (p->uiMaxNalSize < NAL_HEADER_ADD_0X30BYTES + MAX_MACROBLOCK_SIZE_IN_BYTE) {
            VaroLog(pLogCtx, VARO_LOG_ERROR,
                    "ParamValidationExt(), invalid uiMaxNalSize (%d) settings! should be larger than "
                    "(NAL_HEADER_ADD_0X30BYTES + MAX_MACROBLOCK_SIZE_IN_BYTE)(%d)",
                    p->uiMaxNalSize, NAL_HEADER_ADD_0X30BYTES + MAX_MACROBLOCK_SIZE_IN_BYTE);
            return kParamInvalid;
          }
          // The smaller of the two limits wins, because a slice larger than the NAL limit could
          // not be sent as one unit.
          if (pSliceArg->uiSliceSizeConstraint > p->uiMaxNalSize - NAL_HEADER_ADD_0X30BYTES) {
            VaroLog(pLogCtx, VARO_LOG_WARNING,
                    "ParamValidationExt(), slice mode = SM_SIZELIMITED_SLICE, uiSliceSizeConstraint = %d ,uiMaxNalsize "
                    "= %d, will take uiMaxNalsize!",
                    pSliceArg->uiSliceSizeConstraint, p->uiMaxNalSize);
            pSliceArg->uiSliceSizeConstraint = p->uiMaxNalSize - NAL_HEADER_ADD_0X30BYTES;
          }
        }
        // What is stored is the room for slice data once the header share is set aside, so the
        // field no longer holds the caller's number.
        pSliceArg->uiSliceSizeConstraint -= NAL_HEADER_ADD_0X30BYTES;
        break;
      default:
        break;
    }
  }

  // A second pass, because the first can leave a profile unspecified. Open AVC layers take
  // PROFILE_HIGH with CABAC and PROFILE_BASELINE without, since CABAC is not part of baseline.
  for (int32_t i = 0; i < p->iSpatialLayerNum; ++i) {
    SSpatialLayerConfig* pLayer = &p->sSpatialLayers[i];
    if (pLayer->uiProfileIdc == PROFILE_UNSPECIFIED) {
      if (i == 0 || p->bSimulcastAVC) {
        pLayer->uiProfileIdc = p->iEntropyCodingModeFlag ? PROFILE_HIGH : PROFILE_BASELINE;
      } else {
        pLayer->uiProfileIdc = PROFILE_SCALABLE_BASELINE;
      }
    }
    // The entropy flag is shared by the whole record, so a single baseline layer turns CABAC off
    // for all. For example, a base layer given PROFILE_HIGH above keeps it, but is coded with
    // CAVLC if a scalable baseline layer follows.
    if ((pLayer->uiProfileIdc == PROFILE_BASELINE || pLayer->uiProfileIdc == PROFILE_SCALABLE_BASELINE) &&
        p->iEntropyCodingModeFlag) {
      p->iEntropyCodingModeFlag = 0;
      VaroLog(pLogCtx, VARO_LOG_WARNING, "layerId(%d) Profile is baseline, Change CABAC to CAVLC", i);
    }
  }

  // Runs last because it reads the settled entropy flag, for instance to decide whether bTrellis
  // can stay.
  return ParamValidation(pLogCtx, p);
}

// Checks how the fields fit together, after the layers have been brought into shape. Coding tools
// come first, then layer order, loop filter, frame rates, rate control and at the end references.
// Callers should compare with kParamOk, as refusals come back as either kParamInvalid or
// kParamInvalidInput.
int32_t ParamValidation(SVaroLogContext* pLogCtx, SVaroSvcCodingParam* pCodingParam) {
  if (pCodingParam == nullptr) return kParamInvalidInput;
  SVaroSvcCodingParam* p = pCodingParam;

  if (p->iUsageType > SCREEN_CONTENT_OTHER) {
    VaroLog(pLogCtx, VARO_LOG_ERROR, "ParamValidation(),Invalid usage type = %d", p->iUsageType);
    return kParamInvalid;
  }

  if (p->iUsageType == SCREEN_CONTENT_REAL_TIME) {
    if (p->iSpatialLayerNum > 1) {
      VaroLog(pLogCtx, VARO_LOG_ERROR, "ParamValidation(),Invalid the number of Spatial layer(%d)for screen content",
              p->iSpatialLayerNum);
      return kParamInvalid;
    }
    if (p->bEnableBackgroundDetection) {
      VaroLog(pLogCtx, VARO_LOG_WARNING,
              "ParamValidation(), BackgroundDetection(%d) is not supported yet for screen content, auto turned off",
              p->bEnableBackgroundDetection);
      p->bEnableBackgroundDetection = false;
    }
    if (!p->bSCCOpt) {
      VaroLog(pLogCtx, VARO_LOG_WARNING, "ParamValidation(), SCCOpt is not turned on for screen content");
      // Intra block copy is one of the screen content tools, so asking for it brings bSCCOpt
      // along. This has to be settled here because the QP range further down depends on it.
      if (p->bEnableIBC) {
        VaroLog(pLogCtx, VARO_LOG_WARNING, "ParamValidation(), bEnableIBC is enabled but sccOpt is off, auto turn on sccOpt!");
        p->bSCCOpt = true;
      }
    } else {
      VaroLog(pLogCtx, VARO_LOG_WARNING, "ParamValidation(), SCCOpt is turned on for screen content");
    }
    if (p->bSCCOpt && p->uiIntraPeriod != 0) {
      VaroLog(pLogCtx, VARO_LOG_WARNING, "uiIntraPeriod, is not 0 for sccopt, is it better to change uiIntraPeriod to 0 ?");
    }
    if (!p->bEnableSceneChangeDetect) {
      p->bEnableSceneChangeDetect = true;
      VaroLog(pLogCtx, VARO_LOG_WARNING,
              "ParamValidation(), screen change detection should be turned on, change bEnableSceneChangeDetect as "
              "true, but not take effect since JC_SCC_SCD_OFF !");
    }
    if (!p->bEnableIBC) {
      VaroLog(pLogCtx, VARO_LOG_WARNING, "ParamValidation(), bEnableIBC is not turned on for screen content");
    } else {
      // With intra block copy a missing CABAC is repaired, while a higher complexity or the 8x8
      // transform is refused. SetEncoderPreset avoids both conflicts for screen content if bSCCOpt
      // is already set when it runs.
      if (p->iEntropyCodingModeFlag == 0) {
        p->iEntropyCodingModeFlag = 1;
        VaroLog(pLogCtx, VARO_LOG_WARNING,
                "ParamValidation(), iEntropyCodingModeFlag should be turned on for screen content nonNorm change, auto "
                "turned on!");
      }
      if (p->iComplexityMode != LOW_COMPLEXITY) {
        VaroLog(pLogCtx, VARO_LOG_ERROR,
                "ParamValidation(), iComplexityMode should be equal to 0 for screen content nonNorm change");
        return kParamInvalid;
      }
      if (p->bEnableTransform8x8) {
        VaroLog(pLogCtx, VARO_LOG_ERROR,
                "ParamValidation(), transform 8x8 should be equal to 0 for screen content nonNorm change");
        return kParamInvalid;
      }
    }
    p->bSkipVaaAnalysis = false;
  } else {
    if (p->bEnableIBC) {
      p->bEnableIBC = false;
      VaroLog(pLogCtx, VARO_LOG_WARNING, "ParamValidation(), bEnableIBC are not supported yet for camera mode, auto turned off");
    }
    // Looks at the full array and not just the layers in use, so another slice mode in an unused
    // entry counts as well. The effect is merely that the analysis is kept.
    bool bAnyMultiSlice = false;
    for (int32_t i = 0; i < MAX_SPATIAL_LAYER_NUM; ++i) {
      if (p->sSpatialLayers[i].sSliceArgument.uiSliceMode != SM_SINGLE_SLICE) bAnyMultiSlice = true;
    }
    // The flag is cleared here but not set. A request to skip the analysis survives only in
    // quality mode with single slices, low complexity and neither background detection nor
    // adaptive quantization.
    if (p->bEnableBackgroundDetection || p->bEnableAdaptiveQuant || p->iRCMode != RC_QUALITY_MODE || bAnyMultiSlice ||
        p->iComplexityMode > LOW_COMPLEXITY) {
      p->bSkipVaaAnalysis = false;
    }
  }

  if (p->iTLWIdx != 0 && p->iTLWIdx != 1) {
    p->iTLWIdx = 0;
    VaroLog(pLogCtx, VARO_LOG_ERROR, "ParamValidation(), iTLWIdx!=0 && !=1, auto set to 0!");
  }

  // The range is repaired first, then the complexity rule applies. Preset 2 on screen content with
  // bSCCOpt writes 4 together with LOW_COMPLEXITY, and the second test brings that down to 1.
  if (p->iSubPelRefine < 1 || p->iSubPelRefine > 7) {
    p->iSubPelRefine = 1;
    VaroLog(pLogCtx, VARO_LOG_WARNING, "ParamValidation(), iSubPelRefine range from [1, 7], change iSubPelRefine to 1");
  }
  if (p->iComplexityMode == LOW_COMPLEXITY && p->iSubPelRefine >= 2) {
    p->iSubPelRefine = 1;
    VaroLog(pLogCtx, VARO_LOG_WARNING, "ParamValidation(), In LOW_COMPLEXITY Mode, iSubPelRefine set equal to 1");
  }

  // Placed after the usage branches because intra block copy may just have turned CABAC on. The
  // next test then removes bTrellis in that case too, so it remains only with CABAC and without
  // intra block copy.
  if (p->bTrellis && p->iEntropyCodingModeFlag == 0) {
    p->bTrellis = false;
    VaroLog(pLogCtx, VARO_LOG_WARNING, "ParamValidation(), RDOQ only support cabac encoding mode, set bTrellis to false !!");
  }
  if (p->bTrellis && p->bEnableIBC) {
    p->bTrellis = false;
    VaroLog(pLogCtx, VARO_LOG_WARNING, "ParamValidation(), In Screen Content Coding mode, close bTrellis!!");
  }

  // The limits are those of the H.264 syntax. A value outside is reset and not clamped: 13 becomes
  // 0, not 12.
  if (p->iChromaQpOffset < -12 || p->iChromaQpOffset > 12) {
    p->iChromaQpOffset = 0;
    VaroLog(pLogCtx, VARO_LOG_WARNING,
            "ParamValidation(), chroma qp offset must be in range [-12, 12], change iChromaQpOffset to 0");
  }

  // Compares neighbours from the top down, so passing every pair means the whole stack is in
  // order. Equal sizes are allowed, and width and height are tested separately.
  for (int32_t i = p->iSpatialLayerNum - 1; i > 0; --i) {
    const SSpatialLayerConfig& kUpper = p->sSpatialLayers[i];
    const SSpatialLayerConfig& kLower = p->sSpatialLayers[i - 1];
    if (kLower.iVideoWidth > kUpper.iVideoWidth || kLower.iVideoHeight > kUpper.iVideoHeight) {
      VaroLog(pLogCtx, VARO_LOG_ERROR,
              "ParamValidation,Invalid resolution layer(%d) resolution(%d x %d) should be less than the upper spatial "
              "layer resolution(%d x %d) ",
              i - 1, kLower.iVideoWidth, kLower.iVideoHeight, kUpper.iVideoWidth, kUpper.iVideoHeight);
      return kParamInvalid;
    }
  }

  // Unlike the chroma offset above, a bad loop filter value is refused and not reset.
  if (p->iLoopFilterDisableIdc < 0 || p->iLoopFilterDisableIdc > 2 || p->iLoopFilterAlphaC0Offset < -6 ||
      p->iLoopFilterAlphaC0Offset > 6 || p->iLoopFilterBetaOffset < -6 || p->iLoopFilterBetaOffset > 6) {
    VaroLog(pLogCtx, VARO_LOG_ERROR,
            "ParamValidation, Invalid iLoopFilterDisableIdc(%d) or iLoopFilterAlphaC0Offset(%d) or "
            "iLoopFilterBetaOffset(%d)!",
            p->iLoopFilterDisableIdc, p->iLoopFilterAlphaC0Offset, p->iLoopFilterBetaOffset);
    return kParamInvalid;
  }

  for (int32_t i = 0; i < p->iSpatialLayerNum; ++i) {
    SSpatialLayerInternal* pInternal = &p->sDependencyLayers[i];
    const float kfIn = pInternal->fInputFrameRate;
    const float kfOut = pInternal->fOutputFrameRate;
    // Rates near zero are refused before the division and the logarithm below, which need both to
    // be nonzero.
    if (kfOut > kfIn || std::fabs(kfIn) < 0.000001f || std::fabs(kfOut) < 0.000001f) {
      VaroLog(pLogCtx, VARO_LOG_ERROR,
              "Invalid settings in input frame rate(%.6f) or output frame rate(%.6f) of layer #%d config file..", kfIn,
              kfOut, i);
      return kParamInvalidInput;
    }
    // Temporal layers halve the frame rate at each step, so input over output must be a power of
    // two. 30 over 7.5 gives exactly 2 and passes. 30 over 20 gives about 0.585, which is 0.415
    // from the nearest whole number, so the output is set to 30. The small tolerance absorbs
    // rounding in the logarithms.
    const double kdLog2 = std::log10(static_cast<double>(kfIn) / kfOut) / std::log10(2.0);
    const double kdRounded = std::floor(kdLog2 + 0.5);
    if (std::fabs(kdLog2 - kdRounded) >= 0.0001) {
      pInternal->fOutputFrameRate = kfIn;
      // The layer's configured rate is a second copy of the output rate and must change with it.
      p->sSpatialLayers[i].fFrameRate = kfIn;
      VaroLog(pLogCtx, VARO_LOG_WARNING,
              "AUTO CORRECT: Invalid settings in input frame rate(%.6f) and output frame rate(%.6f) of layer #%d "
              "config file: iResult of output frame rate divided by input frame rate should be power of 2(i.e,in/"
              "pOut=2^n). \n Auto correcting Output Framerate to Input Framerate %f!\n",
              kfIn, kfOut, i, kfIn);
    }
  }

  if (p->iRCMode >= RC_QUALITY_MODE && p->iRCMode <= RC_TIMESTAMP_MODE) {
    if (p->iTargetBitrate < 1) {
      VaroLog(pLogCtx, VARO_LOG_ERROR, "Invalid bitrate settings in total configure, bitrate= %d", p->iTargetBitrate);
      return kParamInvalidInput;
    }
    // Summed in 64 bits, since several large layer bitrates could exceed 32 bits before they are
    // compared.
    int64_t iTotalLayerBitrate = 0;
    for (int32_t i = 0; i < p->iSpatialLayerNum; ++i) {
      // Besides checking, the call may fill in the layer's maximum or change its level. Its own
      // code is replaced, so bitrate errors leave here as kParamInvalidInput.
      if (CheckLayerBitrateSetting(pLogCtx, &p->sSpatialLayers[i], i) != kParamOk) return kParamInvalidInput;
      iTotalLayerBitrate += p->sSpatialLayers[i].iSpatialBitrate;
    }
    // The sum may stay below the total: 300000 and 700000 pass with 1000000 or more.
    if (iTotalLayerBitrate > p->iTargetBitrate) {
      VaroLog(pLogCtx, VARO_LOG_ERROR,
              "Invalid settings in bitrate. the sum of each layer bitrate(%d) is larger than total bitrate setting(%d)",
              static_cast<int32_t>(iTotalLayerBitrate), p->iTargetBitrate);
      return kParamInvalidInput;
    }
    if (p->iRCMode != RC_BUFFERBASED_MODE && !p->bEnableFrameSkip) {
      VaroLog(pLogCtx, VARO_LOG_WARNING,
              "bEnableFrameSkip = %d,bitrate can't be controlled for RC_QUALITY_MODE,RC_BITRATE_MODE and "
              "RC_TIMESTAMP_MODE without enabling skip frame.",
              p->bEnableFrameSkip);
    }
    // If either bound is missing both are replaced, so a camera request of (0,40) becomes (12,42).
    // Screen content gets 26 to 35, or 8 to 35 with bSCCOpt.
    if (p->iMaxQp < 1 || p->iMinQp < 1) {
      int32_t iNewMin = 12;
      int32_t iNewMax = 42;
      if (p->iUsageType == SCREEN_CONTENT_REAL_TIME) {
        iNewMin = p->bSCCOpt ? 8 : 26;
        iNewMax = 35;
      }
      VaroLog(pLogCtx, VARO_LOG_WARNING, "Change QP Range from(%d,%d) to (%d,%d)", p->iMinQp, p->iMaxQp, iNewMin,
              iNewMax);
      p->iMinQp = iNewMin;
      p->iMaxQp = iNewMax;
    }
    // The minimum is settled first because the maximum is then raised to it. A camera range of
    // (5,10) becomes (12,12), and (60,55) becomes (51,51). 51 is the highest QP for 8-bit video.
    const int32_t kiLowestQp = p->bSCCOpt ? 8 : 12;
    if (p->iMinQp < kiLowestQp) p->iMinQp = kiLowestQp;
    if (p->iMinQp > 51) p->iMinQp = 51;
    if (p->iMaxQp < p->iMinQp) p->iMaxQp = p->iMinQp;
    if (p->iMaxQp > 51) p->iMaxQp = 51;
  } else if (p->iRCMode != RC_OFF_MODE) {
    // With RC_OFF_MODE neither branch runs, so bitrates and the QP range are left as they were
    // given.
    VaroLog(pLogCtx, VARO_LOG_ERROR, "ParamValidation(),Invalid iRCMode = %d", p->iRCMode);
    return kParamInvalid;
  }

  // Comes last because the number of references a stream may hold depends on frame size and level,
  // and the bitrate check above can still change the level.
  int32_t iRefResult;
  if (p->iUsageType == CAMERA_VIDEO_REAL_TIME || p->iUsageType == SCREEN_CONTENT_REAL_TIME) {
    iRefResult = VaroCheckRefFrameLimitationNumRefFirst(pLogCtx, p);
  } else {
    iRefResult = VaroCheckRefFrameLimitationLevelIdcFirst(pLogCtx, p);
  }
  if (iRefResult != kParamOk) {
    VaroLog(pLogCtx, VARO_LOG_ERROR, "VaroCheckRefFrameLimitation failed");
    return kParamInvalidInput;
  }
  return kParamOk;
}

// Writes the tool settings that belong to a preset. Asking for the stored preset again returns at
// once, so fields adjusted since then survive, while another preset overwrites them. iUsageType
// and bSCCOpt must be set before the call, because the values depend on them and are not worked
// out again later.
void SetEncoderPreset(SVaroLogContext* /*pLogCtx*/, SVaroSvcCodingParam* pParam, int32_t iPreset) {
  if (pParam->iPreset == iPreset) return;
  pParam->iPreset = iPreset;

  const bool kbScreen = IsScreen(pParam->iUsageType);
  const bool kbCamera = !kbScreen;
  const bool kbScreenScc = kbScreen && pParam->bSCCOpt;
  // A preset outside 0 to 2 is stored all the same and gets the plainest settings: low complexity,
  // with the optional tools off.
  const bool kbKnown = iPreset >= 0 && iPreset <= 2;
  const bool kbTop = iPreset == 2;

  // Left off for screen content with bSCCOpt even at the top preset, since ParamValidation refuses
  // the 8x8 transform together with intra block copy.
  pParam->bEnableTransform8x8 = kbTop && !kbScreenScc;
  pParam->iMeMethod = kbTop ? 8 : 1;
  pParam->iEarlyIntraCheck = kbTop ? 1 : 0;
  pParam->iSubPelRefine = kbTop ? 4 : 1;
  pParam->iChromaQpOffset = kbTop ? (kbCamera ? -4 : -3) : 0;
  pParam->bEnableMbtree = kbTop ? 1 : 0;
  pParam->bMeDisableEarlyStop = iPreset == 1 || iPreset == 2;
  pParam->bEnableSubMbPartition = false;
  pParam->bRcTune1 = false;
  pParam->bRcTune2 = kbKnown && kbCamera;
  pParam->bRcTune3 = (iPreset == 1 || iPreset == 2) && kbCamera;
  pParam->bNoDecimation = pParam->bRcTune3;
  pParam->bRcTune4 = kbKnown;
  // Set without looking at the entropy mode. ParamValidation takes it back for CAVLC or intra
  // block copy.
  pParam->bTrellis = kbTop;
  pParam->bEnableAdaptiveQuant = kbKnown;
  // Presets 1 and 2 ask for high complexity, except on screen content with bSCCOpt, where intra
  // block copy permits only LOW_COMPLEXITY.
  pParam->iComplexityMode = ((iPreset == 1 || iPreset == 2) && !kbScreenScc) ? HIGH_COMPLEXITY : LOW_COMPLEXITY;
  // -4 lies within the range of -6 to 6 that ParamValidation accepts.
  pParam->iLoopFilterBetaOffset = (kbKnown && kbScreen) ? -4 : 0;
}

}  // namespace VaroEnc
