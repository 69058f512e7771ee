#pragma once
// Internal coding parameters of the encoder and the rules that check and
// correct them before an encoder context is built or changed.
#include <cstdint>

#include "codec/h264/api/svc_encoder.h"
#include "codec/h264/common/trace.h"

namespace VaroEnc {

// Result codes of the parameter checks.
enum EParamResult {
  kParamOk = 0,
  kParamInvalid = 2,       // invalid or unsupported parameter
  kParamInvalidInput = 16, // missing record, bad bitrate or frame rate, reference limits
};

#define MIN_NUM_MB_PER_SLICE 48
#define MAX_MACROBLOCK_SIZE_IN_BYTE 400
#define NAL_HEADER_ADD_0X30BYTES 20
#define MAX_PICTURE_LUMA_SAMPLES 9437184
#define MAX_GOP_SIZE 8
#define MAX_REFERENCE_NUM_CAMERA 6
#define MAX_REFERENCE_NUM_SCREEN 8

// Per spatial layer: derived sizes, temporal pattern and coding state.
struct SSpatialLayerInternal {
  int32_t iActualWidth;   // source width before rounding up to whole macroblocks
  int32_t iActualHeight;
  int32_t iDroppedTemporalLevels;
  int32_t iTemporalLevels;
  uint8_t uiCodingIdx2TemporalId[MAX_GOP_SIZE * 2 + 1];  // 0xFF: not coded
  uint8_t iHighestTemporalId;
  float fInputFrameRate;
  float fOutputFrameRate;
  char sRecFileName[256];

  int32_t iCodingIndex;
  int32_t iFrameIndex;  // pictures since the IDR
  int32_t iFrameNum;
  int32_t iPoc;
  uint16_t uiIdrPicId;
  bool bEncCurFrmAsIdrFlag;
};

struct SInputRect {
  int32_t iLeft;
  int32_t iTop;
  int32_t iWidth;
  int32_t iHeight;
};

// The caller's SEncParamExt followed by what the encoder derives from it.
struct SVaroSvcCodingParam : SEncParamExt {
  SSpatialLayerInternal sDependencyLayers[MAX_SPATIAL_LAYER_NUM];
  uint32_t uiGopSize;
  SInputRect sInputRect;
  int32_t iBitsVaryPercentage;
  uint8_t iDecompositionStages;
  int32_t iMaxNumRefFrame;
  bool bDeblockingParallel;  // multi-slice layers deblock in their slice threads
  void* pCurPath;            // working directory of dump files (stored only)

  // Every field zero, then the caller defaults and the internal ones.
  void FillDefault();
};

// True for the parameter-set strategies that list SPSs (value bit 2 set).
inline bool IsListingStrategy(int32_t eStrategy) { return (eStrategy & 0x02) != 0; }

int32_t ParamValidationExt(SVaroLogContext* pLogCtx, SVaroSvcCodingParam* pCodingParam);
int32_t ParamValidation(SVaroLogContext* pLogCtx, SVaroSvcCodingParam* pCodingParam);
int32_t CheckLayerBitrateSetting(SVaroLogContext* pLogCtx, SSpatialLayerConfig* pLayer, int32_t iLayer);
int32_t SliceArgumentValidationFixedSliceMode(SVaroLogContext* pLogCtx, SSliceArgument* pSliceArgument,
                                              int32_t iRCMode, int32_t iPicWidth, int32_t iPicHeight);
void CheckProfileSetting(SVaroLogContext* pLogCtx, SVaroSvcCodingParam* pParam, int32_t iLayer,
                         int32_t iProfile);
void CheckLevelSetting(SVaroLogContext* pLogCtx, SVaroSvcCodingParam* pParam, int32_t iLayer, int32_t iLevel);
void CheckReferenceNumSetting(SVaroLogContext* pLogCtx, SVaroSvcCodingParam* pParam, int32_t iNumRef);
void SetEncoderPreset(SVaroLogContext* pLogCtx, SVaroSvcCodingParam* pParam, int32_t iPreset);

// Where the automatic slice count comes from; tests replace the detection.
typedef int32_t (*PDetectProcessorCount)();
void SetProcessorCountDetectionForTesting(PDetectProcessorCount pfDetect);  // null restores

}  // namespace VaroEnc
