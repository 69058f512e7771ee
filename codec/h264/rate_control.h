#pragma once
// Rate control: the per-slice counters, the per-layer model and buffers, and
// the picture-, group-of-macroblocks- and macroblock-level decisions.
// Integers are scaled by 100, weights are in 1/2000 of a VGOP of 8 frames.
#include <cstdint>

struct SMB;

namespace VaroEnc {

struct sVaroEncCtx;
struct SSlice;

// The rate-control part of a slice record.
struct SRcSlicing {
  int32_t iSliceMbCount;
  int32_t iComplexityIndexSlice;
  int32_t iCalculatedQpSlice;
  int32_t iStartMbSlice;
  int32_t iEndMbSlice;
  int32_t iTotalQpSlice;
  int32_t iTotalMbSlice;
  int32_t iTargetBitsSlice;
  int32_t iBsPosSlice;
  int32_t iFrameBitsSlice;
  int32_t iGomBitsSlice;
  int32_t iGomTargetBits;
  int32_t iStillMbSlice;
  int32_t iFarMotionMbSlice;
  int32_t iComplexMotionMbSlice;
  int32_t iIntraMbSlice;
};

// Per temporal layer.
struct SRcTemporalLayer {
  int32_t iMinBitsTl;
  int32_t iMaxBitsTl;
  int32_t iTlayerWeight;
  int32_t iTlayerWeightAlt;
  int32_t iGopBitsDq;
  int64_t iLinearCmplx;
  int32_t iPFrameNum;
  int64_t iFrameCmplxMean;
  int32_t iMaxQp;
  int32_t iMinQp;
};

constexpr int32_t kRcVGopSize = 8;

// Rate-control state of one spatial layer.
struct SVaroSvcRc {
  int32_t iRcVaryPercentage;
  int32_t iRcVaryRatio;
  int32_t iInitialQp;
  int64_t iBitRate;
  int32_t iPreviousBitrate;
  int32_t iPreviousGopSize;
  double dFrameRate;
  int32_t iBitsPerFrame;
  int32_t iMaxBitsPerFrame;
  double dPreviousFps;
  int32_t iRemainingBits;
  int32_t iBitsPerMb;  // x100
  int32_t iTargetBits;
  int32_t iCurrentBitsLevel;  // 0 normal, 2 budget exhausted
  int32_t iIdrNum;
  int64_t iIntraComplexity;
  int32_t iIntraMbCount;
  int64_t iIntraCmplxMean;
  int8_t iTlOfVGopPos[kRcVGopSize];
  int32_t iRemainingWeights;
  int32_t iFrameDqBits;
  bool bRcEnabled;
  // Per group of macroblocks (GOM): the complexity analysis writes the cost
  // and the macroblocks it counted; the GOM SADs steer the GOM targets.
  uint32_t* pGomCost;
  int32_t* pGomCountedMbs;
  int32_t* pCurrentFrameGomSad;
  int32_t bEnableGomQp;
  int32_t iAverageFrameQp;
  int32_t iStillMbPercent;
  int32_t iFarMotionMbPercent;
  int32_t iComplexMotionMbPercent;
  int32_t iIntraMbPercent;
  int32_t iMinFrameQp;
  int32_t iMaxFrameQp;
  int32_t iNumberMbFrame;
  int32_t iNumberMbGom;
  int32_t iGomSize;      // GOMs per picture
  int32_t iGomCapacity;  // entries of the GOM arrays: GOMs over the picture's partial macroblocks too
  int32_t iSkipFrameNum;
  int32_t iFrameCodedInVGop;
  int32_t iSkipFrameInVGop;
  int32_t iGopNumberInVGop;
  int32_t iGopIndexInVGop;
  int32_t iSkipQpValue;
  int32_t iMinQp;
  int32_t iMaxQp;
  int32_t iSkipBufferRatio;
  int32_t iQStep;  // x100
  int32_t iFrameDeltaQpUpper;
  int32_t iFrameDeltaQpLower;
  int32_t iLastCalculatedQScale;
  int32_t iBufferSizeSkip;
  int64_t iBufferFullnessSkip;
  int64_t iBufferMaxBRFullness[2];  // even and odd window
  int32_t iPredFrameBit;
  bool bOddWindowOverflow;
  bool bEvenWindowOverflow;
  int32_t iBufferSizePadding;
  int32_t iBufferFullnessPadding;
  int32_t iPaddingSize;  // bytes of padding asked for after the next picture
  bool bSkipFlag;
  int32_t iContinualSkipFrames;
  SRcTemporalLayer* pTemporalOverRc;  // one per temporal layer; owns the GOM arrays' block
  int32_t iTemporalLayerCount;
  int64_t uiLastTimeStamp;
};

// The picture-level callbacks of a rate-control mode; null where the mode
// has none.
struct SVaroRcFuncs {
  void (*pfRcPictureInit)(sVaroEncCtx* pCtx, int64_t iTimeStamp);
  void (*pfRcPictureDelayJudge)(sVaroEncCtx* pCtx, int64_t iTimeStamp, int32_t iDid);
  void (*pfRcPictureInfoUpdate)(sVaroEncCtx* pCtx, int32_t iLayerSize);
  void (*pfRcJudgeSkipAtMaxBitrate)(sVaroEncCtx* pCtx, int64_t iTimeStamp, int32_t iDid);
  void (*pfRcSkippedFrame)(sVaroEncCtx* pCtx, int32_t iDid);
  void (*pfRcMaxBitrateWindow)(sVaroEncCtx* pCtx, int32_t iSpatialNum, int64_t iTimeStamp);
  bool (*pfRcPostSkipHook)(sVaroEncCtx* pCtx);
  void (*pfRcVGopReplan)(sVaroEncCtx* pCtx);
};

// Step x100 of each QP 0..51.
extern const int32_t g_kiQpToQStep[52];
// QP of a step x100: 0 below 64.
int32_t RcQpFromStep(int32_t iStep);

// ---- set-up ----
// Callbacks of the mode, then every layer's state. 1 when a layer's block
// cannot be allocated (nothing is left allocated then).
int32_t VaroRcInitModule(sVaroEncCtx* pCtx, int32_t iRcMode);
void VaroRcInitFuncPointers(sVaroEncCtx* pCtx, int32_t iRcMode);
int32_t RcInitLayerState(sVaroEncCtx* pCtx);
void VaroRcFreeMemory(sVaroEncCtx* pCtx);
// Weights and QP limits of the current layer's temporal layers.
void RcInitTlWeight(sVaroEncCtx* pCtx);
void RcApplyBitrateAndFrameRate(sVaroEncCtx* pCtx);
void RcStartVGop(sVaroEncCtx* pCtx);

// ---- picture level, on the current layer ----
void VaroRcInitPicture(sVaroEncCtx* pCtx, int64_t iTimeStamp);
void VaroRcInitPictureFixedQp(sVaroEncCtx* pCtx, int64_t iTimeStamp);
void VaroRcInitPictureBufferBased(sVaroEncCtx* pCtx, int64_t iTimeStamp);
void RcAllocateTargetBits(sVaroEncCtx* pCtx);
void RcAllocateTargetBitsByBuffer(sVaroEncCtx* pCtx);
void RcDecideIdrQp(sVaroEncCtx* pCtx);
void RcDecidePictureQp(sVaroEncCtx* pCtx);
void VaroRcUpdatePicture(sVaroEncCtx* pCtx, int32_t iLayerSize);
void VaroRcUpdatePictureTimeStamp(sVaroEncCtx* pCtx, int32_t iLayerSize);
void RcReplanVGop(sVaroEncCtx* pCtx);
void RcTracePicture(sVaroEncCtx* pCtx, int64_t iTimeStamp, int32_t iLayerSize);
// The time stamp a frame is coded with: kept while it grows, else the
// previous one plus a frame interval.
int64_t RegulateTimeStamp(int64_t iTimeStamp, int64_t iPrevious, double dFrameRate);

// ---- group-of-macroblocks and macroblock level, on slice threads ----
void RcInitSliceInformation(SSlice* pSlice, int32_t iBitsPerMb);
void VaroRcInitMb(sVaroEncCtx* pCtx, SMB* pCurMb, SSlice* pSlice);
void VaroRcUpdateMb(sVaroEncCtx* pCtx, SMB* pCurMb, int32_t iCostLuma, SSlice* pSlice);
void VaroRcInitMbFixedQp(sVaroEncCtx* pCtx, SMB* pCurMb, SSlice* pSlice);
void RcAdjustGomQp(sVaroEncCtx* pCtx, SSlice* pSlice);
void RcAllocateGomBits(sVaroEncCtx* pCtx, SSlice* pSlice);

// ---- frame skipping, padding, maximum-bitrate windows ----
// Whether the frame is skipped (iSpatialNum layers of the index map).
bool VaroRcJudgeFrameSkip(sVaroEncCtx* pCtx, int32_t iSpatialNum, int32_t iDid, int64_t iTimeStamp);
void RcAccountSkippedFrame(sVaroEncCtx* pCtx, int32_t iDid);
void RcUpdateMaxBitrateWindow(sVaroEncCtx* pCtx, int32_t iSpatialNum, int64_t iTimeStamp);
void RcJudgeSkipAtMaxBitrate(sVaroEncCtx* pCtx, int64_t iTimeStamp, int32_t iDid);
void VaroRcFrameDelayJudgeTimeStamp(sVaroEncCtx* pCtx, int64_t iTimeStamp, int32_t iDid);
void RcUpdateSkipBuffer(sVaroEncCtx* pCtx);
void RcUpdatePaddingBuffer(sVaroEncCtx* pCtx);
int32_t RcContinualSkipCount(const sVaroEncCtx* pCtx, int32_t iDid);

// ---- what the encoding loop calls: the current mode's callbacks ----
void VaroRcPictureInit(sVaroEncCtx* pCtx, int64_t iTimeStamp);
void VaroRcPictureUpdate(sVaroEncCtx* pCtx, int32_t iLayerSize);
void VaroRcSkippedFrame(sVaroEncCtx* pCtx, int32_t iDid);
void VaroRcMaxBitrateWindow(sVaroEncCtx* pCtx, int32_t iSpatialNum, int64_t iTimeStamp);
bool VaroRcPostSkip(sVaroEncCtx* pCtx);
void VaroRcVGopReplan(sVaroEncCtx* pCtx);

}  // namespace VaroEnc
