#pragma once
// In-loop deblocking of the encoder's reconstruction: picture, slice and
// macroblock drivers, boundary strengths, and the intra and inter
// macroblock filters that call the edge kernels of the function table.
#include <cstdint>

#include "codec/h264/common/deblocking_kernels.h"
#include "codec/h264/encoder/macroblock.h"

namespace VaroEnc {
struct sVaroEncCtx;
struct SDqLayer;
}  // namespace VaroEnc

// Filter state, prepared by the picture or slice driver and moved per MB.
struct SDeblockingFilter {
  uint8_t* pCsData[3];
  int32_t iCsStride[2];
  int32_t iMbStride;
  int8_t iSliceAlphaC0Offset;
  int8_t iSliceBetaOffset;
  uint8_t uiLumaQP;
  uint8_t uiChromaQP;
  uint8_t uiFilterIdc;  // 0: filter across slices; 1: only within the slice
};

// The current layer's reconstruction (pCsData) after its picture is coded,
// by the layer's disable idc: 0 the whole picture, 2 slice by slice, 1
// nothing. The slices' headers give the offsets.
void PerformDeblockingFilter(VaroEnc::sVaroEncCtx* pCtx);
void DeblockingFilterFrame(VaroEnc::SDqLayer* pLayer, SVaroFuncPtrList* pFunc);
void DeblockingFilterSlice(VaroEnc::SDqLayer* pLayer, SVaroFuncPtrList* pFunc, int32_t iSliceIdx);
void DeblockingNone(VaroEnc::SDqLayer* pLayer, SVaroFuncPtrList* pFunc, int32_t iSliceIdx);
void DeblockingMb(SVaroFuncPtrList* pFunc, SMB* pCurMb, SDeblockingFilter* pFilter);

void DeblockingBSCalc_c(SVaroFuncPtrList* pFunc, SMB* pCurMb, uint8_t uiBS[2][4][4], uint32_t uiMbType,
                        int32_t iMbStride, bool bLeftBsValid, bool bTopBsValid);
// The four strengths of the left (edge 0) or top (edge 1) MB edge, packed
// little-endian (segment 0 in the low byte).
uint32_t DeblockingBSMarginal(const SMB* pCurMb, const SMB* pNeighMb, int32_t iEdge);
void DeblockingBSInsideNormal(const SMB* pCurMb, uint8_t uiBS[2][4][4], const uint8_t* pNzc);

void DeblockingInit(SDeblockingFunc* pFunc, uint32_t uiCpuFlag);

// alpha', beta' and tC0 (bS 0..3, -1 for 0) by index.
extern const uint8_t g_kuiAlphaTable[52];
extern const int8_t g_kiBetaTable[52];
extern const int8_t g_kiTc0Table[52][4];
