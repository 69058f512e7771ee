#pragma once
// Slice segmentation of a layer: the slice-count rules of the slice modes,
// the macroblock-to-slice map with its queries, and the per-slice tables of
// first macroblock and macroblock count.
#include <cstdint>

#include "codec/h264/api/svc_encoder.h"

struct SMB;

namespace VaroCommon {
class CMemoryAlign;
}

namespace VaroEnc {

struct SDqLayer;
struct SSlice;

// Slice segment of a layer, held by the layer record.
struct SSliceSeg {
  uint32_t uiSliceMode;
  int16_t iMbWidth;
  int16_t iMbHeight;
  int32_t iSliceNumInFrame;
  int32_t iMbNumInFrame;
  uint16_t* pOverallMbMap;  // slice index of each macroblock, raster order
  uint32_t uiSliceSizeConstraint;
  int32_t iMaxSliceNumConstraint;
};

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

// uiSliceNum for modes 0 to 2, 35 for mode 3, -1 otherwise or without an argument.
int32_t GetInitialSliceNum(const SSliceArgument* pSliceArgument);

// Builds the layer's map; 0, or 1 when the layer is missing or the map cannot be built.
int32_t InitSlicePEncCtx(SDqLayer* pCurDq, VaroCommon::CMemoryAlign* pMa, bool bFmoUseFlag, int32_t iMbWidth,
                         int32_t iMbHeight, SSliceArgument* pSliceArgument);
int32_t InitSliceSegment(SDqLayer* pCurDq, VaroCommon::CMemoryAlign* pMa, SSliceArgument* pSliceArgument,
                         int32_t iMbWidth, int32_t iMbHeight);
// Writes the slice index of every macroblock into the map; 0 after the row
// fill, 1 after the run fill, -1 without a map.
int32_t AssignMbMapForSliceMode(SDqLayer* pCurDq, const SSliceArgument* pSliceArgument);
void UninitSliceSegment(SDqLayer* pCurDq, VaroCommon::CMemoryAlign* pMa);

// 65535 for a missing layer or a macroblock outside the picture.
uint16_t VaroMbToSliceIdc(const SDqLayer* pCurDq, int32_t iMbXY);
// The next macroblock of the same slice, -1 after the slice's last.
int32_t VaroGetNextMbOfSlice(const SDqLayer* pCurDq, int32_t iMbXY);
int32_t GetCurrentSliceNum(const SDqLayer* pCurDq);
// Stores the slice index and the neighbour flags of a macroblock.
void VaroUpdateMbNeighborAvail(const SDqLayer* pCurDq, SMB* pMb, int32_t iMbWidth, uint16_t uiSliceIdc);

// Fills pFirstMbIdxOfSlice and pCountMbNumInSlice; 0, or 4 when a slice
// would start at or beyond the end of the picture.
int32_t InitSliceBoundaryInfo(SDqLayer* pCurLayer, const SSliceArgument* pSliceArgument, int32_t iSliceNum);
// Copies a slice's first macroblock and count into its record; 0, or 4.
int32_t SetSliceBoundaryInfo(SDqLayer* pCurLayer, SSlice* pSlice, int32_t iSliceIdx);

}  // namespace VaroEnc
