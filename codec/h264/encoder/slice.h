#pragma once
// The slice record with its header record, macroblock cache and bitstream
// record, and the per-worker slice lists of a layer.
#include <cstdint>

#include "codec/h264/encoder/bit_writer.h"
#include "codec/h264/encoder/cabac_engine.h"
#include "codec/h264/nal_encap.h"
#include "codec/h264/parameter_sets.h"
#include "codec/h264/picture.h"
#include "codec/h264/rate_control.h"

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

// Per-slice macroblock cache. Its buffers are allocated with the slice.
struct SMbCache {
  uint8_t* pMemPredMb;          // 512 bytes
  int16_t* pCoeffLevel;         // 768 bytes
  uint8_t* pSkipMb;             // 384 bytes
  uint8_t* pMemPredBlk4;        // 32 bytes
  uint8_t* pBufferInterPredMe;  // 2560 bytes of refinement buffers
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

#define MAX_THREADS_NUM 4
#define MAX_MV_CANDIDATES 20

struct SSlice {
  SMbCache sMbCache;
  SBitWriter* pBsWriter;  // sSliceBs.sBsWrite when slices own buffers, else the frame's writer
  SSliceBs sSliceBs;
  int32_t iHeaderStartBitPos;
  int32_t iRefMarkBitPos;    // bits from the header start to dec_ref_pic_marking()
  int32_t iHeaderEndBitPos;  // CABAC: to the header end; CAVLC: to the data end, plus one
  uint8_t bEnableIBC;
  uint8_t bSCCOpt;
  uint8_t bIbcActive;
  uint32_t uiResidualModeCount[2];  // transform, transform skip
  SSliceHeader sSliceHeader;
  SMVUnitXY sMvMin;
  SMVUnitXY sMvMax;
  SMVUnitXY sIbcMvMin;
  SMVUnitXY sIbcMvMax;
  uint32_t sMvCandidate[MAX_MV_CANDIDATES];
  uint8_t uiMvCandidateNum;
  uint8_t uiMvCandidateShift;
  int32_t iSliceIdx;  // -1 while unused
  int32_t uiThreadIdx;
  uint8_t bSliceHeaderExt;  // type-20 NAL units
  uint8_t uiLastMbQp;
  uint32_t uiFmeCostGain;
  uint32_t uiCrossCostGain[2][7];
  SCabacCtx sCabacCtx;
  int32_t iCabacInitIdc;
  int32_t iMbSkipRun;
  int32_t iCountMbNumInSlice;
  int32_t iSliceComplexRatio;
  SRcSlicing sSliceRc;
};

// The slice list of one worker.
struct SSliceThreadInfo {
  SSlice* pSliceBuffer;
  int32_t iMaxSliceNum;    // records in the list
  int32_t iCodedSliceNum;  // records taken in the current picture
};

}  // namespace VaroEnc
