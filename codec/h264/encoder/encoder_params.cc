/*
 * Translates the caller's base or extended parameters into the encoder's coding parameters,
 * clamping and completing values on the way. The target should hold defaults beforehand, because
 * the translations leave fields they do not handle, or whose input is out of range, at their old
 * value. Both finish by rounding the layer sizes up to macroblocks after saving the source sizes.
 * The temporal step comes later: it needs the final GOP size and the layer frame rates set by the
 * translation, and it derives which pictures of a GOP each layer codes. Functions share no state
 * beyond the structure passed to them.
 */
#include "codec/h264/encoder/encoder_params.h"

#include <cmath>
#include <cstring>

namespace VaroEnc {

// The row is log2 of the GOP size, the column the position in the GOP, and the entry the temporal
// id. For a GOP of 8, row 3 puts odd positions at id 3, positions 2 and 6 at 2 and position 4 at
// 1; position 8 opens the next GOP at 0. Columns past the GOP size are padding.
const uint8_t kTemporalIdTable[4][MAX_GOP_SIZE + 1] = {
    {0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 1, 0, 0, 0, 0, 0, 0, 0},
    {0, 2, 1, 2, 0, 0, 0, 0, 0},
    {0, 3, 2, 3, 1, 3, 2, 3, 0},
};

namespace {

// A floor above zero keeps the frame-rate divisions in DetermineTemporalSettings() defined.
constexpr float kMinFrameRate = 1.0f;
constexpr float kMaxFrameRate = 60.0f;

// The lower bound is tested first, so it wins if fMax were ever below it. Layer rates pass the
// sequence rate as fMax, so a layer cannot run faster than its source.
float ClampFrameRate(float fRate, float fMax) {
  if (fRate < kMinFrameRate) return kMinFrameRate;
  if (fRate > fMax) return fMax;
  return fRate;
}

// Adding 15 and clearing the low four bits gives the next multiple of 16: 1080 becomes 1088, and
// 640 stays 640.
int32_t RoundUp16(int32_t iValue) { return (iValue + 15) & ~15; }

// Clears the lowest bit so that the rectangle covers whole 2x2 luma blocks, as 4:2:0 chroma needs;
// a width of 641 becomes 640. Needs the picture size to be set already.
void SetInputRect(SVaroSvcCodingParam* pCodingParam) {
  pCodingParam->sInputRect.iLeft = 0;
  pCodingParam->sInputRect.iTop = 0;
  pCodingParam->sInputRect.iWidth = pCodingParam->iPicWidth & ~1;
  pCodingParam->sInputRect.iHeight = pCodingParam->iPicHeight & ~1;
}

// Keeps each layer's source size and rounds the coded size up to macroblocks.
void DeriveLayerSizes(SVaroSvcCodingParam* pCodingParam) {
  // Runs over the full array, unused layers included. The source size must be saved before it is
  // rounded, and the function must run once per translation: a second pass would store 1088 as the
  // source height of a 1080 picture.
  for (int32_t i = 0; i < MAX_SPATIAL_LAYER_NUM; ++i) {
    SSpatialLayerConfig* pLayer = &pCodingParam->sSpatialLayers[i];
    pCodingParam->sDependencyLayers[i].iActualWidth = pLayer->iVideoWidth;
    pCodingParam->sDependencyLayers[i].iActualHeight = pLayer->iVideoHeight;
    pLayer->iVideoWidth = RoundUp16(pLayer->iVideoWidth);
    pLayer->iVideoHeight = RoundUp16(pLayer->iVideoHeight);
  }
}

// Serves the temporal layer count as well as the spatial one.
int32_t ClampLayerCount(int32_t iCount) {
  if (iCount < 1) return 1;
  if (iCount > MAX_SPATIAL_LAYER_NUM) return MAX_SPATIAL_LAYER_NUM;
  return iCount;
}

}  // namespace

void FillDefaultParams(SEncParamExt* pParam) {
  // Members not assigned below rely on this for their 0 or false. It also means that SEncParamExt
  // has to stay a plain structure without virtual functions or owning members.
  std::memset(pParam, 0, sizeof(*pParam));
  pParam->iUsageType = CAMERA_VIDEO_REAL_TIME;
  pParam->iRCMode = RC_QUALITY_MODE;
  pParam->fMaxFrameRate = kMaxFrameRate;
  pParam->iTemporalLayerNum = 1;
  pParam->iSpatialLayerNum = 1;
  pParam->iComplexityMode = LOW_COMPLEXITY;
  pParam->uiIntraPeriod = 0;
  // Stands for an automatic choice: ParamTranscode() accepts only 1 to 16, so -1 survives the
  // translation for a later step to resolve.
  pParam->iNumRefFrame = -1;
  pParam->eSpsPpsIdStrategy = INCREASING_ID;
  pParam->bEnableFrameSkip = true;
  pParam->iMaxBitrate = UNSPECIFIED_BIT_RATE;
  pParam->iMaxQp = 51;
  pParam->iMinQp = 0;
  pParam->bSkipVaaAnalysis = true;
  pParam->iLtrMarkPeriod = 30;
  pParam->iMultipleThreadIdc = 1;
  pParam->bLoadBalancing = true;
  pParam->bEnableBackgroundDetection = true;
  pParam->bEnableAdaptiveQuant = true;
  pParam->bEnableFrameCropping = true;
  pParam->bEnableSceneChangeDetect = true;
  pParam->iPreset = -1;
  pParam->iMeMethod = 1;
  pParam->iSubPelRefine = 1;
  pParam->fMbtreeStrength = 2.3f;
  pParam->iMbtreeBlockSize = 16;
  pParam->bEnableMemRed = true;
  // All layers get the same start values, while sizes and bitrates stay 0, which ParamTranscode()
  // takes as a request to use the picture's values when there is one layer.
  for (SSpatialLayerConfig& layer : pParam->sSpatialLayers) {
    layer.fFrameRate = kMaxFrameRate;
    layer.iDLayerQp = 26;
    layer.sSliceArgument.uiSliceSizeConstraint = 1500;
    layer.uiVideoFormat = 5;
    layer.uiColourPrimaries = 2;
    layer.uiTransferChar = 2;
    layer.uiMatrixCoeffs = 2;
  }
}

void SVaroSvcCodingParam::FillDefault() {
  // Has to precede FillDefaultParams(), which clears and fills only the base part; in the other
  // order this would wipe the defaults. The cast to void* states that raw clearing of this type is
  // intended.
  std::memset(static_cast<void*>(this), 0, sizeof(*this));
  FillDefaultParams(this);
  uiGopSize = 1;
  // Below any valid count, so the first requested reference count raises it.
  iMaxNumRefFrame = -1;
  iBitsVaryPercentage = 10;
  iDecompositionStages = 0;
}

// Writes the sequence fields and layer 0 only; the layer counts, GOP size and reference count keep
// what the target held before. Returns 0 in every case.
int32_t ParamBaseTranscode(SVaroSvcCodingParam* pCodingParam, const SEncParamBase* pParam) {
  SVaroSvcCodingParam* p = pCodingParam;
  // Clamped before the rest because the layer rates below are copied from it: a request for 120
  // gives 60 throughout.
  p->fMaxFrameRate = ClampFrameRate(pParam->fMaxFrameRate, kMaxFrameRate);
  p->iUsageType = pParam->iUsageType;
  p->iPicWidth = pParam->iPicWidth;
  p->iPicHeight = pParam->iPicHeight;
  p->iTargetBitrate = pParam->iTargetBitrate;
  p->iRCMode = pParam->iRCMode;
  SetInputRect(p);

  SSpatialLayerConfig* pLayer = &p->sSpatialLayers[0];
  SSpatialLayerInternal* pInternal = &p->sDependencyLayers[0];
  pLayer->fFrameRate = p->fMaxFrameRate;
  pInternal->fInputFrameRate = p->fMaxFrameRate;
  pInternal->fOutputFrameRate = p->fMaxFrameRate;
  pInternal->sRecFileName[0] = '\0';
  pLayer->iVideoWidth = p->iPicWidth;
  pLayer->iVideoHeight = p->iPicHeight;
  pLayer->iSpatialBitrate = p->iTargetBitrate;
  pLayer->iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
  pLayer->uiLevelIdc = LEVEL_UNSPECIFIED;
  pLayer->iDLayerQp = 26;
  // SEncParamBase does not carry these two switches, so the choice depends on what the target
  // already held. After FillDefault() both are off and the profile stays unspecified.
  if (p->bEnableTransform8x8) {
    pLayer->uiProfileIdc = PROFILE_HIGH;
  } else if (p->iEntropyCodingModeFlag) {
    pLayer->uiProfileIdc = PROFILE_MAIN;
  } else {
    pLayer->uiProfileIdc = PROFILE_UNSPECIFIED;
  }

  DeriveLayerSizes(p);
  return 0;
}

// Copies the sequence settings first, then derives the GOP and intra period, and treats the layers
// last, since their limits come from the sequence values. Out-of-range input is clamped or
// ignored, and the result is always 0.
int32_t ParamTranscode(SVaroSvcCodingParam* pCodingParam, const SEncParamExt* pParam) {
  SVaroSvcCodingParam* p = pCodingParam;
  p->fMaxFrameRate = ClampFrameRate(pParam->fMaxFrameRate, kMaxFrameRate);

  p->iUsageType = pParam->iUsageType;
  p->iPicWidth = pParam->iPicWidth;
  p->iPicHeight = pParam->iPicHeight;
  p->iComplexityMode = pParam->iComplexityMode;
  p->iMultipleThreadIdc = pParam->iMultipleThreadIdc;
  p->bLoadBalancing = pParam->bLoadBalancing;
  p->iLoopFilterDisableIdc = pParam->iLoopFilterDisableIdc;
  p->iLoopFilterAlphaC0Offset = pParam->iLoopFilterAlphaC0Offset;
  p->iLoopFilterBetaOffset = pParam->iLoopFilterBetaOffset;
  p->iEntropyCodingModeFlag = pParam->iEntropyCodingModeFlag;
  p->bEnableFrameCropping = pParam->bEnableFrameCropping;
  p->iRCMode = pParam->iRCMode;
  p->iSubPelRefine = pParam->iSubPelRefine;
  p->iChromaQpOffset = pParam->iChromaQpOffset;
  p->fMbtreeStrength = pParam->fMbtreeStrength;
  p->iMbtreeBlockSize = pParam->iMbtreeBlockSize;
  p->bEnableMbtree = pParam->bEnableMbtree;
  p->bRCFastConverge = pParam->bRCFastConverge;
  p->iQpFrameDiff = pParam->iQpFrameDiff;
  p->bSceneChangeT0 = pParam->bSceneChangeT0;
  p->bSimulcastAVC = pParam->bSimulcastAVC;
  p->iPaddingFlag = pParam->iPaddingFlag;
  p->iTargetBitrate = pParam->iTargetBitrate;
  p->iMaxQp = pParam->iMaxQp;
  p->iMinQp = pParam->iMinQp;
  p->sameMinMaxQpSvc = pParam->sameMinMaxQpSvc;
  p->bMeDisableEarlyStop = pParam->bMeDisableEarlyStop;
  p->bEnableSubMbPartition = pParam->bEnableSubMbPartition;
  p->bRcTune1 = pParam->bRcTune1;
  p->bRcTune2 = pParam->bRcTune2;
  p->bRcTune3 = pParam->bRcTune3;
  p->bNoDecimation = pParam->bNoDecimation;
  p->bRcTune4 = pParam->bRcTune4;
  p->bDumpRecFrame = pParam->bDumpRecFrame;
  p->bTrellis = pParam->bTrellis;
  p->bSCCOpt = pParam->bSCCOpt;
  p->bEnableIBC = pParam->bEnableIBC;
  p->bEnableRCC = pParam->bEnableRCC;
  p->iTLWIdx = pParam->iTLWIdx;
  p->iEncSpeedupIdx = pParam->iEncSpeedupIdx;
  p->bCalcPSNR = pParam->bCalcPSNR;
  p->uiMaxNalSize = pParam->uiMaxNalSize;
  p->bEnableMemRed = pParam->bEnableMemRed;
  p->bEnableDenoise = pParam->bEnableDenoise;
  p->bEnableSceneChangeDetect = pParam->bEnableSceneChangeDetect;
  p->bEnableBackgroundDetection = pParam->bEnableBackgroundDetection;
  p->bEnableAdaptiveQuant = pParam->bEnableAdaptiveQuant;
  p->bEnableFrameSkip = pParam->bEnableFrameSkip;
  p->bEnableLongTermReference = pParam->bEnableLongTermReference;
  p->iLtrMarkPeriod = pParam->iLtrMarkPeriod;
  p->bEncInitiativeLTR = pParam->bEncInitiativeLTR;
  p->bIsLosslessLink = pParam->bIsLosslessLink;
  p->bEnableTransform8x8 = pParam->bEnableTransform8x8;
  p->iMeMethod = pParam->iMeMethod;
  p->iEarlyIntraCheck = pParam->iEarlyIntraCheck;
  p->iPreset = pParam->iPreset;
  p->bEnableSSEI = pParam->bEnableSSEI;
  p->bPrefixNalAddingCtrl = pParam->bPrefixNalAddingCtrl;

  SetInputRect(p);

  p->iMaxBitrate = pParam->iMaxBitrate;
  // A maximum below the target is raised to it: target 800000 with maximum 500000 gives 800000. An
  // unspecified maximum must be left alone, or it would turn into a real limit.
  if (p->iMaxBitrate != UNSPECIFIED_BIT_RATE && p->iMaxBitrate < p->iTargetBitrate) {
    p->iMaxBitrate = p->iTargetBitrate;
  }

  p->iSpatialLayerNum = ClampLayerCount(pParam->iSpatialLayerNum);
  p->iTemporalLayerNum = ClampLayerCount(pParam->iTemporalLayerNum);
  // The GOP follows from the temporal layers, so 3 layers give 1 << 2 = 4. Any GOP size set
  // earlier is overwritten.
  p->uiGopSize = 1u << (p->iTemporalLayerNum - 1);
  p->iDecompositionStages = static_cast<uint8_t>(p->iTemporalLayerNum - 1);

  p->uiIntraPeriod = pParam->uiIntraPeriod;
  // The all-ones value is taken as no periodic IDR, like 0, and must be caught before the rounding
  // below.
  if (p->uiIntraPeriod == 0xFFFFFFFFu) {
    p->uiIntraPeriod = 0;
  } else if ((p->uiIntraPeriod & (p->uiGopSize - 1)) != 0) {
    // Up to the next whole GOP, or down where that passes the 32-bit range
    // (wrapping to 0 would mean no periodic IDR at all).
    const uint64_t kuiUp = (static_cast<uint64_t>(p->uiIntraPeriod) + p->uiGopSize - 1) & ~(p->uiGopSize - 1ull);
    // With a GOP of 8, a period of 30 becomes (30 + 7) & ~7 = 32. With a GOP of 4, 0xFFFFFFFE
    // would round up to 0x100000000, so it goes down to 0xFFFFFFFC. The sum and the mask are 64
    // bits wide so that the carry is kept for the test.
    p->uiIntraPeriod = kuiUp <= 0xFFFFFFFFull ? static_cast<uint32_t>(kuiUp) : p->uiIntraPeriod & ~(p->uiGopSize - 1);
  }

  // A count outside 1 to 16 leaves the old value in place, which is the automatic -1 after
  // FillDefault(). The maximum is only ever raised.
  if (pParam->iNumRefFrame >= 1 && pParam->iNumRefFrame <= 16) {
    p->iNumRefFrame = pParam->iNumRefFrame;
    if (p->iMaxNumRefFrame < p->iNumRefFrame) p->iMaxNumRefFrame = p->iNumRefFrame;
  }

  // A count given while long-term references are disabled is dropped.
  p->iLTRRefNum = p->bEnableLongTermReference ? pParam->iLTRRefNum : 0;

  switch (pParam->eSpsPpsIdStrategy) {
    case CONSTANT_ID:
    case INCREASING_ID:
    case SPS_LISTING:
    case SPS_LISTING_PPS_INCREASING:
    case SPS_PPS_LISTING:
      p->eSpsPpsIdStrategy = pParam->eSpsPpsIdStrategy;
      break;
    // An unknown strategy is ignored and the one already in the target stays.
    default:
      break;
  }

  const int32_t kiBaseProfile = p->iEntropyCodingModeFlag ? PROFILE_HIGH : PROFILE_BASELINE;
  // Entries beyond the active layer count are not copied and keep their earlier content.
  for (int32_t i = 0; i < p->iSpatialLayerNum; ++i) {
    SSpatialLayerConfig* pLayer = &p->sSpatialLayers[i];
    const SSpatialLayerConfig* kpSrc = &pParam->sSpatialLayers[i];
    SSpatialLayerInternal* pInternal = &p->sDependencyLayers[i];

    pLayer->uiProfileIdc = kpSrc->uiProfileIdc;
    if (pLayer->uiProfileIdc == PROFILE_UNSPECIFIED) {
      // The lowest layer and all simulcast layers are plain AVC streams and take the base profile.
      // Higher layers of a scalable stream take the scalable one, so with two layers and no
      // simulcast only layer 1 does.
      pLayer->uiProfileIdc = (i == 0 || p->bSimulcastAVC) ? kiBaseProfile : PROFILE_SCALABLE_BASELINE;
    }
    pLayer->uiLevelIdc = kpSrc->uiLevelIdc;
    pLayer->iSpatialBitrate = kpSrc->iSpatialBitrate;
    pLayer->iMaxSpatialBitrate = kpSrc->iMaxSpatialBitrate;
    pLayer->sSliceArgument = kpSrc->sSliceArgument;
    pLayer->iDLayerQp = kpSrc->iDLayerQp;
    pLayer->bSignalTypePresent = kpSrc->bSignalTypePresent;
    pLayer->uiVideoFormat = kpSrc->uiVideoFormat;
    pLayer->bFullRange = kpSrc->bFullRange;
    pLayer->bColourDescPresent = kpSrc->bColourDescPresent;
    pLayer->uiColourPrimaries = kpSrc->uiColourPrimaries;
    pLayer->uiTransferChar = kpSrc->uiTransferChar;
    pLayer->uiMatrixCoeffs = kpSrc->uiMatrixCoeffs;
    pLayer->bAspectRatioPresent = kpSrc->bAspectRatioPresent;
    pLayer->iAspectRatioIdc = kpSrc->iAspectRatioIdc;
    pLayer->uiSarWidth = kpSrc->uiSarWidth;
    pLayer->uiSarHeight = kpSrc->uiSarHeight;

    // The default layer rate of 60 with a sequence rate of 30 therefore becomes 30. The input rate
    // below is always the sequence rate, so the gap between the two is what the temporal step
    // turns into dropped levels.
    const float kfRate = ClampFrameRate(kpSrc->fFrameRate, p->fMaxFrameRate);
    pLayer->fFrameRate = kfRate;
    pInternal->fOutputFrameRate = kfRate;
    pInternal->fInputFrameRate = p->fMaxFrameRate;
    pInternal->sRecFileName[0] = '\0';

    // Limits the width to between 0 and the picture width. Negative values become 0 and so count
    // as unset for the single-layer defaults below; the height is treated alike.
    pLayer->iVideoWidth = kpSrc->iVideoWidth;
    if (pLayer->iVideoWidth < 0) pLayer->iVideoWidth = 0;
    if (pLayer->iVideoWidth > p->iPicWidth) pLayer->iVideoWidth = p->iPicWidth;
    pLayer->iVideoHeight = kpSrc->iVideoHeight;
    if (pLayer->iVideoHeight < 0) pLayer->iVideoHeight = 0;
    if (pLayer->iVideoHeight > p->iPicHeight) pLayer->iVideoHeight = p->iPicHeight;

    // Zeros are filled in only when one layer is coded, as with several there is no single right
    // share. The maximum bitrate is taken after its adjustment to the target.
    if (p->iSpatialLayerNum == 1) {
      if (pLayer->iVideoWidth == 0) pLayer->iVideoWidth = p->iPicWidth;
      if (pLayer->iVideoHeight == 0) pLayer->iVideoHeight = p->iPicHeight;
      if (pLayer->iSpatialBitrate == 0) pLayer->iSpatialBitrate = p->iTargetBitrate;
      if (pLayer->iMaxSpatialBitrate == 0) pLayer->iMaxSpatialBitrate = p->iMaxBitrate;
    }
  }

  DeriveLayerSizes(p);
  return 0;
}

// Returns 0, or 16 when the GOP size or a frame-rate ratio cannot be expressed in temporal levels.
// Layers are written one by one, so a refusal at a later layer leaves the earlier ones updated and
// iDecompositionStages unchanged.
int32_t DetermineTemporalSettings(SVaroSvcCodingParam* pCodingParam) {
  SVaroSvcCodingParam* p = pCodingParam;
  if (p->uiGopSize < 1 || p->uiGopSize > MAX_GOP_SIZE) return 16;
  int32_t iDecomposition = 0;
  while (iDecomposition < 3 && (1u << iDecomposition) < p->uiGopSize) ++iDecomposition;
  const double kdLog2 = std::log10(2.0);

  for (int32_t i = 0; i < p->iSpatialLayerNum && i < MAX_SPATIAL_LAYER_NUM; ++i) {
    SSpatialLayerInternal* pInternal = &p->sDependencyLayers[i];
    // Negated comparisons also refuse NaN, for which every ordinary comparison is false, before it
    // reaches the divisions and logarithms.
    if (!(pInternal->fInputFrameRate > 0.0f) || !(pInternal->fOutputFrameRate > 0.0f) || !(p->fMaxFrameRate > 0.0f)) {
      return 16;
    }
    // 60 in and 30 out is a ratio of 2, whose log2 is 1: the layer leaves out one temporal level.
    const double kdRatioOut = static_cast<double>(pInternal->fInputFrameRate) / pInternal->fOutputFrameRate;
    const double kdRatioIn = static_cast<double>(p->fMaxFrameRate) / pInternal->fInputFrameRate;
    const double kdLogOut = std::log10(kdRatioOut) / kdLog2;
    const double kdLogIn = std::log10(kdRatioIn) / kdLog2;
    const double kdRoundOut = std::floor(kdLogOut + 0.5);
    const double kdRoundIn = std::floor(kdLogIn + 0.5);
    // The ratio has to be a power of two within rounding error. 60 to 25 gives 2.4 with a log2 of
    // about 1.26, too far from 1, and is refused. The -1 case is an output at twice the input
    // rate.
    if (!(std::fabs(kdRoundOut - kdLogOut) < 0.0001) || kdRoundOut == -1.0) return 16;
    if (!(std::fabs(kdRoundIn - kdLogIn) < 0.0001) || kdRoundIn == -1.0) return 16;

    const int32_t kiDropped = static_cast<int32_t>(kdRoundOut + kdRoundIn);
    // No more levels can go than the GOP has: halving the rate needs a GOP of at least 2, since
    // with a GOP of 1 there are 0 levels to drop.
    if (kiDropped < 0 || kiDropped > iDecomposition) return 16;
    // 0xFF marks positions that this layer does not code; the loop below overwrites the ones it
    // does.
    std::memset(pInternal->uiCodingIdx2TemporalId, 0xFF, sizeof(pInternal->uiCodingIdx2TemporalId));
    uint8_t uiHighest = 0;
    // Steps over the dropped positions. For a GOP of 8 with one level dropped it visits 0, 2, 4, 6
    // and 8, storing ids 0, 2, 1, 2 and 0, so the highest id is 2. The end is inclusive because
    // position 8 starts the next GOP.
    for (uint32_t c = 0; c <= p->uiGopSize; c += 1u << kiDropped) {
      const uint8_t kuiTid = kTemporalIdTable[iDecomposition][c];
      pInternal->uiCodingIdx2TemporalId[c] = kuiTid;
      if (kuiTid > uiHighest) uiHighest = kuiTid;
    }
    pInternal->iHighestTemporalId = uiHighest;
    pInternal->iDroppedTemporalLevels = kiDropped;
    // In that example 3 - 1 = 2 levels remain above the base.
    pInternal->iTemporalLevels = iDecomposition - kiDropped;
  }
  p->iDecompositionStages = static_cast<uint8_t>(iDecomposition);
  return 0;
}

// The arguments are variadic and must follow the format string in number, order and type. The
// sequence rate is printed under the label fFrameRate, and the complexity mode appears twice.
void TraceParamInfo(SVaroLogContext* pLogCtx, const SEncParamExt* pParam) {
  VaroLog(pLogCtx, VARO_LOG_INFO,
          "iUsageType = %d,iPicWidth= %d;iPicHeight= %d;iTargetBitrate= %d;iMaxBitrate= %d;iRCMode= %d;iPaddingFlag= "
          "%d;iTemporalLayerNum= %d;iSpatialLayerNum= %d;fFrameRate= %.6ff;uiIntraPeriod= %d;eSpsPpsIdStrategy = "
          "%d;bPrefixNalAddingCtrl = %d;bSimulcastAVC=%d;bEnableDenoise= %d;bEnableBackgroundDetection= "
          "%d;bEnableSceneChangeDetect = %d;bEnableAdaptiveQuant= %d;bEnableFrameSkip= %d;bEnableLongTermReference= "
          "%d;iLtrMarkPeriod= %d, bEncInitiativeLTR=%d, bIsLosslessLink=%d;iComplexityMode = %d;iNumRefFrame = "
          "%d;iEntropyCodingModeFlag = %d;uiMaxNalSize = %d;iLTRRefNum = %d;iMultipleThreadIdc = "
          "%d;iLoopFilterDisableIdc = %d (offset(alpha/beta): %d,%d;iComplexityMode = %d,iMaxQp = %d;iMinQp = %d)",
          pParam->iUsageType, pParam->iPicWidth, pParam->iPicHeight, pParam->iTargetBitrate, pParam->iMaxBitrate,
          pParam->iRCMode, pParam->iPaddingFlag, pParam->iTemporalLayerNum, pParam->iSpatialLayerNum,
          pParam->fMaxFrameRate, pParam->uiIntraPeriod, pParam->eSpsPpsIdStrategy, pParam->bPrefixNalAddingCtrl,
          pParam->bSimulcastAVC, pParam->bEnableDenoise, pParam->bEnableBackgroundDetection,
          pParam->bEnableSceneChangeDetect, pParam->bEnableAdaptiveQuant, pParam->bEnableFrameSkip,
          pParam->bEnableLongTermReference, pParam->iLtrMarkPeriod, pParam->bEncInitiativeLTR, pParam->bIsLosslessLink,
          pParam->iComplexityMode, pParam->iNumRefFrame, pParam->iEntropyCodingModeFlag, pParam->uiMaxNalSize,
          pParam->iLTRRefNum, pParam->iMultipleThreadIdc, pParam->iLoopFilterDisableIdc,
          pParam->iLoopFilterAlphaC0Offset, pParam->iLoopFilterBetaOffset, pParam->iComplexityMode, pParam->iMaxQp,
          pParam->iMinQp);
  // Capped because the count may come straight from a caller, and a larger one would read past the
  // layer array. Zero or a negative count prints no layer lines.
  const int32_t kiLayers = pParam->iSpatialLayerNum < MAX_SPATIAL_LAYER_NUM ? pParam->iSpatialLayerNum
                                                                             : MAX_SPATIAL_LAYER_NUM;
  for (int32_t i = 0; i < kiLayers; ++i) {
    const SSpatialLayerConfig& kLayer = pParam->sSpatialLayers[i];
    VaroLog(pLogCtx, VARO_LOG_INFO,
            "sSpatialLayers[%d]: .iVideoWidth= %d; .iVideoHeight= %d; .fFrameRate= %.6ff; .iSpatialBitrate= %d; "
            ".iMaxSpatialBitrate= %d; .sSliceArgument.uiSliceMode= %d; .sSliceArgument.iSliceNum= %d; "
            ".sSliceArgument.uiSliceSizeConstraint= %d;uiProfileIdc = %d;uiLevelIdc = %d;iDLayerQp = %d",
            i, kLayer.iVideoWidth, kLayer.iVideoHeight, kLayer.fFrameRate, kLayer.iSpatialBitrate,
            kLayer.iMaxSpatialBitrate, kLayer.sSliceArgument.uiSliceMode, kLayer.sSliceArgument.uiSliceNum,
            kLayer.sSliceArgument.uiSliceSizeConstraint, kLayer.uiProfileIdc, kLayer.uiLevelIdc, kLayer.iDLayerQp);
  }
}

}  // namespace VaroEnc
