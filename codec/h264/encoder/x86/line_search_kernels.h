#pragma once
// Line searches of the screen cross search on vector SADs (the horizontal
// one on the eight-position line SAD kernels). For 16x16 and 8x8
// blocks each gives exactly the result of VaroMeLineSearch and reads only
// the blocks that routine reads; other block sizes go to that routine.
#include <cstdint>

#include "codec/h264/common/func_list.h"

namespace VaroEnc {

// Most positions of the vertical search's vector path.
constexpr int32_t kLineStripMaxPositions = 1024;

// Whether the vertical search over [iMinPos, iMaxPos) for blocks of height
// iBlock takes the vector path: the range rounded down to whole blocks is at most
// kLineStripMaxPositions. Otherwise the portable routine runs.
constexpr bool VaroLineStripFits(int32_t iMinPos, int32_t iMaxPos, int32_t iBlock) {
  return iMaxPos <= iMinPos || (iMaxPos - iMinPos) / iBlock * iBlock <= kLineStripMaxPositions;
}

void VaroMeLineSearchVerticalSse41(SVaroFuncPtrList* pFuncList, SBlockMe* pMe, uint16_t* pMvdTable,
                                   int32_t iEncStride, int32_t iRefStride, int32_t iMinPos, int16_t iMaxPos,
                                   bool bVerticalSearch);
// The same results by a lower bound that skips most positions (AVX2). Ranges
// of any length are searched in runs of kLineStripMaxPositions.
void VaroMeLineSearchVerticalAvx2(SVaroFuncPtrList* pFuncList, SBlockMe* pMe, uint16_t* pMvdTable, int32_t iEncStride,
                                  int32_t iRefStride, int32_t iMinPos, int16_t iMaxPos, bool bVerticalSearch);
void VaroMeLineSearchHorizontalAvx2(SVaroFuncPtrList* pFuncList, SBlockMe* pMe, uint16_t* pMvdTable,
                                    int32_t iEncStride, int32_t iRefStride, int32_t iMinPos, int16_t iMaxPos,
                                    bool bVerticalSearch);
void VaroMeLineSearchHorizontalSse41(SVaroFuncPtrList* pFuncList, SBlockMe* pMe, uint16_t* pMvdTable,
                                     int32_t iEncStride, int32_t iRefStride, int32_t iMinPos, int16_t iMaxPos,
                                     bool bVerticalSearch);

}  // namespace VaroEnc
