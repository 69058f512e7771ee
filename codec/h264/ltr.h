#pragma once
// Long-term reference state of a spatial layer: marking, receiver feedback
// and recovery from a confirmed long-term picture.
#include <cstdint>

#include "codec/h264/api/svc_encoder.h"

namespace VaroEnc {

struct sVaroEncCtx;

enum ELtrMarkState {
  NO_LTR_MARKING_FEEDBACK = 3,
  LTR_MARKING_SUCCESS = 4,
  LTR_MARKING_FAILED = 5,
};

enum ELtrMarkMode {
  LTR_DIRECT_MARK = 0,   // the current picture
  LTR_DELAY_MARK = 1,    // an earlier short-term picture
};

struct SLTRState {
  uint32_t uiLtrMarkState;
  int32_t iLtrMarkFbFrameNum;
  int32_t iLtrMarkFbDelay;
  int32_t iLastRecoverFrameNum;
  int32_t iLastCorFrameNumDec;
  int32_t iCurFrameNumInDec;
  int32_t iLTRMarkMode;
  int32_t iLTRMarkSuccessNum;
  int32_t iCurLtrIdx;
  int32_t iLastLtrIdx[MAX_TEMPORAL_LAYER_NUM];
  int32_t iSceneLtrIdx;
  uint32_t uiLtrMarkInterval;
  bool bLTRMarkingFlag;
  bool bLTRMarkEnable;
  bool bReceivedT0LostFlag;
};

// Starts a new IDR period; the feedback delay and the scene counter stay.
void ResetLtrState(SLTRState* pLtr);

enum EFrameNumCompare {
  FRAME_NUM_EQUAL = 1,
  FRAME_NUM_BIGGER = 2,
  FRAME_NUM_SMALLER = 3,
  FRAME_NUM_INVALID = 4,
};

// a against b on a frame-number circle of iMaxFrameNum values.
int32_t CompareFrameNumWrapped(int32_t a, int32_t b, int32_t iMaxFrameNum);
// Frame distance of a delayed marking: half the GOP, 1 below a GOP of 4.
int32_t LtrGopOffset(uint32_t uiGopSize);

// Receiver feedback, through the encoder options.
void FilterLTRMarkingFeedback(sVaroEncCtx* pCtx, const SLTRMarkingFeedback* kpFeedback);
// False for a layer the stream does not have.
bool FilterLTRRecoveryRequest(sVaroEncCtx* pCtx, const SLTRRecoverRequest* kpRequest);

// Steps on the current layer (the context's uiDependencyId).
// Before the reference list is built: decides the marking and writes the
// memory-management operations into the layer's slice headers.
void VaroMarkPic(sVaroEncCtx* pCtx);
bool IsMarkFrameNumFree(sVaroEncCtx* pCtx);
// After the picture entered the short-term list.
void ProcessLtrMarking(sVaroEncCtx* pCtx);
void LtrIdrSteps(sVaroEncCtx* pCtx);
void ApplyLtrMarkFeedback(sVaroEncCtx* pCtx);
void RemoveUntrustedLtr(sVaroEncCtx* pCtx);

}  // namespace VaroEnc
