#include "codec/h264/ltr.h"

namespace VaroEnc {

void ResetLtrState(SLTRState* pLtr) {
  pLtr->uiLtrMarkState = NO_LTR_MARKING_FEEDBACK;
  pLtr->iLtrMarkFbFrameNum = -1;
  pLtr->iLastRecoverFrameNum = 0;
  pLtr->iLastCorFrameNumDec = -1;
  pLtr->iCurFrameNumInDec = -1;
  pLtr->iLTRMarkMode = 0;
  pLtr->iLTRMarkSuccessNum = 0;
  pLtr->iCurLtrIdx = 0;
  for (int32_t& iIdx : pLtr->iLastLtrIdx) iIdx = 0;
  pLtr->uiLtrMarkInterval = 0;
  pLtr->bLTRMarkingFlag = false;
  pLtr->bLTRMarkEnable = false;
  pLtr->bReceivedT0LostFlag = false;
}

}  // namespace VaroEnc
