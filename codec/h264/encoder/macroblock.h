#pragma once
// The encoder's macroblock record, one per macroblock of a layer in raster
// order (the top neighbour is iMbWidth records back).
#include <cstdint>

#include "codec/h264/picture.h"

// Macroblock types (uiMbType bits).
enum : uint32_t {
  MB_TYPE_INTRA4x4 = 0x01,
  MB_TYPE_INTRA16x16 = 0x02,
  MB_TYPE_INTRA8x8 = 0x04,
  MB_TYPE_16x16 = 0x08,
  MB_TYPE_16x8 = 0x10,
  MB_TYPE_8x16 = 0x20,
  MB_TYPE_8x8 = 0x40,
  MB_TYPE_8x8_REF0 = 0x80,
  MB_TYPE_SKIP = 0x100,
  MB_TYPE_INTRA_PCM = 0x200,
  MB_TYPE_BACKGROUND = 0x10000,
};
// Sub-macroblock types of a P_8x8 partition (uiSubMbType).
enum : uint8_t {
  SUB_MB_TYPE_8x8 = 0x01,
  SUB_MB_TYPE_8x4 = 0x02,
  SUB_MB_TYPE_4x8 = 0x04,
  SUB_MB_TYPE_4x4 = 0x08,
};
constexpr uint32_t MB_TYPE_INTRA_MASK = 0x207;
constexpr uint32_t MB_TYPE_INTER_MASK = 0x1F8;
inline bool IS_INTRA(uint32_t uiMbType) { return (uiMbType & MB_TYPE_INTRA_MASK) != 0; }
inline bool IS_INTER(uint32_t uiMbType) { return (uiMbType & MB_TYPE_INTER_MASK) != 0; }

struct SMB {
  uint32_t uiMbType;
  int32_t iMbXY;             // raster index in the picture
  int16_t iMbX;
  int16_t iMbY;
  uint16_t uiSliceIdc;
  uint8_t uiNeighborAvail;   // 1 left, 2 top, 4 top-right, 8 top-left, same slice
  uint8_t bTransformSize8x8;
  SMVUnitXY* sMv;            // 16 vectors, raster order of the 4x4 blocks
  int8_t* pRefIndex;         // 4 reference indexes, raster order of the 8x8 blocks
  uint8_t* pNonZeroCount;    // 16 luma counts in raster order, then 8 chroma
  int8_t* pIntra4x4PredMode; // bottom row left to right, then the right column's top three
  int32_t* pSadCost;         // the macroblock's entry of the layer's SAD costs
  uint8_t uiLumaQp;
  uint8_t uiChromaQp;
  // Read by the entropy writers.
  uint8_t uiSubMbType[4];        // SUB_MB_TYPE_* per 8x8 partition
  uint8_t uiCbp;                 // coded_block_pattern: bits 0-3 luma, 4-5 chroma
  uint8_t bTransform8x8Allowed;  // no sub-partition below 8x8
  // Set by mode decision and macroblock coding.
  uint8_t uiChromaPredMode;    // intra chroma predictor, encoder numbering
  uint8_t bTransformSkip[16];  // luma 4x4 blocks in coding order
  uint8_t bEnableIBC;          // copies of the coding parameters
  uint8_t bSCCOpt;
  SMVUnitXY sP16x16Mv;         // the 16x16 partition's vector
  // Left by the CABAC writer for the context selection of later macroblocks.
  SMVUnitXY sMvd[16];  // coded vector differences, raster order of the 4x4 blocks
  uint32_t uiCbfDc;    // coded_block_flag: bit 0 Intra16x16 DC, bit 1 Cb DC, bit 2 Cr DC
  int32_t iMbQpDelta;  // the coded mb_qp_delta, 0 when none
};
