#pragma once
// Slice-count rules for the slice modes: how a layer's macroblocks are shared
// among its slices.
#include <cstdint>

#include "codec/h264/api/svc_encoder.h"

namespace VaroEnc {

// Mode 1 without rate control: every slice gets count / slices, the last the rest.
bool CheckFixedSliceNumMultiSliceSetting(int32_t iMbNumInFrame, SSliceArgument* pSliceArg);
// Mode 1 under rate control: lowers *pSliceNum to what the row groups allow;
// false when it changed the count.
bool GomValidCheckSliceNum(int32_t iMbWidth, int32_t iMbHeight, uint32_t* pSliceNum);
// Mode 1 under rate control: slice sizes in whole row groups.
bool GomValidCheckSliceMbNum(int32_t iMbWidth, int32_t iMbHeight, SSliceArgument* pSliceArg);
// Mode 2 with one slice per macroblock row.
bool CheckRowMbMultiSliceSetting(int32_t iMbWidth, SSliceArgument* pSliceArg);
// Mode 2 with given counts: trims or completes them to cover the picture.
bool CheckRasterMultiSliceSetting(int32_t iMbNumInFrame, SSliceArgument* pSliceArg);

}  // namespace VaroEnc
