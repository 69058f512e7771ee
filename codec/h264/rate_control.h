#pragma once
// Rate-control records: the per-slice counters and the per-layer state.
#include <cstdint>

namespace VaroEnc {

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

// Rate-control state of one spatial layer; the rate control adds its model.
struct SVaroSvcRc {
  int32_t iTargetBits;
  int32_t iNumberMbGom;
  // Per group of macroblocks: the complexity and the macroblocks it counts;
  // null until the rate control allocates them.
  uint32_t* pGomCost;
  int32_t* pGomCountedMbs;
  int32_t iPaddingSize;  // bytes of padding asked for after the next picture
  int32_t iMinQp;
  int32_t iMaxQp;
};

}  // namespace VaroEnc
