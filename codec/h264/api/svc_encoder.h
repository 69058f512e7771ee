#pragma once
// Public interface of the software H.264 encoder: the encoder object, its
// parameter, picture and bitstream records, and the option ids. This is the
// one definition shared by the encoder and every caller.
#include <cstdint>

// Limits of the records below.
#define MAX_SPATIAL_LAYER_NUM 4
#define MAX_TEMPORAL_LAYER_NUM 4
#define MAX_SLICES_NUM 35
#define MAX_LAYER_NUM_OF_FRAME 128
#define UNSPECIFIED_BIT_RATE 0

// Colour format of an input picture; only I420 is encoded.
#define VIDEO_FORMAT_I420 23

// Results of the interface.
enum CM_RETURN {
  cmResultSuccess = 0,
  cmInitParaError = 1,
  cmUnknownReason = 2,
  cmMallocMemError = 3,
  cmInitExpected = 4,
  cmUnsupportedData = 5,
};

// iUsageType. Kinds 2 and 3 exist in the numbering and are refused by the
// parameter check.
enum EUsageType {
  CAMERA_VIDEO_REAL_TIME = 0,
  SCREEN_CONTENT_REAL_TIME = 1,
  CAMERA_VIDEO_OTHER = 2,
  SCREEN_CONTENT_OTHER = 3,
};

// iRCMode.
enum RC_MODES {
  RC_OFF_MODE = -1,
  RC_QUALITY_MODE = 0,
  RC_BITRATE_MODE = 1,
  RC_BUFFERBASED_MODE = 2,
  RC_TIMESTAMP_MODE = 3,
};

// iComplexityMode.
enum ECOMPLEXITY_MODE {
  LOW_COMPLEXITY = 0,
  MEDIUM_COMPLEXITY = 1,
  HIGH_COMPLEXITY = 2,
};

// uiProfileIdc (H.264 profile_idc); 0 lets the encoder choose.
enum EProfileIdc {
  PROFILE_UNSPECIFIED = 0,
  PROFILE_BASELINE = 66,
  PROFILE_MAIN = 77,
  PROFILE_SCALABLE_BASELINE = 83,
  PROFILE_SCALABLE_HIGH = 86,
  PROFILE_EXTENDED = 88,
  PROFILE_HIGH = 100,
};

// uiLevelIdc (H.264 level_idc); level 1b is carried as 9.
enum ELevelIdc {
  LEVEL_UNSPECIFIED = 0,
  LEVEL_1_0 = 10,
  LEVEL_1_B = 9,
  LEVEL_1_1 = 11,
  LEVEL_1_2 = 12,
  LEVEL_1_3 = 13,
  LEVEL_2_0 = 20,
  LEVEL_2_1 = 21,
  LEVEL_2_2 = 22,
  LEVEL_3_0 = 30,
  LEVEL_3_1 = 31,
  LEVEL_3_2 = 32,
  LEVEL_4_0 = 40,
  LEVEL_4_1 = 41,
  LEVEL_4_2 = 42,
  LEVEL_5_0 = 50,
  LEVEL_5_1 = 51,
  LEVEL_5_2 = 52,
};

// uiSliceMode.
enum SliceModeEnum {
  SM_SINGLE_SLICE = 0,
  SM_FIXEDSLCNUM_SLICE = 1,
  SM_RASTER_SLICE = 2,
  SM_SIZELIMITED_SLICE = 3,
};

// eSpsPpsIdStrategy. The listing strategies have bit 2 set.
enum EParameterSetStrategy {
  CONSTANT_ID = 0,
  INCREASING_ID = 1,
  SPS_LISTING = 2,
  SPS_LISTING_PPS_INCREASING = 3,
  SPS_PPS_LISTING = 6,
};

// eFrameType of the output records.
enum EVideoFrameType {
  VIDEO_FRAME_TYPE_INVALID = 0,
  VIDEO_FRAME_TYPE_IDR = 1,
  VIDEO_FRAME_TYPE_I = 2,
  VIDEO_FRAME_TYPE_P = 3,
  VIDEO_FRAME_TYPE_SKIP = 4,
  VIDEO_FRAME_TYPE_IPMIXED = 5,
};

// uiLayerType of SLayerBSInfo.
enum ELayerType {
  NON_VIDEO_CODING_LAYER = 0,
  VIDEO_CODING_LAYER = 1,
};

// ENCODER_OPTION_TRACE_CALLBACK takes a pointer to one of these; the line
// has no trailing newline. It may be called from the encoder's threads.
typedef void (*VaroTraceCallback)(void* pCtx, int32_t iLevel, const char* kpString);

// Option ids of SetOption/GetOption.
enum ENCODER_OPTION {
  ENCODER_OPTION_DATAFORMAT = 0,
  ENCODER_OPTION_IDR_INTERVAL,
  ENCODER_OPTION_SVC_ENCODE_PARAM_BASE,
  ENCODER_OPTION_SVC_ENCODE_PARAM_EXT,
  ENCODER_OPTION_FRAME_RATE,
  ENCODER_OPTION_BITRATE,
  ENCODER_OPTION_MAX_BITRATE,
  ENCODER_OPTION_INTER_SPATIAL_PRED,
  ENCODER_OPTION_RC_MODE,
  ENCODER_OPTION_RC_FRAME_SKIP,
  ENCODER_PADDING_PADDING,
  ENCODER_OPTION_TL_WEIGHTS,
  ENCODER_OPTION_MINMAX_QP,
  ENCODER_OPTION_SPEEDUP,
  ENCODER_OPTION_PROFILE,
  ENCODER_OPTION_LEVEL,
  ENCODER_OPTION_NUMBER_REF,
  ENCODER_OPTION_DELIVERY_STATUS,
  ENCODER_LTR_RECOVERY_REQUEST,
  ENCODER_LTR_MARKING_FEEDBACK,
  ENCODER_LTR_MARKING_PERIOD,
  ENCODER_OPTION_LTR,
  ENCODER_OPTION_COMPLEXITY,
  ENCODER_INITIATIVE_LTR,
  ENCODER_OPTION_RC_FAST_CONVERGE,
  ENCODER_OPTION_SCENE_CHANGE_T0,
  ENCODER_OPTION_ENABLE_SSEI,
  ENCODER_OPTION_ENABLE_PREFIX_NAL_ADDING,
  ENCODER_OPTION_SPS_PPS_ID_STRATEGY,
  ENCODER_OPTION_INSERT_PARA_SET,
  ENCODER_OPTION_CURRENT_PATH,
  ENCODER_OPTION_DUMP_FILE,
  ENCODER_OPTION_TRACE_LEVEL,
  ENCODER_OPTION_TRACE_CALLBACK,
  ENCODER_OPTION_TRACE_CALLBACK_CONTEXT,
  ENCODER_OPTION_CALC_PSNR,
  ENCODER_OPTION_GET_STATISTICS,
  ENCODER_OPTION_STATISTICS_LOG_INTERVAL,
  ENCODER_OPTION_IS_LOSSLESS_LINK,
  ENCODER_OPTION_BITS_VARY_PERCENTAGE,
  ENCODER_OPTION_PRESET,
  ENCODER_OPTION_RESOLUTION_CHANGE,
  ENCODER_OPTION_ENABLE_IBC,
  ENCODER_OPTION_ENABLE_RCC,
  ENCODER_OPTION_SAME_MINMAX_QP_SVC,
};

// Slicing of one spatial layer.
struct SSliceArgument {
  uint32_t uiSliceMode;
  uint32_t uiSliceNum;
  uint32_t uiSliceMbNum[MAX_SLICES_NUM];
  uint32_t uiSliceSizeConstraint;
};

// One spatial layer of SEncParamExt.
struct SSpatialLayerConfig {
  int32_t iVideoWidth;
  int32_t iVideoHeight;
  float fFrameRate;
  int32_t iSpatialBitrate;
  int32_t iMaxSpatialBitrate;
  int32_t uiProfileIdc;
  int32_t uiLevelIdc;
  int32_t iDLayerQp;
  SSliceArgument sSliceArgument;
  // Video signal description of the VUI.
  bool bSignalTypePresent;
  uint8_t uiVideoFormat;
  bool bFullRange;
  bool bColourDescPresent;
  uint8_t uiColourPrimaries;
  uint8_t uiTransferChar;
  uint8_t uiMatrixCoeffs;
  bool bAspectRatioPresent;
  int32_t iAspectRatioIdc;
  uint16_t uiSarWidth;
  uint16_t uiSarHeight;
};

// The short parameter record.
struct SEncParamBase {
  int32_t iUsageType;
  int32_t iPicWidth;
  int32_t iPicHeight;
  int32_t iTargetBitrate;
  int32_t iRCMode;
  float fMaxFrameRate;
};

// The full parameter record; it begins with the fields of SEncParamBase.
struct SEncParamExt {
  int32_t iUsageType;
  int32_t iPicWidth;
  int32_t iPicHeight;
  int32_t iTargetBitrate;
  int32_t iRCMode;
  float fMaxFrameRate;

  int32_t iTemporalLayerNum;
  int32_t iSpatialLayerNum;
  SSpatialLayerConfig sSpatialLayers[MAX_SPATIAL_LAYER_NUM];

  int32_t iComplexityMode;
  uint32_t uiIntraPeriod;
  int32_t iNumRefFrame;
  int32_t eSpsPpsIdStrategy;
  bool bPrefixNalAddingCtrl;
  bool bEnableSSEI;
  bool bSimulcastAVC;
  int32_t iPaddingFlag;
  int32_t iEntropyCodingModeFlag;
  bool bInsertParaSet;
  bool bEnableFrameSkip;
  int32_t iMaxBitrate;
  int32_t iMaxQp;
  int32_t iMinQp;
  bool sameMinMaxQpSvc;  // one QP range for every temporal layer
  uint32_t uiMaxNalSize;
  bool bRCFastConverge;
  int32_t iQpFrameDiff;
  bool bSceneChangeT0;
  bool bSCCOpt;
  int32_t iTLWIdx;
  bool bCalcPSNR;
  bool bEnableIBC;
  int32_t iEncSpeedupIdx;
  bool bEnableRCC;
  bool bSkipVaaAnalysis;

  bool bEnableLongTermReference;
  int32_t iLTRRefNum;
  int32_t iLtrMarkPeriod;
  bool bEncInitiativeLTR;

  uint16_t iMultipleThreadIdc;
  bool bLoadBalancing;

  int32_t iLoopFilterDisableIdc;
  int32_t iLoopFilterAlphaC0Offset;
  int32_t iLoopFilterBetaOffset;

  bool bEnableDenoise;
  bool bEnableBackgroundDetection;
  bool bEnableAdaptiveQuant;
  bool bEnableFrameCropping;
  bool bEnableSceneChangeDetect;
  bool bIsLosslessLink;

  int32_t iPreset;
  bool bEnableTransform8x8;
  int32_t iMeMethod;
  int32_t iEarlyIntraCheck;
  int32_t iSubPelRefine;
  int32_t iChromaQpOffset;
  float fMbtreeStrength;
  int32_t iMbtreeBlockSize;
  int32_t bEnableMbtree;
  bool bMeDisableEarlyStop;
  bool bEnableSubMbPartition;
  bool bRcTune1;
  bool bRcTune2;
  bool bRcTune3;
  bool bNoDecimation;
  bool bRcTune4;
  bool bDumpRecFrame;
  bool bTrellis;
  bool bEnableMemRed;
};

// One input picture; read, never written.
struct SSourcePicture {
  int32_t iColorFormat;
  int32_t iStride[4];
  uint8_t* pData[4];
  int32_t iPicWidth;
  int32_t iPicHeight;
  int64_t uiTimeStamp;  // milliseconds
};

// One coded layer of a picture.
struct SLayerBSInfo {
  uint8_t uiTemporalId;
  uint8_t uiSpatialId;
  uint8_t uiQualityId;
  int32_t eFrameType;
  uint8_t uiLayerType;
  int32_t iSubSeqId;
  int32_t iNalCount;
  int32_t* pNalLengthInByte;
  uint8_t* pBsBuf;  // Annex-B NAL units back to back
};

// One coded picture.
struct SFrameBSInfo {
  int32_t iLayerNum;
  SLayerBSInfo sLayerInfo[MAX_LAYER_NUM_OF_FRAME];
  int32_t iCodedPoc;
  int32_t iRefPoc;
  int32_t uiIdrPicId;
  float fPsnrY;
  float fPsnrU;
  float fPsnrV;
  int32_t eFrameType;
  int32_t iFrameSizeInBytes;
  int64_t uiTimeStamp;
};

// ENCODER_OPTION_BITRATE and ENCODER_OPTION_MAX_BITRATE; layer 4 is the stream.
struct SBitrateInfo {
  int32_t iLayer;
  int32_t iBitrate;
};

struct SMinMaxQp {
  int32_t iMinQp;
  int32_t iMaxQp;
};

struct SProfileInfo {
  int32_t iLayer;
  int32_t uiProfileIdc;
};

struct SLevelInfo {
  int32_t iLayer;
  int32_t uiLevelIdc;
};

struct SDeliveryStatus {
  bool bDeliveryFlag;
};

struct SLTRConfig {
  bool bEnableLongTermReference;
  int32_t iLTRRefNum;
};

struct SRcFastConverge {
  bool bRCFastConverge;
  int32_t iQpFrameDiff;
};

struct SDumpLayer {
  int32_t iLayer;
  char* pFileName;
};

struct SResolutionChange {
  int32_t iWidth;
  int32_t iHeight;
};

// A receiver's request to recover from a long-term reference.
struct SLTRRecoverRequest {
  uint32_t uiFeedbackType;  // 1 = recovery request
  uint32_t uiIDRPicId;
  uint32_t uiPPSId;
  int32_t iLastCorrectFrameNum;  // -1 = none
  int32_t iCurrentFrameNum;
  int32_t iLayerId;
  bool bIDRFrameAllowed;
};

// A receiver's answer to a long-term marking.
struct SLTRMarkingFeedback {
  uint32_t uiFeedbackType;  // 4 or 5
  uint32_t uiIDRPicId;
  int32_t iLTRFrameNum;
  int32_t iLayerId;
};

// Statistics of one spatial layer (ENCODER_OPTION_GET_STATISTICS).
struct SEncoderStatistics {
  uint32_t uiWidth;
  uint32_t uiHeight;
  float fAverageFrameSpeedInMs;
  float fAverageFrameRate;
  float fLatestFrameRate;
  uint32_t uiBitRate;
  uint32_t uiAverageFrameQP;
  uint32_t uiInputFrameCount;
  uint32_t uiSkippedFrameCount;
  uint32_t uiResolutionChangeTimes;
  uint32_t uIDRReqNum;
  uint32_t uIDRSentNum;
  uint32_t uLTRSentNum;
  int64_t iTotalEncodedBytes;
  int64_t iLastStatisticsBytes;
  int64_t iLastStatisticsFrameCount;
  uint32_t iRcFigures[4];
};

// The encoder object.
class ISVCEncoder {
 public:
  virtual int32_t Initialize(const SEncParamBase* pParam) = 0;
  virtual int32_t InitializeExt(const SEncParamExt* pParam) = 0;
  virtual int32_t GetDefaultParams(SEncParamExt* pParam) = 0;
  virtual int32_t Uninitialize() = 0;
  virtual int32_t EncodeFrame(const SSourcePicture* kpSrcPic, SFrameBSInfo* pBsInfo) = 0;
  virtual int32_t EncodeParameterSets(SFrameBSInfo* pBsInfo) = 0;
  // A layer id outside the configured spatial layers (such as -1) means all layers.
  virtual int32_t ForceIntraFrame(bool bIDR, int32_t iLayerId = -1) = 0;
  virtual int32_t SetOption(ENCODER_OPTION eOptionId, void* pOption) = 0;
  virtual int32_t GetOption(ENCODER_OPTION eOptionId, void* pOption) = 0;
  virtual ~ISVCEncoder() {}
};

// 0 with the new object in *ppEncoder; 1 (and *ppEncoder null) when it cannot
// be made or ppEncoder is null.
int32_t VaroCreateSVCEncoder(ISVCEncoder** ppEncoder);
// Destroys an object made by VaroCreateSVCEncoder; null does nothing.
void VaroDestroySVCEncoder(ISVCEncoder* pEncoder);
