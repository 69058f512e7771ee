#pragma once
// Sample filters of the in-loop deblocking filter, portable forms. One call
// filters one macroblock edge: 16 luma lines, or 8 lines of Cb and the same
// 8 lines of Cr. The pointer is the first q0 sample of the edge. tc holds one
// value per quarter of the edge: luma tC0 (-1 where the strength is 0),
// chroma tC0 + 1.
#include <cstdint>

typedef void (*PLumaDeblockingLt4Func)(uint8_t* pPix, int32_t iStride, int32_t iAlpha, int32_t iBeta, const int8_t* pTc);
typedef void (*PLumaDeblockingEq4Func)(uint8_t* pPix, int32_t iStride, int32_t iAlpha, int32_t iBeta);
typedef void (*PChromaDeblockingLt4Func)(uint8_t* pPixCb, uint8_t* pPixCr, int32_t iStride, int32_t iAlpha,
                                         int32_t iBeta, const int8_t* pTc);
typedef void (*PChromaDeblockingEq4Func)(uint8_t* pPixCb, uint8_t* pPixCr, int32_t iStride, int32_t iAlpha,
                                         int32_t iBeta);
typedef void (*PNonZeroCountToFlagFunc)(uint8_t* pNonZeroCount);

struct SMB;
struct SVaroFuncPtrList;
namespace VaroEnc {
struct SDqLayer;
}
// Strengths of a macroblock's edges: [vertical, horizontal][MB edge, 4, 8, 12][segment].
typedef void (*PDeblockingBSCalc)(SVaroFuncPtrList* pFunc, SMB* pCurMb, uint8_t uiBS[2][4][4], uint32_t uiMbType,
                                  int32_t iMbStride, bool bLeftBsValid, bool bTopBsValid);
// Filters one slice of a coded layer.
typedef void (*PDeblockingFilterSlice)(VaroEnc::SDqLayer* pLayer, SVaroFuncPtrList* pFunc, int32_t iSliceIdx);

// The deblocking group of the function table.
struct SDeblockingFunc {
  PLumaDeblockingLt4Func pfLumaHorEdgeBsLt4;
  PLumaDeblockingEq4Func pfLumaHorEdgeBs4;
  PLumaDeblockingLt4Func pfLumaVerEdgeBsLt4;
  PLumaDeblockingEq4Func pfLumaVerEdgeBs4;
  PChromaDeblockingLt4Func pfChromaHorEdgeBsLt4;
  PChromaDeblockingEq4Func pfChromaHorEdgeBs4;
  PChromaDeblockingLt4Func pfChromaVerEdgeBsLt4;
  PChromaDeblockingEq4Func pfChromaVerEdgeBs4;
  PDeblockingBSCalc pfBoundaryStrengthCalc;
  PDeblockingFilterSlice pfDeblockingFilterSlice;  // set per picture
};

// Generic filters: the across stride steps from q0 to q1, the along stride
// from one line to the next.
void FilterLumaEdgeBsLt4_c(uint8_t* pPix, int32_t iAcross, int32_t iAlong, int32_t iAlpha, int32_t iBeta,
                           const int8_t* pTc);
void FilterLumaEdgeBs4_c(uint8_t* pPix, int32_t iAcross, int32_t iAlong, int32_t iAlpha, int32_t iBeta);
void FilterChromaEdgeBsLt4_c(uint8_t* pPixCb, uint8_t* pPixCr, int32_t iAcross, int32_t iAlong, int32_t iAlpha,
                             int32_t iBeta, const int8_t* pTc);
void FilterChromaEdgeBs4_c(uint8_t* pPixCb, uint8_t* pPixCr, int32_t iAcross, int32_t iAlong, int32_t iAlpha,
                           int32_t iBeta);

void FilterLumaHorEdgeBsLt4_c(uint8_t* pPix, int32_t iStride, int32_t iAlpha, int32_t iBeta, const int8_t* pTc);
void FilterLumaHorEdgeBs4_c(uint8_t* pPix, int32_t iStride, int32_t iAlpha, int32_t iBeta);
void FilterLumaVerEdgeBsLt4_c(uint8_t* pPix, int32_t iStride, int32_t iAlpha, int32_t iBeta, const int8_t* pTc);
void FilterLumaVerEdgeBs4_c(uint8_t* pPix, int32_t iStride, int32_t iAlpha, int32_t iBeta);
void FilterChromaHorEdgeBsLt4_c(uint8_t* pPixCb, uint8_t* pPixCr, int32_t iStride, int32_t iAlpha, int32_t iBeta,
                                const int8_t* pTc);
void FilterChromaHorEdgeBs4_c(uint8_t* pPixCb, uint8_t* pPixCr, int32_t iStride, int32_t iAlpha, int32_t iBeta);
void FilterChromaVerEdgeBsLt4_c(uint8_t* pPixCb, uint8_t* pPixCr, int32_t iStride, int32_t iAlpha, int32_t iBeta,
                                const int8_t* pTc);
void FilterChromaVerEdgeBs4_c(uint8_t* pPixCb, uint8_t* pPixCr, int32_t iStride, int32_t iAlpha, int32_t iBeta);

// The 24 non-zero counts of a macroblock (16 luma, 8 chroma) become 0/1 flags.
void NonZeroCountToFlag_c(uint8_t* pNonZeroCount);
// Installs the portable form or a vector form into the flag slot.
void VaroBlockFuncInit(PNonZeroCountToFlagFunc* pfSetNZCZero, uint32_t uiCpuFlag);
