#pragma once
// Creation, memory plan and release of an encoder context.
#include <cstdint>

#include "codec/h264/common/trace.h"

namespace VaroCommon {
class CMemoryAlign;
}

struct SMB;

namespace VaroEnc {

struct sVaroEncCtx;
struct SDqLayer;
struct SVaroSvcCodingParam;
struct SStoredParasets;

// Validates the parameters (in place) and builds a context into *ppCtx.
// pExistingParasetList carries the parameter sets of a context being
// replaced, or is null. 0, or the failing step's code with *ppCtx null.
int32_t VaroInitEncoderExt(sVaroEncCtx** ppCtx, SVaroSvcCodingParam* pCodingParam, SVaroLogContext* pLogCtx,
                           SStoredParasets* pExistingParasetList);
// Releases a context and clears the pointer; null or a null context does nothing.
void VaroUninitEncoderExt(sVaroEncCtx** ppCtx);

// Detects the processor, sets the cache-line size (at least 32) and decides
// iMultipleThreadIdc (1..4) and the largest slice count. 0 or 1.
int32_t GetMultipleThreadIdc(SVaroLogContext* pLogCtx, SVaroSvcCodingParam* pCodingParam, int16_t& iSliceNum,
                             int32_t& iCacheLineSize, uint32_t& uiCpuFeatureFlags);
// 0, or 2 when a fixed-count slice argument is refused.
int32_t InitSliceSettings(SVaroLogContext* pLogCtx, SVaroSvcCodingParam* pCodingParam, int32_t iMultipleThreadIdc,
                          int16_t* pMaxSliceCount);

int32_t RequestMemorySvc(sVaroEncCtx** ppCtx, SStoredParasets* pExistingParasetList);
void FreeMemorySvc(sVaroEncCtx** ppCtx);
// The size-dependent memory only, for a picture-size change of a running encoder.
int32_t RequestMemorySvcForResolutionChange(sVaroEncCtx** ppCtx);
void FreeMemorySvcForResolutionChange(sVaroEncCtx** ppCtx);

// NAL units a picture of these parameters can need; 0 or 1.
int32_t AcquireLayersNals(sVaroEncCtx** ppCtx, SVaroSvcCodingParam* pParam, int32_t* pCountLayers,
                          int32_t* pCountNals);
int32_t AllocStrideTables(sVaroEncCtx** ppCtx, int32_t iNumSpatialLayers);
int32_t InitDqLayers(sVaroEncCtx** ppCtx, SStoredParasets* pExistingParasetList);
int32_t InitMbListD(sVaroEncCtx** ppCtx);
void InitMbInfo(sVaroEncCtx* pEnc, SMB* pList, SDqLayer* pLayer, int32_t iDlayerIndex, int32_t iEncMbNum);
void FreeDqLayer(SDqLayer*& pDq, VaroCommon::CMemoryAlign* pMa);

// Bitstream estimate of a picture: round(w x h x 3 / 2) + 800, a multiple of 4.
int32_t LayerBsSizeEstimate(int32_t iWidth, int32_t iHeight);

}  // namespace VaroEnc
