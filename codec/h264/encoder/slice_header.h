#pragma once
// The slice header of a slice: filled per picture, then written as
// slice_header() for NAL types 1 and 5 or as
// slice_header_in_scalable_extension() for type 20.
#include <cstdint>

#include "codec/h264/encoder/bit_writer.h"
#include "codec/h264/encoder/slice.h"
#include "codec/h264/encoder_context.h"

namespace VaroEnc {

class IVaroParametersetStrategy;

// disable_deblocking_filter_idc of an AVC header for the encoder's modes
// 0..6: 0, 3, 4, 6 filter everything; 1 filters nothing; 2, 5 keep slice edges.
uint32_t VaroAvcDeblockingIdc(uint32_t uiMode);

void VaroPrepareSliceHeader(sVaroEncCtx* pCtx, SDqLayer* pLayer, SSlice* pSlice);
void VaroWriteAvcSliceHeader(sVaroEncCtx* pCtx, SBitWriter* pBs, SDqLayer* pLayer, SSlice* pSlice,
                             IVaroParametersetStrategy* pStrategy);
void VaroWriteExtSliceHeader(sVaroEncCtx* pCtx, SBitWriter* pBs, SDqLayer* pLayer, SSlice* pSlice,
                             IVaroParametersetStrategy* pStrategy);
void VaroWriteListModification(SBitWriter* pBs, const SSliceHeader* pHeader);
void VaroWriteMarking(SBitWriter* pBs, const SSliceHeader* pHeader, const SDqLayer* pLayer);

// The writer of a slice by its bSliceHeaderExt.
typedef void (*PWriteSliceHeaderFunc)(sVaroEncCtx*, SBitWriter*, SDqLayer*, SSlice*, IVaroParametersetStrategy*);
extern const PWriteSliceHeaderFunc g_kpfWriteSliceHeader[2];

}  // namespace VaroEnc
