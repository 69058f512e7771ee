#pragma once
// The slice record, its header record and the macroblock cache: the fields
// the slice header and CAVLC writers use. The slice storage and the
// macroblock set-up add the rest.
#include <cstdint>

#include "codec/h264/encoder/bit_writer.h"
#include "codec/h264/parameter_sets.h"
#include "codec/h264/picture.h"

namespace VaroEnc {

enum EVaroSliceType {
  P_SLICE = 0,
  B_SLICE = 1,
  I_SLICE = 2,
  SP_SLICE = 3,
  SI_SLICE = 4,
};

#define MAX_MMCO_COUNT 4
#define MAX_REF_PIC_COUNT 16

// One memory_management_control_operation.
struct SMmco {
  int32_t iMmcoType;
  int32_t iShortFrameNum;  // not written
  int32_t iDiffOfPicNum;
  int32_t iLongTermPicNum;
  int32_t iLongTermFrameIdx;
  int32_t iMaxLongTermFrameIdx;
};

// dec_ref_pic_marking() content; the MMCO list ends with an entry of type 0.
struct SRefPicMarking {
  SMmco sMmcoRef[MAX_MMCO_COUNT];
  uint8_t uiMmcoCount;  // not written
  uint8_t bNoOutputOfPriorPics;
  uint8_t bLongTermRefFlag;
  uint8_t bAdaptiveRefPicMarkingModeFlag;
};

// One ref_pic_list_modification() entry; the list ends with idc 3.
struct SRefPicListReorderSyntax {
  uint32_t uiAbsDiffPicNumMinus1;
  uint16_t iLongTermPicNum;
  uint16_t uiReorderingOfPicNumsIdc;
};

struct SSliceHeader {
  int32_t iFirstMbInSlice;
  int32_t iFrameNum;
  int32_t iPicOrderCntLsb;
  int32_t eSliceType;  // 0 P, 2 I
  uint8_t uiNumRefIdxL0Active;
  uint8_t uiRefCountRequest;
  uint8_t uiNoRefFlag;  // 0xFF for an IDR picture
  int8_t iSliceQpDelta;
  uint8_t uiDisableDeblockingFilterIdc;  // deblocking mode 0..6
  int8_t iSliceAlphaC0Offset;            // doubled
  int8_t iSliceBetaOffset;               // doubled
  SVaroSeqParamSet* pSps;
  SVaroPicParamSet* pPps;
  int32_t iSpsId;
  int32_t iPpsId;
  uint16_t uiIdrPicId;
  uint8_t bNumRefIdxActiveOverride;
  SRefPicMarking sRefMarking;
  SRefPicListReorderSyntax sRefReordering[2];
  uint8_t bStoreRefBasePicFlag;
};

// Per-slice macroblock cache.
struct SMbCache {
  SMVUnitXY sMbMvp[16];  // motion-vector predictors by 4x4 raster index
  uint8_t uiLumaI16x16Mode;
  uint8_t uiChmaI8x8Mode;
  int8_t* pPrevIntra4x4PredModeFlag;  // 16, decoding order
  int8_t* pRemIntra4x4PredModeFlag;   // 16, decoding order
  // TotalCoeff of the macroblock's blocks and of its left and top
  // neighbours, 8 columns by 6 rows; 0xFF for an unavailable neighbour.
  uint8_t iNonZeroCoeffCount[48];
  // Quantised levels in scan order: luma 4x4 block n at 16n, Intra16x16 DC
  // at 256, chroma AC Cb at 272 + 16k and Cr at 336 + 16k, chroma DC Cb at
  // 400 and Cr at 404.
  int16_t* pDct;
};

struct SSlice {
  SMbCache sMbCache;
  SBitWriter* pBsWriter;
  int32_t iHeaderStartBitPos;
  int32_t iRefMarkBitPos;  // bits from the header start to dec_ref_pic_marking()
  int32_t iHeaderEndBitPos;
  uint8_t bEnableIBC;
  SSliceHeader sSliceHeader;
  int32_t iSliceIdx;
  uint8_t bSliceHeaderExt;  // type-20 NAL units
  uint8_t uiLastMbQp;
  int32_t iCabacInitIdc;
  int32_t iMbSkipRun;
  int32_t iCountMbNumInSlice;
};

}  // namespace VaroEnc
