#pragma once
// Long-term reference state of a spatial layer.
#include <cstdint>

#include "codec/h264/api/svc_encoder.h"

namespace VaroEnc {

enum ELtrMarkState {
  NO_LTR_MARKING_FEEDBACK = 3,
  LTR_MARKING_SUCCESS = 4,
  LTR_MARKING_FAILED = 5,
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

}  // namespace VaroEnc
