#pragma once
// Where slice records live: the per-worker slice lists of a layer with their
// macroblock caches and bitstream buffers, the table of slices in slice order,
// their growth in size-limited slicing, and the growth of the frame's NAL list.
#include <cstdint>

#include "codec/h264/api/svc_encoder.h"
#include "codec/h264/encoder/bit_writer.h"

namespace VaroCommon {
class CMemoryAlign;
}

namespace VaroEnc {

struct sVaroEncCtx;
struct SDqLayer;
struct SSlice;

// Results of the slice storage.
enum : int32_t {
  kSliceOk = 0,
  kSliceOutOfMemory = 1,
  kSliceInconsistent = 4,
  kSliceMissingArgument = 16,
};

// 0, or 1 at the first buffer that cannot be allocated.
int32_t VaroAllocMbCache(SSlice* pSlice, VaroCommon::CMemoryAlign* pMa);
void VaroFreeMbCache(SSlice* pSlice, VaroCommon::CMemoryAlign* pMa);

int32_t InitSliceList(SSlice* pSliceList, SBitWriter* pFrameBsWriter, int32_t iMaxSliceNum, int32_t iSliceBufferSize,
                      bool bIndependenceBsBuffer, VaroCommon::CMemoryAlign* pMa);
int32_t InitSliceThreadInfo(sVaroEncCtx* pCtx, SDqLayer* pDqLayer, int32_t iDlayerIndex,
                            VaroCommon::CMemoryAlign* pMa);
// Slice lists, the slice table and the first-macroblock and count tables of a
// layer whose iMaxSliceNum holds its initial slice count.
int32_t InitSliceInLayer(sVaroEncCtx* pCtx, SDqLayer* pDqLayer, int32_t iDlayerIndex, VaroCommon::CMemoryAlign* pMa);
void FreeSliceBuffer(SSlice** ppSliceList, int32_t iMaxSliceNum, VaroCommon::CMemoryAlign* pMa, const char* kpTag);
void VaroCopySliceRefFields(SSlice* pDst, const SSlice* kpSrc);

// Marks every slice of the current layer unused; 0, or 4 for a missing record.
int32_t InitAllSlicesInThread(sVaroEncCtx* pCtx);

// Slice count a list of iOldNum records grows to; iLastIdx is the record
// whose partition decides it.
int32_t NewSliceCountOfGrowth(const sVaroEncCtx* pCtx, const SDqLayer* pLayer, const SSlice* kpList,
                              int32_t iLastIdx, int32_t iOldNum);
// Replaces *ppSliceList by a list of iNewNum records, the first
// min(old, new) copied; on failure the old list stays unchanged.
int32_t ReallocateSliceList(sVaroEncCtx* pCtx, const SSliceArgument* pSliceArgument, SSlice** ppSliceList,
                            int32_t iOldNum, int32_t iNewNum);
int32_t GrowThreadSliceList(sVaroEncCtx* pCtx, SDqLayer* pDqLayer, int32_t iDlayerIndex, int32_t iThreadIdx);
int32_t ReallocSliceBuffer(sVaroEncCtx* pCtx);
// Replaces the slice table and the two per-slice tables of the current layer
// by ones of iNewNum entries; all or nothing.
int32_t ExtendLayerBuffer(sVaroEncCtx* pCtx, int32_t iOldNum, int32_t iNewNum);
int32_t ReOrderSliceInLayer(sVaroEncCtx* pCtx, uint32_t uiSliceMode, int32_t iThreadNum);
int32_t SliceLayerInfoUpdate(sVaroEncCtx* pCtx, SFrameBSInfo* pFrameBsInfo, SLayerBSInfo* pLayerBsInfo,
                             uint32_t uiSliceMode);
int32_t FrameBsRealloc(sVaroEncCtx* pCtx, SFrameBSInfo* pFrameBsInfo, SLayerBSInfo* pLayerBsInfo,
                       int32_t iMaxSliceNumOld);

}  // namespace VaroEnc
