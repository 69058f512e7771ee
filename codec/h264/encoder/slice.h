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

// Per-slice macroblock cache: the neighbourhood of the macroblock being coded
// and the working buffers of its decision and coding. Its buffers are
// allocated with the slice.
struct SMbCache {
  // Vectors and reference indexes in a grid 6 wide: row 0 the top-left,
  // top and top-right neighbours, rows 1-4 the left neighbour's right column
  // (column 0) and the macroblock's four columns. Reference -2: neighbour
  // not available; -1: available, not inter.
  SMVUnitXY sMotionVectorCache[29];
  int8_t iRefIndexCache[30];
  // TotalCoeff of the macroblock's blocks and of its left and top
  // neighbours, 8 columns by 6 rows (luma rows 1-4 columns 1-4, Cb rows 1-2
  // and Cr rows 4-5 of columns 6-7); 0xFF for an unavailable neighbour.
  uint8_t iNonZeroCoeffCount[48];
  // Intra 4x4 modes in the luma part of the same grid; -1 not available,
  // 2 for an available neighbour not coded Intra4x4.
  int8_t iIntraPredMode[48];
  alignas(16) uint8_t uiSrcMbCopy[256];  // the source macroblock at stride 16
  int32_t iSadCostCache[4];              // top-left, top, top-right, left
  SMVUnitXY sMbMvp[16];                  // motion-vector predictors by 4x4 raster index
  int16_t* pCoeffLevel;                  // 384 coefficients, luma by 8x8 quadrant
  uint8_t* pSkipMb;                      // P-skip prediction: luma, Cb, Cr
  uint8_t* pMemPredMb;                   // two 16x16 luma predictions
  uint8_t* pMemPredLuma;                 // the chosen half of pMemPredMb
  uint8_t* pMemPredChroma;               // chroma prediction: Cb then Cr, stride 8
  uint8_t* pBestPredIntraChroma;
  uint8_t* pMemPredBlk4;                 // two 4x4 predictions
  uint8_t* pBestPredI4x4Blk4;
  uint8_t* pBufferInterPredMe;           // 2560 bytes of refinement buffers
  int8_t* pPrevIntra4x4PredModeFlag;     // 16, coding order
  int8_t* pRemIntra4x4PredModeFlag;      // 16, coding order
  uint32_t iSkipSadCache[4];
  uint8_t bNeighbourSkip[4];
  int32_t* pMbSkipSadRef;                // this macroblock's entry of the picture's skip SADs
  // Quantised levels in scan order: luma 4x4 block n at 16n, Intra16x16 DC
  // at 256, chroma AC Cb at 272 + 16k and Cr at 336 + 16k, chroma DC Cb at
  // 400 and Cr at 404.
  int16_t* pDct;
  uint8_t uiNeighborAvailIntra;  // 1 left, 2 top, 4 top-left, 8 top-right
  uint8_t uiLumaI16x16Mode;      // predictor indexes of the encoder's numbering
  uint8_t uiChmaI8x8Mode;
  uint8_t bCollocatedPredFlag;
  uint32_t uiRefMbType;
  uint8_t* pEncMb[3];        // source
  uint8_t* pDecMb[3];        // the layer's reconstructed picture
  uint8_t* pRefMb[3];        // reference; pDecMb under intra block copy
  uint8_t* pRefMbSubPel[4];  // reference's full and half-sample planes
  uint8_t* pCsMb[3];         // reconstruction target
  // Vector predictions collected for the block-copy search while
  // bCollectMvp is set; the byte counter stops at the list's size.
  uint8_t bCollectMvp;
  uint8_t uiMvpCollectedBytes;
  uint32_t uiMvpCollected[16];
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
  int32_t iSliceComplexRatio;   // percent of the layer's macroblocks for the next picture
  uint32_t uiSliceConsumeTime;  // microseconds the slice took in the last picture
  SRcSlicing sSliceRc;
};

// The slice list of one worker.
struct SSliceThreadInfo {
  SSlice* pSliceBuffer;
  int32_t iMaxSliceNum;    // records in the list
  int32_t iCodedSliceNum;  // records taken in the current picture
};

}  // namespace VaroEnc
