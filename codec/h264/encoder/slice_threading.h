#pragma once
// Resources of parallel slice coding (worker output buffers and their
// locks), load-balanced re-slicing from the previous picture's slice times,
// packing and gathering of the slices coded by the workers, and the relabel
// of an overshooting multi-slice picture to temporal layer 0.
#include <cstdint>

#include "codec/h264/api/svc_encoder.h"
#include "codec/h264/common/varo_thread.h"
#include "codec/h264/encoder/slice.h"

namespace VaroEnc {

struct sVaroEncCtx;
struct SDqLayer;
struct SVaroSvcCodingParam;

struct SSliceThreading {
  uint8_t* pThreadBsBuffer[MAX_THREADS_NUM];  // one per pool worker, frame-sized
  bool bThreadBsBufferInUse[MAX_THREADS_NUM];
  VARO_MUTEX mutexSliceBoundary;
  VARO_MUTEX mutexBsBufferInUse;
  VARO_MUTEX mutexSliceBufferGrow;
  int32_t iThreadBsBufferSize;
  bool bMutexReady[4];  // boundary, buffer-in-use, grow, encoder-error
};

// 0, or 1 when a resource cannot be made (the caller fails the set-up).
int32_t RequestMtResource(sVaroEncCtx** ppCtx, SVaroSvcCodingParam* pParam, int32_t iCountBsLen,
                          int32_t iMaxSliceBufferSize, bool bDynamicSlice);
void ReleaseMtResource(sVaroEncCtx** ppCtx);

// Processors this process may use (1 when unknown).
int32_t DynamicDetectCpuCores();

// Share of the layer's macroblocks each slice should get next time, from
// its macroblock count and coding time.
void CalcSliceComplexRatio(SDqLayer* pCurDq);
// Re-slice when the last slice times were uneven; 1 when re-sliced.
int32_t AdjustBaseLayer(sVaroEncCtx* pCtx);
int32_t AdjustEnhanceLayer(sVaroEncCtx* pCtx, int32_t iDid);
void DynamicAdjustSlicing(sVaroEncCtx* pCtx, SDqLayer* pCurDq, int32_t iCurDid);
// 1 when nothing changed, 0 when the map was rebuilt from the run lengths.
int32_t VaroRebuildMbMapFromSliceSizes(SDqLayer* pCurDq, const int32_t* kpSliceMbNum);

// Neighbour flags of the macroblocks a re-slicing of contiguous slices
// changed: those from a moved boundary to one row past it. kpOldFirst holds
// the first macroblock of each slice before the re-slicing.
void VaroUpdateNeighborsAfterReslice(SDqLayer* pCurDq, const int32_t* kpOldFirst, int32_t iSlices);

// Packs the slice's raw NAL units into its own Annex-B buffer.
int32_t WriteSliceBs(sVaroEncCtx* pCtx, SSliceBs* pSliceBs, int32_t iSliceIdx, int32_t* pSliceSize);
// Moves the packed slices of the current layer into the picture's buffer;
// the bytes moved, or -1 when the picture's buffer or NAL list is too small.
int32_t AppendSliceToFrameBs(sVaroEncCtx* pCtx, SLayerBSInfo* pLayerBsInfo, int32_t iSliceCount);
// Relabels an overshooting picture as a temporal-layer-0 reference picture;
// every slice or none is rewritten.
bool VaroSetFrameToT0(sVaroEncCtx* pCtx, int32_t iSliceCount);

// Test hook: the re-pack of slice iSliceIdx in VaroSetFrameToT0 fails;
// negative turns it off.
void VaroFailT0RepackAtSliceForTesting(int32_t iSliceIdx);

}  // namespace VaroEnc
